/*
 * Exercises the target-set queries and the WAPI reads beneath them, mostly against a fake grid
 * that records the requests it gets. The fixture connects a client with a page size of 2 to that
 * grid and holds one grant for team ops; tests load objects into the grid, run a query, and then
 * compare both the records and the requests sent. The plain tests need no grid and check URL
 * building, answer parsing, attribute texts and the choice of sets on values made in place.
 */
#include "td-api/connections/infoblox/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "td-api/connections/infoblox/wapi.hpp"
#include "testing/api_records.hpp"
#include "testing/fake_wapi.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;
using testing::json_value;

// The query string of a request as (name, value) pairs, decoded.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  // A recorded target is only a path and a query, without scheme or host, which is what the origin
  // form parses. The pairs keep their order, and the tests rely on it when they pick them by
  // index.
  auto url = boost::urls::parse_origin_form(target);
  for (const auto& p : url->params()) out.emplace_back(p.key, p.value);
  return out;
}

class InfobloxGrid : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  InfobloxGrid() : grid_("api", "s3cret") {
    auto checked = check_egress_allowed({}, grid_.url(), std::chrono::seconds(10), grid_.ca_pem());
    EXPECT_TRUE(checked.has_value());
    outbound_.emplace(std::move(*checked));
    // The client keeps a pointer into `outbound_`, so `outbound_` must be filled first and not be
    // replaced afterwards. The last value is the page size, sent as _max_results; at 2, three
    // objects already need a second page.
    client_ = WapiClient{outbound_->url, "api", core::WipedText("s3cret"), &outbound_->client, 2};
  }

  // The text is parsed as JSON. The owner is ops, the team of `grants_`, so a refusal comes from
  // the query itself and not from a missing grant. Attributes start empty, and a test sets those
  // it needs.
  InfobloxTargetSet set(std::string_view toml_source) {
    spec::Targets targets;
    auto source = core::from_json<spec::TargetSource>(json_value(toml_source));
    EXPECT_TRUE(source.has_value()) << source.error().message;
    targets.source = *source;
    return {"web", "ops", targets};
  }

  // Declared before the client's parts, so the grid is destroyed after them.
  testing::FakeWapi grid_;
  std::optional<CheckedOutbound> outbound_;
  WapiClient client_;
  json::value grants_ = json_value(
      R"([{"team":"ops","network_views":["default"],"networks":["10.0.0.0/16"],"names":["web-?"]}])");
};

TEST_F(InfobloxGrid, APagedReadAsksItsFieldsFirstThenOnlyThePageId) {
  grid_.set_networks({json_value(R"({"network":"10.0.0.0/24","network_view":"default"})"),
                      json_value(R"({"network":"10.0.1.0/24","network_view":"default"})"),
                      json_value(R"({"network":"10.0.2.0/24","network_view":"default"})")});
  auto objects = fetch_wapi_objects(client_, "network", {"network", "network_view", "extattrs"},
                                    {{"network_view", "default"}}, 10);
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  EXPECT_EQ(objects->size(), 3u);
  const auto seen = grid_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Compared undecoded, to fix both the place of the field list and its encoding, with each comma
  // as %2C. The decoded pairs below would not show the encoding.
  EXPECT_TRUE(seen[0].target.starts_with("/wapi/v2.12/network?_return_fields=network%2Cnetwork_view%2Cextattrs&"))
      << seen[0].target;
  EXPECT_EQ(pairs_of(seen[0].target),
            (std::vector<std::pair<std::string, std::string>>{{"_return_fields", "network,network_view,extattrs"},
                                                              {"_paging", "1"},
                                                              {"_return_as_object", "1"},
                                                              {"_max_results", "2"},
                                                              {"network_view", "default"}}));
  // The follow-up request carries the page id alone, without repeating fields or filters.
  ASSERT_EQ(pairs_of(seen[1].target).size(), 1u);
  EXPECT_EQ(pairs_of(seen[1].target)[0].first, "_page_id");

  // Three networks against a ceiling of 2 give a failure, not a shortened list. The status is 0
  // because the error does not come from an HTTP answer.
  auto ceiling = fetch_wapi_objects(client_, "network", {}, {}, 2);
  ASSERT_FALSE(ceiling);
  EXPECT_EQ(ceiling.error(), (WapiError{"network: more than 2 objects", 0}));
}

