#include "td-api/connections/targets/records.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/connections/inventory/document.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/target_format.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

constexpr std::string_view ADDRESS = "address";
constexpr std::string_view NAME = "name";

// The JSON body: one member, `records`, each record an object of columns.
struct TargetDoc {
  std::vector<json::object> records;
  static constexpr auto describe() {
    return core::record<TargetDoc>("TargetRecords", {.strict = true},
                                   core::field("records", &TargetDoc::records));
  }
};

std::string no_address(std::size_t position) {
  return fmt::format("record {} has no address", position);
}

// The attributes of the set that read a column other than address and
// name: attribute name, column; in attribute-name order.
std::vector<std::pair<const std::string*, const std::string*>> attribute_columns(
    const spec::Targets& set) {
  std::vector<std::pair<const std::string*, const std::string*>> out;
  for (const auto& [attribute, column] : set.attrs)
    if (column != ADDRESS && column != NAME) out.emplace_back(&attribute, &column);
  return out;
}

td::Result<std::vector<TargetRecord>, std::string> parse_json_records(std::string_view body,
                                                                      const spec::Targets& set) {
  constexpr std::string_view prefix = "invalid JSON: ";
  core::JsonReadOptions options;
  // `records` may not repeat; inside a record the last value of a member counts.
  options.refuse_duplicate_keys = true;
  options.repeatable_at = &agent::body_detail::repeatable_at<TargetDoc>;
  auto value = core::read_json(body, options);
  if (!value) return std::unexpected(std::string(prefix) + value.error().message());
  auto doc = core::from_json<TargetDoc>(*value, core::ReadOptions{.unknown_key_in_path = true});
  if (!doc)
    return std::unexpected(std::string(prefix) +
                           agent::body_detail::record_refusal(body, doc.error(), true));

  // Every member is turned into text before any record is built, so an
  // array or object value anywhere comes before a missing address.
  std::vector<std::map<std::string, std::string>> columns(doc->records.size());
  for (std::size_t i = 0; i < doc->records.size(); ++i) {
    for (auto& member : doc->records[i]) {
      json::value& v = member.value();
      if (v.is_null()) continue;
      if (v.is_array() || v.is_object())
        return std::unexpected(fmt::format("record {}: {} is not a string, number or boolean", i,
                                           std::string_view(member.key())));
      std::string text;
      if (auto* s = v.if_string())
        text.assign(s->data(), s->size());
      else if (v.is_bool())
        text = v.get_bool() ? "true" : "false";
      else
        text = core::to_json_text(v);
      columns[i].insert_or_assign(std::string(member.key()), std::move(text));
    }
  }
  std::vector<TargetRecord> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto record = build_target_record(std::move(columns[i]), i, set);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The cells of one column name: the later non-empty cell wins, an empty
// one counts as absent.
std::optional<std::size_t> last_filled(const std::vector<std::string>& row,
                                       const std::vector<std::size_t>& cells) {
  for (auto it = cells.rbegin(); it != cells.rend(); ++it)
    if (!row[*it].empty()) return *it;
  return std::nullopt;
}

td::Result<std::vector<TargetRecord>, std::string> parse_csv_records(std::string_view body,
                                                                     const spec::Targets& set) {
  auto table = read_csv_table(body);
  if (!table) return std::unexpected(std::move(table.error()));
  // The columns each record needs, found once for the whole table.
  auto positions_of = [&](std::string_view column) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < table->header.size(); ++i)
      if (table->header[i] == column) out.push_back(i);
    return out;
  };
  const auto address_cells = positions_of(ADDRESS);
  if (address_cells.empty())
    return std::unexpected(std::string("the CSV header names no address column"));
  const auto name_cells = positions_of(NAME);
  std::vector<std::pair<const std::string*, std::vector<std::size_t>>> attribute_cells;
  for (const auto& [attribute, column] : attribute_columns(set)) {
    auto cells = positions_of(*column);
    if (!cells.empty()) attribute_cells.emplace_back(attribute, std::move(cells));
  }

  std::vector<TargetRecord> out;
  out.reserve(table->rows.size());
  for (std::size_t i = 0; i < table->rows.size(); ++i) {
    auto& row = table->rows[i];
    const auto address = last_filled(row, address_cells);
    if (!address) return std::unexpected(no_address(i));
    TargetRecord record;
    // Attributes first: several may read one cell, which is moved last.
    for (const auto& [attribute, cells] : attribute_cells)
      if (auto cell = last_filled(row, cells)) record.attributes.emplace(*attribute, row[*cell]);
    record.address = std::move(row[*address]);
    if (auto name = last_filled(row, name_cells)) record.name = std::move(row[*name]);
    out.push_back(std::move(record));
  }
  return out;
}

