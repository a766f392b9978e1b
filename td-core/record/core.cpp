/*
 * Holds the parts of record reading that need no template: recording an error with its path, the
 * integer range check and the conversions from a JSON value. The JsonSource readers test the kind
 * first, and on a mismatch they pass the text from found() to ReadContext::fail, whose false
 * travels up through the callers.
 */
#include "td-core/record/core.hpp"

namespace td::core {

namespace msg = record_messages;

// Always returns false, so a reader can return the call itself. The path entries refer to key text
// held elsewhere, so the keys are copied into the error here and it can outlive the source. A
// later failure replaces an earlier one.
bool ReadContext::fail(std::string message) {
  ReadError error{std::move(message), {}};
  error.path.segments.reserve(path_.size());
  for (const auto& s : path_) {
    PathSegment segment;
    segment.kind = s.kind;
    // One number serves both kinds: the length of a key or the position in an array.
    if (s.kind == PathSegment::Kind::key) {
      segment.key.assign(s.data, s.size_or_index);
    } else {
      segment.index = s.size_or_index;
    }
    error.path.segments.push_back(std::move(segment));
  }
  error_ = std::move(error);
  return false;
}

namespace record_detail {

std::string struct_expectation(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

// Range check shared by every source: `negative`/`magnitude` is the integer
// found, [min, max] the field's range.
bool check_integer_range(std::int64_t min, std::uint64_t max, std::string_view expecting,
                         bool negative, std::uint64_t magnitude, ReadContext& ctx) {
  // For min = -128 this is 127 + 1 = 128, and the detour keeps the smallest int64 from
  // overflowing. For an unsigned field it is 0, which refuses negative numbers.
  std::uint64_t min_magnitude = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
  if (negative ? magnitude > min_magnitude : magnitude > max) {
    return ctx.fail(msg::invalid_integer(negative, magnitude, expecting));
  }
  return true;
}

}  // namespace record_detail

std::string JsonSource::found() const {
  switch (v_->kind()) {
    case boost::json::kind::null: return std::string(msg::kFoundNull);
    case boost::json::kind::bool_: return msg::found_bool(v_->get_bool());
    case boost::json::kind::int64: {
      auto i = v_->get_int64();
      // Adding 1 before the negation keeps the smallest int64 representable.
      return i < 0 ? msg::found_integer(true, static_cast<std::uint64_t>(-(i + 1)) + 1)
                   : msg::found_integer(false, static_cast<std::uint64_t>(i));
    }
    case boost::json::kind::uint64: return msg::found_integer(false, v_->get_uint64());
    case boost::json::kind::double_: return msg::found_float(v_->get_double());
    case boost::json::kind::string: {
      const auto& s = v_->get_string();
      return msg::found_string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: return std::string(msg::kFoundSequence);
    case boost::json::kind::object: return std::string(msg::kFoundMap);
  }
  return {};
}

bool JsonSource::read_bool(bool& out, ReadContext& ctx) const {
  if (!v_->is_bool()) return ctx.fail(msg::invalid_type(found(), "a boolean"));
  out = v_->get_bool();
  return true;
}

bool JsonSource::read_integer(std::int64_t min, std::uint64_t max, std::string_view expecting,
                              bool& negative, std::uint64_t& magnitude, ReadContext& ctx) const {
  // Boost.JSON keeps integers in two kinds, uint64 for those beyond int64. A double is refused
  // even when its value is whole, such as 1.0.
  if (v_->is_int64()) {
    auto i = v_->get_int64();
    negative = i < 0;
    magnitude = negative ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
  } else if (v_->is_uint64()) {
    negative = false;
    magnitude = v_->get_uint64();
  } else {
    return ctx.fail(msg::invalid_type(found(), expecting));
  }
  return record_detail::check_integer_range(min, max, expecting, negative, magnitude, ctx);
}

// Integers are accepted for a floating point field; beyond 2^53 they may be rounded.
bool JsonSource::read_double(double& out, ReadContext& ctx) const {
  switch (v_->kind()) {
    case boost::json::kind::int64: out = static_cast<double>(v_->get_int64()); return true;
    case boost::json::kind::uint64: out = static_cast<double>(v_->get_uint64()); return true;
    case boost::json::kind::double_: out = v_->get_double(); return true;
    default: return ctx.fail(msg::invalid_type(found(), "f64"));
  }
}

// Numbers and booleans are not turned into text; `expecting` words the refusal.
bool JsonSource::read_text(std::string& out, std::string_view expecting, ReadContext& ctx) const {
  const auto* s = v_->if_string();
  if (s == nullptr) return ctx.fail(msg::invalid_type(found(), expecting));
  out.assign(s->data(), s->size());
  return true;
}

// Takes a copy of the whole value, whatever its kind.
bool JsonSource::read_json(boost::json::value& out, ReadContext&) const {
  out = *v_;
  return true;
}

}  // namespace td::core
