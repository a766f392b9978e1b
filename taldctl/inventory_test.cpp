// An inventory fed from files with taldctl alone, against the real
// `taldrin serve`: create the connection, push its records as CSV (hosts
// created, labels written), list the records, preview a push that would be
// held, push it and find it held, then push within the limits again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/api_app.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class InventoryRoad : public ClientProgramTest {
 protected:
  boost::json::value json_of(const RunResult& run) {
    boost::system::error_code ec;
    auto value = boost::json::parse(run.out, ec);
    EXPECT_FALSE(ec) << run.out << run.err;
    return value;
  }
  std::int64_t count(const boost::json::value& answer, std::string_view member) {
    return answer.at("effect").at(member).to_number<std::int64_t>();
  }
};

TEST_F(InventoryRoad, CreatePushListHoldAndPushAgain) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  // Any host that loses one of the connection's labels holds the run.
  spit(dir_ / "cmdb.json",
       R"({"name":"cmdb","kind":"inventory","config":{"match":"name"},)"
       R"("label_keys":["env","rack"],"limits":{"hosts_losing_labels":0}})");
  auto created = taldctl({"connection", "create", "cmdb.json"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_THAT(created.out, HasSubstr("cmdb"));

  // CSV: the key names the host each record creates.
  spit(dir_ / "hosts.CSV", "key,env,rack\nweb-1,prod,r1\n\nweb-2,staging,r2\n");
  auto pushed = taldctl({"-o", "json", "inventory", "push", "cmdb", "hosts.CSV"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  auto run = json_of(pushed);
  EXPECT_EQ(run.at("state"), "applied");
  EXPECT_EQ(run.at("trigger"), "push");
  EXPECT_EQ(count(run, "records"), 2);
  EXPECT_EQ(count(run, "hosts_created"), 2);
  EXPECT_EQ(count(run, "problem_count"), 0);

  auto records = taldctl({"inventory", "records", "cmdb"});
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_THAT(records.out, HasSubstr("KEY"));
  EXPECT_THAT(records.out, HasSubstr("web-1"));
  EXPECT_THAT(records.out, HasSubstr("web-2"));
  // No agent reports from either host.
  auto missing = json_of(taldctl({"-o", "json", "inventory", "records", "cmdb", "--missing"}));
  EXPECT_EQ(missing.at("items").as_array().size(), 2u);

  // web-2 loses its rack: a dry run tells it would be held and writes nothing.
  spit(dir_ / "next.json",
       R"({"records":[{"key":"web-1","labels":{"env":"prod","rack":"r1"}},)"
       R"({"key":"web-2","labels":{"env":"staging"}},{"key":"  ","labels":{}}]})");
  auto preview = taldctl({"inventory", "push", "cmdb", "next.json", "--dry-run"});
  EXPECT_EQ(preview.status, 3) << preview.out << preview.err;
  EXPECT_THAT(preview.out, HasSubstr("would be held: exceeds hosts_losing_labels (decided by "
                                     "operator)"));
  auto runs = json_of(taldctl({"-o", "json", "connection", "runs", "cmdb"}));
  EXPECT_EQ(runs.at("items").as_array().size(), 1u);

  // The push itself is held, with the blank key as a problem of its run.
  auto held = taldctl({"-o", "json", "inventory", "push", "cmdb", "next.json"});
  EXPECT_EQ(held.status, 3) << held.out << held.err;
  auto held_run = json_of(held);
  EXPECT_EQ(held_run.at("state"), "held");
  EXPECT_EQ(held_run.at("approver"), "operator");
  EXPECT_EQ(held_run.at("exceeded"), boost::json::array({"hosts_losing_labels"}));
  EXPECT_EQ(count(held_run, "hosts_losing_labels"), 1);
  EXPECT_EQ(held_run.at("effect").at("problems").at(0).at("code"), "invalid");
  // Nothing of it was written: web-2 keeps its rack.
  auto kept = json_of(taldctl({"-o", "json", "inventory", "records", "cmdb"}));
  EXPECT_EQ(kept.at("items").at(1).at("labels").at("rack"), "r2");

  // A push within the limits replaces the held one and applies.
  spit(dir_ / "same.csv", "key,env,rack\nweb-1,prod,r1\nweb-2,test,r2\n");
  auto again = taldctl({"-o", "json", "inventory", "push", "cmdb", "same.csv"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(json_of(again).at("state"), "applied");
  EXPECT_EQ(count(json_of(again), "hosts_changed"), 1);
  auto states = json_of(taldctl({"-o", "json", "connection", "runs", "cmdb"}));
  std::vector<std::string> seen;
  for (const auto& item : states.at("items").as_array())
    seen.emplace_back(item.at("state").as_string());
  EXPECT_EQ(seen, (std::vector<std::string>{"applied", "replaced", "applied"}));

  // A push to a connection that takes none is refused by the server.
  auto text = taldctl({"inventory", "push", "nope", "same.csv"});
  EXPECT_NE(text.status, 0);
  EXPECT_THAT(text.err, Not(HasSubstr("applied")));
}

}  // namespace
}  // namespace td::taldctl
