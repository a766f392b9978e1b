// The parts of the exploration poll that need no database: the Secrets a
// request names and how the delivered values and withheld reasons join its
// body, the desktop fact, and the live views of the answer.

#include "td-api/agent/taldrin_agent/explore_poll.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/record/core.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

namespace json = boost::json;
using core::Uuid;

// The names expected are keyed by the body's own key, with the Secret's name as value. A row with
// no names expects no ask at all rather than an ask with an empty map: {"n":1} holds no text, so
// nothing is left to ask for.
TEST(ExploreSecrets, WhatARequestAsksFor) {
  using Names = std::map<std::string, std::string>;
  struct Case {
    const char* op;
    const char* body;
    std::optional<Names> names;  // none: nothing is asked
    // Compared only in rows that expect names, because the loop moves on before this check when
    // there is no ask.
    bool desktop;
  };
  // In the first row "n" is dropped because 7 is not a text, while the two text members stay. An
  // "app" of null counts as no desktop. For "try" both facts come from inside "test", so an "app"
  // beside it changes nothing.
  const Case cases[] = {
      {"open", R"({"secrets":{"pw":"shop_password","n":7,"user":"shop_user"}})",
       Names{{"pw", "shop_password"}, {"user", "shop_user"}}, false},
      {"open", R"({"secrets":{"pw":"shop_password"},"app":"calc"})",
       Names{{"pw", "shop_password"}}, true},
      {"open", R"({"secrets":{"pw":"shop_password"},"app":null})",
       Names{{"pw", "shop_password"}}, false},
      {"open", R"({})", std::nullopt, false},
      {"open", R"({"secrets":["shop_password"]})", std::nullopt, false},
      {"open", R"({"secrets":{"n":1}})", std::nullopt, false},
      // A trial run names them in its Test; the desktop is the Test's.
      {"try", R"({"test":{"secrets":{"open":"open_token"},"desktop":{"app":"calc"}}})",
       Names{{"open", "open_token"}}, true},
      {"try", R"({"test":{"secrets":{"open":"open_token"}},"app":"calc"})",
       Names{{"open", "open_token"}}, false},
      {"try", R"({"secrets":{"open":"open_token"}})", std::nullopt, false},
      {"try", R"({"test":"web"})", std::nullopt, false},
      // Other requests never get Secrets, whatever their body holds.
      {"do", R"({"secrets":{"pw":"shop_password"}})", std::nullopt, false},
      {"observe", R"({"secrets":{"pw":"shop_password"}})", std::nullopt, false},
      {"close", R"({"secrets":{"pw":"shop_password"}})", std::nullopt, false},
      {"run", R"({"test":{"secrets":{"open":"open_token"}}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The op belongs in the trace because several rows share one body and differ only in the op.
    SCOPED_TRACE(std::string(c.op) + " " + c.body);
    const auto ask = explore_secret_ask(c.op, json::parse(c.body).as_object());
    // This has to be an ASSERT: the lines below dereference both optionals, which is valid only
    // once they are known to agree.
    ASSERT_EQ(ask.has_value(), c.names.has_value());
    if (!ask) continue;
    EXPECT_EQ(ask->names, *c.names);
    EXPECT_EQ(ask->desktop, c.desktop);
    // Rows of other ops never get here, as they expect no ask, so anything but "open" must be
    // "try".
    EXPECT_EQ(ask->context, std::string(c.op) == "open" ? "explore_open" : "explore_try");
  }
}

// Both maps are keyed by Secret name. For an open, the ask's names translate them back to the keys
// the body used.
TEST(ExploreSecrets, ValuesAndReasonsJoinTheBodyInKeyOrder) {
  const std::map<std::string, std::string> values = {{"shop_password", "hunter2"}};
  const std::map<std::string, std::string> reasons = {{"admin_key", "not for you"}};

  // An open lists them by its own keys; two keys of one Secret both get it.
  json::object open = json::parse(
      R"({"secrets":{"z":"shop_password","a":"shop_password","k":"admin_key","gone":"nowhere"},)"
      R"("secret_values":"old","start_url":"https://shop.example/"})").as_object();
  // The ask is taken from the body before anything is added to it, and is then passed back in
  // along with that same body.
  auto ask = explore_secret_ask("open", open);
  ASSERT_TRUE(ask);
  add_explore_secrets("open", open, *ask, values, reasons);
  // The body names "z" before "a", yet "a" comes first in the result, and the earlier "old" is
  // replaced rather than kept. "gone" names a Secret found in neither map, so it shows up neither
  // here nor among the withheld.
  EXPECT_EQ(json::serialize(open.at("secret_values")), R"({"a":"hunter2","z":"hunter2"})");
  EXPECT_EQ(json::serialize(open.at("secrets_withheld")), R"({"k":"not for you"})");
  EXPECT_EQ(open.at("start_url"), "https://shop.example/");

  // A trial run lists them by Secret name; an empty map adds no member.
  json::object trial =
      json::parse(R"({"test":{"secrets":{"x":"admin_key"}},"secrets":"old"})").as_object();
  ask = explore_secret_ask("try", trial);
  ASSERT_TRUE(ask);
  add_explore_secrets("try", trial, *ask, {}, reasons);
  EXPECT_EQ(json::serialize(trial.at("secrets_withheld")), R"({"admin_key":"not for you"})");
  // The values were empty in this call, so the member the body already had stays as it was.
  EXPECT_EQ(trial.at("secrets"), "old");
  // The ask names only admin_key, yet shop_password is added: a trial run takes over the values
  // map as it is, without going through the ask's names. This time "old" is replaced, since there
  // is a value to write.
  add_explore_secrets("try", trial, *ask, values, {});
  EXPECT_EQ(json::serialize(trial.at("secrets")), R"({"shop_password":"hunter2"})");
}

// The rows also cover facts of the wrong shape, such as an "explore" that is no object or facts
// that are null, which must read as false and not throw.
TEST(ExplorePoll, OnlyTheBooleanTrueMakesADesktopExplorer) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"explore":{"desktop":true}})", true},
      {R"({"explore":{"desktop":false}})", false},
      {R"({"explore":{"desktop":"true"}})", false},
      {R"({"explore":{"desktop":1}})", false},
      {R"({"explore":{}})", false},
      {R"({"explore":true})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const auto& [facts, desktop] : cases) {
    store::AgentInstance agent;
    agent.facts = json::parse(facts);
    EXPECT_EQ(agent_explores_desktop(agent), desktop) << facts;
  }
}

