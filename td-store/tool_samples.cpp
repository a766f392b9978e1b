/*
 * Turns incoming text into the store's typed values and reports bad input as a result, not an
 * exception. Both JSON readers first parse the text and then map it to a type, with invalid_json
 * for the first step and invalid_body for the second. The check-in reader scans the raw text in
 * between, because a repeated member can no longer be seen in the parsed value. The JSON form of
 * PresentText is defined at the end.
 */
#include "td-store/tool_samples.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/result.hpp"

namespace td::store {

// Keeps the order and passes data_b64 on as it stands, neither decoded nor checked.
std::vector<Sample> to_parser_samples(std::span<const SampleText> samples) {
  std::vector<Sample> out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(Sample{std::string(s.name), std::string(s.data_b64)});
  return out;
}

// The error code tells the caller whether the text was not JSON at all or was JSON of the wrong
// shape.
Result<HostBulkAction> read_host_bulk_action(std::string_view json_text) {
  auto value = core::read_json(json_text);
  if (!value) return fail("invalid_json", value.error().message());
  auto action = core::from_json<HostBulkAction>(*value);
  if (!action) return fail("invalid_body", action.error().detail());
  return *action;
}

namespace {

// Finds the first member name of the top-level object that appears twice
// among `names`. The text is known to be valid JSON: our own reader keeps a
// repeated key once, so the repetition has to be found on the text itself.
template <std::size_t N>
class TopLevelKeys {
 public:
  // Boost's basic_parser requires these limits of its handler. The largest size_t value keeps this
  // second pass from rejecting a text over its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Only a reference is kept, so the array must outlive the handler.
  explicit TopLevelKeys(const std::array<std::string_view, N>& names) : names_(names) {}

  // The view refers to the text in `names`, not to the scanned body.
  std::optional<std::string_view> repeated() const { return repeated_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  // Arrays and objects both count, so depth 1 is the inside of the outermost value and members
  // nested deeper are ignored.
  bool on_array_begin(boost::json::error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return --depth_, true; }
  bool on_object_begin(boost::json::error_code&) { return ++depth_, true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return --depth_, true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  // The parser may deliver one key in several pieces; the last arrives in on_key. Comparing a
  // single piece could miss a name or match the wrong one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] != key_) continue;
      // The first repetition found wins: for keys a, b, b, a the answer is b.
      if (seen_[i] && !repeated_) repeated_ = names_[i];
      seen_[i] = true;
    }
    // Without this, the next top-level key would be appended to this one and match nothing.
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  const std::array<std::string_view, N>& names_;
  std::array<bool, N> seen_{};
  std::optional<std::string_view> repeated_;
  std::string key_;
  std::size_t depth_ = 0;
};

template <std::size_t N>
std::optional<std::string_view> repeated_member(std::string_view text,
                                                const std::array<std::string_view, N>& names) {
  boost::json::parse_options options;
  options.max_depth = std::size_t(-1);  // the text already passed our reader's limit
  boost::json::basic_parser<TopLevelKeys<N>> parser(options, names);
  boost::json::error_code ec;
  // The false says that no more input follows, so the whole text is parsed in this one call.
  parser.write_some(false, text.data(), text.size(), ec);
  // A text that fails to parse is reported the same way as one without repetitions, so callers
  // must have checked it beforehand.
  if (ec) return std::nullopt;
  return parser.handler().repeated();
}

}  // namespace

Result<CheckinRequest> read_checkin_request(std::string_view body) {
  auto value = core::read_json(body);
  if (!value) return fail("invalid_json", value.error().message());
  // Static storage keeps the names alive for the handler's reference and for the view it returns.
  static constexpr auto desc = CheckinRequest::describe();
  // Other JSON values have no members to repeat and go straight to from_json.
  if (value->is_object()) {
    if (auto name = repeated_member(body, desc.names)) {
      return fail("invalid_body", core::record_messages::duplicate_field(*name));
    }
  }
  auto request = core::from_json<CheckinRequest>(*value);
  if (!request) return fail("invalid_body", request.error().detail());
  return std::move(*request);
}

}  // namespace td::store

td::Result<td::store::PresentText> td::core::ValueForm<td::store::PresentText>::read(
    const boost::json::value& v) {
  // Null and other types are refused, while an empty string is accepted as a value.
  if (const auto* s = v.if_string())
    return td::store::PresentText{std::string(s->data(), s->size())};
  return td::fail(record_messages::invalid_type(JsonSource(v).found(), "a string"));
}

boost::json::value td::core::ValueForm<td::store::PresentText>::write(
    const td::store::PresentText& t) {
  // An unset value is written as null, though read never yields one: it gives either a string or
  // an error.
  if (!t.value) return nullptr;
  return boost::json::value(boost::json::string_view(t.value->data(), t.value->size()));
}
