// The real `taldrin serve` and the bound of unsent answers
// (`server.max_unsent_total_bytes`): what a tenant's connections that
// read nothing hold is that tenant's share, and another tenant's answer
// of the same route is made at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-store/tenant.hpp"
#include "testing/other_tenant.hpp"
#include "testing/raw_http.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

// The status of the answer to one HTTP/2 GET of `path` with `token`, on a
// connection whose client opens `window` bytes to each stream: 200 and the
// other indexed ones; 0 for the others (503). Waits for its head.
int ask_h2(RawClient& client, std::string_view path, const std::string& token,
           std::uint32_t window) {
  client.send(h2::preface(window) +
              h2::request(1, "GET", path, true, {{"authorization", "Bearer " + token}}));
  std::string bytes;
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < until) {
    bytes += client.read_for(std::chrono::milliseconds(50), closed);
    for (const auto& f : h2::take_frames(bytes))
      if (f.type == h2::HEADERS && f.stream == 1) return h2::indexed_status(f.payload);
  }
  ADD_FAILURE() << "no answer to " << path;
  return -1;
}

class UnsentAnswers : public ProgramTest {};

// A viewer of one tenant lists a change set of 230 KiB on eight HTTP/2
// connections that read nothing, under a bound of 1 MiB of unsent answers:
// its tenant holds no more than its share (half: two answers), the rest of
// its requests refused; another tenant's list on the same route is then
// answered 200 at once, as is the viewer's own once its connections go.
TEST_F(UnsentAnswers, OneTenantsConnectionsThatReadNothingLeaveAnotherTenantsAnswerMade) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(
      serve(db, management, 0, "max_unsent_bytes = 65536\nmax_unsent_total_bytes = 1048576\n"));
  const AdminSession admin(management);
  ASSERT_TRUE(admin.ok());
  const auto created = admin.ask("POST", "/api/v1/change-sets",
                                 fmt::format(R"({{"title":"{}"}})", std::string(230 << 10, 'x')));
  ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
  const auto viewer = appoint_service_account(admin, "heavy", "viewer");
  ASSERT_FALSE(viewer.header.empty());
  const std::string viewer_token = viewer.header.substr(viewer.header.rfind(' ') + 1);
  auto pool = pool_on(db);
  const std::string beta = other_tenant_token(pool, "beta");
  const std::string path = "/api/v1/change-sets";

  std::vector<std::unique_ptr<RawClient>> heavy;
  int held = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto& client = *heavy.emplace_back(std::make_unique<RawClient>(management));
    (ask_h2(client, path, viewer_token, 0) == 200 ? held : refused) += 1;
  }
  EXPECT_EQ(held, 2);
  EXPECT_EQ(refused, 6);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient other(management);
    EXPECT_EQ(ask_h2(other, path, beta, 65535), 200);
  }
  heavy.clear();
  // Once the viewer's connections are gone, so is what they held.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    RawClient again(management);
    answered = ask_h2(again, path, viewer_token, 0) == 200;
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace td::taldrin
