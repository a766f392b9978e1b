/*
 * Covers the JSON form of endpoints without a database, then the stored versions on a tenant's
 * transaction. Helper functions build predictable members, so a test changes a set by asking for
 * another number of them and repeats it by asking for the same number. The last test uses several
 * transactions at once to show how writers of one set wait for each other.
 */
#include "td-store/targets.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-store/artifacts.hpp"
#include "td-store/spec.hpp"
#include "testing/store_spec.hpp"

namespace td::store {
namespace {

using td::testing::ok;

// The key is put into the address and the name, so "a" gives "10.0.0.a" and "host-a"; the store
// treats addresses as plain text. The attributes must be the text of a JSON object.
Endpoint endpoint(std::string key, std::string attrs = "{}") {
  return {key, "10.0.0." + key, "host-" + key, boost::json::parse(attrs).as_object()};
}

// Keys count from zero, so members(2) holds the first two of members(3). Equal arguments give
// equal sets, which the tests of unchanged members rely on.
std::vector<Endpoint> members(int n, std::string_view tag = "") {
  std::vector<Endpoint> out;
  for (int i = 0; i < n; ++i) out.push_back(endpoint(std::to_string(i) + std::string(tag)));
  return out;
}

TEST(EndpointJson, WritesAndReadsTheStoredForm) {
  // The attributes are given as rack, port, up and expected back as port, rack, up. The control
  // character and the line feed check that escapes survive both directions.
  std::vector<Endpoint> m = {endpoint("a", R"({"rack":"r1","port":"9100","up":"\u001f\n"})"),
                             endpoint("b")};
  const std::string text = endpoints_to_json_text(m);
  EXPECT_EQ(
      text,
      R"([{"key":"a","address":"10.0.0.a","name":"host-a","attrs":{"port":"9100","rack":"r1","up":"\u001f\n"}},)"
      R"({"key":"b","address":"10.0.0.b","name":"host-b"}])");
  // The comparison holds despite the sorted text, because Boost.JSON objects are equal whatever
  // the order of their members.
  EXPECT_EQ(read_endpoints_json(text + " \n"), m);
  // The array form: key, address, name and optionally the attributes.
  EXPECT_EQ(read_endpoints_json(
                R"([["a","10.0.0.a","host-a",{"port":"9100","rack":"r1","up":"\u001f\n"}],)"
                R"( ["b","10.0.0.b","host-b"]])"),
            m);
  EXPECT_EQ(endpoints_to_json_text({}), "[]");
  // In the attributes, a map, the last value of a repeated name counts.
  auto repeated = read_endpoints_json(
      R"([{"key":"a","address":"x","name":"n","attrs":{"l":"1","l":"2"}}])");
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->at(0).attrs.at("l"), boost::json::value("2"));

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from one: in "[] x" the x is at column 4, and the repeated key is reported at
  // column 17, the closing quote of its second name. Endpoints count from zero, so the second one
  // is "endpoint 1".
  std::vector<Case> cases = {
      {"[] x", "trailing characters at line 1 column 4"},
      {R"([{"key":"k","key":"k2","address":"a","name":"n"}])",
       "duplicate field `key` at line 1 column 17"},
      {"{}", "expected a JSON array of endpoints"},
      {"[1]", "endpoint 0: not an object"},
      {R"([{"key":"a","address":"x"}])", "endpoint 0: missing \"name\""},
      {R"([{"key":1,"address":"x","name":"n"}])", "endpoint 0: \"key\" is not a string"},
      {R"([{"key":"a","address":"x","name":"n","attrs":[]}])",
       "endpoint 0: \"attrs\" is not an object"},
      {R"([{"key":"a","address":"x","name":"n","attrs":{"l":[1]}}])",
       "endpoint 0: attribute \"l\" is not a string"},
      {R"([{"key":"a","address":"x","name":"n","attrs":{"port":9100}}])",
       "endpoint 0: attribute \"port\" is not a string"},
      {R"([["a","x","n"],["b","y"]])", "endpoint 1: expected 3 or 4 elements, found 2"},
      {R"([["a","x","n",{},"extra"]])", "endpoint 0: expected 3 or 4 elements, found 5"},
      {R"([["a",1,"n"]])", "endpoint 0: \"address\" is not a string"},
      {R"([["a","x","n",[]]])", "endpoint 0: \"attrs\" is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_endpoints_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

class TargetSets : public td::testing::StoreTenantTest {};

TEST_F(TargetSets, VersionsOnlyWhenMembersChange) {
  auto t = tx();
  auto v1 = ok(append_target_set_version(t, tenant_, "web", members(3), std::nullopt));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->name, "web");
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->count, 3);
  EXPECT_EQ(v1->digest, digest_bytes(core::sha256(endpoints_to_json_text(members(3)))));
  EXPECT_FALSE(v1->run_id);

  // No value means that nothing was written, which is a success and not an error.
  EXPECT_FALSE(ok(append_target_set_version(t, tenant_, "web", members(3), std::nullopt)));
  // Attributes are a map: the same ones in another order are no change.
  auto tagged = members(3);
  // A separate set is used so that the version numbers of "web" stay as the later checks expect
  // them.
  tagged[1].attrs = boost::json::parse(R"({"rack":"r1","port":"9100"})").as_object();
  ASSERT_TRUE(ok(append_target_set_version(t, tenant_, "other", tagged, std::nullopt)));
  tagged[1].attrs = boost::json::parse(R"({"port":"9100","rack":"r1"})").as_object();
  EXPECT_FALSE(ok(append_target_set_version(t, tenant_, "other", tagged, std::nullopt)));
  auto v2 = ok(append_target_set_version(t, tenant_, "web", members(2), std::nullopt));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2);
  // Only the newest digest counts: going back to the first members is new.
  auto v3 = ok(append_target_set_version(t, tenant_, "web", members(3), std::nullopt));
  EXPECT_EQ(v3->version, 3);
  // Equal digests in two versions of one set are allowed, as long as another version lies between
  // them.
  EXPECT_EQ(v3->digest, v1->digest);

