// The document of every route the server serves: each schema and response
// component it refers to is one the document holds (the shared responses
// and those the operations bring along).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/api_app.hpp"

namespace td::api::openapi {
namespace {

void collect_refs(const boost::json::value& v, std::set<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref" && member.value().is_string())
        out.emplace(member.value().get_string());
      else
        collect_refs(member.value(), out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_refs(item, out);
  }
}

// The paths of schemas that are lists (of type array, or array or null)
// and say nothing of their items.
void collect_lists_without_items(const boost::json::value& v, const std::string& at,
                                 std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    if (const auto* type = o->if_contains("type")) {
      bool list = type->is_string() && type->get_string() == "array";
      if (const auto* types = type->if_array())
        list = types->size() == 2 && ((*types)[0] == "array" || (*types)[1] == "array") &&
               ((*types)[0] == "null" || (*types)[1] == "null");
      if (list && !o->contains("items")) out.push_back(at);
    }
    for (const auto& member : *o)
      collect_lists_without_items(member.value(), at + "/" + std::string(member.key()), out);
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      collect_lists_without_items((*a)[i], at + "/" + std::to_string(i), out);
  }
}

// The paths of one-ofs whose null member comes before the others.
void collect_null_first(const boost::json::value& v, const std::string& at,
                        std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    if (const auto* members = o->if_contains("oneOf"); members && members->is_array()) {
      const auto& list = members->get_array();
      for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const auto* member = list[i].if_object();
        const auto* type = member ? member->if_contains("type") : nullptr;
        if (type && *type == "null") out.push_back(at);
      }
    }
    for (const auto& member : *o)
      collect_null_first(member.value(), at + "/" + std::string(member.key()), out);
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      collect_null_first((*a)[i], at + "/" + std::to_string(i), out);
  }
}

class WholeDocument : public td::testing::ApiAppTest {
 protected:
  // The document of both applications' routes, as the server builds it.
  boost::json::value whole_document() {
    start();
    const auto management = app::build_management_app(state_);
    const auto agents = app::build_agent_app(state_);
    auto routes = management.routes();
    routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
    return to_json(build_openapi_document(routes));
  }
};

TEST_F(WholeDocument, ANullableReferenceNamesTheReferenceFirst) {
  std::vector<std::string> found;
  collect_null_first(whole_document(), "", found);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WholeDocument, EveryListSaysWhatItHolds) {
  std::vector<std::string> found;
  collect_lists_without_items(whole_document(), "", found);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WholeDocument, EveryReferenceResolves) {
  const auto json = whole_document();
  std::set<std::string> refs;
  collect_refs(json, refs);
  ASSERT_FALSE(refs.empty());
  const auto& components = json.at("components").as_object();
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    constexpr std::string_view prefix = "#/components/";
    ASSERT_TRUE(ref.starts_with(prefix));
    const std::string rest = ref.substr(prefix.size());
    const auto slash = rest.find('/');
    ASSERT_NE(slash, std::string::npos);
    const auto* section = components.if_contains(rest.substr(0, slash));
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->as_object().if_contains(rest.substr(slash + 1)), nullptr);
  }
}

// Enumerations that clients switch on keep exactly their values, in their
// order, and the records that carry them refer to them by name.
TEST_F(WholeDocument, SmallEnumerationsKeepTheirValuesInOrder) {
  start();
  const auto management = app::build_management_app(state_);
  const auto json = to_json(build_openapi_document(management.routes()));
  const auto& schemas = json.at("components").at("schemas").as_object();
  struct Case {
    const char* component;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"PlatformActorKind", {"user", "system", "idp"}},
      {"ReviewDecision", {"approve", "reject", "comment"}},
      {"SuiteCaseWaitReason", {"hook", "serial", "max_parallel", "runners", "claimed"}},
      {"RunnerWaitState",
       {"offline", "excluded", "drained", "too_old", "untrusted", "trusted", "no_browser",
        "desktop_unusable", "busy", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    const auto* schema = schemas.if_contains(c.component);
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->at("type"), "string");
    std::vector<std::string> values;
    for (const auto& v : schema->at("enum").as_array()) values.emplace_back(v.as_string());
    EXPECT_EQ(values, c.values);
  }
  const auto ref = [&](const char* record, const char* member) {
    return schemas.at(record).at("properties").at(member);
  };
  EXPECT_EQ(ref("PlatformAuditEvent", "actor_kind"),
            boost::json::value({{"$ref", "#/components/schemas/PlatformActorKind"}}));
  EXPECT_EQ(ref("SuiteRunCaseWaiting", "reason"),
            boost::json::value({{"$ref", "#/components/schemas/SuiteCaseWaitReason"}}));
  EXPECT_EQ(ref("SuiteRunWaitRunner", "state"),
            boost::json::value({{"$ref", "#/components/schemas/RunnerWaitState"}}));
}

}  // namespace
}  // namespace td::api::openapi
