#include "taldrin/commands.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_connector_serve() {
  co_return std::unexpected(not_built_yet(Connector{ConnectorServe{}}));
}

boost::asio::awaitable<Outcome> run_connector_enroll(const Enroll& args) {
  co_return std::unexpected(not_built_yet(Connector{args}));
}

}  // namespace td::taldrin
