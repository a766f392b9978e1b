// Leader election between replicas over the stand-in API server.
#include <boost/json.hpp>

#include "testing/kube_client.hpp"
#include "td-connector/lease.hpp"
#include "testing/log_capture.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kLeasePath = "/apis/coordination.k8s.io/v1/namespaces/obs/leases/taldrin-connector";

// Dereferences the parse result unchecked, so pass only literals that parse.
core::Timestamp at(const char* text) { return *core::parse_rfc3339(text); }

class LeaseTest : public KubeTest {
 protected:
  // Returns a copy, so a saved spec does not follow later passes. The stored object is
  // dereferenced unchecked: call this only once a Lease with a spec exists.
  json::object spec() const { return kube_.object(kLeasePath)->at("spec").as_object(); }

  // Both replicas compete for the same Lease name and differ only in identity. Each keeps its own
  // belief about leadership between passes.
  Leadership a_{"taldrin-connector", "connector-0"};
  Leadership b_{"taldrin-connector", "connector-1"};
};

TEST(LeaseExpiry, IsStrictlyLongerThanTheDuration) {
  const auto renewed = at("2025-03-01T12:00:00Z");
  EXPECT_FALSE(lease_expired(renewed, 15, renewed + 15s));
  EXPECT_TRUE(lease_expired(renewed, 15, renewed + 15s + 1us));
  EXPECT_FALSE(lease_expired(renewed + 1h, 15, renewed)) << "a renewal in the future";
  EXPECT_TRUE(lease_expired(std::nullopt, 15, renewed));
  // A duration of INT64_MAX seconds does not fit a microsecond count, yet the answer must still be
  // "not expired".
  EXPECT_FALSE(lease_expired(renewed, INT64_MAX, renewed + 1h)) << "no overflow";
}

TEST_F(LeaseTest, OneLeaderAndAHandOverWhenItStopsRenewing) {
  const auto t0 = at("2025-03-01T12:00:05.123456Z");
  testing::LogCapture logs;
  run_lease_pass(a_, *client_, t0);
  EXPECT_TRUE(a_.is_leader());
  auto s = spec();
  EXPECT_EQ(s.at("holderIdentity"), "connector-0");
  EXPECT_EQ(s.at("leaseDurationSeconds"), 15);
  EXPECT_EQ(s.at("leaseTransitions"), 0);
  EXPECT_EQ(s.at("acquireTime"), "2025-03-01T12:00:05.123456Z");
  EXPECT_EQ(s.at("renewTime"), s.at("acquireTime"));
  EXPECT_TRUE(logged(logs, "leadership changed"));

  // The second replica finds a fresh Lease: it follows and writes nothing.
  kube_.clear_requests();
  // Ten seconds after the renewal at t0 is inside the 15 s duration.
  run_lease_pass(b_, *client_, t0 + 10s);
  EXPECT_FALSE(b_.is_leader());
  EXPECT_EQ(kube_.count("PUT", kLeasePath) + kube_.count("POST", kLeasePath), 0u);

  // The leader renews: acquireTime and transitions stay.
  run_lease_pass(a_, *client_, t0 + 5s);
  // Time is passed in, so this pass may run at t0 + 5s although the other replica already ran at
  // t0 + 10s. The renewal moves the end of the term from t0 + 15s to t0 + 20s.
  EXPECT_TRUE(a_.is_leader());
  EXPECT_EQ(spec().at("renewTime"), "2025-03-01T12:00:10.123456Z");
  EXPECT_EQ(spec().at("acquireTime"), "2025-03-01T12:00:05.123456Z");

  // It stops; 15 s after its last renewal the Lease is still its own,
  // one microsecond later the other replica takes it over.
  run_lease_pass(b_, *client_, t0 + 20s);
  EXPECT_FALSE(b_.is_leader());
  run_lease_pass(b_, *client_, t0 + 20s + 1us);
  EXPECT_TRUE(b_.is_leader());
  s = spec();
  EXPECT_EQ(s.at("holderIdentity"), "connector-1");
  EXPECT_EQ(s.at("leaseTransitions"), 1);
  // t0 + 20s + 1us: 12:00:05.123456 becomes 12:00:25.123457.
  EXPECT_EQ(s.at("acquireTime"), "2025-03-01T12:00:25.123457Z");

  // The old leader comes back and follows.
  run_lease_pass(a_, *client_, t0 + 21s);
  EXPECT_FALSE(a_.is_leader());
  EXPECT_EQ(spec().at("holderIdentity"), "connector-1");
}