TEST(ExplorePoll, LiveViewsAsTheRunnerIsToldToServeThem) {
  const Uuid target = Uuid::v7();
  struct Case {
    std::string kind;
    std::string target;
    std::string written;  // without the view's id
  };
  // A case view's target must read as a UUID to be named. With "not-a-uuid" the "case" member is
  // left out while "frames" stays. A monitor's target is a plain name and is passed on unchanged.
  const std::vector<Case> cases = {
      {"case", target.to_string(), R"("case":")" + target.to_string() + R"(","frames":true)"},
      {"session", target.to_string(),
       R"("session":")" + target.to_string() + R"(","frames":true)"},
      {"monitor", "home", R"("monitor":"home","frames":true)"},
      {"case", "not-a-uuid", R"("frames":true)"},
  };
  for (const auto& c : cases) {
    store::LiveView view;
    view.id = Uuid::v7();
    view.target_kind = c.kind;
    view.target = c.target;
    // The comparison is on the serialized text, so the order of the members counts too: view,
    // target, frames.
    EXPECT_EQ(core::to_json(live_watch(view)),
              R"({"view":")" + view.id.to_string() + "\"," + c.written + "}")
        << c.kind << " " << c.target;
  }

  store::LiveView a, b;
  a.id = Uuid::v7();
  b.id = Uuid::v7();
  EXPECT_FALSE(live_views_differ({}, {}));
  EXPECT_FALSE(live_views_differ({a.id, b.id}, {a, b}));
  EXPECT_TRUE(live_views_differ({a.id}, {a, b}));
  EXPECT_TRUE(live_views_differ({a.id, b.id}, {a}));
  // One id against one view, so equal counts are not enough: the ids themselves are compared.
  EXPECT_TRUE(live_views_differ({b.id}, {a}));
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
