// The spec read routes through the real management application: their
// description, the revision list and single revisions, the files of a
// revision, its archive, diffs, history and the schema document.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-api/mgmt/access/routes.hpp"
#include "td-api/mgmt/secrets/routes.hpp"
#include "td-api/mgmt/spec/routes.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"
#include "testing/api_app.hpp"
#include "testing/files.hpp"
#include "testing/openapi_references.hpp"
#include "testing/run_program.hpp"

namespace td::api::mgmt::spec {
namespace {

using core::SpecKind;
using testing::HttpReply;
using testing::SeededCaller;

template <class V>
std::vector<std::string> keys(const openapi::AddedOrder<V>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(SpecRouteDescriptions, SevenRoutesInOrderDescribeAWholeDocument) {
  auto router = spec_routes(nullptr);
  ASSERT_TRUE(router.check());
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"spec"}) << route.path;
  }
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "GET /api/v1/spec/revisions listRevisions",
                        "GET /api/v1/spec/revisions/{rev} getRevision",
                        "GET /api/v1/spec/revisions/{rev}/files listRevisionFiles",
                        "GET /api/v1/spec/revisions/{rev}/archive getRevisionArchive",
                        "GET /api/v1/spec/diff diffRevisions",
                        "GET /api/v1/spec/history specHistory",
                        "GET /api/v1/spec/schema getSpecSchema",
                    }));

  // Each route on its own gathers what its operation refers to.
  for (const auto& route : router.routes()) {
    openapi::Document document = openapi::build_openapi_document({route});
    // Only the shared responses the operation names.
    document.responses = {};
    if (route.operation.responses.contains("404")) {
      auto [name, not_found] = openapi::not_found_response();
      document.responses.set(name, not_found);
    }
    EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{})
        << route.path;
  }
}

// The document keeps the first schema of a name: the principal record
// must read the same wherever it is registered.
TEST(SpecRouteDescriptions, ActorRefMatchesTheOtherAreas) {
  auto spec = openapi::build_openapi_document(spec_routes(nullptr).routes());
  auto access = openapi::build_openapi_document(access::access_routes(nullptr).routes());
  auto secrets = openapi::build_openapi_document(secrets::secrets_routes(nullptr).routes());
  for (const char* name : {"ActorRef", "UserKind"}) {
    ASSERT_NE(spec.schemas.find(name), nullptr) << name;
    for (const auto* other : {&access, &secrets}) {
      ASSERT_NE(other->schemas.find(name), nullptr) << name;
      EXPECT_EQ(core::to_json_text(openapi::to_json(*spec.schemas.find(name))),
                core::to_json_text(openapi::to_json(*other->schemas.find(name))))
          << name;
    }
  }
  EXPECT_NE(core::to_json_text(openapi::to_json(*spec.schemas.find("ActorRef")))
                .find("\"Who did something: a user or a service account.\""),
            std::string::npos);
}

// A reference's `kind` carries the text that says it is the other object;
// its `path` may be null, so it is the one member not required.
TEST(SpecRouteDescriptions, SpecReferenceDescribesTheOtherObjectOnItsKind) {
  auto spec = openapi::build_openapi_document(spec_routes(nullptr).routes());
  ASSERT_NE(spec.schemas.find("SpecReference"), nullptr);
  auto json = openapi::to_json(*spec.schemas.find("SpecReference"));
  const auto& properties = json.as_object().at("properties").as_object();
  EXPECT_EQ(properties.at("kind").as_object().at("description"), "The other object.");
  EXPECT_FALSE(properties.at("name").as_object().contains("description"));
  EXPECT_EQ(core::to_json_text(json.as_object().at("required")), R"(["relation","kind","name"])");
}

store::SpecFileWrite file_write(SpecKind kind, std::string name, std::string text) {
  store::SpecFileWrite f;
  f.object.kind = kind;
  f.object.name = std::move(name);
  f.object.owner_team = "platform";
  if (kind == SpecKind::Layer || kind == SpecKind::Route)
    f.object.agent_kind = core::AgentKind::vector;
  f.canonical_text = std::move(text);
  return f;
}

class SpecRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    caller_ = seed_tenant_caller("acme", "viewer");
    tenant_ = *caller_.tenant;
    add_counters(tenant_);
  }

  void add_counters(const Uuid& tenant) {
    sql("INSERT INTO tenant_counter (tenant_id, name, value) VALUES "
        "($1, 'revision', 0), ($1, 'change_set', 0), ($1, 'rollout', 0), ($1, 'audit', 0) "
        "ON CONFLICT DO NOTHING",
        tenant);
  }

  // Revisions up to `head` without files, messages "r<n>".
  void add_revisions(const Uuid& tenant, std::int64_t head) {
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series("
        "(SELECT value + 1 FROM tenant_counter WHERE tenant_id = $1 AND name = 'revision'), $2) g",
        tenant, head);
    sql("UPDATE tenant_counter SET value = greatest(value, $2) "
        "WHERE tenant_id = $1 AND name = 'revision'",
        tenant, head);
  }

  // The next revision with the changes (none: delete the path).
  std::int64_t write(const store::SpecRevisionChanges& changes, std::string message = "m",
                     std::optional<Uuid> author = std::nullopt) {
    auto written = store::transact(*pool_, store::TxScope::tenant(tenant_),
                                   [&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
                                     auto head = store::lock_revision_counter(tx, tenant_);
                                     if (!head) return std::unexpected(head.error());
                                     return store::write_spec_revision(tx, tenant_, *head, {},
                                                                       message, author, changes);
                                   });
    if (!written) throw std::runtime_error(written.error().message);
    return *written;
  }

  HttpReply ask(std::string_view target, std::vector<std::string> headers = {}) {
    headers.push_back(caller_.bearer());
    return get(target, std::move(headers));
  }

  static boost::json::value json(const HttpReply& reply) { return boost::json::parse(reply.body); }

  // "<status> <code> <detail>" of a problem answer.
  static std::string problem(const HttpReply& reply) {
    auto body = json(reply);
    return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
           std::string(body.at("detail").as_string());
  }

  static std::vector<std::int64_t> revisions_of(const boost::json::value& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : page.at("items").as_array())
      out.push_back(item.at("revision").as_int64());
    return out;
  }

  static std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto n = from; n >= to; --n) out.push_back(n);
    return out;
  }

  SeededCaller caller_;
  Uuid tenant_;
};

// ---------------------------------------------------------------- revisions

TEST_F(SpecRoutes, RevisionListPagesNewestFirst) {
  add_revisions(tenant_, 250);
  std::vector<std::vector<std::int64_t>> pages;
  std::vector<std::optional<std::string>> cursors;
  std::string target = "/api/v1/spec/revisions";
  for (int i = 0; i < 4; ++i) {
    auto reply = ask(target);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("etag"), "");
    EXPECT_EQ(reply.header("cache-control"), "");
    auto page = json(reply);
    pages.push_back(revisions_of(page));
    const auto& next = page.at("next_cursor");
    if (next.is_null()) {
      cursors.emplace_back();
      break;
    }
    cursors.emplace_back(std::string(next.as_string()));
    target = "/api/v1/spec/revisions?cursor=" + *cursors.back();
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], descending(250, 151));
  EXPECT_EQ(pages[1], descending(150, 51));
  EXPECT_EQ(pages[2], descending(50, 1));
  EXPECT_EQ(cursors[0], core::base64url_encode("151"));
  EXPECT_EQ(cursors[1], core::base64url_encode("51"));
  EXPECT_EQ(cursors[2], std::nullopt);
}

TEST_F(SpecRoutes, RevisionListLimitsAndCursors) {
  add_revisions(tenant_, 1001);
  struct Case {
    std::string query;
    std::size_t count;
    std::int64_t first;
    bool more;
  };
  const std::vector<Case> cases = {
      {"limit=0", 1, 1001, true},
      {"limit=-7", 1, 1001, true},
      {"limit=3", 3, 1001, true},
      {"limit=1001", 1000, 1001, true},
      {"limit=5000", 1000, 1001, true},
      {"limit=1000&cursor=" + core::base64url_encode("1001"), 1000, 1000, false},
      {"cursor=NTc", 56, 56, false},
      // A cursor need not name a revision that exists.
      {"cursor=" + core::base64url_encode("99999"), 100, 1001, true},
      {"cursor=" + core::base64url_encode("-3"), 0, 0, false},
  };
  for (const auto& c : cases) {
    auto reply = ask("/api/v1/spec/revisions?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    auto page = json(reply);
    auto got = revisions_of(page);
    EXPECT_EQ(got.size(), c.count) << c.query;
    if (!got.empty()) {
      EXPECT_EQ(got.front(), c.first) << c.query;
    }
    EXPECT_EQ(!page.at("next_cursor").is_null(), c.more) << c.query;
  }
  EXPECT_EQ(problem(ask("/api/v1/spec/revisions?cursor=!!")), "400 invalid_cursor invalid cursor");
  EXPECT_EQ(problem(ask("/api/v1/spec/revisions?cursor=" + core::base64url_encode("5x"))),
            "400 invalid_cursor invalid cursor");
  auto bad_limit = ask("/api/v1/spec/revisions?limit=ten");
  EXPECT_EQ(bad_limit.status, 400);
  EXPECT_EQ(json(bad_limit).at("code").as_string(), "invalid_query");
}

TEST_F(SpecRoutes, ExactlyOnePageHasNoCursorAndNoRevisionsNoItems) {
  auto empty = ask("/api/v1/spec/revisions");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"items":[],"next_cursor":null})");
  add_revisions(tenant_, 100);
  auto page = json(ask("/api/v1/spec/revisions"));
  EXPECT_EQ(revisions_of(page).size(), 100u);
  EXPECT_TRUE(page.at("next_cursor").is_null());
}

