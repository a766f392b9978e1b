/*
 * Checks the two steps that turn a pushed body into targets. The first, parse_target_records,
 * reads JSON or CSV into records or refuses the whole body with a message; the second,
 * build_targets_from_records, normalises and keys the records and drops those it cannot use, with
 * a reason. The helpers read and built flatten the two results into short strings, so that tables
 * of cases can state their outcome as text. One larger test compares the second step with a plain
 * map, and the last calls build_target_record, which makes a single record from columns.
 */
#include "td-api/connections/targets/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/json_write.hpp"

namespace td::api::connections {
namespace {

// The map goes from an attribute's name to the column or JSON member it reads: {"host", "name"}
// fills the attribute host from the name. The key decides whether targets are told apart by
// address or by name.
spec::Targets set_reading(std::map<std::string, std::string> attrs,
                          spec::TargetKey key = spec::TargetKey::address) {
  spec::Targets set;
  set.attrs = std::move(attrs);
  set.key = key;
  return set;
}

// "address|name|attr=value,..." per record, or "refused: <message>".
std::string read(std::string_view body, bool csv, const spec::Targets& set) {
  auto records = parse_target_records(body, csv, set);
  if (!records) return "refused: " + records.error();
  std::string out;
  for (const auto& r : *records) {
    if (!out.empty()) out += "; ";
    out += r.address + "|" + r.name.value_or("-") + "|";
    bool first = true;
    for (const auto& [attribute, value] : r.attributes) {
      out += (first ? "" : ",") + attribute + "=" + value;
      first = false;
    }
  }
  return out;
}

TEST(TargetRecordsJson, MembersBecomeColumns) {
  const auto set =
      set_reading({{"port", "port"}, {"tls", "tls"}, {"zone", "zone"}, {"host", "name"}});
  struct Case {
    const char* body;
    std::string read;
  };
  // No attribute reads other or ratio. Even so, the array in other refuses the whole body, while
  // the number in ratio just leaves no trace: an unread member still has to be a plain value. An
  // empty address passes here, since what an address may look like is judged in the build step; a
  // missing one does not.
  const Case cases[] = {
      {R"({"records":[]})", ""},
      // Numbers and booleans as their JSON text, null as absent; an
      // attribute may read the name.
      {R"({"records":[{"address":"10.0.0.1","name":"a","port":9100,"tls":true,"zone":null,)"
       R"("other":[1]}]})",
       "refused: record 0: other is not a string, number or boolean"},
      {R"({"records":[{"address":"10.0.0.1","name":"a","port":9100,"tls":true,"zone":null,)"
       R"("ratio":1.5}]})",
       "10.0.0.1|a|host=a,port=9100,tls=true"},
      {R"({"records":[{"address":""}]})", "|-|"},
      // A member given twice counts once, with its last value.
      {R"({"records":[{"address":"a","port":"1","port":"2"}]})", "a|-|port=2"},
      // A management body is an object: no positional form.
      {R"([[{"address":"b"}]])", "refused: invalid JSON: "},
      // Every value is checked before any address.
      {R"({"records":[{"name":"x"},{"address":"a","zone":{}}]})",
       "refused: record 1: zone is not a string, number or boolean"},
      {R"({"records":[{"address":"a"},{"name":"x"}]})", "refused: record 1 has no address"},
      // Other members of the body are ignored.
      {R"({"records":[{"address":"a"}],"more":1,"records_v2":{"x":[]}})", "a|-|"},
      {R"([{"address":"a"}])", "refused: invalid JSON: "},
      {R"({"records":[],"records":[]})", "refused: invalid JSON: "},
      {R"({"records":[{"address":"a"}]} x)", "refused: invalid JSON: "},
      {"", "refused: invalid JSON: "},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.body, false, set);
    // The rest of such a message is the JSON reader's wording, so it is matched as a prefix; the
    // other texts have to match in full.
    if (c.read.ends_with("invalid JSON: "))
      EXPECT_TRUE(got.starts_with(c.read)) << c.body << ": " << got;
    else
      EXPECT_EQ(got, c.read) << c.body;
  }
  // The reader's message names the member concerned.
  EXPECT_NE(read(R"({})", false, set).find("records"), std::string::npos);
}

TEST(TargetRecordsCsv, CellsUnderTheirHeader) {
  const auto rack = set_reading({{"rack", "rack"}, {"where", "rack"}});
  const auto none = set_reading({});
  const auto own = set_reading({{"at", "address"}, {"called", "name"}});
  struct Case {
    const char* body;
    const spec::Targets* set;
    std::string read;
  };
  const Case cases[] = {
      {"address\n", &none, ""},
      {"address,name,rack\n10.0.0.1,web,r1\n", &rack, "10.0.0.1|web|rack=r1,where=r1"},
      {"address,name,rack\n10.0.0.1,web,r1\n", &none, "10.0.0.1|web|"},
      // Attributes may read the address and name cells.
      {"address,name,rack\n10.0.0.1,web,r1\n", &own, "10.0.0.1|web|at=10.0.0.1,called=web"},
      {"rack,address\nr1,10.0.0.1\n", &own, "10.0.0.1|-|at=10.0.0.1"},
      // An empty cell is an empty text; the later of two equal headers wins.
      {"name,address,rack,rack\nweb,10.0.0.1,,r2\n, 10.0.0.2 ,r1,\n", &rack,
       "10.0.0.1|web|rack=r2,where=r2; 10.0.0.2||rack=,where="},
      {"address,rack\n10.0.0.1,\"r1, top\"\n", &rack, "10.0.0.1|-|rack=r1, top,where=r1, top"},
      {"address,name\n,web\n", &rack, "|web|"},
      {"address\n10.0.0.1\n\n10.0.0.2,x\n", &none, "refused: CSV row 3: 2 cells, the header has 1"},
      {"addr,name\n10.0.0.1,x\n", &none, "refused: the CSV header names no address column"},
      {"Address\n10.0.0.1\n", &none, "refused: the CSV header names no address column"},
      {" \n\n", &none, "refused: empty CSV"},
      {"address\n\"10.0.0.1\n", &none, "refused: unterminated quote in \"\\\"10.0.0.1\""},
      // A fault of the table comes before one of its records, wherever it is.
      {"address,name\n,web\n10.0.0.1\n", &none, "refused: CSV row 3: 1 cells, the header has 2"},
      {"addr\n10.0.0.1\n\"x\n", &none, "refused: unterminated quote in \"\\\"x\""},
      {"address\n\"x\r\r\n", &none, "refused: unterminated quote in \"\\\"x\""},
      {"address,name\n10.0.0.1,a\n,b\n,c\n", &none, "10.0.0.1|a|; |b|; |c|"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, true, *c.set), c.read) << c.body;
}

// "key address name {attrs}" per target, then "! <dropped>" per record.
std::vector<std::string> built(const spec::Targets& set, std::vector<TargetRecord> records) {
  auto out = build_targets_from_records(set, std::move(records));
  std::vector<std::string> lines;
  for (const auto& t : out.targets)
    lines.push_back(t.key + " " + t.address + " " + t.name + " " + core::to_json_text(t.attrs));
  for (const auto& d : out.dropped) lines.push_back("! " + d);
  return lines;
}

// Keys are compared after normalising: in the last case web and WEB meet under one key, and the
// second is dropped because its address differs. A repeat equal to the record kept goes without a
// line.
TEST(TargetsFromRecords, NormalisedKeyedOnceAndDroppedWithWhy) {
  const auto by_address = set_reading({{"rack", "rack"}});
  const auto by_name = set_reading({}, spec::TargetKey::name);
  using R = TargetRecord;
  struct Case {
    const char* what;
    const spec::Targets* set;
    std::vector<TargetRecord> records;
    std::vector<std::string> built;
  };
  const std::string long_name(257, 'n');
  // DNS allows 63 characters in a label, so 64 are refused; the message then carries the first 64
  // characters of the address, without the .x at its end. In the case of keys alike,
  // "server-0001.prod" is itself sixteen characters long and a prefix of the other keys.
  const Case cases[] = {
      {"blanks around an address, no name",
       &by_address,
       {R{" 10.0.0.1 ", std::nullopt, {}}},
       {"10.0.0.1 10.0.0.1 10.0.0.1 {}"}},
      {"a trailing dot and capitals",
       &by_address,
       {R{"Web01.Example.", "WEB", {}}},
       {"web01.example web01.example web {}"}},
      {"a blank name is the address",
       &by_address,
       {R{"10.0.0.3", "  ", {{"rack", "r1"}}}},
       {R"(10.0.0.3 10.0.0.3 10.0.0.3 {"rack":"r1"})"}},
      {"all digits still make a DNS name",
       &by_address,
       {R{"10.0.0.300", std::nullopt, {}}},
       {"10.0.0.300 10.0.0.300 10.0.0.300 {}"}},
      {"not an address",
       &by_address,
       {R{"10.0.0.1/24", std::nullopt, {}}},
       {"! 10.0.0.1/24: not an IP address or DNS name"}},
      {"a label of 64 characters",
       &by_address,
       {R{std::string(64, 'a') + ".x", std::nullopt, {}}},
       {"! " + std::string(64, 'a') + ": not an IP address or DNS name"}},
      {"a name too long",
       &by_address,
       {R{"10.0.0.1", long_name, {}}},
       {"! 10.0.0.1: name out of bounds"}},
      {"an attribute with a control character",
       &by_address,
       {R{"10.0.0.1", std::nullopt, {{"rack", "r\x01"}}}},
       {"! 10.0.0.1: rack out of bounds"}},
      {"a key seen before, with another name",
       &by_address,
       {R{"10.0.0.2", "b", {}}, R{"10.0.0.1", "a", {}}, R{"10.0.0.1", "other", {}},
        R{"10.0.0.1", "a", {}}},
       {"10.0.0.1 10.0.0.1 a {}", "10.0.0.2 10.0.0.2 b {}",
        "! 10.0.0.1: records with this key differ; the first is kept"}},
      {"what is dropped is told in record order",
       &by_address,
       {R{"10.0.0.9", "z", {}}, R{"10.0.0.9", "y", {}}, R{"bad host", std::nullopt, {}},
        R{"10.0.0.1", "a", {}}, R{"10.0.0.1", "b", {}}},
       {"10.0.0.1 10.0.0.1 a {}", "10.0.0.9 10.0.0.9 z {}",
        "! 10.0.0.9: records with this key differ; the first is kept",
        "! bad host: not an IP address or DNS name",
        "! 10.0.0.1: records with this key differ; the first is kept"}},
      {"a repeat that differs only in an attribute",
       &by_address,
       {R{"10.0.0.1", "a", {{"rack", "r1"}}}, R{"10.0.0.1", "a", {{"rack", "r2"}}},
        R{"10.0.0.1", "a", {}}, R{"10.0.0.1", "a", {{"rack", "r1"}}}},
       {R"(10.0.0.1 10.0.0.1 a {"rack":"r1"})",
        "! 10.0.0.1: records with this key differ; the first is kept",
        "! 10.0.0.1: records with this key differ; the first is kept"}},
      {"keys alike in their first sixteen bytes, in record order within a key",
       &by_name,
       {R{"10.0.0.1", "server-0001.prod.b", {}}, R{"10.0.0.2", "server-0001.prod", {}},
        R{"10.0.0.3", "SERVER-0001.PROD.A", {}}, R{"10.0.0.4", "server-0001.prod.b", {}},
        R{"10.0.0.1", "server-0001.prod.b", {}}},
       {"server-0001.prod 10.0.0.2 server-0001.prod {}",
        "server-0001.prod.a 10.0.0.3 server-0001.prod.a {}",
        "server-0001.prod.b 10.0.0.1 server-0001.prod.b {}",
        "! server-0001.prod.b: records with this key differ; the first is kept"}},
      {"a repeat whose attribute has another name",
       &by_address,
       {R{"10.0.0.1", "a", {{"rack", "r1"}}}, R{"10.0.0.1", "a", {{"zone", "r1"}}},
        R{"10.0.0.1", "a", {{"rack", "r1"}}}},
       {R"(10.0.0.1 10.0.0.1 a {"rack":"r1"})",
        "! 10.0.0.1: records with this key differ; the first is kept"}},
      {"keyed by name",
       &by_name,
       {R{"10.0.0.1", "web", {}}, R{"10.0.0.2", "WEB", {}}},
       {"web 10.0.0.1 web {}", "! web: records with this key differ; the first is kept"}},
  };
  // A repeat is compared with the record kept, not with the one before it: after the racks r1, r2,
  // none and r1 again, the second and third are dropped and the fourth is not.
  for (const auto& c : cases) EXPECT_EQ(built(*c.set, c.records), c.built) << c.what;
}

TEST(TargetsFromRecords, ManyRecordsInKeyOrderWithTheFirstOfEachKept) {
  // Enough records to be ordered by their leading bytes: keys as short as
  // an address, keys alike in their first sixteen bytes or in all of
  // them, every key seen three times in scattered order, some repeats the
  // same and some not. What comes out is what a plain map of keys gives.
  using R = TargetRecord;
  // The records made for by_name carry a rack although that set reads no attribute, and the rack
  // is expected in the result: the build step takes the attributes as the record has them.
  const auto by_address = set_reading({{"rack", "rack"}});
  const auto by_name = set_reading({}, spec::TargetKey::name);
  // These 500 key numbers give 262 distinct keys: 125 addresses, 125 names ending in .example,
  // seven from j % 7 and five from j % 5. That is just above the 256 asserted below, so a smaller
  // kKeys can fail that check.
  constexpr int kKeys = 500;
  // Both name prefixes are sixteen characters long, so names on the same prefix differ only after
  // it: 5 gives app-server-node-5.example, 6 gives app-server-node-6 and 7 gives
  // app-server-nodesxx. The last two branches also give one key to several numbers; 2 and 30 both
  // make app-server-node-2.
  auto key_text = [](int j) {
    switch (j % 4) {
      case 0: return "10.0." + std::to_string(j / 256) + "." + std::to_string(j % 256);
      case 1: return "app-server-node-" + std::to_string(j) + ".example";
      case 2: return "app-server-node-" + std::to_string(j % 7);
      default: return "app-server-nodes" + std::string(j % 5, 'x');
    }
  };
  // The key texts are in lower case and have no blanks or trailing dots, so normalising leaves
  // them alone and the expected lines can be made from the raw records.
  for (const auto* set : {&by_address, &by_name}) {
    std::vector<R> records;
    std::map<int, int> seen;  // key number to records made of it
    for (int i = 0; i < 3 * kKeys; ++i) {
      // 7919 shares no factor with 500, so 500 consecutive values of i give every key number once
      // and the whole loop gives each three times. The order is scattered: i = 0, 1, 2 give 0,
      // 419, 338.
      const int j = (i * 7919) % kKeys;
      const int repeat = seen[j]++;
      // Every fifth key's repeats differ in their rack, every seventh in
      // their name or address.
      const std::string rack = j % 5 == 0 ? "r" + std::to_string(repeat) : "r";
      const std::string other = j % 7 == 0 && repeat > 0 ? "10.9.9." + std::to_string(repeat)
                                                        : "10.8." + std::to_string(j / 256) + "." +
                                                              std::to_string(j % 256);
      if (set == &by_address)
        records.push_back(R{key_text(j), j % 7 == 0 && repeat > 0 ? "n" : "m", {{"rack", rack}}});
      else
        records.push_back(R{other, key_text(j), {{"rack", rack}}});
    }
    // The model of the build step: the ordered map gives the key order, and emplace leaves an
    // existing entry alone, so the index of a key's first record survives. Drops come out in
    // record order because the loop below runs in it.
    std::map<std::string, std::size_t> first;  // key to the record kept
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      const std::string key = set == &by_address ? r.address : *r.name;
      auto [at, fresh] = first.emplace(key, i);
      if (!fresh && !(records[at->second] == r))
        dropped.push_back("! " + key + ": records with this key differ; the first is kept");
    }
    std::vector<std::string> expected;
    for (const auto& [key, i] : first) {
      const auto& r = records[i];
      expected.push_back(key + " " + r.address + " " + *r.name + " " +
                         core::to_json_text(boost::json::object{{"rack", r.attributes.at("rack")}}));
    }
    expected.insert(expected.end(), dropped.begin(), dropped.end());
    ASSERT_GT(first.size(), 256u);
    const auto got = built(*set, records);
    const char* what = set == &by_address ? "by address" : "by name";
    EXPECT_EQ(got.size(), expected.size()) << what;
    // The form with two end iterators copes with lists of different lengths, in which case either
    // result may be an end and is tested before it is read. Reporting the first difference,
    // counted from 0, spares the reader two lists of hundreds of lines.
    const auto [line, want] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (line != got.end() || want != expected.end())
      ADD_FAILURE() << what << ": line " << line - got.begin() << " is "
                    << (line != got.end() ? *line : "missing") << ", not "
                    << (want != expected.end() ? *want : "there");
  }
}

