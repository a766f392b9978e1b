/*
 * Runs resolve_unreviewed_secrets against a tenant with five secrets, each set up to meet a
 * different delivery rule, and compares values, refusal texts, delivery rows and audit events. The
 * fixture writes the specs and seals the values, runner() registers an agent with chosen facts,
 * and resolve() makes one request, commits it and flattens the result into strings. Expectations
 * are therefore plain string comparisons, and an empty string means nothing was delivered, refused
 * or recorded.
 */
#include "td-api/agent/unreviewed.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/common/spec_tree.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/inventory.hpp"
#include "td-store/secrets.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;

// The spec text is pasted as it is below [spec], so callers pass TOML lines. Its braces, as in
// grant = {}, are harmless because it is an argument and not part of the format string.
std::string secret_file(std::string_view name, std::string_view spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\n{}\n",
      name, spec);
}

// A host-agent runner asking for Secrets on behalf of unreviewed code.
class UnreviewedSecretsTest : public td::testing::TenantAppTest {
 protected:
  // Each secret isolates one rule: a passes them all, b lacks allowInUnreviewed, c is granted to
  // hosts labelled env=prod, h demands high assurance, and n is allowed but has no value.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({
        {"secrets/a.toml", secret_file("a", "grant = {}\nallowInUnreviewed = true")},
        {"secrets/b.toml", secret_file("b", "grant = {}")},
        {"secrets/c.toml", secret_file("c",
                                       "grant = { matchLabels = { env = \"prod\" } }\n"
                                       "allowInUnreviewed = true")},
        {"secrets/h.toml",
         secret_file("h", "grant = {}\nminAssurance = \"high\"\nallowInUnreviewed = true")},
        {"secrets/n.toml", secret_file("n", "grant = {}\nallowInUnreviewed = true")},
    });
    // n is left out on purpose of this list, since the test of refusal reasons expects it to have
    // no current value.
    for (const char* name : {"a", "b", "c", "h"}) value(name, std::string("value-") + name);
  }

  // Runs body in a tenant transaction of its own and returns the value it yields. A store error
  // becomes an exception, which fails the test at once instead of needing a check at each call.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // Stores text as version 1 of the named secret. The sealed value's owner and the version row
  // must carry the same name and version number, and both are written in one transaction.
  void value(std::string_view name, std::string_view text) {
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner(name, 1),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      // A sealing failure leaves the lambda as an exception, while a store failure is returned and
      // in_tx turns it into one.
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, name, 1, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      return true;
    });
  }

  // Registers a new agent on a new host. The random host name and external id let one test call
  // this several times, and facts is JSON that can mark the desktop as admin or untrusted.
  store::AgentInstance runner(std::string_view facts = "{}") {
    return in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      auto host =
          store::upsert_host(tx, tenant_, "pc-" + Uuid::v7().to_string(), core::HostKind::client,
                             core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::store_fail(std::move(host.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = core::AgentKind::taldrin_agent;
      n.external_id = Uuid::v7().to_string();
      n.pre_approved = true;
      n.facts = boost::json::parse(facts);
      return store::insert_agent_instance(tx, tenant_, n);
    });
  }

  // One call's result as text, so that a test can compare a whole outcome in one line. Entries of
  // values are joined by commas and refusals by a bar, because the refusal texts contain commas
  // themselves.
  struct Outcome {
    std::string values;  // name=value,...
    std::string refusals;
    std::map<std::string, std::string> reasons;
    std::string rows;    // delivery rows of the runner
    std::string audits;  // secret.deliver_unreviewed events
  };

  // The context follows strict: a strict call poses as suite_run_case, a lenient one as
  // explore_open. Audit expectations depend on this.
  Outcome resolve(const store::AgentInstance& agent, std::set<std::string> names,
                  bool strict = false, core::Labels labels = {}, bool desktop = false) {
    UnreviewedSecretsRequest request;
    request.context = strict ? "suite_run_case" : "explore_open";
    request.agent = &agent;
    request.host_labels = std::move(labels);
    request.names = std::move(names);
    request.strict = strict;
    request.desktop = desktop;
    auto tx = store::begin_tenant_tx(*pool_, tenant_);
    if (!tx) throw std::runtime_error(tx.error().message);
    auto got = resolve_unreviewed_secrets(*state_, *tx, request);
    if (!got) throw std::runtime_error(got.error().code);
    // The commit has to come before the queries below, which run in transactions of their own and
    // would not see uncommitted rows. It also makes an empty result meaningful: nothing was
    // written, rather than written and rolled back.
    if (!tx->commit()) throw std::runtime_error("commit");
    Outcome out;
    for (const auto& [name, text] : got->values)
      out.values += (out.values.empty() ? "" : ",") + name + "=" + std::string(text.view());
    for (const auto& [name, reason] : got->refusals)
      out.refusals += (out.refusals.empty() ? "" : "|") + reason;
    out.reasons = got->reasons;
    // string_agg yields null when there are no rows, and coalesce turns that into the empty string
    // the tests compare with. A single delivery of a reads "a:case".
    out.rows = in_tx([&](store::Tx& t) {
      return t.query_value<std::string>(
          "SELECT coalesce(string_agg(secret_name || ':' || channel, ',' ORDER BY secret_name), "
          "'') FROM secret_delivery WHERE agent_instance_id = $1",
          agent.id);
    });
    // The events are narrowed to this agent, so another runner in the same test does not show up.
    // concat_ws skips nulls, so a detail missing from the event would shorten the text and fail
    // the comparison.
    out.audits = in_tx([&](store::Tx& t) {
      return t.query_value<std::string>(
          "SELECT coalesce(string_agg(object_id || ' ' || actor_kind || ' ' || concat_ws(' ', details->>'agent_id', details->>'context', details->>'assurance', details->>'unreviewed', details->>'sandbox'), "
          "',' ORDER BY seq), '') FROM audit_event WHERE action = 'secret.deliver_unreviewed' "
          "AND details->>'agent_id' = $1",
          agent.id.to_string());
    });
    return out;
  }
};

