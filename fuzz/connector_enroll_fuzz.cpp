// The body a Vector pod posts to the connector's POST /enroll: the first
// byte chooses the Content-Type.
//   0: application/json
//   1: application/vnd.kubernetes+json with a charset
//   2: text/plain
//   3: none
// Properties: without a JSON media type nothing is read (415); every other
// refusal is a 400 or 422 with its fixed text in front; a token that reads
// reads again, the same, from the object and the array form written for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-connector/relay.hpp"

namespace {

namespace json = boost::json;
using td::connector::RelayHeaders;

const RelayHeaders kJson{{"content-type", "application/json"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using td::connector::read_enroll_body;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  RelayHeaders headers;
  switch (choice % 4) {
    case 0: headers = kJson; break;
    case 1: headers = {{"content-type", "application/vnd.kubernetes+json; charset=utf-8"}}; break;
    case 2: headers = {{"content-type", "text/plain"}}; break;
    default: break;
  }
  auto read = read_enroll_body(headers, text);
  if (choice % 4 >= 2) {
    if (read || read.error().status != 415) td::fuzz::property_failed("a non-JSON body was read");
    return 0;
  }
  if (!read) {
    const auto& answer = read.error();
    const std::string_view body = answer.body;
    const bool fixed =
        (answer.status == 400 && body.starts_with("Failed to parse the request body as JSON: ")) ||
        (answer.status == 422 &&
         body.starts_with("Failed to deserialize the JSON body into the target type: "));
    if (!fixed) td::fuzz::property_failed("a refusal without its status and text");
    return 0;
  }
  const std::string object = json::serialize(json::object{{"token", *read}});
  const std::string array = json::serialize(json::array{json::value(*read)});
  for (const std::string& again : {object, array}) {
    auto second = read_enroll_body(kJson, again);
    if (!second || *second != *read) td::fuzz::property_failed("a read token does not read again");
  }
  return 0;
}