bool same_target(const store::Endpoint& a, const store::Endpoint& b) {
  return a.address == b.address && a.name == b.name && a.attrs == b.attrs;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

td::Result<TargetRecord, std::string> build_target_record(
    std::map<std::string, std::string> columns, std::size_t position, const spec::Targets& set) {
  TargetRecord record;
  auto address = columns.find(std::string(ADDRESS));
  if (address == columns.end()) return std::unexpected(no_address(position));
  record.address = std::move(address->second);
  columns.erase(address);
  if (auto name = columns.find(std::string(NAME)); name != columns.end()) {
    record.name = std::move(name->second);
    columns.erase(name);
  }
  for (const auto& [attribute, column] : set.attrs)
    if (auto value = columns.find(column); value != columns.end())
      record.attributes.emplace(attribute, value->second);
  return record;
}

td::Result<std::vector<TargetRecord>, std::string> parse_target_records(std::string_view body,
                                                                        bool csv,
                                                                        const spec::Targets& set) {
  return csv ? parse_csv_records(body, set) : parse_json_records(body, set);
}

BuiltTargets build_targets_from_records(const spec::Targets& set,
                                        std::vector<TargetRecord> records) {
  // Targets in record order, then ordered by key with the first of each
  // key kept; what is dropped is told in record order.
  std::vector<store::Endpoint> made;
  std::vector<std::size_t> made_at;  // the record each target came from
  std::vector<std::pair<std::size_t, std::string>> dropped;
  made.reserve(records.size());
  made_at.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    auto address = spec::normalize_target_address(record.address);
    if (!address) {
      dropped.emplace_back(i, spec::target_text_prefix(record.address) +
                                  ": not an IP address or DNS name");
      continue;
    }
    std::string name;
    if (record.name) name = ascii_lower(core::trim_white_space(*record.name));
    if (name.empty()) name = *address;
    if (!spec::is_valid_target_text(name)) {
      dropped.emplace_back(i, *address + ": name out of bounds");
      continue;
    }
    std::vector<std::string_view> unbounded;
    for (const auto& [attribute, value] : record.attributes)
      if (!spec::is_valid_target_text(value)) unbounded.push_back(attribute);
    if (!unbounded.empty()) {
      dropped.emplace_back(
          i, fmt::format("{}: {} out of bounds", *address, fmt::join(unbounded, ", ")));
      continue;
    }
    store::Endpoint target;
    target.key = set.key == spec::TargetKey::name ? name : *address;
    target.address = std::move(*address);
    target.name = std::move(name);
    for (auto& [attribute, value] : record.attributes) target.attrs[attribute] = std::move(value);
    made.push_back(std::move(target));
    made_at.push_back(i);
  }

  std::vector<std::size_t> order(made.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return made[a].key < made[b].key; });
  BuiltTargets out;
  out.targets.reserve(made.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    auto& target = made[order[n]];
    if (!out.targets.empty() && out.targets.back().key == target.key) {
      if (!same_target(out.targets.back(), target))
        dropped.emplace_back(made_at[order[n]],
                             target.key + ": records with this key differ; the first is kept");
      continue;
    }
    out.targets.push_back(std::move(target));
  }
  std::stable_sort(dropped.begin(), dropped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.dropped.reserve(dropped.size());
  for (auto& [at, text] : dropped) out.dropped.push_back(std::move(text));
  return out;
}

}  // namespace td::api::connections
