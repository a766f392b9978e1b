// The document of every route the server serves: each schema and response
// component it refers to is one the document holds (the shared responses
// and those the operations bring along).

#include <gtest/gtest.h>

#include <set>
#include <string>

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

class WholeDocument : public td::testing::ApiAppTest {};

TEST_F(WholeDocument, EveryReferenceResolves) {
  start();
  const auto management = app::build_management_app(state_);
  const auto agents = app::build_agent_app(state_);
  auto routes = management.routes();
  routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
  const auto json = to_json(build_openapi_document(routes));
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

}  // namespace
}  // namespace td::api::openapi