// A column or member no attribute reads is ignored whatever it holds; a
// bad value in one that an attribute reads drops the record.
TEST(TargetsFromRecords, AnUnreadColumnIsIgnoredWhateverItHolds) {
  const auto set = set_reading({{"rack", "rack"}});
  const std::string long_text(300, 'z');
  // The second record has control characters in zone and aisle, the third in rack and zone, and
  // the fourth an aisle of 300 characters. Parsing accepts them all; the bounds are applied in the
  // build step, to the attribute values.
  auto records = parse_target_records(
      "address,rack,zone,aisle\n10.0.0.1,r1,eu,a\n10.0.0.2,r2,e\x01,b\x02\n"
      "10.0.0.3,r\x03,\x04,c\n10.0.0.4,r4,eu," + long_text + "\n",
      true, set);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(built(set, std::move(*records)),
            (std::vector<std::string>{R"(10.0.0.1 10.0.0.1 10.0.0.1 {"rack":"r1"})",
                                      R"(10.0.0.2 10.0.0.2 10.0.0.2 {"rack":"r2"})",
                                      R"(10.0.0.4 10.0.0.4 10.0.0.4 {"rack":"r4"})",
                                      "! 10.0.0.3: rack out of bounds"}));
  auto json_records = parse_target_records(
      R"({"records":[{"address":"10.0.0.1","note":"a\u0001"},)"
      R"({"address":"10.0.0.5","zone":"a","note":")" + long_text + R"("}]})",
      false, set);
  ASSERT_TRUE(json_records) << json_records.error();
  EXPECT_EQ(built(set, std::move(*json_records)),
            (std::vector<std::string>{"10.0.0.1 10.0.0.1 10.0.0.1 {}",
                                      "10.0.0.5 10.0.0.5 10.0.0.5 {}"}));
}

TEST(TargetRecordColumns, AttributesMayReadTheAddressAndName) {
  const auto set = set_reading({{"a", "address"}, {"n", "name"}, {"z", "zone"}, {"y", "zone"}});
  // The 4 is the record's number; it appears in the message for a missing address, as the last
  // check shows.
  auto record =
      build_target_record({{"address", "10.0.0.1"}, {"name", "x"}, {"zone", "eu"}}, 4, set);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (TargetRecord{"10.0.0.1",
                                   "x",
                                   {{"a", "10.0.0.1"}, {"n", "x"}, {"y", "eu"}, {"z", "eu"}}}));
  // Attributes whose column is missing are left out of the record, not set to an empty text.
  record = build_target_record({{"address", "10.0.0.1"}}, 4, set);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (TargetRecord{"10.0.0.1", std::nullopt, {{"a", "10.0.0.1"}}}));
  EXPECT_EQ(build_target_record({{"name", "x"}}, 4, set).error(), "record 4 has no address");
}

}  // namespace
}  // namespace td::api::connections
