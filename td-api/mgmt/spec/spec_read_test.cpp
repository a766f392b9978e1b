// The spec read handlers against a real database: revision references,
// the files listing, archives (checked with GNU tar) and revision diffs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-api/mgmt/spec/archive.hpp"
#include "td-api/mgmt/spec/diff.hpp"
#include "td-api/mgmt/spec/files.hpp"
#include "td-api/mgmt/spec/revision.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "testing/files.hpp"
#include "testing/run_program.hpp"
#include "testing/store_spec.hpp"

namespace td::api::mgmt::spec {
namespace {

using core::AgentKind;
using core::SpecKind;
using store::SpecFileWrite;

// Builds one file of a revision. Kind, name and text are independent here, so a test may pair any
// text with any kind. The owner is fixed to "platform" and the agent kind stays at its default;
// callers that need other values set them on the result.
SpecFileWrite object(SpecKind kind, std::string name, std::string text,
                     std::optional<std::string> selector = std::nullopt) {
  SpecFileWrite f;
  f.object.kind = kind;
  f.object.name = std::move(name);
  f.object.owner_team = "platform";
  // Without a selector the field stays unset, which differs from passing "{}": the listing tests
  // expect an unset selector to give no host count and an empty one to count both hosts. Text that
  // is not valid JSON makes parse throw.
  if (selector) f.object.selector = boost::json::parse(*selector);
  f.canonical_text = std::move(text);
  return f;
}

// Base fixture for the tests below. Its helpers each open and commit their own transaction, so a
// test must call them before it opens the transaction it reads from.
class SpecReadTest : public testing::StoreTenantTest {
 protected:
  // Writes the next revision with the changes (none: delete the path).
  std::int64_t write(const store::SpecRevisionChanges& changes, std::string message = "m") {
    // The counter is locked in the same transaction that writes the revision, because the head it
    // returns is handed to write_spec_revision. Locking in a separate transaction would let
    // another writer move the head in between.
    auto t = tx();
    auto head = testing::ok(store::lock_revision_counter(t, tenant_), "lock");
    auto id = testing::ok(
        store::write_spec_revision(t, tenant_, head, {}, message, std::nullopt, changes),
        "write_spec_revision");
    // The readers in the tests use other transactions, so nothing written here is visible to them
    // until this commit.
    testing::ok(t.commit());
    return id;
  }

  void add_host(std::string_view name, std::string_view labels) {
    // Hosts are rows of their own and not part of a revision: adding one changes which files match
    // a host without writing a new revision. The labels arrive as JSON text, hence the jsonb cast
    // in the statement.
    auto t = tx();
    testing::ok(
        t.execute("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)",
                  Uuid::v7(), tenant_, name, labels));
    testing::ok(t.commit());
  }