TEST_F(LeaseTest, ForeignLeaseIsHonouredThenRewritten) {
  const auto t0 = at("2025-03-01T12:00:00Z");
  kube_.put_object(kLeasePath, json::object{
                                   {"metadata", {{"name", "taldrin-connector"}}},
                                   {"spec",
                                    {{"holderIdentity", "other"},
                                     {"leaseDurationSeconds", 30},
                                     {"renewTime", "2025-03-01T13:00:00+01:00"},
                                     {"leaseTransitions", 4}}}});
  // 13:00 at +01:00 is 12:00 UTC, which is t0. After 25 s a 15 s duration would have expired, but
  // the 30 s written in the Lease has not.
  run_lease_pass(a_, *client_, t0 + 25s);
  EXPECT_FALSE(a_.is_leader()) << "30 s of the other system's duration";
  run_lease_pass(a_, *client_, t0 + 31s);
  EXPECT_TRUE(a_.is_leader());
  EXPECT_EQ(spec().at("leaseTransitions"), 5);
  EXPECT_EQ(spec().at("leaseDurationSeconds"), 15);

  // No spec at all, or a renewTime that does not read: expired.
  kube_.put_object(kLeasePath, json::object{{"metadata", {{"name", "taldrin-connector"}}}});
  // The put above replaced the whole object, so the count of 5 is gone. Taking over an existing
  // Lease counts from 0 to 1, whereas creating one writes 0.
  run_lease_pass(b_, *client_, t0 + 32s);
  EXPECT_TRUE(b_.is_leader());
  EXPECT_EQ(spec().at("leaseTransitions"), 1);
}

TEST_F(LeaseTest, LostRacesAndFailuresStepDown) {
  const auto t0 = at("2025-03-01T12:00:00Z");
  run_lease_pass(a_, *client_, t0);
  ASSERT_TRUE(a_.is_leader());

  // Another writer got in between the read and the write: 409, no warning.
  testing::LogCapture logs;
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PUT") return testing::KubeAnswer{409, testing::kube_status(409, "Conflict", "modified")};
    return std::nullopt;
  });
  run_lease_pass(a_, *client_, t0 + 5s);
  EXPECT_FALSE(a_.is_leader());
  EXPECT_FALSE(logged(logs, "warning lease"));
  EXPECT_TRUE(logged(logs, "leadership changed"));

  // Renewals that fail step the leader down with a warning each pass.
  kube_.set_hook({});
  // The refused PUT stored nothing, so the Lease still names connector-0 and the replica regains
  // it without waiting for expiry.
  run_lease_pass(a_, *client_, t0 + 10s);
  ASSERT_TRUE(a_.is_leader());
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PUT")
      return testing::KubeAnswer{403, testing::kube_status(403, "Forbidden", "leases is forbidden")};
    return std::nullopt;
  });
  run_lease_pass(a_, *client_, t0 + 15s);
  EXPECT_FALSE(a_.is_leader());
  EXPECT_TRUE(logged(logs, std::string(kLeasePath) + ": 403: leases is forbidden"));
  kube_.set_hook({});
  kube_.set_unreachable(true);
  run_lease_pass(a_, *client_, t0 + 20s);
  EXPECT_FALSE(a_.is_leader());
  kube_.set_unreachable(false);
  // The last stored renewal is from t0 + 10s, exactly 15 s ago, so the Lease has not expired.
  // Leadership returns because the holder is still this replica.
  run_lease_pass(a_, *client_, t0 + 25s);
  EXPECT_TRUE(a_.is_leader());
}

TEST_F(LeaseTest, RacingCreatorsLeaveOneLeader) {
  // Both find no Lease; the second create answers 409.
  const auto t0 = at("2025-03-01T12:00:00Z");
  // Hides the Lease from reads once it is stored. The second replica therefore also tries to
  // create it, as it would if both had read before either wrote.
  kube_.set_hook([this](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "GET" && kube_.object(kLeasePath))
      return testing::KubeAnswer{404, testing::kube_status(404, "NotFound", "not found")};
    return std::nullopt;
  });
  run_lease_pass(a_, *client_, t0);
  run_lease_pass(b_, *client_, t0);
  EXPECT_TRUE(a_.is_leader());
  EXPECT_FALSE(b_.is_leader());
}

}  // namespace
}  // namespace td::connector
