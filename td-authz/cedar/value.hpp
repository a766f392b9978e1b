#pragma once
// Values of the policy language: booleans, 64-bit integers, strings,
// entity references, sets and records.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace td::authz::cedar {

// An entity reference: a qualified type name ("Td::Host") and an id text.
struct EntityUid {
  std::string type;
  std::string id;

  friend bool operator==(const EntityUid&, const EntityUid&) = default;
  friend auto operator<=>(const EntityUid&, const EntityUid&) = default;
};

// A string literal of the language, with its escapes.
std::string quote_string_literal(std::string_view text);

// Writes the reference as the language does: Td::Host::"id".
std::string to_string(const EntityUid& uid);

struct EntityUidHash {
  std::size_t operator()(const EntityUid& uid) const noexcept;
};

class Value;
using SetValue = std::vector<Value>;
using RecordValue = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // Entities, sets and records are shared: evaluation copies values often.
  using Storage = std::variant<bool, std::int64_t, std::string, std::shared_ptr<const EntityUid>,
                               std::shared_ptr<const SetValue>, std::shared_ptr<const RecordValue>>;

  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t n) : v_(n) {}
  Value(int n) : v_(std::int64_t{n}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(EntityUid uid) : v_(std::make_shared<const EntityUid>(std::move(uid))) {}
  Value(SetValue set) : v_(std::make_shared<const SetValue>(std::move(set))) {}
  Value(RecordValue rec) : v_(std::make_shared<const RecordValue>(std::move(rec))) {}

  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_long() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_entity() const { return std::holds_alternative<std::shared_ptr<const EntityUid>>(v_); }
  bool is_set() const { return std::holds_alternative<std::shared_ptr<const SetValue>>(v_); }
  bool is_record() const { return std::holds_alternative<std::shared_ptr<const RecordValue>>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_long() const { return std::get<std::int64_t>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const EntityUid& as_entity() const { return *std::get<std::shared_ptr<const EntityUid>>(v_); }
  const SetValue& as_set() const { return *std::get<std::shared_ptr<const SetValue>>(v_); }
  const RecordValue& as_record() const { return *std::get<std::shared_ptr<const RecordValue>>(v_); }

  const Storage& storage() const { return v_; }

  // Whether both values are entities sharing one stored reference (a cheap
  // identity test, not equality).
  bool same_entity(const Value& other) const {
    const auto* a = std::get_if<std::shared_ptr<const EntityUid>>(&v_);
    const auto* b = std::get_if<std::shared_ptr<const EntityUid>>(&other.v_);
    return a && b && *a == *b;
  }

  // Language equality: values of different kinds are unequal, sets compare
  // as sets (order and repeats do not matter).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// An entity of an entity set.
struct Entity {
  EntityUid uid;
  RecordValue attrs;
  std::vector<EntityUid> parents;
  // Every entity reachable through parents; filled in when the set is made.
  std::vector<EntityUid> ancestors;
};

// Name of the value's kind for messages: "bool", "long", "string", ...
std::string_view kind_name(const Value& v);

}  // namespace td::authz::cedar