TEST_F(SpecRoutes, OneRevisionByEveryFormOfReference) {
  add_revisions(tenant_, 12);
  struct Case {
    std::string ref;
    std::string answer;  // the revision number, or the problem
  };
  const std::vector<Case> cases = {
      {"12", "12"},
      {"r12", "12"},
      {"rr12", "12"},
      {"+12", "12"},
      {"r3", "3"},
      {"latest", "12"},
      {"-1", "404 not_found revision not found"},
      {"0", "404 not_found revision not found"},
      {"13", "404 not_found revision not found"},
      {"r", "400 invalid_revision invalid revision r"},
      {"+", "400 invalid_revision invalid revision +"},
      {"12a", "400 invalid_revision invalid revision 12a"},
      {"latest2", "400 invalid_revision invalid revision latest2"},
      {"Latest", "400 invalid_revision invalid revision Latest"},
      {"9223372036854775808", "400 invalid_revision invalid revision 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto reply = ask("/api/v1/spec/revisions/" + c.ref);
    if (reply.status == 200) {
      EXPECT_EQ(std::to_string(json(reply).at("revision").as_int64()), c.answer) << c.ref;
    } else {
      EXPECT_EQ(problem(reply), c.answer) << c.ref;
    }
  }
}

TEST_F(SpecRoutes, LatestWithoutRevisionsIsNotFound) {
  EXPECT_EQ(problem(ask("/api/v1/spec/revisions/latest")), "404 not_found revision not found");
}

TEST_F(SpecRoutes, RevisionRecordWritesEveryMember) {
  const auto first = write({{"layers/a.toml", file_write(SpecKind::Layer, "a", "a = 1\n")},
                            {"layers/b.toml", file_write(SpecKind::Layer, "b", "b = 1\n")}},
                           "add two", caller_.user);
  const auto second = write({{"layers/b.toml", std::nullopt}}, "drop b");

  auto reply = ask("/api/v1/spec/revisions/" + std::to_string(second));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto dropped = json(reply).as_object();
  std::vector<std::string> members;
  for (const auto& [key, value] : dropped) members.emplace_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"revision", "tree_hash", "message", "change_set",
                                               "created_by", "created_at", "files_changed"}));
  EXPECT_EQ(dropped.at("message").as_string(), "drop b");
  EXPECT_TRUE(dropped.at("change_set").is_null());
  EXPECT_TRUE(dropped.at("created_by").is_null());
  EXPECT_EQ(dropped.at("files_changed").as_int64(), 1);

  auto added = json(ask("/api/v1/spec/revisions/r" + std::to_string(first)));
  EXPECT_EQ(added.at("files_changed").as_int64(), 2);
  EXPECT_EQ(added.at("created_by").at("id").as_string(), caller_.user.to_string());
  EXPECT_EQ(added.at("created_by").at("kind").as_string(), "human");
  EXPECT_EQ(added.at("tree_hash").as_string(), std::string(64, '0'));
}

// ---------------------------------------------------------------- files

