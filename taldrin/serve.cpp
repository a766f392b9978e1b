#include "taldrin/commands.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_serve(const Config&, const Serve& args) {
  co_return std::unexpected(not_built_yet(args));
}

boost::asio::awaitable<Outcome> run_catalog_import(const Config&, const Import& args) {
  co_return std::unexpected(not_built_yet(Catalog{args}));
}

}  // namespace td::taldrin
