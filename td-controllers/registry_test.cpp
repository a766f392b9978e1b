/*
 * Pins the exact serialized text of not_run_error, member order included, so that a change to its
 * status, code or wording shows up here.
 */
#include "td-controllers/registry.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace td::controllers {
namespace {

TEST(OperationRegistry, AnOperationNoOutsideCallThreadTookFailsWithAProblemObject) {
  EXPECT_EQ(boost::json::serialize(not_run_error()),
            R"({"type":"about:blank","title":"Service Unavailable","status":503,)"
            R"("code":"overloaded","detail":"not run: the outside calls are busy or the server )"
            R"(is stopping"})");
}

}  // namespace
}  // namespace td::controllers
