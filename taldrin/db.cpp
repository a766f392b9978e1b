#include "taldrin/commands.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_db(const Config&, const DbCommand& command) {
  co_return std::unexpected(not_built_yet(Db{command}));
}

}  // namespace td::taldrin
