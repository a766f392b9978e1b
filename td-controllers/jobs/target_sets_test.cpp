/*
 * Checks host-derived target sets at two levels. The table test feeds label JSON straight to
 * build_host_targets, without a database, and compares targets and warnings flattened into
 * strings. The fixture writes two Targets specs for a tenant, inserts hosts by SQL and runs the
 * blocking refresh, whose results are read back as text from target_set_version and audit_event.
 * The order of refreshes and host changes matters, since each refresh is judged against the
 * version stored before it.
 */
#include "td-controllers/jobs/target_sets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-store/spec.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;

// "key address name attrs" per target, then the warnings.
Strings built(const spec::Targets& set, std::initializer_list<const char*> labels) {
  std::vector<boost::json::value> hosts;
  for (const char* l : labels) hosts.push_back(boost::json::parse(l));
  const HostTargets out = build_host_targets(set, hosts);
  Strings lines;
  for (const auto& t : out.targets)
    lines.push_back(
        fmt::format("{} {} {} {}", t.key, t.address, t.name, boost::json::serialize(t.attrs)));
  for (const auto& w : out.warnings) lines.push_back("! " + w);
  return lines;
}

// Letter case and the trailing dot are treated differently. "Web-1" and "WEB-1" both give key,
// address and name web-1, so equal records merge without a warning, while "web-1." gives key web-1
// but keeps the dot in its name. That is why web-1 followed by web-1. conflicts although neither
// host has another label. A host without host.name is reported under an empty key, hence the
// warning that begins "! :".
TEST(HostTargets, NormaliseDeduplicateAndWarn) {
  spec::Targets by_address;
  by_address.attrs = {{"rack", "labels.rack"}, {"zone", "kind.zone"}};
  spec::Targets by_name = by_address;
  // Keyed by name, web-1 and web-1. stay two targets that share the address web-1; keyed by
  // address, the same pair collapses into one with a warning.
  by_name.key = spec::TargetKey::name;
  struct Case {
    const spec::Targets* set;
    std::initializer_list<const char*> hosts;
    Strings expected;
  };
  const Case cases[] = {
      {&by_address,
       {R"({"host.name": "Web-1", "rack": "r1"})", R"({"host.name": "WEB-1", "rack": "r1"})"},
       {R"(web-1 web-1 web-1 {"rack":"r1"})"}},
      {&by_address,
       {R"({"host.name": "Web-1", "rack": "r1"})", R"({"host.name": "WEB-1", "rack": "r2"})"},
       {R"(web-1 web-1 web-1 {"rack":"r1"})",
        "! web-1: records with this key differ; the first is kept"}},
      {&by_address, {R"({"host.name": "web-1."})"}, {"web-1 web-1 web-1. {}"}},
      {&by_address, {R"({"rack": "r1"})"}, {"! : not an IP address or DNS name"}},
      {&by_address, {R"({"host.name": "10.0.0.1"})"}, {"10.0.0.1 10.0.0.1 10.0.0.1 {}"}},
      {&by_address,
       {R"({"host.name": "web-1"})", R"({"host.name": "web-1."})"},
       {"web-1 web-1 web-1 {}", "! web-1: records with this key differ; the first is kept"}},
      {&by_name,
       {R"({"host.name": "web-1"})", R"({"host.name": "web-1."})"},
       {"web-1 web-1 web-1 {}", "web-1. web-1 web-1. {}"}},
      {&by_address,
       {R"({"host.name": "web-2", "rack": "bad\u0001"})"},
       {"! web-2: rack out of bounds"}},
      // C1 controls are controls too; names lose any surrounding white space.
      {&by_address,
       {R"({"host.name": "web-3", "rack": "r\u0085"})"},
       {"! web-3: rack out of bounds"}},
      {&by_address,
       {R"({"host.name": "\u00a0Web-5 "})"},
       {"web-5 web-5 web-5 {}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(built(*c.set, c.hosts), c.expected) << *c.hosts.begin();
}

class HostTargetSets : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("targets");
    tenant_ = make_tenant("t");
    // The set "small" allows one target, and the test below gives it two usable hosts. It then
    // stores no version at all, yet the refresh still reports success.
    store::SpecRevisionChanges changes;
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"web", "attrs = { rack = \"labels.rack\" }\nsource = { hosts = { selector = {} } }"},
             {"small", "max = 1\nsource = { hosts = { selector = {} } }"}}) {
      store::SpecFileWrite file;
      file.object.kind = core::SpecKind::Targets;
      file.object.name = name;
      file.object.owner_team = "platform";
      file.canonical_text = fmt::format(
          "apiVersion = \"v1\"\nkind = \"Targets\"\nmetadata = {{ name = \"{}\", owner = "
          "\"platform\" }}\n\n[spec]\n{}\n",
          name, body);
      changes["targets/" + name + ".toml"] = std::move(file);
    }
    auto tx = tenant(tenant_);
    // The revision is written on top of the head read here, so the lock and the write share one
    // transaction.
    auto head = store::lock_revision_counter(tx, tenant_);
    ASSERT_TRUE(head);
    ASSERT_TRUE(
        store::write_spec_revision(tx, tenant_, *head, {}, "targets", std::nullopt, changes));
    ASSERT_TRUE(tx.commit());
  }
  void host(const char* name, const char* labels) {
    sql(fmt::format("INSERT INTO host (id, tenant_id, name, labels) VALUES (gen_random_uuid(), "
                    "$1, '{}', '{}')",
                    name, labels),
        tenant_);
  }
  // The first column must not be null, because its value is dereferenced unchecked; the version
  // query therefore coalesces run_id. Errors are thrown, since the ASSERT macros need a function
  // that returns void.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

TEST_F(HostTargetSets, StoreAVersionOnlyWhenTheHostsGiveOtherTargets) {
  host("a", R"({"host.name": "a.example", "rack": "r1"})");
  host("b", R"({"host.name": "b.example"})");
  ASSERT_TRUE(refresh_host_target_sets_now(*context_, tenant_));
  ASSERT_TRUE(refresh_host_target_sets_now(*context_, tenant_));  // unchanged: nothing new
  host("c", R"({"rack": "r2"})");                                 // left out, counted as dropped
  // This is the change that alters a target: b gains the attribute rack r9. Host c has no
  // host.name and adds no target, so version 2 still counts 2.
  sql("UPDATE host SET labels = labels || '{\"rack\": \"r9\"}' WHERE name = 'b'");
  ASSERT_TRUE(refresh_host_target_sets_now(*context_, tenant_));

  EXPECT_EQ(texts("SELECT name || ' ' || version || ' ' || count || ' ' || "
                  "coalesce(run_id::text, '-') FROM target_set_version ORDER BY name, version"),
            (Strings{"web 1 2 -", "web 2 2 -"}));
  EXPECT_EQ(texts("SELECT object_id || ' ' || details::jsonb::text FROM audit_event WHERE action = "
                  "'targets.version' ORDER BY seq"),
            (Strings{R"(web {"source": "hosts", "dropped": 0, "targets": 2, "version": 1})",
                     R"(web {"source": "hosts", "dropped": 1, "targets": 2, "version": 2})"}));
}

}  // namespace
}  // namespace td::controllers