  // A tenant with no revision at all.
  Uuid bare_tenant() {
    // A fixed id, so a test may call this helper once; a second insert with the same id would
    // collide with the first row.
    auto id = *Uuid::parse("0190c0de-0000-7000-8000-0000000000cc");
    auto t = platform_tx();
    testing::ok(t.execute(
        "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, 'bare', 'bare', 0)", id));
    // All four counters start at 0. The revision counter has its row but no revision behind it,
    // the state in which the tests expect "latest" to give 0.
    testing::ok(
        t.execute("INSERT INTO tenant_counter (tenant_id, name, value) VALUES "
                  "($1, 'revision', 0), ($1, 'change_set', 0), ($1, 'rollout', 0), "
                  "($1, 'audit', 0)",
                  id));
    testing::ok(t.commit());
    return id;
  }
};

// ---------------------------------------------------------------- references

TEST_F(SpecReadTest, RevisionReferences) {
  {
    // The block ends this transaction before the reading one opens. Afterwards 12 is the highest
    // revision, so 13 in the table below is the first number that does not exist.
    auto t = tx();
    add_revisions(t, tenant_, 12);
    testing::ok(t.commit());
  }
  // One reference and its outcome. Status and detail are read only when revision is empty, so the
  // accepted rows leave them out.
  struct Case {
    std::string ref;
    std::optional<std::int64_t> revision;  // none: refused
    int status = 0;
    std::string detail;
  };
  // The rows separate two refusals. Text that gives no 64-bit integer after any leading lowercase
  // r's and one optional plus is a 400; a number that parses but has no revision is a 404. So
  // -9223372036854775808, the smallest 64-bit value, is a 404, while one less is a 400. "latest"
  // must match exactly, letter case and spaces included. The detail repeats the reference
  // unchanged, which is why " latest" shows two spaces.
  const std::vector<Case> cases = {
      {"12", 12},
      {"r12", 12},
      {"rr12", 12},
      {"+12", 12},
      {"r+12", 12},
      {"3", 3},
      {"latest", 12},
      {"-1", std::nullopt, 404, "revision not found"},
      {"0", std::nullopt, 404, "revision not found"},
      {"13", std::nullopt, 404, "revision not found"},
      {"-9223372036854775808", std::nullopt, 404, "revision not found"},
      {"r", std::nullopt, 400, "invalid revision r"},
      {"", std::nullopt, 400, "invalid revision "},
      {"+", std::nullopt, 400, "invalid revision +"},
      {"r-", std::nullopt, 400, "invalid revision r-"},
      {"12a", std::nullopt, 400, "invalid revision 12a"},
      {"1 2", std::nullopt, 400, "invalid revision 1 2"},
      {"+-1", std::nullopt, 400, "invalid revision +-1"},
      {"R12", std::nullopt, 400, "invalid revision R12"},
      {"12r", std::nullopt, 400, "invalid revision 12r"},
      {"latest2", std::nullopt, 400, "invalid revision latest2"},
      {"Latest", std::nullopt, 400, "invalid revision Latest"},
      {" latest", std::nullopt, 400, "invalid revision  latest"},
      {"9223372036854775808", std::nullopt, 400, "invalid revision 9223372036854775808"},
      {"-9223372036854775809", std::nullopt, 400, "invalid revision -9223372036854775809"},
  };
  auto t = tx();
  for (const auto& c : cases) {
    auto got = resolve_revision_ref(t, tenant_, c.ref);
    if (c.revision) {
      // This must be an ASSERT because the next line dereferences the result. The message reads
      // got.error() only if the assertion fails, that is, when there is an error to read.
      ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().code;
      EXPECT_EQ(*got, *c.revision) << c.ref;
    } else {
      ASSERT_FALSE(got.has_value()) << c.ref;
      EXPECT_EQ(got.error().status, c.status) << c.ref;
      // The code follows from the status, so the table carries no column for it: 400 goes with
      // invalid_revision and the remaining refusals, all 404, with not_found.
      EXPECT_EQ(got.error().code, c.status == 400 ? "invalid_revision" : "not_found") << c.ref;
      EXPECT_EQ(got.error().detail, c.detail) << c.ref;
    }
  }
}

// "latest" on a tenant with no revision succeeds with 0, although the explicit reference "0" is
// refused with a 404 in the table above. The listing and the archive build on this and answer with
// empty content.
TEST_F(SpecReadTest, LatestOfATenantWithoutRevisionsIsZero) {
  auto bare = bare_tenant();
  // The transaction is opened for the new tenant rather than for the fixture's own, and the same
  // id is passed to the resolver.
  auto t = tx(bare);
  auto got = resolve_revision_ref(t, bare, "latest");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0);
}

// ---------------------------------------------------------------- files

class SpecFilesTest : public SpecReadTest {
 protected:
  // Writes one revision with eight files of eight kinds, then two hosts. The values are chosen so
  // that each filter below keeps a different set; changing one here shifts the expected lists in
  // several tests.
  void SetUp() override {
    SpecReadTest::SetUp();
    auto web =
        object(SpecKind::Layer, "web", "kind = \"Layer\"\n", R"({"matchLabels":{"role":"web"}})");
    web.object.agent_kind = AgentKind::vector;
    // A negative precedence and a version range show up in the exact JSON text that the listing
    // test compares.
    web.object.precedence = -5;
    web.object.agent_versions = ">=0.40";
    auto route = object(SpecKind::Route, "out", "kind = \"Route\"\n");
    // The route has an agent kind but no selector, so it answers the agent kind filter and is left
    // out of host matching.
    route.object.agent_kind = AgentKind::alloy;
    auto db =
        object(SpecKind::Suite, "db", "kind = \"Suite\"\n", R"({"matchLabels":{"role":"db"}})");
    // This is the one file with another owner, which lets the owner filter keep exactly one path.
    db.object.owner_team = "data";
    // The entries are deliberately usable as an ordering check: they are not in path order here,
    // while the listing is expected sorted. The Monitor, Test and Pipeline objects get no agent
    // kind, yet the agent kind filter must still place them.
    revision_ = write({
        {"layers/web.toml", web},
        {"monitors/all.toml", object(SpecKind::Monitor, "all", "kind = \"Monitor\"\n", "{}")},
        {"routes/out.toml", route},
        {"tests/smoke.toml", object(SpecKind::Test, "smoke", "kind = \"Test\"\n")},
        {"pipelines/p.toml", object(SpecKind::Pipeline, "p", "kind = \"Pipeline\"\n")},
        {"secrets/TOKEN.toml", object(SpecKind::Secret, "TOKEN", "kind = \"Secret\"\n")},
        {"suites/db.toml", db},
        {"environments/e.toml", object(SpecKind::Environment, "e", "kind = \"Environment\"\n")},
    });
    // The name is in capitals because a filter case asks for "web-01" and must find it. The role
    // labels tie this host to layers/web.toml and the next one to suites/db.toml.
    add_host("WEB-01", R"({"role":"web"})");
    add_host("db-01", R"({"role":"db"})");
  }

