#pragma once
// The records pushed for a target set, JSON or CSV, and the targets made
// of them. Reading stops at the first fault with one text (the push
// answers it as its detail); making targets never fails: a record it
// cannot use is dropped with a sentence saying which and why.
//
// A record's columns are its CSV cells under their header, or the members
// of its JSON object (strings as they are, numbers and booleans as their
// JSON text, null as absent). `address` is required, `name` optional; the
// set's `attrs` pick the other columns they read, every other column is
// ignored.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-store/targets.hpp"

namespace td::api::connections {

// The JSON body as it is read: the member `records`, each record an object
// of columns; other members of the body are ignored.
struct TargetDoc {
  std::vector<boost::json::object> records;
  static constexpr auto describe() {
    return core::record<TargetDoc>("TargetRecords", {},
                                   core::field("records", &TargetDoc::records));
  }
};

struct TargetRecord {
  std::string address;
  std::optional<std::string> name;
  std::map<std::string, std::string> attributes;  // attribute name to value
  friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

// One record from its columns: for each attribute of the set, in name
// order, the column it reads when the record has it (`address` and `name`
// too), then `address` and `name` taken out; a column no attribute reads is
// left out, whatever it holds. "record <position> has no address" without
// one.
td::Result<TargetRecord, std::string> build_target_record(
    std::map<std::string, std::string> columns, std::size_t position, const spec::Targets& set);

// The pushed body in push order. JSON: an object whose member `records`
// lists one object per record, other members ignored ("invalid JSON: " and
// the reader's text otherwise; "record <i>: <member> is not a string,
// number or boolean" for an array or object value). CSV: a table whose
// header has an `address` column ("the CSV header names no address
// column"); an empty cell is an empty text.
td::Result<std::vector<TargetRecord>, std::string> parse_target_records(std::string_view body,
                                                                        bool csv,
                                                                        const spec::Targets& set);

struct BuiltTargets {
  std::vector<store::Endpoint> targets;  // ascending by key, each key once
  std::vector<std::string> dropped;      // in record order
};

// Addresses normalised (an IP address or a DNS name), names trimmed and in
// ASCII lower case (the address when there is none), keys by the set's
// `key`; the first record of a key stays. Dropped records read
// "<address>: not an IP address or DNS name", "<address>: name out of
// bounds", "<address>: <attributes> out of bounds" (the bad attributes, in
// name order) and "<key>: records
// with this key differ; the first is kept" (an identical repeat is
// dropped silently).
BuiltTargets build_targets_from_records(const spec::Targets& set,
                                        std::vector<TargetRecord> records);

}  // namespace td::api::connections