// The three bodies reach different sources of the message: the "text" member is preferred to
// "Error", "Error" is used when it stands alone, and a body that is not JSON falls back to the
// reason phrase of the status.
TEST_F(InfobloxGrid, FailedReadsNameTheObjectStatusAndTheGridsText) {
  grid_.fail("ipv4address", {400, R"({"Error":"AdmConProtoError","text":"bad field"})", {}});
  grid_.fail("network", {502, "<html>proxy</html>", {}});
  grid_.fail("record:host", {403, R"({"Error":"denied"})", {}});
  struct Case {
    std::string object;
    WapiError error;
  };
  for (const auto& c : std::vector<Case>{{"ipv4address", {"ipv4address: 400 bad field", 400}},
                                         {"network", {"network: 502 Bad Gateway", 502}},
                                         {"record:host", {"record:host: 403 denied", 403}}}) {
    auto read = send_wapi_request(client_, c.object, {});
    ASSERT_FALSE(read) << c.object;
    EXPECT_EQ(read.error(), c.error);
  }
  // Only the copy gets the other password, so the fixture's client keeps its own.
  WapiClient wrong = client_;
  wrong.password = core::WipedText("nope");
  auto refused = send_wapi_request(wrong, "grid", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (WapiError{"grid: 401 Authorization failed", 401}));
}

TEST(WapiRequestUrl, SegmentsAreAppendedWithoutADoubleSlash) {
  // A base with and one without the trailing slash must give the same URL. The expected text also
  // shows the encoding: ~, ^ and $ are escaped, while the colon in the path and the .* in the
  // query stay.
  for (const char* base : {"https://gm/wapi/v2.12/", "https://gm/wapi/v2.12"}) {
    auto url = boost::urls::parse_uri(base);
    EXPECT_EQ(wapi_request_url(*url, "record:host", {{"name~", "^web-.*$"}}),
              "https://gm/wapi/v2.12/record:host?name%7E=%5Eweb-.*%24");
  }
  // A page id that is not text counts as no further page, and a result that is not an array counts
  // as no objects; neither is an error.
  EXPECT_EQ(read_wapi_page(json_value(R"({"result":[1],"next_page_id":7})")).next_page_id,
            std::nullopt);
  EXPECT_TRUE(read_wapi_page(json_value(R"({"result":"x"})")).objects.empty());
}

// An answer of `n` objects whose texts all differ from those of another
// answer with another `tag`.
std::string answer_text(std::size_t n, std::string_view tag) {
  json::array objects;
  // The index is spread over the last two bytes, so addresses stay distinct up to 65536 objects:
  // index 300 gives 10.0.1.44. The tag goes into the names and the Rack value, so text from
  // another answer would show up as a difference.
  for (std::size_t i = 0; i < n; ++i)
    objects.push_back(json::object{{"ip_address", fmt::format("10.0.{}.{}", i / 256 % 256, i % 256)},
                                   {"names", json::array{fmt::format("{}-host-{}.example", tag, i)}},
                                   {"extattrs", json::object{{"Rack", json::object{{"value", tag}}}}}});
  return json::serialize(json::object{{"result", std::move(objects)}});
}

TEST(WapiAnswers, EachPageKeepsItsOwnValuesWhileOthersAreParsed) {
  // Pages parsed while earlier ones are alive, pages parsed after earlier
  // ones are gone, and pages larger than any before: each reads as its
  // own text, whatever memory the earlier pages left behind.
  const std::string small = answer_text(3, "s"), mid = answer_text(800, "m"),
                    large = answer_text(6000, "l"), empty_page = R"({"result":[]})";
  // The orders put a small page after a larger one, a large one after small ones, and an empty one
  // in between, so that sizes both grow and shrink from page to page.
  for (const auto& order : std::vector<std::vector<const std::string*>>{
           {&mid, &small, &large, &mid}, {&large, &mid, &small}, {&small, &empty_page, &mid}}) {
    std::vector<json::value> alive;
    for (const auto* text : order) {
      alive.push_back(parse_wapi_answer(*text));
      // Every earlier page is compared again after each parse, not just the newest, because a
      // later parse could disturb a value that was right when it was made.
      for (std::size_t i = 0; i < alive.size(); ++i)
        ASSERT_EQ(alive[i], json::parse(*order[i])) << "page " << i << " of " << alive.size();
    }
    // Here each page is dropped before the next is parsed, while those in `alive` still exist. The
    // expected value comes from the library's own parser, independent of the code under test.
    for (const auto* text : order) {
      const auto page = read_wapi_page(parse_wapi_answer(*text));
      ASSERT_EQ(json::value(json::array(page.objects.begin(), page.objects.end())),
                json::parse(*text).at("result"));
    }
  }
}