  // Lists the newest revision in a fresh transaction. The default reference source is empty, so a
  // query that sets include_references has to pass its own.
  SpecAnswer list(const SpecFilesQuery& query, std::optional<std::string> accept = std::nullopt,
                  const ReferenceIndexSource& refs = {}) {
    http::Headers headers;
    // With no value the header is absent altogether, which is a case of its own in the TOML test,
    // not the same as an empty header.
    if (accept) headers.add("Accept", *accept);
    auto t = tx();
    return list_revision_files(t, tenant_, "latest", query, headers, refs);
  }

  // The answer must hold a response: the arrow does not check for an error, so callers assert
  // has_value() first. A body that is not JSON, such as the TOML answer, makes parse throw.
  static boost::json::value body(const SpecAnswer& answer) {
    return boost::json::parse(answer->body);
  }

  // Keeps the order of the answer, so comparing the result with a list checks the sorting as well
  // as the selection.
  static std::vector<std::string> paths(const SpecAnswer& answer) {
    std::vector<std::string> out;
    // The parsed value needs a name. Looping directly over body(answer).at("items") would leave
    // the loop holding a reference into a temporary that is already destroyed.
    const auto json = body(answer);
    for (const auto& item : json.at("items").as_array())
      out.emplace_back(item.at("path").as_string());
    return out;
  }

  // Number of the revision that SetUp wrote, against which the tests check what "latest" resolved
  // to.
  std::int64_t revision_ = 0;
};

// Compares two items as whole JSON text, so the order of the keys, the nulls and the absence of
// content, host counts and references are all fixed by this test.
TEST_F(SpecFilesTest, EveryFileInPathOrderWithItsObject) {
  auto answer = list({});
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->status, 200);
  auto json = body(answer);
  EXPECT_EQ(json.at("revision").as_int64(), revision_);
  EXPECT_EQ(paths(answer),
            (std::vector<std::string>{"environments/e.toml", "layers/web.toml", "monitors/all.toml",
                                      "pipelines/p.toml", "routes/out.toml", "secrets/TOKEN.toml",
                                      "suites/db.toml", "tests/smoke.toml"}));
  const std::string text = "kind = \"Layer\"\n";
  // The size counts bytes including the line feed: 7 for the key, equals sign and spaces, 7 for
  // the quoted word and 1 for the line feed make 15. The hash is taken over the same text.
  EXPECT_EQ(core::to_json_text(json.at("items").at(1)),
            R"({"path":"layers/web.toml","hash":")" + core::sha256_hex(text) +
                R"(","size":15,"kind":"Layer","name":"web","owner":"platform",)"
                R"("agent_kind":"vector","agent_versions":">=0.40","precedence":-5,)"
                R"("selector":{"matchLabels":{"role":"web"}}})");
  // A file whose object lacks agent kind, versions, precedence and selector still lists these
  // keys, with null as their value. The size is 7 + 13 + 1 = 21.
  EXPECT_EQ(core::to_json_text(json.at("items").at(0)),
            R"({"path":"environments/e.toml","hash":")" +
                core::sha256_hex("kind = \"Environment\"\n") +
                R"(","size":21,"kind":"Environment","name":"e","owner":"platform",)"
                R"("agent_kind":null,"agent_versions":null,"precedence":null,"selector":null})");
}

