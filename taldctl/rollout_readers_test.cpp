// The rollout bodies' schemas in the API document agree with their
// readers (the other bodies: docs_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-api/openapi/reader_check.hpp"
#include "td-core/api/rollouts.hpp"

namespace td::taldctl {
namespace {

TEST(ApiDocumentReaders, RolloutBodiesAgreeWithTheirReaders) {
  std::ifstream in(std::filesystem::path(TD_SOURCE_DIR) / "docs" / "openapi.yaml");
  ASSERT_TRUE(in);
  const auto document =
      boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto& schemas = document.at("components").at("schemas").as_object();
  EXPECT_EQ(api::openapi::reader_departures<api::CreateRollout>(schemas, "CreateRollout"),
            std::vector<std::string>{});
  EXPECT_EQ(api::openapi::reader_departures<api::Reason>(schemas, "Reason"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace td::taldctl
