#pragma once
// Run results posted by a runner: what its configuration gave it (the
// assignment map, read once per post from its applied and served
// artifacts), what a run's evidence weighs and whether it may be kept, and
// the forms in which a run is recorded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/test.hpp"
#include "td-store/agents.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::taldrin_agent {

inline constexpr std::uint64_t RESULTS_POST_LIMIT = std::uint64_t{64} << 20;
inline constexpr std::uint64_t RUN_EVIDENCE_LIMIT = std::uint64_t{2} << 20;
inline constexpr std::uint64_t CASE_EVIDENCE_LIMIT = std::uint64_t{16} << 20;
inline constexpr std::size_t MONITOR_OUTPUT_LIMIT = 65'536;
inline constexpr std::size_t CASE_OUTPUT_LIMIT = 262'144;
inline constexpr std::size_t STEP_SUMMARY_STEPS = 32;

struct AssignedTest {
  std::optional<std::string> environment;
  boost::json::object params;
  spec::EvidenceMode evidence = spec::EvidenceMode::failure;
  friend bool operator==(const AssignedTest&, const AssignedTest&) = default;
};

// Keyed by (monitor, test); each list in the order added, without repeats.
using AssignmentMap = std::map<std::pair<std::string, std::string>, std::vector<AssignedTest>>;

AssignedTest build_assigned_test(const boost::json::object& test);
// Adds the monitors of one configuration document; content that is not
// JSON, or has no monitors array, adds nothing.
void add_assigned_monitors(AssignmentMap& map, std::string_view content);
bool is_assigned(const AssignmentMap& map, std::string_view monitor, std::string_view test);
// The entry of the run's environment, else the key's first entry.
const AssignedTest* find_assigned_test(const AssignmentMap& map, std::string_view monitor,
                                       std::string_view test,
                                       const std::optional<std::string>& environment);

// A Secret named with a version ("name@v3", or "name@v") is the name alone.
std::string secret_name_without_version(std::string_view reference);

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of UTF-8 text.
std::string_view cut_at_utf8_boundary(std::string_view text, std::size_t limit);

// The first 32 steps, then one "other" entry summing the rest.
boost::json::array summarize_steps(const std::vector<Step>& steps);

// The hexadecimal digits as bytes (either letter case); empty when the text
// is not an even number of hexadecimal digits.
std::vector<std::uint8_t> decode_script_hash(std::string_view text);

// A size of the tenant limits: a signed 64-bit JSON integer, or a text of
// an optionally signed integer with an optional KiB, MiB, GiB or TiB suffix.
std::optional<std::int64_t> read_limit_size(const boost::json::value& value);

// The tenant's object quota: the `object_bytes` of its own limits when that
// is a valid size, else that of the configured default limits; none when
// neither has one.
std::optional<std::int64_t> tenant_object_quota(const boost::json::value& tenant_limits,
                                                const boost::json::value& default_limits);

// Whether every item's media type fits its kind and each log part is at
// most 1 MiB; `part_size` gives an uploaded part's length, none when it was
// not uploaded.
template <class PartSize>
bool evidence_items_valid(const std::vector<Evidence>& items, PartSize part_size) {
  for (const auto& item : items) {
    const std::optional<std::size_t> size = part_size(item.part);
    const bool log = item.kind == EvidenceKind::console || item.kind == EvidenceKind::network ||
                     item.kind == EvidenceKind::trace;
    if (size && log && *size > EVIDENCE_LOG_MAX_BYTES) return false;
    if (!evidence_takes(item.kind, item.media_type)) return false;
  }
  return true;
}

// The posted runs of a `results` part, each with whether it only read once
// its evidence lists were emptied; the refusal text of the first element
// that does not read even so.
struct PostedRun {
  RunResult run;
  bool evidence_stripped = false;
};
td::Result<std::vector<PostedRun>, std::string> read_posted_runs(std::string_view part);

// A post read: its parts by name, and its runs.
using PartsTable = std::unordered_map<std::string, std::string_view>;
struct ResultsPost {
  PartsTable parts;
  std::vector<PostedRun> runs;
};

// Stores the posted runs, each in its own transaction, marks the runner
// seen and announces that the tenant's tests changed (a notice that cannot
// be sent answers the database error; the runs stay stored), then each
// suite run whose cases the post changed, once, in id order. The runs'
// receipts in their order. Blocks.
td::Result<std::vector<Receipt>, ApiError> take_results(state::AppState& state,
                                                        const store::AgentInstance& agent,
                                                        const ResultsPost& post,
                                                        const std::optional<IpAddress>& source);

}  // namespace td::api::agent::taldrin_agent