// Runs each filter alone and some in combination. Filters are joined with "and". If one path was
// asked for and is filtered out, the answer is a 404; without a path, a filter that keeps nothing
// gives a successful empty list.
TEST_F(SpecFilesTest, Filters) {
  // Lets a table row set just the fields it needs inside a braced initializer; the other fields
  // keep the defaults of SpecFilesQuery.
  auto q = [](auto&& fill) {
    SpecFilesQuery query;
    fill(query);
    return query;
  };
  struct Case {
    std::string name;
    SpecFilesQuery query;
    std::vector<std::string> paths;  // empty with a detail: refused
    std::string detail = {};
  };
  // The agent kind rows show that the filter also goes by object kind: the monitor and the test
  // count as taldrin-agent and the pipeline as vector, though SetUp set none of these. The
  // environment, secret and suite appear under none of the agent kinds tried. Host rows keep only
  // files with a matching selector, and the monitor's empty selector matches both hosts.
  const std::vector<Case> cases = {
      {"prefix", q([](auto& x) { x.prefix = "layers/"; }), {"layers/web.toml"}},
      {"empty prefix keeps all",
       q([](auto& x) { x.prefix = ""; }),
       {"environments/e.toml", "layers/web.toml", "monitors/all.toml", "pipelines/p.toml",
        "routes/out.toml", "secrets/TOKEN.toml", "suites/db.toml", "tests/smoke.toml"}},
      {"path inside the prefix",
       q([](auto& x) {
         // Prefix and path agree, so the single file survives both conditions.
         x.prefix = "layers/";
         x.path = "layers/web.toml";
       }),
       {"layers/web.toml"}},
      {"path outside the prefix",
       q([](auto& x) {
         // The path exists in the revision, but the prefix excludes it, and the caller gets the
         // same "file not found" as for a path that does not exist.
         x.prefix = "layers/";
         x.path = "routes/out.toml";
       }),
       {},
       "file not found"},
      {"path of another kind",
       q([](auto& x) {
         // The same rule with the kind filter: the file is there, but it is a Layer and not a
         // Route.
         x.path = "layers/web.toml";
         x.kind = SpecKind::Route;
       }),
       {},
       "file not found"},
      {"path not in the tree", q([](auto& x) { x.path = "layers/web"; }), {}, "file not found"},
      {"kind", q([](auto& x) { x.kind = SpecKind::Layer; }), {"layers/web.toml"}},
      {"kind that keeps nothing", q([](auto& x) { x.kind = SpecKind::Workload; }), {}},
      {"owner", q([](auto& x) { x.owner = "data"; }), {"suites/db.toml"}},
      {"owner is case-sensitive", q([](auto& x) { x.owner = "Data"; }), {}},
      {"agent kind taldrin-agent",
       q([](auto& x) { x.agent_kind = AgentKind::taldrin_agent; }),
       {"monitors/all.toml", "tests/smoke.toml"}},
      {"agent kind vector",
       q([](auto& x) { x.agent_kind = AgentKind::vector; }),
       {"layers/web.toml", "pipelines/p.toml"}},
      {"agent kind alloy",
       q([](auto& x) { x.agent_kind = AgentKind::alloy; }),
       {"routes/out.toml"}},
      {"agent kind telegraf", q([](auto& x) { x.agent_kind = AgentKind::telegraf; }), {}},
      {"host in any letter case",
       q([](auto& x) { x.matches_host = "web-01"; }),
       {"layers/web.toml", "monitors/all.toml"}},
      {"other host",
       q([](auto& x) { x.matches_host = "DB-01"; }),
       {"monitors/all.toml", "suites/db.toml"}},
      {"unknown host", q([](auto& x) { x.matches_host = "nope"; }), {}, "host not found"},
      {"unknown host while other filters keep nothing",
       q([](auto& x) {
         // No file here is a Workload, so there is nothing to match against a host, yet the
         // unknown host must still be refused. A shortcut that returns early on an empty list
         // would break this row.
         x.matches_host = "nope";
         x.kind = SpecKind::Workload;
       }),
       {},
       "host not found"},
  };
  for (const auto& c : cases) {
    auto answer = list(c.query);
    // A detail marks a row that must be refused. Empty paths alone are not enough to tell, because
    // they also stand for a successful answer with no items.
    if (!c.detail.empty()) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().status, 404) << c.name;
      EXPECT_EQ(answer.error().code, "not_found") << c.name;
      EXPECT_EQ(answer.error().detail, c.detail) << c.name;
      // A refused answer has no body, so the path comparison below must be skipped.
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().code;
    // Compares contents and order, so rows that keep several files must list them sorted by path.
    EXPECT_EQ(paths(answer), c.paths) << c.name;
  }
}

// Checks that each optional part appears when its flag is set and that asking for host counts
// brings neither content nor references along. The last part covers the exception: a query for a
// single path.
TEST_F(SpecFilesTest, ExtrasOnlyWhereAsked) {
  SpecFilesQuery counts;
  counts.include_host_counts = true;
  auto answer = list(counts);
  ASSERT_TRUE(answer.has_value());
  // The inner optional separates "the key is missing" from a count of 0; a plain number could not
  // express the difference.
  std::map<std::string, std::optional<std::int64_t>> got;
  const auto counted = body(answer);
  for (const auto& item : counted.at("items").as_array()) {
    const auto& o = item.as_object();
    EXPECT_FALSE(o.contains("content"));
    EXPECT_FALSE(o.contains("references"));
    // Looking the key up before reading it matters, because at() throws on a missing key and files
    // without a selector have none.
    got[std::string(o.at("path").as_string())] =
        o.contains("matching_hosts") ? std::optional(o.at("matching_hosts").as_int64())
                                     : std::nullopt;
  }
  // Only WEB-01 carries role=web, so the count is 1 of the 2 hosts.
  EXPECT_EQ(got["layers/web.toml"], 1);
  EXPECT_EQ(got["monitors/all.toml"], 2);  // an empty selector counts every host
  EXPECT_EQ(got["suites/db.toml"], 1);
  // These five objects have no selector, so the count is left out instead of being reported as 0.
  for (auto path : {"routes/out.toml", "tests/smoke.toml", "environments/e.toml",
                    "pipelines/p.toml", "secrets/TOKEN.toml"})
    EXPECT_EQ(got[path], std::nullopt) << path;

  SpecFilesQuery content;
  content.include_content = true;
  answer = list(content);
  ASSERT_TRUE(answer.has_value());
  const auto contents = body(answer);
  for (const auto& item : contents.at("items").as_array()) {
    const auto& text = item.at("content").as_string();
    // Hashing the returned text again proves that content and hash belong to the same bytes.
    EXPECT_EQ(item.at("hash").as_string(), core::sha256_hex(std::string_view(text)));
    // The parser stores a small positive number as a signed integer, so as_uint64() would throw
    // here; to_number converts from either form.
    EXPECT_EQ(item.at("size").to_number<std::uint64_t>(), text.size());
  }

  SpecFilesQuery one;
  one.path = "routes/out.toml";
  // Asking for one path returns its content even with the flag off, so the text below is expected
  // regardless.
  one.include_content = false;
  answer = list(one);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(body(answer).at("items").at(0).at("content").as_string(), "kind = \"Route\"\n");
}