// b is stopped by the filter, so it appears in reasons but not in refusals, and it leaves neither
// a delivery row nor an audit event.
TEST_F(UnreviewedSecretsTest, OnlySecretsAllowedInUnreviewedCodeAreDeliveredAndAudited) {
  auto r = runner();
  auto out = resolve(r, {"a", "b"});
  EXPECT_EQ(out.values, "a=value-a");
  EXPECT_EQ(out.refusals, "");
  EXPECT_EQ(out.reasons,
            (std::map<std::string, std::string>{{"b", std::string(UNREVIEWED_FILTER_REASON)}}));
  EXPECT_EQ(out.rows, "a:case");
  EXPECT_EQ(out.audits, "a system " + r.id.to_string() + " explore_open low true true");
}

// The runner has no labels by default, so c's grant does not match it. That makes c the standard
// refusal here, first alone and then beside the deliverable a.
TEST_F(UnreviewedSecretsTest, RefusalsCarryTheirReasonAndStrictWithholdsEverything) {
  auto r = runner();
  const std::string grant = "secret c was not delivered: its grant does not select this runner";
  auto refused = resolve(r, {"c"});
  EXPECT_EQ(refused.values, "");
  EXPECT_EQ(refused.refusals, grant);
  EXPECT_EQ(refused.reasons.at("c"), grant);
  EXPECT_EQ(refused.rows, "");
  EXPECT_EQ(refused.audits, "");

  // The same two names are asked for twice. Strict withholds a because c is refused and writes no
  // delivery row, while the lenient call delivers a and reports the same refusal for c.
  auto strict = resolve(r, {"a", "c"}, /*strict=*/true);
  EXPECT_EQ(strict.values, "");
  EXPECT_EQ(strict.refusals, grant);
  EXPECT_EQ(strict.rows, "");
  auto lenient = resolve(r, {"a", "c"});
  EXPECT_EQ(lenient.values, "a=value-a");
  EXPECT_EQ(lenient.refusals, grant);

  // The other reasons, in their order of precedence.
  EXPECT_EQ(resolve(r, {"h", "n"}).refusals,
            "secret h was not delivered: the runner's request does not meet its minAssurance "
            "high|secret n was not delivered: it has no current value");
  // With the label env=prod the grant matches, which shows that the earlier refusals of c came
  // from the labels and not from its value.
  EXPECT_EQ(resolve(r, {"c"}, false, {{"env", "prod"}}).values, "c=value-c");
  // a is deliverable to an ordinary runner, so this refusal can come only from the reported fact.
  auto admin = runner(R"({"admin_desktop":true})");
  EXPECT_EQ(resolve(admin, {"a"}).refusals,
            "secret a was not delivered: this runner reported an administrator as its desktop "
            "account, and it receives no secrets until it is enrolled again");
  // Nothing asked: nothing looked at.
  auto none = resolve(r, {});
  EXPECT_TRUE(none.values.empty() && none.refusals.empty() && none.reasons.empty());
}

// resolve_unreviewed_secrets filters out both names before its trial and gives them the filter's
// reason, so these two texts can be reached only by calling the reason function directly.
TEST_F(UnreviewedSecretsTest, ReasonTextsForSecretsTheFilterNeverLetsThrough) {
  // Texts the delivery rule gives on its own, for a Secret that is missing
  // or refused on an untrusted desktop.
  auto r = runner(R"({"untrusted_desktop":true})");
  // Uses the tenant's real head tree, in which b exists without allowInUnreviewed and gone does
  // not exist. The untrusted text also needs desktop to be true, as in the second call.
  auto tree = in_tx([&](store::Tx& tx) { return common::load_head_spec_tree(tx, tenant_); });
  EXPECT_EQ(secret_delivery_refusal_reason(tree, "gone", {}, false, r, false),
            "secret gone was not delivered: it does not exist");
  EXPECT_EQ(secret_delivery_refusal_reason(tree, "b", {}, false, r, /*desktop=*/true),
            "secret b was not delivered: this runner's desktop is untrusted (it explores desktop "
            "apps, or did since it was enrolled) and gets only secrets with allowInUnreviewed = "
            "true");
}

}  // namespace
}  // namespace td::api::agent
