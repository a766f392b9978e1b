// The persisted record: its JSON and stored forms, and the cache Secret
// read and written over the stand-in API server.
#include <boost/json.hpp>

#include "td-connector/cache.hpp"
#include "testing/kube_client.hpp"
#include <zstd.h>

#include "td-core/encoding.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;

constexpr const char* kSecretPath = "/api/v1/namespaces/obs/secrets/taldrin-connector-cache";
const core::Uuid kInstance = *core::Uuid::parse("0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d");
const core::Uuid kConnector = *core::Uuid::parse("0190a5c2-0000-7000-8000-000000000001");

// Entries go in out of order, `edge` before `agg` and `vector-1` before `vector-0`, so the
// expected JSON below shows the sorting. Both pods share the token value `ab` to set up a tie in
// the lookup by token, and `h1` is named in `served` so that pruning keeps it.
State sample_state() {
  State s;
  s.credential = "tdc_secret";
  s.connector_id = kConnector;
  s.poll_interval = 30;
  s.workloads = {"edge", "agg"};
  s.pods["vector-1"] = {kInstance, "ab", "uid-1", "edge"};
  s.pods["vector-0"] = {kInstance, "ab", "uid-0", "edge"};
  s.served[kInstance] = "h1";
  s.configs["h1"] = "[sources]\n";
  return s;
}

// Follows the stored layers outwards: encode_state yields the compressed bytes, base64 makes them
// fit a Secret's `data`. The result is dereferenced unchecked, so pass only a state that encodes.
std::string stored_text(const State& state) { return core::base64_encode(*encode_state(state)); }

// The text is put in as it stands, so a test can plant a malformed value. With nullopt `data` is
// still there, as an empty object without `state`.
json::value secret_with(std::optional<std::string> state_text) {
  json::object secret{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", "taldrin-connector-cache"}, {"namespace", "obs"}}},
                      {"data", json::object()}};
  if (state_text) secret["data"].as_object()["state"] = *state_text;
  return secret;
}

TEST(StateForm, CompactSortedAndNullsForAbsentValues) {
  EXPECT_EQ(state_json(State{}),
            R"({"credential":null,"connector_id":null,"poll_interval":null,"workloads":[],)"
            R"("pods":{},"served":{},"configs":{}})");
  EXPECT_EQ(state_json(sample_state()),
            R"({"credential":"tdc_secret","connector_id":"0190a5c2-0000-7000-8000-000000000001",)"
            R"("poll_interval":30,"workloads":["agg","edge"],"pods":{)"
            R"("vector-0":{"instance":"0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d","token":"ab","uid":"uid-0","workload":"edge"},)"
            R"("vector-1":{"instance":"0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d","token":"ab","uid":"uid-1","workload":"edge"}},)"
            R"("served":{"0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d":"h1"},"configs":{"h1":"[sources]\n"}})");
  // The round trip goes through the compressed form, not just the JSON, and compares whole states,
  // so a field that either direction drops would show.
  auto back = decode_state(*encode_state(sample_state()));
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(*back, sample_state());
}

