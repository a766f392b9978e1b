// The Kubernetes client against the stand-in API server.
#include <fstream>

#include <boost/json.hpp>

#include "testing/kube_client.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;

// Covers both path roots, with and without a name, and the address built from a plain IPv4 host
// with an explicit port.
TEST_F(KubeTest, PathsAndAddresses) {
  EXPECT_EQ(client_->path("v1", "secrets", "cache"), "/api/v1/namespaces/obs/secrets/cache");
  EXPECT_EQ(client_->path("coordination.k8s.io/v1", "leases"),
            "/apis/coordination.k8s.io/v1/namespaces/obs/leases");
  EXPECT_EQ(client_->base_url(), "https://127.0.0.1:" + std::to_string(kube_.port()));

  // An IPv6 host without a port variable.
  env_ = {{"KUBERNETES_SERVICE_HOST", "fd00::1"}};
  auto v6 = KubeClient::from_directory(lookup(), dir_.string());
  ASSERT_TRUE(v6);
  // The colons in the host bring the brackets, and the missing port variable brings 443.
  EXPECT_EQ((*v6)->base_url(), "https://[fd00::1]:443");
  // "/" is byte 0x2F and "=" is 0x3D, while dots stay as they are.
  EXPECT_EQ(percent_encode("app.kubernetes.io/name=vector"), "app.kubernetes.io%2Fname%3Dvector");
}

// Each case takes away one thing, in the order in which from_directory looks: host, CA, namespace.
// The message must name the first one missing.
TEST_F(KubeTest, RefusesToStartOutsideAPod) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* remove;
    const char* message;
  };
  const Case cases[] = {
      {"no service host", {}, nullptr, "KUBERNETES_SERVICE_HOST is not set: not in a pod"},
      {"no CA", {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}}, "ca.crt", "reading the cluster CA"},
      {"no namespace", {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}}, "namespace",
       "reading the namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are written anew each round, because an earlier case removed one of them and would
    // otherwise decide the outcome of the next.
    kube_.write_service_account(dir_.string(), "obs");
    if (c.remove != nullptr) std::filesystem::remove(dir_ / c.remove);
    env_ = c.env;
    auto made = KubeClient::from_directory(lookup(), dir_.string());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.message);
  }
  // A file that opens but does not read (here a directory) is refused the
  // same way, not thrown.
  for (const char* name : {"ca.crt", "namespace"}) {
    SCOPED_TRACE(name);
    kube_.write_service_account(dir_.string(), "obs");
    std::filesystem::remove(dir_ / name);
    // A directory under the file's name can exist and still not be read as text, which reaches the
    // read error and not the "no such file" one.
    std::filesystem::create_directory(dir_ / name);
    env_ = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}};
    auto made = KubeClient::from_directory(lookup(), dir_.string());
    ASSERT_FALSE(made);
    // Clears the directory so that a plain file of that name can be written again in the next
    // round.
    std::filesystem::remove(dir_ / name);
  }
}

TEST_F(KubeTest, OutcomesOfEachOperation) {
  const std::string secret = client_->path("v1", "secrets", "cache");
  auto missing = client_->get(secret);
  // The outer result says whether the call worked, the inner optional whether the object was
  // there. The ASSERT on the outer one must come first, or the dereference below would be invalid.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto removed = client_->delete_object(secret);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  json::value body = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "cache"}}}};
  auto created = client_->create(client_->path("v1", "secrets"), body);
  ASSERT_TRUE(created) << error_text(created.error());
  ASSERT_TRUE(created->has_value());
  // The same body a second time: the name is now taken, which the server answers with 409.
  auto again = client_->create(client_->path("v1", "secrets"), body);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "409 is a conflict, not an error";

  // A replace under a stale resourceVersion is a conflict too.
  json::value stale = **created;
  stale.as_object()["metadata"].as_object()["resourceVersion"] = "1";
  auto conflict = client_->replace(secret, stale);
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(conflict->has_value());
  // The object as created still carries the current resourceVersion, because the refused replace
  // changed nothing, so this write goes through.
  auto replaced = client_->replace(secret, **created);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->has_value());

  // No StatefulSet "edge" was created before: server-side apply also creates what is missing.
  auto applied = client_->apply(client_->path("apps/v1", "statefulsets", "edge"),
                                json::object{{"metadata", {{"name", "edge"}}}});
  ASSERT_TRUE(applied) << error_text(applied.error());
  auto requests = kube_.requests();
  EXPECT_EQ(requests.back().method, "PATCH");
  EXPECT_EQ(requests.back().target,
            "/apis/apps/v1/namespaces/obs/statefulsets/edge?fieldManager=taldrin&force=true");
  // The type is what tells the server to treat the PATCH as an apply, so it is checked along with
  // the query.
  EXPECT_EQ(requests.back().header("content-type"), "application/apply-patch+yaml");

  // The counterpart of the first delete: the Secret exists now, so the answer is true.
  auto deleted = client_->delete_object(secret);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
}