TEST_F(InfobloxGrid, AnAddressQueryReadsItsNetworksThenTheirUsedAddresses) {
  grid_.set_networks({json_value(
      R"({"network":"10.0.0.0/24","network_view":"default","extattrs":{"Site":{"value":"Berlin"}}})")});
  // One address for each outcome: .5 has a fixed type and is kept, .6 has only dynamic types and
  // is skipped, and .7 has an empty type list and is kept.
  grid_.set_addresses({
      json_value(R"({"ip_address":"10.0.0.5","names":["web-1.example"],"types":["HOST"],)"
                 R"("status":"USED","network_view":"default","extattrs":{"Rack":{"value":42}}})"),
      json_value(R"({"ip_address":"10.0.0.6","names":[],"types":["LEASE","DHCP_RANGE"],)"
                 R"("status":"USED","network_view":"default"})"),
      json_value(R"({"ip_address":"10.0.0.7","types":[],"status":"USED","network_view":"default"})"),
  });
  auto web = set(R"({"connection":"grid","object":"ipv4address","networks":["10.0.0.0/24"]})");
  // One path of each kind: from the address, from its network, and one that no object has, which
  // must be absent from the records.
  web.targets.attrs = {{"rack", "extattrs.Rack"}, {"site", "network.extattrs.Site"},
                       {"none", "extattrs.Missing"}};
  auto records = evaluate_infoblox_query(client_, grants_, web);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], (TargetRecord{"10.0.0.5", "web-1.example", {{"rack", "42"}, {"site", "Berlin"}}}));
  // This address has no attributes of its own, so Rack is left out, while the network's Site still
  // reaches it. Its missing name is nullopt, not an empty text.
  EXPECT_EQ((*records)[1], (TargetRecord{"10.0.0.7", std::nullopt, {{"site", "Berlin"}}}));
  const auto seen = grid_.requests();
  // Three addresses at two to a page take two requests. The skipped address counts too, since it
  // is dropped only after the read.
  ASSERT_EQ(seen.size(), 3u);  // the network, two pages of addresses
  const auto address_query = pairs_of(seen[1].target);
  EXPECT_EQ(std::vector(address_query.begin() + 4, address_query.end()),
            (std::vector<std::pair<std::string, std::string>>{{"network_view", "default"},
                                                              {"status", "USED"},
                                                              {"ip_address>", "10.0.0.0"},
                                                              {"ip_address<", "10.0.0.255"}}));
  // The field "extattrs" is asked for because the rack path reads the address itself.
  EXPECT_EQ(address_query[0].second, "ip_address,names,types,status,extattrs");
}

TEST_F(InfobloxGrid, QueryFailuresAreTheSetsFailureText) {
  grid_.set_networks({json_value(R"({"network":"10.0.9.0/24","network_view":"default"})"),
                      json_value(R"({"network":"fd00::/64","network_view":"default"})"),
                      json_value(R"({"network":"10.0.10.0/24","network_view":"default","extattrs":{"Env":{"value":"prod"}}})")});
  struct Case {
    std::string source;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"connection":"grid","object":"ipv4address","networks":["10.0.3.0/24"]})",
       "network 10.0.3.0/24 does not exist in view default"},
      {R"({"connection":"grid","object":"ipv4address"})",
       "network fd00::/64 is outside the networks granted to team ops"},
      {R"({"connection":"grid","object":"ipv4address","networks":["10.1.0.0/24"]})",
       "network 10.1.0.0/24 is outside the networks granted to team ops"},
      {R"({"connection":"grid","object":"record:host","name":"db-*"})",
       "name pattern db-* is outside the names granted to team ops"},
  };
  for (const auto& c : cases) {
    auto records = evaluate_infoblox_query(client_, grants_, set(c.source));
    ASSERT_FALSE(records.has_value()) << c.source;
    EXPECT_EQ(records.error(), c.failure);
  }
  // Network attributes are asked in name order; a network the address
  // read does not find has no addresses.
  grid_.clear_requests();
  auto by_attrs = set(R"({"connection":"grid","object":"ipv4address","networkAttrs":{"Site":"Berlin","Env":"prod"}})");
  auto none = evaluate_infoblox_query(client_, grants_, by_attrs);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  const auto first = pairs_of(grid_.requests().front().target);
  // Index 4 is the network view, after four pairs for fields and paging, so the attributes begin
  // at 5.
  EXPECT_EQ(first[5], (std::pair<std::string, std::string>{"*Env", "prod"}));
  EXPECT_EQ(first[6], (std::pair<std::string, std::string>{"*Site", "Berlin"}));
}

