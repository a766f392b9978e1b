/*
 * Checks the texts and the order of the writer refusals with a table of small JSON configs,
 * without a database or a client. The fragments for management and metrics are shared, so the
 * cases differ only in what they leave out or add.
 */
#include "td-api/connections/grafana_cloud_provision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>

namespace td::api::connections {
namespace {

namespace json = boost::json;

TEST(CloudWriterCheck, RefusalsInTheirOrder) {
  const std::string managed =
      R"("management":{"org":"a","org_id":"1","stack_id":"2","region":"r"})";
  const std::string metrics = R"("metrics":{"write_url":"https://m/api/prom/push","username":"1"})";
  struct Case {
    std::string config;
    const char* owner;
    const char* signal;
    // No value means that the writer is allowed.
    std::optional<std::string> refusal;
  };
  // Each refused case meets the conditions tested before the one it fails, so its text shows which
  // check stopped it. The last three pass by ownership, by a named team and by "*".
  const Case cases[] = {
      {"{" + metrics + R"(,"owner":"ops"})", "ops", "metrics",
       "connection gc has no management credential to create writers"},
      {"{" + managed + R"(,"owner":"ops"})", "ops", "metrics",
       "connection gc provides no metrics writer"},
      {"{" + managed + "," + metrics + R"(,"owner":"ops"})", "ops", "traces",
       "connection gc provides no traces writer"},
      {"{" + managed + "," + metrics + R"(,"owner":"ops"})", "ops", "logs",
       "connection gc provides no logs writer"},
      {"{" + managed + "," + metrics + R"(,"owner":"ops","usable_by":["web"]})", "db", "metrics",
       "team db may not use connection gc"},
      {"{" + managed + "," + metrics + R"(,"owner":"ops"})", "ops", "metrics", std::nullopt},
      {"{" + managed + "," + metrics + R"(,"owner":"ops","usable_by":["web"]})", "web", "metrics",
       std::nullopt},
      {"{" + managed + "," + metrics + R"(,"owner":"ops","usable_by":["*"]})", "anyone", "metrics",
       std::nullopt},
  };
  // The config, owner and signal are added to the failure message because the loop would otherwise
  // not show which case failed.
  for (const auto& c : cases)
    EXPECT_EQ(check_grafana_cloud_writer("gc", json::parse(c.config), c.owner, c.signal), c.refusal)
        << c.config << " " << c.owner << " " << c.signal;
}

}  // namespace
}  // namespace td::api::connections
