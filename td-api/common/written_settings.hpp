#pragma once
// A connection's settings as a request wrote them. The body reader keeps a
// key given twice once, with its last value; the kinds' settings readers
// refuse the repeat, each where its own reading meets it and in its own
// words. So when the written settings hold a key twice, the readers walk
// the text as written (every member in the order written, a repeated key
// as often as it was written, each occurrence with its own value) instead
// of the value the body reader made of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api::common {

// JSON text as written.
class WrittenJson {
 public:
  struct Member;
  struct Node {
    // A scalar as the JSON reader reads it; an empty object or array for
    // the others.
    boost::json::value value;
    std::vector<Member> members;  // objects: every key, in the order written
    std::vector<Node> elements;   // arrays
    std::string_view text;        // the node's own text
  };
  struct Member {
    std::string key;
    Node value;
    bool repeat = false;  // the key was written earlier in the same object
  };

  // None when the text does not read as JSON.
  static std::optional<WrittenJson> read(std::string_view text);
  // The value of the member `key` of the object `document` (a text that
  // reads), as written, when a key repeats somewhere within it; none when
  // no key repeats there or there is no such member.
  static std::optional<WrittenJson> repeating_member(std::string_view document,
                                                     std::string_view key);

  const Node& root() const { return root_; }
  // Some object within the text holds a key twice.
  bool holds_repeat() const { return holds_repeat_; }

 private:
  WrittenJson() = default;
  std::unique_ptr<const std::string> text_;  // the nodes' texts point into it
  Node root_;
  bool holds_repeat_ = false;
};

// What a settings reader reads: the value, and the text as written when it
// holds a key twice. A value alone (stored settings, settings made in code)
// holds no repeat.
class SettingsInput {
 public:
  SettingsInput(const boost::json::value& value) : value_(&value) {}  // NOLINT: implicit
  SettingsInput(const boost::json::value& value, const WrittenJson* written)
      : value_(&value), written_(written) {}

  const boost::json::value& value() const { return *value_; }
  // The text as written; none when the settings came as a value alone.
  const WrittenJson* written() const { return written_; }
  bool holds_repeat() const { return written_ != nullptr && written_->holds_repeat(); }

 private:
  const boost::json::value* value_;
  const WrittenJson* written_ = nullptr;
};

// A written text as a record source: the second occurrence of a key in an
// object fails the reading there, "duplicate field `{key}`", whatever the
// object is read as (record, map or a member the record skips); a value
// read whole fails on a repeat within it.
class WrittenSource {
 public:
  WrittenSource(const WrittenJson::Node& node, core::ReadContext& ctx) : n_(&node), ctx_(&ctx) {}

  bool is_null() const { return n_->value.is_null(); }
  bool is_unit() const { return n_->value.is_null(); }
  bool is_empty_table() const { return n_->value.is_object() && n_->members.empty(); }
  std::optional<std::string_view> string() const {
    if (const auto* s = n_->value.if_string()) return std::string_view(s->data(), s->size());
    return std::nullopt;
  }
  bool is_array() const { return n_->value.is_array(); }
  std::size_t size() const { return n_->elements.size(); }
  WrittenSource at(std::size_t i) const { return WrittenSource(n_->elements[i], *ctx_); }
  bool is_object() const { return n_->value.is_object(); }
  std::size_t member_count() const { return n_->members.size(); }
  template <class F>
  bool each_member(F&& f) const {
    for (const auto& member : n_->members) {
      if (member.repeat) return ctx_->fail(core::record_messages::duplicate_field(member.key));
      if (!f(std::string_view(member.key), WrittenSource(member.value, *ctx_))) return false;
    }
    return true;
  }
  // Every member as written, repeats too: for a search that reads nothing
  // (a tag looked for before the rest is read, where a repeat is refused).
  template <class F>
  void each_written_member(F&& f) const {
    for (const auto& member : n_->members)
      if (!f(std::string_view(member.key), WrittenSource(member.value, *ctx_))) return;
  }

  std::string found() const { return core::JsonSource(n_->value).found(); }
  bool read_bool(bool& out, core::ReadContext& ctx) const {
    return core::JsonSource(n_->value).read_bool(out, ctx);
  }
  bool read_integer(std::int64_t min, std::uint64_t max, std::string_view expecting,
                    bool& negative, std::uint64_t& magnitude, core::ReadContext& ctx) const {
    return core::JsonSource(n_->value).read_integer(min, max, expecting, negative, magnitude, ctx);
  }
  bool read_double(double& out, core::ReadContext& ctx) const {
    return core::JsonSource(n_->value).read_double(out, ctx);
  }
  bool read_text(std::string& out, std::string_view expecting, core::ReadContext& ctx) const {
    return core::JsonSource(n_->value).read_text(out, expecting, ctx);
  }
  bool read_json(boost::json::value& out, core::ReadContext& ctx) const;

 private:
  const WrittenJson::Node* n_;
  core::ReadContext* ctx_;
};

// Reads T from the settings: from the written text when they hold a key
// twice, else from the value, with the same rules and refusal texts.
template <class T>
td::Result<T, core::ReadError> read_settings(const SettingsInput& settings,
                                             core::ReadOptions options = {}) {
  if (settings.written() == nullptr) return core::from_json<T>(settings.value(), options);
  T out{};
  core::ReadContext ctx(options);
  if (core::record_detail::read_value(WrittenSource(settings.written()->root(), ctx), out, ctx) &&
      !ctx.failed())
    return out;
  return std::unexpected(ctx.take_error());
}

// The reader's refusal as the settings report it: the message alone,
// without the path of the member it names, and in the words of JSON
// ("null" for the reader's "unit value").
std::string settings_read_message(std::string message);

}  // namespace td::api::common

namespace td::api::connections {
using common::read_settings;
using common::settings_read_message;
using common::SettingsInput;
using common::WrittenJson;
using common::WrittenSource;
}  // namespace td::api::connections