// Feeds a handmade index to the listing. The stored texts contain no references at all, so
// whatever appears in the answer can only have come from the source passed in.
TEST_F(SpecFilesTest, ReferencesComeFromTheIndexOfTheRevision) {
  SpecFilesQuery query;
  query.include_references = true;
  // Not a valid revision number, so the check below also fails if the source was not called.
  std::int64_t asked = -1;
  // The lambda writes to a local by reference, which holds because list() finishes before the
  // local goes out of scope.
  ReferenceIndexSource source =
      [&](std::int64_t revision) -> td::Result<SpecReferenceIndex, ApiError> {
    asked = revision;
    SpecReferenceIndex index;
    // The key is the file that refers and the entry describes the file referred to. The next line
    // stores the same link from the other end, with key and entry swapped; the listing is expected
    // to look up each path in both maps.
    index.uses["layers/web.toml"] = {{"route", SpecKind::Route, "out", "routes/out.toml"}};
    index.used_by["routes/out.toml"] = {{"route", SpecKind::Layer, "web", "layers/web.toml"}};
    return index;
  };
  auto answer = list(query, std::nullopt, source);
  ASSERT_TRUE(answer.has_value());
  // The source gets the resolved number, although the request said "latest".
  EXPECT_EQ(asked, revision_);
  const auto json = body(answer);
  const auto& items = json.at("items").as_array();
  // The indexes follow the sorted list: 0 is environments/e.toml, 1 is layers/web.toml and 4 is
  // routes/out.toml.
  EXPECT_EQ(
      core::to_json_text(items.at(1).at("references")),
      R"({"uses":[{"relation":"route","kind":"Route","name":"out","path":"routes/out.toml"}],"used_by":[]})");
  EXPECT_EQ(
      core::to_json_text(items.at(4).at("references")),
      R"({"uses":[],"used_by":[{"relation":"route","kind":"Layer","name":"web","path":"layers/web.toml"}]})");
  // A file found in neither map still gets a references object, with two empty lists.
  EXPECT_EQ(core::to_json_text(items.at(0).at("references")), R"({"uses":[],"used_by":[]})");
}

// Decides between the TOML text and the JSON list by the Accept header. The query asks for a Layer
// by path but sets the kind to Route, so the two forms cannot be confused: TOML succeeds and JSON
// answers 404.
TEST_F(SpecFilesTest, TomlAnswerForOnePath) {
  SpecFilesQuery one;
  one.path = "layers/web.toml";
  one.kind = SpecKind::Route;  // ignored by the TOML answer
  struct Case {
    std::optional<std::string> accept;
    bool toml;
  };
  // The header is split at commas, blanks and tabs around an entry are dropped, and so is a
  // parameter such as ";q=1". What remains must equal application/toml exactly, so different
  // letter case or a trailing control character falls back to JSON.
  const std::vector<Case> cases = {
      {"application/toml", true},
      {"text/plain, application/toml", true},
      {"text/plain,\tapplication/toml;q=1", true},
      {"Application/TOML", false},
      {"application/json", false},
      {std::nullopt, false},
      {"application/toml\x01", false},
  };
  for (const auto& c : cases) {
    auto answer = list(one, c.accept);
    if (c.toml) {
      // Reading *c.accept is valid because each row that expects TOML has a header value; the
      // other branch needs value_or for the row without one.
      ASSERT_TRUE(answer.has_value()) << *c.accept;
      EXPECT_EQ(answer->headers.get("content-type"), "application/toml");
      // The body is the stored text itself, with no JSON around it.
      EXPECT_EQ(answer->body, "kind = \"Layer\"\n");
    } else {
      // The JSON list, where the kind filter drops the file.
      ASSERT_FALSE(answer.has_value()) << c.accept.value_or("(none)");
      EXPECT_EQ(answer.error().detail, "file not found");
    }
  }
  // Asking for TOML does not change how a missing path is refused.
  SpecFilesQuery missing;
  missing.path = "layers/gone.toml";
  auto answer = list(missing, "application/toml");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().detail, "file not found");

  // Without a path there is no single file to send, so the header is ignored and the JSON list
  // with all eight files comes back.
  auto all = list({}, "application/toml");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(paths(all).size(), 8u);
}