TEST_F(KubeTest, StatusErrorsNameThePathTheStatusAndTheMessage) {
  // Answers by the end of the path, giving one refusal with a Status message, one body that is not
  // JSON, and one rejected apply.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.path.ends_with("/forbidden"))
      return testing::KubeAnswer{
          403, testing::kube_status(403, "Forbidden", "secrets \"forbidden\" is forbidden")};
    if (r.path.ends_with("/broken")) return testing::KubeAnswer{500, "<html>oops</html>", "text/html"};
    // Matches the apply below although its target ends in a query, so r.path is the part before
    // the "?".
    if (r.path.ends_with("/edge"))
      return testing::KubeAnswer{422, testing::kube_status(422, "Invalid", "spec.replicas: Invalid")};
    return std::nullopt;
  });
  auto forbidden = client_->get(client_->path("v1", "secrets", "forbidden"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message,
            "/api/v1/namespaces/obs/secrets/forbidden: 403: secrets \"forbidden\" is forbidden");
  auto broken = client_->get(client_->path("v1", "secrets", "broken"));
  ASSERT_FALSE(broken);
  // The HTML does not parse, so the body becomes null and nothing follows the last colon.
  EXPECT_EQ(broken.error().message, "/api/v1/namespaces/obs/secrets/broken: 500: ");
  auto invalid = client_->apply(client_->path("apps/v1", "statefulsets", "edge"), json::object());
  ASSERT_FALSE(invalid);
  // apply reports the whole target, so the query is part of the expected text.
  EXPECT_EQ(invalid.error().message,
            "/apis/apps/v1/namespaces/obs/statefulsets/edge?fieldManager=taldrin&force=true: 422: "
            "spec.replicas: Invalid");
}

// The three calls are checked by position afterwards, so adding a request in between shifts the
// indexes below.
TEST_F(KubeTest, HeadersTokenRotationAndSelectors) {
  ASSERT_TRUE(client_->get("/openid/v1/jwks"));
  ASSERT_TRUE(client_->list_pods("app.kubernetes.io/name=vector"));
  // The token file is read for every request.
  kube_.set_token("rotated");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next request reads it. The newline checks that the token is trimmed.
  std::ofstream(dir_ / "token") << "rotated\n";
  ASSERT_TRUE(client_->get_pod("vector-0"));

  const auto seen = kube_.requests();
  // An ASSERT, because the indexing below would run past the end if a request were missing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("accept"), "application/jwk-set+json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer kube-token");
  EXPECT_EQ(seen[1].header("accept"), "application/json");
  EXPECT_EQ(seen[1].target, "/api/v1/namespaces/obs/pods?labelSelector=app.kubernetes.io%2Fname%3Dvector");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer rotated");

  // Without the file the call fails before anything is sent, and the system's reason arrives as
  // the only cause.
  std::filesystem::remove(dir_ / "token");
  auto unreadable = client_->get_pod("vector-0");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            (ConnectorError{"reading the service-account token", {"No such file or directory"}}));
}

TEST_F(KubeTest, TransportFailureNamesTheRequest) {
  kube_.set_unreachable(true);
  auto r = client_->get_pod("vector-0");
  ASSERT_FALSE(r);
  // The message holds method and path but not the host. The cause comes from the transport, so its
  // wording is left open.
  EXPECT_EQ(r.error().message, "GET /api/v1/namespaces/obs/pods/vector-0");
  EXPECT_FALSE(r.error().causes.empty());
}

}  // namespace
}  // namespace td::connector