  auto listed = ok(list_target_set_versions(t, tenant_, "web"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].version, 3);
  EXPECT_EQ(listed[2].version, 1);
  EXPECT_EQ(ok(select_latest_target_set_version(t, tenant_, "web"))->version, 3);
  EXPECT_FALSE(ok(select_latest_target_set_version(t, tenant_, "none")));

  EXPECT_EQ(ok(select_target_set_version_content(t, tenant_, "web", 2)), members(2));
  EXPECT_FALSE(ok(select_target_set_version_content(t, tenant_, "web", 9)));
  // The stored column is compressed.
  auto stored = ok(t.query_value<Bytes>(
      "SELECT content FROM target_set_version WHERE name = 'web' AND version = 1"));
  auto text = endpoints_to_json_text(members(3));
  // Decompressing the raw column must give the very text that was hashed.
  EXPECT_EQ(decompress_zstd_content(stored), Bytes(text.begin(), text.end()));
}

// An empty set is a version like any other: its text is "[]" and its count 0. The first append
// writes it because there is no newest version to compare it with.
TEST_F(TargetSets, EmptySetsAndMembersWithoutAttributes) {
  auto t = tx();
  auto v = ok(append_target_set_version(t, tenant_, "empty", {}, std::nullopt));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->count, 0);
  EXPECT_EQ(v->digest, digest_bytes(core::sha256("[]")));
  EXPECT_EQ(ok(select_target_set_version_content(t, tenant_, "empty", 1)), std::vector<Endpoint>{});

  ok(append_target_set_version(t, tenant_, "bare", {endpoint("x")}, std::nullopt));
  auto back = ok(select_target_set_version_content(t, tenant_, "bare", 1));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].attrs.empty());
}

TEST_F(TargetSets, KeepsTheNewestTwentyVersions) {
  auto t = tx();
  auto versions = [&] {
    std::vector<std::int32_t> out;
    for (const auto& v : ok(list_target_set_versions(t, tenant_, "web"))) out.push_back(v.version);
    return out;
  };
  // Each round has one member more than the last, so none is skipped as unchanged and the version
  // equals i.
  for (int i = 1; i <= 21; ++i)
    ok(append_target_set_version(t, tenant_, "web", members(i), std::nullopt));
  auto after21 = versions();
  ASSERT_EQ(after21.size(), 20u);
  EXPECT_EQ(after21.front(), 21);
  EXPECT_EQ(after21.back(), 2);
  EXPECT_FALSE(ok(select_target_set_version_content(t, tenant_, "web", 1)));
  for (int i = 22; i <= 25; ++i)
    ok(append_target_set_version(t, tenant_, "web", members(i), std::nullopt));
  // At version 25 the bound is 25 - 20 = 5, which leaves 6 to 25.
  auto after25 = versions();
  ASSERT_EQ(after25.size(), 20u);
  EXPECT_EQ(after25.front(), 25);
  EXPECT_EQ(after25.back(), 6);
}