// With no revision, listing everything succeeds with revision 0 and no items, while asking for one
// path is still a 404.
TEST_F(SpecReadTest, FilesOfATenantWithoutRevisions) {
  auto bare = bare_tenant();
  auto t = tx(bare);
  auto answer = list_revision_files(t, bare, "latest", {}, {}, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"revision":0,"items":[]})");
  SpecFilesQuery one;
  one.path = "a.toml";
  auto missing = list_revision_files(t, bare, "latest", one, {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().detail, "file not found");
}

// ---------------------------------------------------------------- archive

std::string gunzip(const std::string& data) {
  // Zeroed fields make zlib use its default allocators; inflateInit2 reads them, so they must be
  // set before the call.
  z_stream z{};
  // 15 selects the largest window and adding 16 makes zlib accept only a gzip wrapper, so a raw or
  // zlib stream fails here. EXPECT is used because ASSERT cannot appear in a function that returns
  // a value.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // Everything is unpacked in one call, so the output must fit into this 1 MiB. The archives in
  // these tests need at most 5120 bytes; a larger one would not reach Z_STREAM_END below.
  std::string out(1 << 20, '\0');
  // zlib declares the input pointer as non-const unless told otherwise, but inflate does not write
  // to the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes actually produced; the size checks of the callers depend on it.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Checks the archive at three levels: the response headers and gzip bytes, the exact tar size, and
// what GNU tar makes of it on disk.
TEST_F(SpecReadTest, ArchiveUnpacksWithGnuTar) {
  // The path has 7 + 120 + 5 = 132 characters, more than the 100 bytes of the name field in a tar
  // header, so the archive needs an extra long-name entry for it.
  const std::string long_path = "layers/" + std::string(120, 'x') + ".toml";
  // Covers a short file, an empty one and one of 701 bytes, which spills into a second data block.
  // The object kinds do not fit the texts; the archive carries the text and the path.
  write({
      {"layers/web.toml",
       object(SpecKind::TestModule, "web", "kind = \"Layer\"\nname = \"web\"\n")},
      {"routes/empty.toml", object(SpecKind::TestModule, "empty", "")},
      {long_path, object(SpecKind::Settings, "vector", std::string(700, 'a') + "\n")},
  });
  auto t = tx();
  auto snapshot = load_revision_snapshot(t, tenant_, "latest");
  ASSERT_TRUE(snapshot.has_value());
  auto first = get_revision_archive(*snapshot);
  // A second archive from the same snapshot must be byte for byte the same, so nothing that varies
  // between calls, such as the clock, may enter it.
  auto second = get_revision_archive(*snapshot);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->headers.get("content-type"), "application/gzip");
  // The file name carries the resolved revision number and not the word "latest".
  EXPECT_EQ(first->headers.get("content-disposition"), "attachment; filename=\"spec-r2.tar.gz\"");
  EXPECT_EQ(first->headers.fields().front().name, "content-type");
  // gzip header: no flags (no file name), modification time 0.
  ASSERT_GE(first->body.size(), 10u);
  // Byte 3 of a gzip header holds the flags and bytes 4 to 7 the modification time. Any other
  // value here would make archives of the same revision differ.
  EXPECT_EQ(first->body[3], '\0');
  EXPECT_EQ(first->body.substr(4, 4), std::string(4, '\0'));
  // Entries: long name + header + data, header only, header + 1 block.
  const auto tar = gunzip(first->body);
  // In blocks of 512 bytes: the short file takes a header and 1 data block; the long path takes 2
  // for the name, 1 header and 2 for its 701 bytes; the empty file takes a header; 2 zero blocks
  // end the archive. That is 10 blocks, 5120 bytes, with no padding to a larger record size.
  EXPECT_EQ(tar.size(), 512u * (2 + 5 + 1 + 2));

  testing::TempDir dir("td-spec-archive-");
  testing::spit(dir.path() / "spec.tar.gz", first->body);
  // tar -C needs an existing directory, and keeping it apart from the archive stops spec.tar.gz
  // from showing up in the walk below.
  std::filesystem::create_directories(dir.path() / "out");
  // The p option keeps the modes stored in the archive. Without it the umask of the test process
  // could change them and spoil the mode check.
  auto run = testing::run_program(
      dir.path(), "/usr/bin/tar",
      {"-xzpf", (dir.path() / "spec.tar.gz").string(), "-C", (dir.path() / "out").string()}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  // tar can print a warning and still exit with 0, so the error output is checked separately.
  EXPECT_EQ(run.err, "");
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "out")) {
    if (!entry.is_regular_file()) continue;
    // stat gives the modification time in seconds since the epoch, which compares directly with 0;
    // the clock of std::filesystem has no such fixed starting point.
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The mask keeps the permission bits plus setuid, setgid and sticky, so one of those being set
    // would fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << entry.path();
    EXPECT_EQ(st.st_mtime, 0) << entry.path();
    // Relative to the output directory, the key is the path as it was written to the revision.
    files[std::filesystem::relative(entry.path(), dir.path() / "out").string()] =
        testing::slurp(entry.path());
  }
  // Comparing whole maps catches extra and missing files too, and shows that the 132-character
  // path came back uncut.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"layers/web.toml", "kind = \"Layer\"\nname = \"web\"\n"},
                       {"routes/empty.toml", ""},
                       {long_path, std::string(700, 'a') + "\n"}}));
}