TEST_F(SpecRoutes, FilesAsJsonAndOneFileAsToml) {
  const std::string text = "kind = \"Layer\"\nname = \"web\"\n";
  const auto revision =
      write({{"layers/web.toml", file_write(SpecKind::Layer, "web", text)},
             {"secrets/T.toml", file_write(SpecKind::Secret, "T", "kind = \"Secret\"\n")}});

  auto list = ask("/api/v1/spec/revisions/latest/files?prefix=layers/");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("content-type"), "application/json");
  auto body = json(list);
  EXPECT_EQ(body.at("revision").as_int64(), revision);
  ASSERT_EQ(body.at("items").as_array().size(), 1u);
  const auto& web = body.at("items").at(0);
  EXPECT_EQ(web.at("path").as_string(), "layers/web.toml");
  EXPECT_EQ(web.at("hash").as_string(), core::sha256_hex(text));
  EXPECT_EQ(web.at("size").as_int64(), static_cast<std::int64_t>(text.size()));
  EXPECT_FALSE(web.as_object().contains("content"));

  struct Case {
    std::string target;
    std::optional<std::string> accept;
    long status;
    std::string content_type;
    std::string body;  // the bare file, or a part of the JSON
  };
  const std::string path = "?path=layers/web.toml";
  const std::string files = "/api/v1/spec/revisions/latest/files";
  const std::vector<Case> cases = {
      {files + path, "application/toml", 200, "application/toml", text},
      {files + path + "&kind=Secret", "text/plain, application/toml", 200, "application/toml",
       text},
      {files + path, std::nullopt, 200, "application/json", R"("content":)"},
      {files + path, "Application/TOML", 200, "application/json", R"("content":)"},
      {files, "application/toml", 200, "application/json", R"("items":[)"},
      {files + "?path=layers/none.toml", "application/toml", 404, "application/problem+json",
       "file not found"},
      {files + "?path=layers/web.toml&kind=Secret", std::nullopt, 404, "application/problem+json",
       "file not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.accept) headers.push_back("Accept: " + *c.accept);
    auto reply = ask(c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.header("content-type"), c.content_type) << c.target;
    if (c.content_type == "application/toml") {
      EXPECT_EQ(reply.body, c.body) << c.target;
    } else {
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << c.target << ": " << reply.body;
    }
  }
}

TEST_F(SpecRoutes, FilesRefusals) {
  write({{"layers/web.toml", file_write(SpecKind::Layer, "web", "x = 1\n")}});
  const std::string files = "/api/v1/spec/revisions/";
  struct Case {
    std::string target;
    std::string code;
  };
  const std::vector<Case> cases = {
      {files + "latest/files?kind=layer", "invalid_query"},
      {files + "latest/files?include_content=1", "invalid_query"},
      {files + "latest/files?include_content=true&include_content=false", "invalid_query"},
      {files + "rx/files", "invalid_revision"},
      {files + "7/files", "not_found"},
      {files + "latest/files?matches_host=nowhere", "not_found"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.target);
    EXPECT_EQ(reply.header("content-type"), "application/problem+json") << c.target;
    EXPECT_EQ(json(reply).at("code").as_string(), c.code) << c.target << ": " << reply.body;
  }
  EXPECT_EQ(ask(files + "latest/files?include_references=false").status, 200);
}

// A Pipeline refers to its Layer (present) and its input's Secret (absent):
// the listing shows both directions, the missing target with a null path.
TEST_F(SpecRoutes, FilesWithTheirReferences) {
  auto parsed = [](std::string path, std::string text) {
    auto file = td::spec::parse_spec_file(path, text);
    if (!file) throw std::runtime_error(path + ": " + file.error().front().message);
    store::SpecFileWrite write = file_write(file->object.kind, file->object.metadata.name, "");
    write.canonical_text = file->canonical;
    return std::pair{path, std::optional(write)};
  };
  write(
      {parsed("layers/edge.toml",
              "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"edge\"\n"
              "owner = \"platform\"\n[spec]\nagentKind = \"vector\"\nprecedence = 1\n"
              "selector = {}\n"),
       parsed(
           "pipelines/metrics.toml",
           "apiVersion = \"v1\"\nkind = \"Pipeline\"\n[metadata]\nname = \"metrics\"\n"
           "owner = \"platform\"\n[spec]\nlayer = \"edge\"\n[spec.inputs.prom]\n"
           "source = \"sources.prometheus_remote_write.rw\"\nprofile = \"prometheus-remote-write\"\n"
           "url = \"https://edge:9090/api/v1/write\"\nusername = \"u\"\n"
           "password = { secretRef = \"rw-pass\" }\nsenders = {}\n")});
  auto reply = ask("/api/v1/spec/revisions/latest/files?include_references=true");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto items = json(reply).at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << reply.body;
  EXPECT_EQ(core::to_json_text(items[0].at("references")),
            R"({"uses":[],"used_by":[{"relation":"layer","kind":"Pipeline","name":"metrics",)"
            R"("path":"pipelines/metrics.toml"}]})");
  EXPECT_EQ(core::to_json_text(items[1].at("references")),
            R"({"uses":[{"relation":"secret","kind":"Secret","name":"rw-pass","path":null},)"
            R"({"relation":"layer","kind":"Layer","name":"edge","path":"layers/edge.toml"}],)"
            R"("used_by":[]})");
}

