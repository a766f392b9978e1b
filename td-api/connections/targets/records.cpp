#include "td-api/connections/targets/records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

std::string no_address(std::size_t position) {
  return fmt::format("record {} has no address", position);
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
  auto doc = core::from_json<TargetDoc>(*value, PUSH_READING);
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

// The cell of a column name: the header's names map to the row's cells in
// column order, so of a name given twice the later cell counts. An empty
// cell is an empty text.
std::optional<std::size_t> named_cell(const std::vector<std::size_t>& cells) {
  if (cells.empty()) return std::nullopt;
  return cells.back();
}

td::Result<std::vector<TargetRecord>, std::string> parse_csv_records(std::string_view body,
                                                                     const spec::Targets& set) {
  // Records are made as the rows are read. A fault of the table comes
  // before a missing address column, which is told only once the whole
  // table has read.
  std::vector<std::size_t> address_cells;
  std::vector<std::size_t> name_cells;
  std::vector<std::pair<const std::string*, std::vector<std::size_t>>> attribute_cells;
  std::optional<std::string> fault;
  std::vector<TargetRecord> out;
  auto header = [&](std::vector<std::string> columns) {
    // The columns each record needs, found once for the whole table.
    auto positions_of = [&](std::string_view column) {
      std::vector<std::size_t> cells;
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == column) cells.push_back(i);
      return cells;
    };
    address_cells = positions_of(ADDRESS);
    if (address_cells.empty()) fault = "the CSV header names no address column";
    name_cells = positions_of(NAME);
    for (const auto& [attribute, column] : set.attrs) {
      auto cells = positions_of(column);
      if (!cells.empty()) attribute_cells.emplace_back(&attribute, std::move(cells));
    }
  };
  auto row = [&](std::size_t, std::vector<std::string>& cells) {
    if (fault) return;
    // The header named the address column, and every row has its cells.
    const std::size_t address = address_cells.back();
    TargetRecord record;
    // Attributes first: several may read one cell, which is moved last.
    for (const auto& [attribute, positions] : attribute_cells)
      if (auto cell = named_cell(positions))
        record.attributes.emplace_hint(record.attributes.end(), *attribute, cells[*cell]);
    record.address = std::move(cells[address]);
    if (auto name = named_cell(name_cells)) record.name = std::move(cells[*name]);
    out.push_back(std::move(record));
  };
  if (auto read = read_csv_rows(body, header, row); !read)
    return std::unexpected(std::move(read.error()));
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

void lower_ascii(std::string& text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// A record to be ordered by its key: the key's first sixteen bytes as two
// big-endian words (an IPv4 address whole), which order most pairs
// without reading the strings.
struct Ordered {
  std::uint64_t high;
  std::uint64_t low;
  std::size_t n;  // the record
};

Ordered ordered(std::string_view key, std::size_t n) {
  auto word = [&](std::size_t from) {
    std::uint64_t out = 0;
    for (std::size_t b = from; b < from + 8; ++b)
      out = (out << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    return out;
  };
  return Ordered{word(0), word(8), n};
}

// Fewer entries than this are ordered by comparing them.
constexpr std::size_t RADIX_FROM = 256;

// By key, and in record order within a key. Many entries are sorted by
// their sixteen leading bytes with a stable radix sort, the last byte
// first, leaving out every byte all entries share; entries alike in those
// bytes are then ordered by their whole keys. `key(n)` is record n's key.
template <class KeyOf>
void order_by_key(std::vector<Ordered>& order, const KeyOf& key) {
  const auto by_key = [&](const Ordered& a, const Ordered& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (const int c = key(a.n).compare(key(b.n)); c != 0) return c < 0;
    return a.n < b.n;
  };
  if (order.size() < RADIX_FROM) {
    std::sort(order.begin(), order.end(), by_key);
    return;
  }
  // Byte b of an entry's prefix, b = 0 the least significant.
  const auto byte_of = [](const Ordered& e, unsigned b) -> unsigned {
    return static_cast<unsigned>(b < 8 ? e.low >> (8 * b) : e.high >> (8 * (b - 8))) & 0xffu;
  };
  std::vector<std::array<std::uint32_t, 256>> counts(16);
  for (const auto& e : order)
    for (unsigned b = 0; b < 16; ++b) ++counts[b][byte_of(e, b)];
  std::vector<Ordered> other(order.size());
  for (unsigned b = 0; b < 16; ++b) {
    auto& count = counts[b];
    if (count[byte_of(order.front(), b)] == order.size()) continue;
    std::size_t at = 0;
    for (auto& c : count) at += std::exchange(c, static_cast<std::uint32_t>(at));
    for (const auto& e : order) other[count[byte_of(e, b)]++] = e;
    order.swap(other);
  }
  // Runs alike in the prefix, in record order so far: by whole key.
  for (auto run = order.begin(); run != order.end();) {
    auto end = std::find_if(run + 1, order.end(), [&](const Ordered& e) {
      return e.high != run->high || e.low != run->low;
    });
    if (end - run > 1) std::sort(run, end, by_key);
    run = end;
  }
}

}  // namespace

td::Result<TargetRecord, std::string> build_target_record(
    std::map<std::string, std::string> columns, std::size_t position, const spec::Targets& set) {
  TargetRecord record;
  auto address = columns.find(std::string(ADDRESS));
  if (address == columns.end()) return std::unexpected(no_address(position));
  // Attributes first: one may read the address or name cell too.
  for (const auto& [attribute, column] : set.attrs)
    if (auto value = columns.find(column); value != columns.end())
      record.attributes.emplace(attribute, value->second);
  record.address = std::move(address->second);
  columns.erase(address);
  if (auto name = columns.find(std::string(NAME)); name != columns.end()) {
    record.name = std::move(name->second);
    columns.erase(name);
  }
  return record;
}

td::Result<std::vector<TargetRecord>, std::string> parse_target_records(std::string_view body,
                                                                        bool csv,
                                                                        const spec::Targets& set) {
  return csv ? parse_csv_records(body, set) : parse_json_records(body, set);
}

BuiltTargets build_targets_from_records(const spec::Targets& set,
                                        std::vector<TargetRecord> records) {
  // Each record is normalised where it is, then the usable ones are
  // ordered by key with the first of each key kept; what is dropped is
  // told in record order. A record's attributes are let go as soon as its
  // target is made or it is dropped as a repeat, so the targets are made
  // in memory the records have just freed.
  const bool key_is_name = set.key == spec::TargetKey::name;
  auto key_of = [&](const TargetRecord& record) -> const std::string& {
    return key_is_name ? *record.name : record.address;
  };
  std::vector<Ordered> order;
  std::vector<std::pair<std::size_t, std::string>> dropped;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    auto address = spec::normalize_target_address(record.address);
    if (!address) {
      dropped.emplace_back(i, spec::target_text_prefix(record.address) +
                                  ": not an IP address or DNS name");
      continue;
    }
    record.address = std::move(*address);
    if (record.name) {
      // Trimmed and lower-cased where it is.
      auto& name = *record.name;
      const auto trimmed = spec::trim_target_text(name);
      const auto start = static_cast<std::size_t>(trimmed.data() - name.data());
      name.erase(start + trimmed.size()).erase(0, start);
      lower_ascii(name);
      if (name.empty()) name = record.address;
    } else {
      record.name = record.address;
    }
    if (!spec::is_valid_target_text(*record.name)) {
      dropped.emplace_back(i, record.address + ": name out of bounds");
      continue;
    }
    std::vector<std::string_view> unbounded;
    for (const auto& [attribute, value] : record.attributes)
      if (!spec::is_valid_target_text(value)) unbounded.push_back(attribute);
    if (!unbounded.empty()) {
      dropped.emplace_back(
          i, fmt::format("{}: {} out of bounds", record.address, fmt::join(unbounded, ", ")));
      continue;
    }
    order.push_back(ordered(key_of(record), i));
  }
  order_by_key(order, [&](std::size_t n) -> std::string_view { return key_of(records[n]); });

  BuiltTargets out;
  out.targets.reserve(order.size());
  for (const auto& entry : order) {
    auto& record = records[entry.n];
    const std::string& key = key_of(record);
    if (!out.targets.empty() && out.targets.back().key == key) {
      // A repeat: the same when address, name and every attribute are
      // those of the target kept (made of its record's attributes, in
      // their order).
      const auto& first = out.targets.back();
      bool same = first.address == record.address && first.name == *record.name &&
                  first.attrs.size() == record.attributes.size();
      auto kept = first.attrs.begin();
      for (auto it = record.attributes.begin(); same && it != record.attributes.end(); ++it, ++kept) {
        const auto* value = kept->value().if_string();
        same = kept->key() == it->first && value != nullptr && *value == it->second;
      }
      if (!same)
        dropped.emplace_back(entry.n,
                             key + ": records with this key differ; the first is kept");
      record.attributes.clear();
      continue;
    }
    store::Endpoint endpoint;
    endpoint.key = key;
    endpoint.address = std::move(record.address);
    endpoint.name = std::move(*record.name);
    endpoint.attrs.reserve(record.attributes.size());
    for (const auto& [attribute, value] : record.attributes) endpoint.attrs.emplace(attribute, value);
    record.attributes.clear();
    out.targets.push_back(std::move(endpoint));
  }
  std::stable_sort(dropped.begin(), dropped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.dropped.reserve(dropped.size());
  for (auto& [at, text] : dropped) out.dropped.push_back(std::move(text));
  return out;
}

}  // namespace td::api::connections