// An empty revision still yields a valid archive, made of just the two 512-byte zero blocks that
// end a tar file, 1024 bytes in all.
TEST_F(SpecReadTest, ArchiveOfATenantWithoutRevisionsHasOnlyTheEndBlocks) {
  auto bare = bare_tenant();
  auto t = tx(bare);
  auto snapshot = load_revision_snapshot(t, bare, "latest");
  ASSERT_TRUE(snapshot.has_value());
  auto answer = get_revision_archive(*snapshot);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->headers.get("content-disposition"), "attachment; filename=\"spec-r0.tar.gz\"");
  EXPECT_EQ(gunzip(answer->body), std::string(1024, '\0'));
}

// ---------------------------------------------------------------- diff

class SpecDiffTest : public SpecReadTest {
 protected:
  // Writes two revisions in a row. The second changes a.toml, deletes c.toml and adds three files;
  // b.toml is not mentioned and so carries over unchanged, which is why no diff below lists it.
  void SetUp() override {
    SpecReadTest::SetUp();
    auto file = [](std::string text) { return object(SpecKind::Route, "r", std::move(text)); };
    // Names must differ per path within a revision.
    auto named = [](std::string name, std::string text) {
      return object(SpecKind::TestModule, std::move(name), std::move(text));
    };
    // The starting side of the diffs: one file to be changed, one to be kept and one to be
    // deleted.
    r2_ = write({{"a.toml", named("a", "x\n")},
                 {"b.toml", named("b", "same\n")},
                 {"c.toml", named("c", "gone\n")}});
    // The new paths probe the sort order by bytes: "Z" comes before "a", and after "a" the order
    // is "-", ".", "/". Z.toml is empty, to cover an added file that has no lines. An entry
    // without a value deletes its path.
    r3_ = write({{"a.toml", named("a", "y\n")},
                 {"c.toml", std::nullopt},
                 {"a/b.toml", named("ab", "new\n")},
                 {"a-b.toml", named("a-b", "dash\n")},
                 {"Z.toml", named("z", "")}});
    (void)file;
  }

  // Loads both sides and builds the diff without going through a response. Both references must
  // resolve, because the sides are read right after the check; refusals are tested through
  // load_spec_diff_sides directly.
  SpecDiffResult diff(std::string from, std::string to) {
    auto t = tx();
    auto sides = load_spec_diff_sides(t, tenant_, {std::move(from), std::move(to), std::nullopt});
    EXPECT_TRUE(sides.has_value());
    return build_spec_diff(sides->from, sides->to);
  }

  // Revision numbers returned by the two writes in SetUp, kept so that the tests need not assume
  // them.
  std::int64_t r2_ = 0, r3_ = 0;
};