TEST_F(SpecRoutes, FilesOfATenantWithoutRevisions) {
  auto reply = ask("/api/v1/spec/revisions/latest/files");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"revision":0,"items":[]})");
}

// ---------------------------------------------------------------- archive

TEST_F(SpecRoutes, ArchiveDownloadsAsGzipAndUnpacks) {
  write({{"layers/web.toml", file_write(SpecKind::Layer, "web", "x = 1\n")}});
  const auto revision = write({{"routes/out.toml", file_write(SpecKind::Route, "out", "y = 2\n")}});
  auto reply = ask("/api/v1/spec/revisions/latest/archive");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/gzip");
  EXPECT_EQ(reply.header("content-disposition"),
            "attachment; filename=\"spec-r" + std::to_string(revision) + ".tar.gz\"");
  EXPECT_EQ(reply.header("etag"), "");
  EXPECT_EQ(ask("/api/v1/spec/revisions/" + std::to_string(revision) + "/archive").body,
            reply.body);

  testing::TempDir dir("td-spec-routes-");
  testing::spit(dir.path() / "spec.tar.gz", reply.body);
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  auto run =
      testing::run_program(dir.path(), "/usr/bin/tar",
                           {"-xzf", (dir.path() / "spec.tar.gz").string(), "-C", out.string()}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::slurp(out / "layers/web.toml"), "x = 1\n");
  EXPECT_EQ(testing::slurp(out / "routes/out.toml"), "y = 2\n");

  auto first = ask("/api/v1/spec/revisions/r1/archive");
  EXPECT_EQ(first.header("content-disposition"), "attachment; filename=\"spec-r1.tar.gz\"");
  EXPECT_EQ(problem(ask("/api/v1/spec/revisions/9/archive")), "404 not_found revision not found");
  EXPECT_EQ(problem(ask("/api/v1/spec/revisions/v9/archive")),
            "400 invalid_revision invalid revision v9");
}

// ---------------------------------------------------------------- diff

TEST_F(SpecRoutes, DiffAsJsonAndAsUnifiedText) {
  write({{"layers/a.toml", file_write(SpecKind::Layer, "a", "a = 1\n")},
         {"layers/b.toml", file_write(SpecKind::Layer, "b", "b = 1\n")}});
  write({{"layers/a.toml", file_write(SpecKind::Layer, "a", "a = 2\n")},
         {"layers/b.toml", std::nullopt}});

  auto reply = ask("/api/v1/spec/diff?from=r1&to=latest");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto diff = json(reply);
  EXPECT_EQ(diff.at("from").as_int64(), 1);
  EXPECT_EQ(diff.at("to").as_int64(), 2);
  ASSERT_EQ(diff.at("files").as_array().size(), 2u);
  EXPECT_EQ(diff.at("files").at(0).at("change").as_string(), "modified");
  EXPECT_EQ(diff.at("files").at(1).at("change").as_string(), "deleted");
  EXPECT_TRUE(diff.at("files").at(1).at("new_hash").is_null());
  EXPECT_EQ(diff.at("rendered").as_array().size(), 0u);

  auto text = ask("/api/v1/spec/diff?from=1&to=2&format=unified");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("content-type"), "text/x-diff");
  EXPECT_EQ(text.body, std::string(diff.at("files").at(0).at("unified").as_string()) +
                           std::string(diff.at("files").at(1).at("unified").as_string()));
  EXPECT_NE(text.body.find("--- a/layers/a.toml\n+++ b/layers/a.toml\n"), std::string::npos);

  auto same = ask("/api/v1/spec/diff?from=latest&to=latest&format=unified");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "");

  struct Case {
    std::string query;
    std::string answer;  // the problem, or the code alone for the reader's messages
  };
  const std::vector<Case> cases = {
      {"from=x1&to=zz", "400 invalid_revision invalid revision x1"},
      {"from=1&to=zz", "400 invalid_revision invalid revision zz"},
      {"from=5&to=zz", "404 not_found revision not found"},
      {"from=1", "invalid_query"},
      {"from=1&to=2&format=JSON", "invalid_query"},
      {"from=1&from=2&to=2", "invalid_query"},
  };
  for (const auto& c : cases) {
    auto refused = ask("/api/v1/spec/diff?" + c.query);
    if (c.answer.find(' ') == std::string::npos) {
      EXPECT_EQ(refused.status, 400) << c.query;
      EXPECT_EQ(json(refused).at("code").as_string(), c.answer) << c.query;
    } else {
      EXPECT_EQ(problem(refused), c.answer) << c.query;
    }
  }
}