TEST_F(TargetSets, LatestOfEverySet) {
  auto t = tx();
  // Set b is written before a, so the order of the result must come from the names and not from
  // the insertion.
  ok(append_target_set_version(t, tenant_, "b", members(1), std::nullopt));
  ok(append_target_set_version(t, tenant_, "a", members(1), std::nullopt));
  ok(append_target_set_version(t, tenant_, "a", members(2), std::nullopt));
  auto latest = ok(list_latest_target_set_versions(t, tenant_));
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].name, "a");
  EXPECT_EQ(latest[0].version, 2);
  EXPECT_EQ(latest[1].name, "b");
  EXPECT_EQ(latest[1].version, 1);
}

TEST_F(TargetSets, RefusalsAndDamagedContent) {
  {
    // Each refusal gets its own transaction, since PostgreSQL accepts no further statements in one
    // after an error. The name is checked by a constraint of the table, not by the C++ code.
    auto t = tx();
    auto r = append_target_set_version(t, tenant_, "Not_Valid", members(1), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "target_set_version_name_check");
  }
  {
    auto t = tx();
    // The random run id refers to no run, so the foreign key refuses the row.
    auto r = append_target_set_version(t, tenant_, "web", members(1), Uuid::v7());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint, "target_set_version_run_id_fkey");
  }
  auto t = tx();
  ok(append_target_set_version(t, tenant_, "web", members(1), std::nullopt));
  ok(append_target_set_version(t, tenant_, "web", members(2), std::nullopt));
  // Overwrites the stored bytes in place with a single zero byte, which is no zstd frame, so
  // reading already fails at decompression.
  ok(t.execute("UPDATE target_set_version SET content = '\\x00'::bytea WHERE version = 1"));
  auto bad_frame = select_target_set_version_content(t, tenant_, "web", 1);
  ASSERT_FALSE(bad_frame);
  EXPECT_EQ(bad_frame.error().kind, StoreError::Kind::Internal);
  EXPECT_EQ(bad_frame.error().message, "target set web v1: Unknown frame descriptor");

  // This content decompresses, but the text after the array is refused at column 15, the t of
  // "trailing". The whole text is parsed before any endpoint is looked at, so the missing address
  // goes unreported.
  auto not_members = *compress_zstd_content(R"([{"key":"a"}] trailing)");
  ok(t.execute("UPDATE target_set_version SET content = $1 WHERE version = 2", not_members));
  auto bad_json = select_target_set_version_content(t, tenant_, "web", 2);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().message, "target set web v2: trailing characters at line 1 column 15");
}

TEST_F(TargetSets, ConcurrentWritersOfOneSetTakeTurns) {
  // Left uncommitted on purpose: the open transaction keeps the lock on "web" that the next writer
  // has to wait for.
  auto first = tx();
  ASSERT_EQ(ok(append_target_set_version(first, tenant_, "web", members(2), std::nullopt))->version,
            1);

  // The same members from a concurrent run: seen as unchanged once the
  // first writer commits. Other members: the next version.
  auto start = [&](std::vector<Endpoint> m, std::promise<int>& pid) {
    // The members are copied into the task because the parameter ends when start returns, while
    // the task runs on. The promise is held by reference, so it must outlive the task.
    return std::async(std::launch::async, [&, m] {
      auto t = tx();
      // Sent before the append, which blocks; afterwards the main thread could not learn whom to
      // wait for.
      pid.set_value(backend_pid(t));
      auto v = append_target_set_version(t, tenant_, "web", m, std::nullopt);
      if (v) ok(t.commit());
      return v;
    });
  };
  std::promise<int> same_pid;
  auto same = start(members(2), same_pid);
  // Makes sure the second writer is really waiting before the first commits; otherwise the test
  // could pass without the two ever meeting.
  wait_until_blocked(same_pid.get_future().get());
  // Another set is not held up.
  auto other = tx();
  EXPECT_TRUE(ok(append_target_set_version(other, tenant_, "db", members(1), std::nullopt)));
  ok(other.commit());
  ok(first.commit());
  // The lock is granted after the commit, so this writer finds version 1 with its own digest and
  // adds nothing.
  EXPECT_FALSE(ok(same.get()));

  auto holder = tx();
  ok(append_target_set_version(holder, tenant_, "web", members(5), std::nullopt));  // v2
  std::promise<int> changed_pid;
  // Blocked behind the uncommitted version 2, this writer reads the newest version after the
  // commit and so gets 3, not a second 2.
  auto changed = start(members(3), changed_pid);
  wait_until_blocked(changed_pid.get_future().get());
  ok(holder.commit());
  auto v = ok(changed.get());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3);
}

}  // namespace
}  // namespace td::store
