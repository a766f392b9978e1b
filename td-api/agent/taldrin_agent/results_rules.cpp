// The pure rules of the results intake: assignment, cuts, summaries and
// the reading of a results part.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/results.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"

namespace td::api::agent::taldrin_agent {

namespace json = boost::json;

// Drops a final `@v` with its digits: `api@v12` gives `api`. The last `@v` decides, and one
// non-digit after it keeps the whole text, as for `name@vx`. An `@v` with nothing after it is
// dropped too: `edge@v` gives `edge`.
std::string secret_name_without_version(std::string_view reference) {
  const auto at = reference.rfind("@v");
  if (at == std::string_view::npos) return std::string(reference);
  for (char c : reference.substr(at + 2))
    if (c < '0' || c > '9') return std::string(reference);
  return std::string(reference.substr(0, at));
}

// Reads leniently: a member that is absent or of another type is passed over, and the field keeps
// its default. An evidence text that names no mode is treated the same way.
AssignedTest build_assigned_test(const json::object& test) {
  AssignedTest out;
  if (const auto* params = test.if_contains("params"); params && params->is_object())
    out.params = params->get_object();
  // Secrets are written after the params, so an alias found in both ends as the secret reference
  // and the plain value is replaced.
  if (const auto* secrets = test.if_contains("secrets"); secrets && secrets->is_object())
    for (const auto& [alias, name] : secrets->get_object())
      if (name.is_string())
        out.params[alias] =
            json::object{{"secretRef", secret_name_without_version(name.get_string())}};
  if (const auto* evidence = test.if_contains("evidence"); evidence && evidence->is_string())
    if (auto mode = spec::parse_evidence_mode(evidence->get_string())) out.evidence = *mode;
  if (const auto* environment = test.if_contains("environment");
      environment && environment->is_string())
    out.environment = std::string(environment->get_string());
  return out;
}

// Adds to what the map already holds, so several artifacts can be gathered by repeated calls.
// Content that is not JSON or has no `monitors` array changes nothing, and a malformed monitor is
// skipped without losing its neighbours.
void add_assigned_monitors(AssignmentMap& map, std::string_view content) {
  boost::system::error_code ec;
  const json::value document = json::parse(content, ec);
  if (ec || !document.is_object()) return;
  const auto* monitors = document.get_object().if_contains("monitors");
  if (monitors == nullptr || !monitors->is_array()) return;
  for (const auto& element : monitors->get_array()) {
    const auto* monitor = element.if_object();
    if (monitor == nullptr) continue;
    const auto* name = monitor->if_contains("name");
    const auto* test = monitor->if_contains("test");
    if (name == nullptr || !name->is_string() || test == nullptr || !test->is_object()) continue;
    const auto* test_name = test->get_object().if_contains("name");
    if (test_name == nullptr || !test_name->is_string()) continue;
    // Both names are checked before this lookup because `operator[]` creates the key, and
    // `is_assigned` looks at the key alone.
    auto& list = map[{std::string(name->get_string()), std::string(test_name->get_string())}];
    auto entry = build_assigned_test(test->get_object());
    // An equal entry is not added again, while a differing one goes to the end. The artifact added
    // first therefore supplies the front entry, which is the fallback of `find_assigned_test`.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
  }
}

bool is_assigned(const AssignmentMap& map, std::string_view monitor, std::string_view test) {
  return map.contains({std::string(monitor), std::string(test)});
}

// The result points into the map and lasts only while that entry's list is neither changed nor
// destroyed. An absent environment matches an entry that has none; with no match the first entry
// is returned, so a caller can receive one of another environment.
const AssignedTest* find_assigned_test(const AssignmentMap& map, std::string_view monitor,
                                       std::string_view test,
                                       const std::optional<std::string>& environment) {
  const auto found = map.find({std::string(monitor), std::string(test)});
  if (found == map.end() || found->second.empty()) return nullptr;
  for (const auto& entry : found->second)
    if (entry.environment == environment) return &entry;
  return &found->second.front();
}

// Returns a view of the caller's text, never longer than `limit` bytes. For `ab` followed by a
// two-byte character and a limit of 3, the byte at 3 is a continuation, so the cut moves back to 2
// and leaves `ab`.
std::string_view cut_at_utf8_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back off continuation bytes: the byte at `end` must start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

json::array summarize_steps(const std::vector<Step>& steps) {
  json::array out;
  auto entry = [](std::string_view name, std::uint64_t duration, StepResult result) {
    json::object o;
    o["name"] = name;
    o["duration_ms"] = duration;
    o["result"] = core::enum_text(result);
    return o;
  };
  for (std::size_t i = 0; i < steps.size() && i < STEP_SUMMARY_STEPS; ++i)
    out.push_back(entry(steps[i].name, steps[i].duration_ms, steps[i].result));
  // The remaining steps are folded into one entry, which bounds the array at `STEP_SUMMARY_STEPS`
  // + 1. Durations are summed, and the result is that of the first step that did not pass, in step
  // order and not by severity.
  if (steps.size() > STEP_SUMMARY_STEPS) {
    std::uint64_t duration = 0;
    std::optional<StepResult> result;
    for (std::size_t i = STEP_SUMMARY_STEPS; i < steps.size(); ++i) {
      duration += steps[i].duration_ms;
      if (!result && steps[i].result != StepResult::passed) result = steps[i].result;
    }
    out.push_back(entry("other", duration, result.value_or(StepResult::passed)));
  }
  return out;
}

// Reads two hex digits of either case per byte: `ab` gives 10 * 16 + 11 = 171. An odd length or a
// foreign character gives an empty vector, which a caller cannot tell from an empty text.
std::vector<std::uint8_t> decode_script_hash(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  if (text.size() % 2 != 0) return out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Takes a signed integer as bytes, or a text with an optional, case-sensitive binary suffix.
// Fractions, and integers beyond the signed range, give no value.
std::optional<std::int64_t> read_limit_size(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_string();
  text = core::trim_white_space(text);
  std::int64_t multiplier = 1;
  constexpr std::pair<std::string_view, std::int64_t> suffixes[] = {
      {"KiB", std::int64_t{1} << 10},
      {"MiB", std::int64_t{1} << 20},
      {"GiB", std::int64_t{1} << 30},
      {"TiB", std::int64_t{1} << 40}};
  for (const auto& [suffix, factor] : suffixes)
    if (text.ends_with(suffix)) {
      multiplier = factor;
      text = core::trim_white_space(text.substr(0, text.size() - suffix.size()));
      break;
    }
  // `std::from_chars` accepts a minus sign but not a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The number must use up the whole text. An unknown suffix is still there at this point, so `10
  // MB` stops at the space and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Comparing by division comes before the product because signed overflow is undefined. With
  // `TiB` the largest number accepted is 8388607, the smallest -8388608.
  if (number > std::numeric_limits<std::int64_t>::max() / multiplier ||
      number < std::numeric_limits<std::int64_t>::min() / multiplier)
    return std::nullopt;
  return number * multiplier;
}

std::optional<std::int64_t> tenant_object_quota(const json::value& tenant_limits,
                                                const json::value& default_limits) {
  auto size = [](const json::value& limits) -> std::optional<std::int64_t> {
    const auto* object = limits.if_object();
    const auto* member = object ? object->if_contains("object_bytes") : nullptr;
    if (member == nullptr) return std::nullopt;
    return read_limit_size(*member);
  };
  // An own size of 0 is a value and wins over the default. A size that cannot be read counts as
  // absent and falls through.
  if (auto own = size(tenant_limits)) return own;
  return size(default_limits);
}

namespace {

bool is_key(const core::PathSegment& step, std::string_view key) {
  return step.kind == core::PathSegment::Kind::key && step.key == key;
}

// Whether an object of the posted array lies in the evidence of a run or
// of one of its steps.
bool in_evidence(std::span<const core::PathSegment> path) {
  if (path.size() < 2 || path[0].kind != core::PathSegment::Kind::index) return false;
  if (is_key(path[1], "evidence")) return true;
  return path.size() >= 4 && is_key(path[1], "steps") &&
         path[2].kind == core::PathSegment::Kind::index && is_key(path[3], "evidence");
}

// The refusal of the first repeat in the object at `at`, as the reader words
// it, with the path from the run.
std::string repeat_refusal(std::string_view part, const std::vector<core::PathSegment>& at) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  // Repeats are tolerated in all objects but the one at `at`, so the reader stops at that object's
  // repeat and not at an earlier one elsewhere.
  options.repeatable_at = [&](std::span<const core::PathSegment> path, std::string_view key) {
    return !std::equal(path.begin(), path.end(), at.begin(), at.end()) ||
           body_detail::repeatable_at<std::vector<RunResult>>(path, key);
  };
  auto read = core::read_json(part, options);
  std::string reason = read ? std::string("duplicate field") : std::move(read.error().reason);
  // The first segment of `at` is the run's index and is left out of the path, so `at` must not be
  // empty; paths accepted by `in_evidence` have at least two segments.
  return core::ReadError{std::move(reason), core::Path{{at.begin() + 1, at.end()}}}.detail();
}

}  // namespace

// Gives one entry per array element, in the posted order. A run that cannot be kept even without
// evidence refuses the whole part.
td::Result<std::vector<PostedRun>, std::string> read_posted_runs(std::string_view part) {
  // A member given twice in a run or a step is refused, as in every other
  // runner body. Within the evidence of a run or of its steps it fails only
  // that run's first reading, as evidence that does not read does: the
  // run is kept without its evidence.
  std::map<std::size_t, std::vector<core::PathSegment>> repeated;  // by run: the first repeat
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  options.repeatable_at = [&](std::span<const core::PathSegment> path, std::string_view key) {
    if (body_detail::repeatable_at<std::vector<RunResult>>(path, key)) return true;
    if (!in_evidence(path)) return false;
    // `try_emplace` leaves an earlier path in place, so later repeats in the same run do not
    // replace the first.
    repeated.try_emplace(path.front().index, path.begin(), path.end());
    return true;
  };
  auto read = core::read_json(part, options);
  if (!read) return std::unexpected(read.error().message());
  json::value parsed = std::move(*read);
  if (!parsed.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<PostedRun> out;
  std::size_t index = 0;
  for (auto& element : parsed.get_array()) {
    // The index advances within the lookup, which keeps it in step with the elements even when the
    // loop continues early.
    const auto repeat = repeated.find(index++);
    auto first = core::from_json<RunResult>(element, RUNNER_READING);
    if (first && repeat == repeated.end()) {
      out.push_back({std::move(*first), false});
      continue;
    }
    // `repeat` is dereferenced only if the first reading succeeded; having come past the check
    // above, such a run must have a recorded repeat. The part is read again just when a refusal
    // needs its wording.
    auto failure = [&] {
      return first ? repeat_refusal(part, repeat->second) : first.error().detail();
    };
    if (!element.is_object() && !element.is_null()) return std::unexpected(failure());
    if (element.is_null()) element = json::object();
    auto& object = element.get_object();
    // Evidence is emptied in the run and in its steps, since either may have caused the failure. A
    // step that is neither null nor an object stays as it is and fails the second reading.
    object["evidence"] = json::array();
    if (auto* steps = object.if_contains("steps"); steps && steps->is_array())
      for (auto& step : steps->get_array()) {
        if (step.is_null()) step = json::object();
        if (step.is_object()) step.get_object()["evidence"] = json::array();
      }
    auto second = core::from_json<RunResult>(element, RUNNER_READING);
    // The fault lies outside the evidence here, yet the answer describes the first reading, made
    // on the run as it was posted.
    if (!second) return std::unexpected(failure());
    out.push_back({std::move(*second), true});
  }
  return out;
}

}  // namespace td::api::agent::taldrin_agent
