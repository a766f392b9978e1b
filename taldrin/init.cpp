#include "taldrin/commands.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_init(const Config&, const Init& args) {
  co_return std::unexpected(not_built_yet(args));
}

}  // namespace td::taldrin
