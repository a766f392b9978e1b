// A directory connection's outside input: the first byte picks the reader
// (0 the connection's settings, 1 a held run's payload, 2 a user name put
// into the sign-in filter, 3 an entry's attribute value read as its id;
// others modulo 4). Settings that read are stored in canonical form, which
// must read back to the same settings; a payload that reads must be
// written back as one that reads to the same membership; an escaped user
// name must leave the filter's shape alone and be printable ASCII.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/directory/plan.hpp"
#include "td-api/directory/config.hpp"
#include "td-api/directory/entry.hpp"
#include "td-api/directory/filter.hpp"

namespace {

using namespace td::api;

void settings(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  auto config = directory::read_directory_config(value);
  if (!config) return;
  auto again = directory::read_directory_config(directory::canonical_directory_config(*config));
  if (!again || !(*again == *config)) td::fuzz::property_failed("canonical settings read back");
}

void payload(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  auto membership = connections::read_membership_payload(value);
  if (!membership) return;
  const auto written = connections::directory_run_payload(*membership, std::nullopt);
  auto again = connections::read_membership_payload(written.as_object().at("membership"));
  if (!again || *again != *membership) td::fuzz::property_failed("payload reads back");
}

std::size_t count(std::string_view text, char c) {
  std::size_t n = 0;
  for (const char x : text) n += x == c;
  return n;
}

void user_name(std::string_view name) {
  const std::string escaped = directory::escape_filter_value(name);
  // No byte that shapes a filter is left, and every backslash starts an
  // escape of two hexadecimal digits.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '*' || c == '(' || c == ')' || c == '\0')
      td::fuzz::property_failed("escaped value is plain");
    if (c == '\\' && !(i + 2 < escaped.size() && hex(escaped[i + 1]) && hex(escaped[i + 2])))
      td::fuzz::property_failed("escaped value is plain");
  }
  const std::string filter = directory::build_user_filter(directory::DEFAULT_USER_FILTER, name);
  if (count(filter, '(') != count(directory::DEFAULT_USER_FILTER, '(') ||
      count(filter, ')') != count(directory::DEFAULT_USER_FILTER, ')'))
    td::fuzz::property_failed("filter keeps its shape");
}

void entry_id(std::string_view value) {
  directory::SearchEntry entry;
  entry.dn = "uid=x";
  entry.bin_attrs.push_back({"objectGUID", {std::string(value)}});
  entry.attrs.push_back({"uid", {std::string(value)}});
  auto guid = directory::ldap_entry_attr_first(entry, "OBJECTGUID");
  if (guid.has_value() != (value.size() == 16)) td::fuzz::property_failed("GUID of 16 bytes");
  if (guid && guid->size() != 36) td::fuzz::property_failed("GUID text");
  (void)directory::ldap_entry_attr_first(entry, "uid");
  (void)directory::ldap_entry_attr_text(entry, "UID");
  const auto stored = directory::ldap_entry_attr_stored_text(entry, "uid");
  if (stored.has_value() != (value.find('\0') == std::string_view::npos))
    td::fuzz::property_failed("stored text holds no U+0000");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 4) {
    case 0: settings(text); break;
    case 1: payload(text); break;
    case 2: user_name(text); break;
    default: entry_id(text); break;
  }
  return 0;
}
