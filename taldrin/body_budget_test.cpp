// The real `taldrin serve` and its budget of request bodies in memory
// (`server.max_buffered_body_bytes`): a body that could never fit it is
// refused as too large and logged, not answered "try again"; a budget of
// nothing stops the start before anything has started.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/api_app.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SmallBodyBudget : public ServedProgramTest {
 protected:
  std::string extra_config() const override { return "max_buffered_body_bytes = 1048576\n"; }
};

// A change set of 1.5 MiB from a signed-in administrator, on an idle
// server whose budget is 1 MiB: 413 `too_large` naming the key, with no
// Retry-After (sent again, it is refused again), and one warning in the
// server's log. A body within the budget is served as before.
TEST_F(SmallBodyBudget, ABodyLargerThanTheWholeBudgetIsRefusedAsTooLargeAndLoggedOnce) {
  AdminSession admin(management_);
  ASSERT_TRUE(admin.ok());
  const std::string title(1536 << 10, 'x');
  const auto refused =
      admin.ask("POST", "/api/v1/change-sets", fmt::format(R"({{"title":"{}"}})", title));
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300);
  const auto problem = boost::json::parse(refused.body).as_object();
  EXPECT_EQ(problem.at("code").as_string(), "too_large");
  EXPECT_EQ(problem.at("detail").as_string(),
            "the request body is larger than max_buffered_body_bytes (1048576 bytes), the most "
            "the server holds of request bodies in memory");
  EXPECT_EQ(refused.header("retry-after"), "");
  ASSERT_TRUE(server_->wait_for("request body larger than max_buffered_body_bytes"));
  EXPECT_EQ(occurrences(server_->output(), "request body larger than max_buffered_body_bytes"), 1u);

  const auto created = admin.ask("POST", "/api/v1/change-sets", R"({"title":"within"})");
  EXPECT_EQ(created.status, 201) << created.body;
}

class NoBodyBudget : public ProgramTest {};

// `max_buffered_body_bytes = 0` stops `serve` before it starts anything:
// no embedded PostgreSQL was made under database.data_dir.
TEST_F(NoBodyBudget, StopsServeBeforeTheDatabaseStarts) {
  const auto management = free_loopback_port();
  write_config(fmt::format(
      "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n"
      "public_url = \"http://127.0.0.1:{}\"\nmax_buffered_body_bytes = 0\n",
      management, free_loopback_port(), management));
  const auto served = run({"serve"});
  EXPECT_NE(served.status, 0);
  EXPECT_NE((served.out + served.err).find("server.max_buffered_body_bytes must be at least 1"),
            std::string::npos)
      << served.out << served.err;
  EXPECT_FALSE(fs::exists(dir_ / "state")) << "the embedded database was started";
}

}  // namespace
}  // namespace td::taldrin