// ---------------------------------------------------------------- history

TEST_F(SpecRoutes, HistoryOfAFileAndOfAnObject) {
  write({{"layers/a.toml", file_write(SpecKind::Layer, "a", "a = 1\n")}}, "add");
  write({{"layers/a.toml", file_write(SpecKind::Layer, "a", "a = 2\n")}}, "change");
  write({{"layers/a.toml", std::nullopt},
         {"layers/z.toml", file_write(SpecKind::Layer, "a", "a = 2\n")}},
        "move");

  auto changes = [](const boost::json::value& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items").as_array())
      out.push_back(std::to_string(item.at("revision").as_int64()) + " " +
                    std::string(item.at("change").as_string()));
    return out;
  };
  auto by_object = ask("/api/v1/spec/history?kind=Layer&name=a");
  ASSERT_EQ(by_object.status, 200) << by_object.body;
  EXPECT_EQ(changes(json(by_object)),
            (std::vector<std::string>{"3 renamed", "2 modified", "1 added"}));
  EXPECT_EQ(json(by_object).at("items").at(0).at("message").as_string(), "move");

  auto by_path = json(ask("/api/v1/spec/history?path=layers/a.toml&limit=2"));
  EXPECT_EQ(changes(by_path), (std::vector<std::string>{"3 deleted", "2 modified"}));
  ASSERT_TRUE(by_path.at("next_cursor").is_string());
  auto rest = json(ask("/api/v1/spec/history?path=layers/a.toml&limit=2&cursor=" +
                       std::string(by_path.at("next_cursor").as_string())));
  EXPECT_EQ(changes(rest), (std::vector<std::string>{"1 added"}));
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  EXPECT_EQ(problem(ask("/api/v1/spec/history?kind=Layer")),
            "400 history.query give path, or kind and name");
  EXPECT_EQ(json(ask("/api/v1/spec/history?kind=layer&name=a")).at("code").as_string(),
            "invalid_query");
  EXPECT_EQ(json(ask("/api/v1/spec/history?path=x&limit=many")).at("code").as_string(),
            "invalid_query");
  EXPECT_EQ(problem(ask("/api/v1/spec/history?path=x&cursor=!")),
            "400 invalid_cursor invalid cursor");
}

// ---------------------------------------------------------------- callers

TEST_F(SpecRoutes, TenantRoutesNeedACallerAndTheSchemaDoesNot) {
  for (const char* target :
       {"/api/v1/spec/revisions", "/api/v1/spec/revisions/latest",
        "/api/v1/spec/revisions/latest/files", "/api/v1/spec/revisions/latest/archive",
        "/api/v1/spec/diff?from=latest&to=latest", "/api/v1/spec/history?path=x"}) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.header("content-type"), "application/problem+json") << target;
  }

  auto first = get("/api/v1/spec/schema");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/schema+json");
  EXPECT_EQ(first.body, SPEC_SCHEMA_DOCUMENT);
  EXPECT_EQ(get("/api/v1/spec/schema", {"Authorization: Bearer nonsense"}).body, first.body);
  EXPECT_EQ(ask("/api/v1/spec/schema").body, first.body);
}

// A caller sees only its own tenant's revisions.
TEST_F(SpecRoutes, RevisionsOfAnotherTenantAreNotFound) {
  add_revisions(tenant_, 3);
  auto other = seed_tenant_caller("other", "viewer");
  add_counters(*other.tenant);
  EXPECT_EQ(get("/api/v1/spec/revisions", {other.bearer()}).body,
            R"({"items":[],"next_cursor":null})");
  auto reply = get("/api/v1/spec/revisions/2", {other.bearer()});
  EXPECT_EQ(reply.status, 404);
}

}  // namespace
}  // namespace td::api::mgmt::spec