// The main check of the diff: which files appear, how each is classified, its hashes and its text.
// Unchanged files are left out.
TEST_F(SpecDiffTest, FilesThatDifferInByteOrderOfPath) {
  auto result = diff("r" + std::to_string(r2_), "latest");
  EXPECT_EQ(result.diff.from, r2_);
  EXPECT_EQ(result.diff.to, r3_);
  std::vector<std::pair<std::string, FileChangeKind>> got;
  for (const auto& f : result.diff.files) got.emplace_back(f.path, f.change);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileChangeKind>>{
                     {"Z.toml", FileChangeKind::added},
                     {"a-b.toml", FileChangeKind::added},
                     {"a.toml", FileChangeKind::modified},
                     {"a/b.toml", FileChangeKind::added},
                     {"c.toml", FileChangeKind::deleted}}));
  // Z.toml is added but empty, so its unified text is empty too. Only the change kind and the
  // missing old hash tell that something happened; a caller looking at the text alone would miss
  // it.
  const auto& empty = result.diff.files[0];
  EXPECT_EQ(empty.old_hash, std::nullopt);
  EXPECT_EQ(empty.new_hash, core::sha256_hex(std::string_view("")));
  EXPECT_EQ(empty.unified, "");
  const auto& modified = result.diff.files[2];
  EXPECT_EQ(modified.old_hash, core::sha256_hex(std::string_view("x\n")));
  EXPECT_EQ(modified.new_hash, core::sha256_hex(std::string_view("y\n")));
  // A count of 1 is left out of the hunk header, so the header reads "-1 +1" and not "-1,1 +1,1".
  EXPECT_EQ(modified.unified, "--- a/a.toml\n+++ b/a.toml\n@@ -1 +1 @@\n-x\n+y\n");
  const auto& deleted = result.diff.files[4];
  EXPECT_EQ(deleted.new_hash, std::nullopt);
  // The deleted side is written as "+0,0", and both header lines still name the path instead of
  // /dev/null.
  EXPECT_EQ(deleted.unified, "--- a/c.toml\n+++ b/c.toml\n@@ -1 +0,0 @@\n-gone\n");

  std::string combined;
  for (const auto& f : result.diff.files) combined += f.unified;
  // The combined text is the plain joining of the per-file texts in list order, with nothing
  // between them.
  EXPECT_EQ(result.combined, combined);
  EXPECT_TRUE(result.diff.rendered.empty());
}

// Swapping the sides keeps the same five files in the same order and turns added into deleted and
// the reverse. Comparing a revision with itself gives no files in either format.
TEST_F(SpecDiffTest, BackwardsAndSameRevision) {
  auto back = diff("latest", std::to_string(r2_));
  ASSERT_EQ(back.diff.files.size(), 5u);
  EXPECT_EQ(back.diff.files[0].change, FileChangeKind::deleted);  // Z.toml, created after r2
  EXPECT_EQ(back.diff.files[4].change, FileChangeKind::added);    // c.toml

  auto t = tx();
  auto sides = load_spec_diff_sides(t, tenant_, {"latest", "latest", std::nullopt});
  ASSERT_TRUE(sides.has_value());
  // With no format the answer is JSON; both numbers are the resolved ones even though the request
  // said "latest" twice.
  auto json = diff_spec_revisions(*sides, std::nullopt);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->body, R"({"from":)" + std::to_string(r3_) + R"(,"to":)" + std::to_string(r3_) +
                            R"(,"files":[],"rendered":[]})");
  auto text = diff_spec_revisions(*sides, DiffFormat::unified);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->headers.get("content-type"), "text/x-diff");
  // No differences means an empty body, not an error and not a header without hunks.
  EXPECT_EQ(text->body, "");
}

// Checks the text response as a whole. It starts with a-b.toml because the empty Z.toml, first in
// the list, contributes no text.
TEST_F(SpecDiffTest, UnifiedFormatConcatenatesInPathOrder) {
  auto t = tx();
  auto sides =
      load_spec_diff_sides(t, tenant_, {std::to_string(r2_), "latest", DiffFormat::unified});
  ASSERT_TRUE(sides.has_value());
  auto text = diff_spec_revisions(*sides, DiffFormat::unified);
  ASSERT_TRUE(text.has_value());
  // An added file has the range "-0,0" on the old side, the mirror of the deleted c.toml at the
  // end.
  EXPECT_EQ(text->body,
            "--- a/a-b.toml\n+++ b/a-b.toml\n@@ -0,0 +1 @@\n+dash\n"
            "--- a/a.toml\n+++ b/a.toml\n@@ -1 +1 @@\n-x\n+y\n"
            "--- a/a/b.toml\n+++ b/a/b.toml\n@@ -0,0 +1 @@\n+new\n"
            "--- a/c.toml\n+++ b/c.toml\n@@ -1 +0,0 @@\n-gone\n");
}

// Shows which error wins when both references are bad: the "from" side is resolved completely
// before the "to" side is looked at.
TEST_F(SpecDiffTest, TheFirstRefusedReferenceAnswers) {
  struct Case {
    std::string from, to;
    int status;
    std::string detail;
  };
  // The third row settles the order: 99 parses but does not exist, and its 404 wins over the 400
  // that "y" would give. Checking the syntax of both references first would return 400 there. The
  // second and fourth rows have a good "from", so "to" answers.
  const std::vector<Case> cases = {
      {"x", "y", 400, "invalid revision x"},
      {"1", "y", 400, "invalid revision y"},
      {"99", "y", 404, "revision not found"},
      {"latest", "99", 404, "revision not found"},
  };
  auto t = tx();
  for (const auto& c : cases) {
    auto sides = load_spec_diff_sides(t, tenant_, {c.from, c.to, std::nullopt});
    // Stops at the first unexpected success, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(sides.has_value()) << c.from << " " << c.to;
    EXPECT_EQ(sides.error().status, c.status);
    EXPECT_EQ(sides.error().detail, c.detail);
  }
}

}  // namespace
}  // namespace td::api::mgmt::spec
