#include "taldrin/commands.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_secrets(const Config&, const SecretsCommand& command) {
  co_return std::unexpected(not_built_yet(Secrets{command}));
}

}  // namespace td::taldrin
