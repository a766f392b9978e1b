#include "td-api/mgmt/me/me.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/me/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::me {
namespace {

TEST(MeDescription, EveryReferenceResolves) {
  auto router = me_routes(nullptr);
  openapi::Document document = openapi::build_openapi_document(router.routes());
  // Only the shared responses the operation names: the others refer to
  // schemas of routes that use them.
  document.responses = {};
  for (auto [name, response] : {openapi::unauthorized_response(), openapi::forbidden_response(),
                                openapi::not_found_response()})
    document.responses.set(name, response);
  EXPECT_EQ(document.unresolved_references(), std::vector<std::string>{});
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0].operation.tags, std::vector<std::string>{"auth"});
}

}  // namespace
}  // namespace td::api::mgmt::me