TEST(StateForm, ReadingRules) {
  struct Case {
    const char* what;
    const char* json;
    bool ok;
  };
  // Top-level keys may be left out, while a pod entry has to carry all its members. One unusable
  // entry refuses the whole record instead of being skipped.
  const Case cases[] = {
      {"keys in any order, unknown ones skipped", R"({"configs":{},"extra":{"a":1},"credential":"x"})", true},
      {"no pods", R"({"credential":null})", true},
      {"a key twice", R"({"credential":"a","credential":"b"})", false},
      {"a pod without uid",
       R"({"pods":{"p":{"instance":"0190a5c2-7f3e-7b4c-9a1d-2e3f4a5b6c7d","token":"t","workload":"w"}}})",
       false},
      {"a pod instance that is no UUID", R"({"pods":{"p":{"instance":"x","token":"t","uid":"u","workload":"w"}}})",
       false},
      {"a negative poll interval", R"({"poll_interval":-1})", false},
      {"a served key that is no UUID", R"({"served":{"x":"h"}})", false},
      {"not an object", R"([])", false},
      {"not JSON", R"({)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_state_json(c.json).has_value(), c.ok);
  }
  // An unknown key is accepted but not carried along: writing the state out again loses it.
  auto unknown = read_state_json(R"({"extra":1,"credential":"x"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(state_json(*unknown).find("extra"), std::string::npos);
}

TEST(StateForm, SecretLayers) {
  // No `state`, or not a string: an empty record.
  auto empty = parse_cache_secret(secret_with(std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->state, State{});
  // Not strict base64, not zstd, a frame cut short, too large when expanded.
  for (const std::string& bad :
       {std::string("AAA"), std::string("AB=="), core::base64_encode(std::string_view("plain")),
        stored_text(sample_state()).substr(0, 12) + "AAAA"}) {
    // `AAA` is not a multiple of four characters. In `AB==` the B stands for 000001, whose low
    // four bits are padding and have to be zero. The third value is good base64 of bytes that are
    // no zstd frame. The last keeps 12 characters, or 9 bytes, of a real frame and adds three zero
    // bytes.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_cache_secret(secret_with(bad)));
  }
  // One byte over the cap. A run of a single character compresses to a small frame, so only the
  // expanded size can be what gets refused.
  const std::string zeros(kMaxDecompressedState + 1, ' ');
  std::vector<std::uint8_t> bomb(ZSTD_compressBound(zeros.size()));
  // ZSTD_compressBound gave the worst-case size, so the single call has room enough. The argument
  // is evaluated first, and the buffer is then cut to the returned frame length, since leftover
  // bytes after the frame would make it a different input.
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), zeros.data(), zeros.size(), 3));
  auto refused = decode_state(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the stored state expands to more than 64 MiB");
}

TEST(StateHelpers, PodsByTokenAndPruning) {
  State s = sample_state();
  auto found = find_pod_by_token(s, "ab");
  ASSERT_TRUE(found);
  // Both pods match `ab`, so the answer has to be settled by a rule that does not depend on
  // insertion order.
  EXPECT_EQ(found->first, "vector-0") << "the smaller pod name";
  // A prefix of the token value must not match.
  EXPECT_FALSE(find_pod_by_token(s, "a"));
  // The expected text is the well-known SHA-256 test value for `abc`, in lower-case hex.
  EXPECT_EQ(pod_token_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No `served` entry names `orphan`, so pruning drops it; `h1` stays because kInstance is served
  // it.
  s.configs["orphan"] = "x";
  prune_configs(s);
  EXPECT_EQ(s.configs.size(), 1u);
  EXPECT_TRUE(s.configs.contains("h1"));
}

class CacheTest : public KubeTest {
 protected:
  // gtest builds a new fixture for each test, so no record or resource version carries over from
  // one test to the next.
  StateCache cache_{"taldrin-connector-cache"};
};

TEST_F(CacheTest, WritesAndReadsBackAfterARestart) {
  // With no Secret there, reload reports an error and does not fall back to an empty record. That
  // differs from a Secret without `state`, which reads as State{} below.
  auto missing = cache_.reload(*client_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the cache Secret taldrin-connector-cache does not exist");

  json::value secret = secret_with(std::nullopt);
  // A second data key and a label are planted to tell apart what a write replaces and what it
  // keeps.
  secret.as_object()["data"].as_object()["other"] = "b3RoZXI=";
  secret.as_object()["metadata"].as_object()["labels"] = {{"app", "taldrin"}};
  kube_.put_object(kSecretPath, secret);
  ASSERT_TRUE(cache_.reload(*client_));
  EXPECT_EQ(*cache_.snapshot(), State{});

  // Held across the update on purpose: update has to put a new record in place and leave the one
  // that earlier readers hold alone.
  auto before = cache_.snapshot();
  auto updated = cache_.update(*client_, [](State& s) {
    s.credential = "tdc_secret";
    s.configs["orphan"] = "unreferenced";
  });
  ASSERT_TRUE(updated) << error_text(updated.error());
  EXPECT_TRUE(updated->configs.empty()) << "pruned";
  EXPECT_EQ(*before, State{}) << "a snapshot taken before does not change";
  const auto stored = *kube_.object(kSecretPath);
  EXPECT_EQ(stored.at("data").as_object().size(), 1u) << "only `state` is written";
  EXPECT_EQ(stored.at("metadata").at("labels").at("app"), "taldrin") << "the rest is kept";
  // The cache has to end up with the version the write produced, not the one it read before.
  EXPECT_EQ(cache_.resource_version(),
            std::string(stored.at("metadata").at("resourceVersion").as_string()));

  // A new process reads what the first wrote.
  StateCache restarted("taldrin-connector-cache");
  ASSERT_TRUE(restarted.reload(*client_));
  EXPECT_EQ(restarted.snapshot()->credential, "tdc_secret");

  // An update that changes nothing writes nothing, but refreshes the copy.
  kube_.clear_requests();
  auto same = restarted.update(*client_, [](State& s) { s.credential = "tdc_secret"; });
  ASSERT_TRUE(same);
  // The request log was cleared above, so the PUT of the first update does not count here.
  EXPECT_EQ(kube_.count("PUT", kSecretPath), 0u);
}

TEST_F(CacheTest, ConflictsAreRetriedOnAFreshRead) {
  kube_.put_object(kSecretPath, secret_with(stored_text(sample_state())));
  // Another replica writes between each read and write, seven times.
  int conflicts = 0;
  // Returning nullopt lets the fake server answer as usual. The hook runs before that, so a change
  // made in it comes ahead of the PUT being handled.
  kube_.set_hook([&](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PUT" && conflicts < 7) {
      ++conflicts;
      auto other = *kube_.object(kSecretPath);
      // The content is unchanged; the new version alone is enough to make the pending PUT stale.
      kube_.put_object(kSecretPath, other);  // a new resourceVersion
      return std::nullopt;                   // the stale write then answers 409
    }
    return std::nullopt;
  });
  int runs = 0;
  auto updated = cache_.update(*client_, [&](State& s) {
    ++runs;
    s.poll_interval = 60;
  });
  ASSERT_TRUE(updated) << error_text(updated.error());
  // Seven refused writes and one that succeeds make eight rounds, each with its own GET and its
  // own run of the function. A function passed to update may therefore run several times and must
  // not count on running once.
  EXPECT_EQ(runs, 8);
  EXPECT_EQ(kube_.count("GET", kSecretPath), 8u);
  EXPECT_EQ(updated->credential, "tdc_secret") << "the other fields as read";

  // Eight in a row end the update.
  conflicts = 0;
  // Here each PUT is answered 409 without touching the object, so the update can only end by
  // running out of attempts.
  kube_.set_hook([&](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PUT")
      return testing::KubeAnswer{409, testing::kube_status(409, "Conflict", "modified")};
    return std::nullopt;
  });
  auto failed = cache_.update(*client_, [](State& s) { s.poll_interval = 90; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the cache Secret keeps changing");
  // The 90 was applied to a working copy only; a failed update must not show in the snapshot.
  EXPECT_EQ(cache_.snapshot()->poll_interval, 60u) << "what the last success stored";
}

TEST_F(CacheTest, OtherFailuresEndTheUpdateAtOnce) {
  kube_.put_object(kSecretPath, secret_with("not base64!"));
  EXPECT_FALSE(cache_.reload(*client_));
  // The function changes nothing, yet the update still fails, because the record is read first. No
  // PUT goes out, so the unreadable text is not overwritten.
  EXPECT_FALSE(cache_.update(*client_, [](State&) {}));
  EXPECT_EQ(kube_.count("PUT", kSecretPath), 0u);

  kube_.put_object(kSecretPath, secret_with(std::nullopt));
  // A 500 is no conflict, so it must not start another round: one PUT, then the error.
  kube_.set_hook([](const testing::KubeRequest& r) -> std::optional<testing::KubeAnswer> {
    if (r.method == "PUT") return testing::KubeAnswer{500, "{}"};
    return std::nullopt;
  });
  auto failed = cache_.update(*client_, [](State& s) { s.poll_interval = 1; });
  ASSERT_FALSE(failed);
  // The text is the path, the status and then the server's message, which is empty here because
  // the body is an empty object.
  EXPECT_EQ(failed.error().message, std::string(kSecretPath) + ": 500: ");
  EXPECT_EQ(kube_.count("PUT", kSecretPath), 1u);
}

TEST_F(CacheTest, RefusesARecordOverTheLimit) {
  kube_.put_object(kSecretPath, secret_with(std::nullopt));
  // Random text barely compresses: enough of it to pass 900 KiB compressed.
  std::string noise;
  // A fixed seed gives the same text in each run. It must not be zero, since shifts and xors would
  // then yield zero for ever.
  std::uint64_t x = 88172645463325252ull;
  // One and a half times 900 KiB is 1350 KiB. A character drawn from 90 values holds about 6.5
  // bits, so even ideal compression leaves roughly 1095 KiB, still over the limit.
  while (noise.size() < kMaxCompressedState * 3 / 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is 0 to 89, which gives the printable characters from `!` to `z`.
    noise.push_back(static_cast<char>('!' + x % 90));
  }
  auto failed = cache_.update(*client_, [&](State& s) {
    // Without this entry pruning would remove `h` and the record would be small enough to store.
    s.served[kInstance] = "h";
    s.configs["h"] = noise;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the cache would exceed 900 KiB");
  // The size is checked before anything is sent.
  EXPECT_EQ(kube_.count("PUT", kSecretPath), 0u);
}

}  // namespace
}  // namespace td::connector