TEST_F(InfobloxGrid, AHostQueryKeepsOnlyNamesWithinTheQueryAndTheGrant) {
  // The first host is kept although its name is in upper case. The last, web.1, fails the query
  // itself, as its dot is not the dash that web-* asks for.
  grid_.set_hosts({
      json_value(R"({"name":"WEB-1","view":"default","ipv4addrs":[{"ipv4addr":"10.0.0.1"}],)"
                 R"("extattrs":{"Env":{"value":"prod"}}})"),
      json_value(R"({"name":"web-10","view":"default","ipv4addrs":[{"ipv4addr":"10.0.0.10"}]})"),
      json_value(R"({"name":"web.1","view":"default","ipv4addrs":[]})"),
  });
  // The grant web-? admits the query web-* as text; web-10 matches the
  // query but not the grant and is not kept.
  auto hosts = set(R"({"connection":"grid","object":"record:host","name":"WEB-*"})");
  // A host has no network to read from, so the site path gives no entry and only env is expected.
  hosts.targets.attrs = {{"env", "extattrs.Env"}, {"site", "network.extattrs.Site"}};
  auto records = evaluate_infoblox_query(client_, grants_, hosts);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front(), (TargetRecord{"10.0.0.1", "web-1", {{"env", "prod"}}}));
  const auto query = pairs_of(grid_.requests().front().target);
  EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"view", "default"}));
  // The pattern is sent lower-cased and anchored at both ends, though the set wrote it as WEB-*.
  EXPECT_EQ(query[5], (std::pair<std::string, std::string>{"name~", "^web-.*$"}));
}

TEST(InfobloxAttributes, ExtensibleAttributesAsText) {
  const auto object = json_value(
      R"({"extattrs":{"n":{"value":42},"f":{"value":1.5},"s":{"value":"eu-1"},"b":{"value":true},)"
      R"("l":{"value":[1]},"w":{"value":3.0},"big":{"value":1e20},"small":{"value":1.5e-7}}})");
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  // Numbers keep their JSON form: 3.0 does not become 3, and 1e20 is not written out. A boolean or
  // a list gives nothing, nor does a name that is not there, the empty one included.
  for (const auto& c : std::vector<Case>{{"n", "42"}, {"f", "1.5"}, {"s", "eu-1"}, {"b", std::nullopt},
                                         {"l", std::nullopt}, {"w", "3.0"}, {"big", "1e20"}, {"small", "1.5e-7"},
                                         {"", std::nullopt}, {"x", std::nullopt}})
    EXPECT_EQ(read_extattr_text(object, c.name), c.text) << c.name;
  // An address reads "extattrs.<a>" from itself and "network.extattrs.<a>"
  // from its network; any other path, or a missing value, gives nothing.
  const auto network = json_value(R"({"extattrs":{"s":{"value":"net"},"n":{"value":7}}})");
  // Both objects have an attribute s with different values, so "net" for b proves that the network
  // was read and not the address's "eu-1". The object has no ip_address or types, and a record is
  // still made for it.
  const auto records = address_records_from_answer({object}, network,
                                                   {{"a", "extattr"},
                                                    {"b", "network.extattrs.s"},
                                                    {"c", "extattrs.n"},
                                                    {"d", "extattrs.x"},
                                                    {"e", "network.extattrs.x"},
                                                    {"f", "labels.n"}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attributes, (std::map<std::string, std::string>{{"b", "net"}, {"c", "42"}}));
  EXPECT_EQ(map_host_attrs(object, {{"a", "network.extattrs.n"}, {"b", "extattrs.n"}}),
            (std::map<std::string, std::string>{{"b", "42"}}));
}

TEST(InfobloxTargetSets, OnlyQueriesOfThisConnectionAreServed) {
  spec::SpecTree tree;
  const auto add = [&](std::string name, std::string_view source) {
    auto file = std::make_shared<spec::SpecObjectFile>();
    file->object.metadata.name = name;
    file->object.metadata.owner = "ops";
    spec::Targets targets;
    targets.source = *core::from_json<spec::TargetSource>(json_value(source));
    file->object.spec = targets;
    tree.objects.emplace("targets/" + name + ".toml", std::move(file));
  };
  // Sets a and d differ in object kind and are both served. Set b names the connection but no
  // object kind, and c names another connection, so each of those fails one condition only.
  add("a", R"({"connection":"grid","object":"ipv4address"})");
  add("b", R"({"connection":"grid"})");
  add("c", R"({"connection":"other","object":"ipv4address"})");
  add("d", R"({"connection":"grid","object":"record:host","name":"x"})");
  const auto served = select_infoblox_target_sets(tree, "grid");
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].name, "a");
  EXPECT_EQ(served[1].name, "d");
}

}  // namespace
}  // namespace td::api::connections
