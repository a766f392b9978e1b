/*
 * Works out why a queued suite case has no runner yet, and reads the facts JSON that runners
 * report about themselves. explain_suite_case_runner_wait puts each eligible runner it has a
 * record for through decide, which returns a state, a rank and a detail; the rank sorts the
 * runners, and the sorted entries become both the list and the message. The fact readers treat a
 * missing or wrongly typed member as absent instead of failing, so decide needs no validation of
 * its own. Only the host name lookup at the end uses the database.
 */
#include "td-store/runners.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/api/agent_wire.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/runner_load.hpp"

namespace td::store {
namespace {

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// The error code overload makes a path that does not resolve return null instead of throwing, so
// results can be used just like those of member.
const boost::json::value* at_pointer(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Only the JSON boolean true counts: the string "true" and the number 1 are both false, as they
// are in the header's SQL rules.
bool is_true(const boost::json::value* v) { return v && v->is_bool() && v->get_bool(); }

std::optional<std::string> string_of(const boost::json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// A non-negative integer member.
std::optional<std::uint64_t> count_of(const boost::json::value* v) {
  if (!v) return std::nullopt;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds have to be accepted.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The reason code an explained runner's state is formatted by.
std::string_view wait_reason_code(RunnerWaitState state) {
  switch (state) {
    case RunnerWaitState::ready: return "ready";
    case RunnerWaitState::busy: return "busy";
    case RunnerWaitState::no_browser: return "no_browser";
    case RunnerWaitState::desktop_unusable: return "desktop_unusable";
    case RunnerWaitState::offline: return "offline";
    case RunnerWaitState::drained: return "drained";
    case RunnerWaitState::excluded: return "excluded";
    case RunnerWaitState::too_old: return "too_old";
    case RunnerWaitState::trusted: return "trusted";
    case RunnerWaitState::untrusted: return "untrusted";
  }
  // Reached only for a value outside the enumerators. With no default label, a compiler can warn
  // when a new state lacks a code.
  return "ready";
}

struct Decision {
  RunnerWaitState state;
  // Sort rank, lowest first: 0 ready, 1 busy, 2 no browser or unusable desktop, 3 offline, 4
  // drained, 5 excluded, too old or a trust mismatch.
  int order;
  std::optional<std::string> detail;
  std::optional<Timestamp> since;
};

// The first check that matches wins, so the order of the checks decides which reason is shown: a
// quarantined runner that is also offline is reported as excluded. Moving a check changes the
// state, rank and detail of runners that meet several conditions.
Decision decide(const RunnerWaitInputs& in, const Uuid& id, const WaitRunner& runner) {
  const AgentInstance& a = runner.agent;
  const auto& c = in.suite_case;
  if (!a.approved_at) return {RunnerWaitState::excluded, 5, "not approved", {}};
  if (a.quarantined_at) {
    return {
        RunnerWaitState::excluded,
        5,
        a.quarantine_reason ? "quarantined: " + *a.quarantine_reason : std::string("quarantined"),
        {}};
  }
  if (!a.last_seen_at) return {RunnerWaitState::offline, 3, {}, {}};
  if (!runner_seen_recently(a, in.now)) return {RunnerWaitState::offline, 3, {}, a.last_seen_at};
  if (a.drained_at) return {RunnerWaitState::drained, 4, a.drain_reason, a.drained_at};
  if (auto old = runner_too_old_message(a, runner.host_name, in.test_api))
    return {RunnerWaitState::too_old, 5, std::move(old), {}};
  bool allows_untrusted = agent_allows_untrusted_desktop(a);
  // The state names the runner's side of the mismatch: an untrusted case meeting a runner that
  // does not allow untrusted desktops yields trusted, and the reverse yields untrusted. A case
  // without desktop_trust passes both tests, because an empty optional equals neither value.
  if (c.desktop_trust == DesktopTrust::untrusted && !allows_untrusted)
    return {RunnerWaitState::trusted, 5, {}, {}};
  if (c.desktop_trust == DesktopTrust::trusted && allows_untrusted)
    return {RunnerWaitState::untrusted, 5, {}, {}};

  // Gives held something to refer to when the runner has no entry, so neither branch copies a
  // list.
  static const std::vector<HeldCase> none;
  auto held_it = in.busy_cases.find(id);
  const auto& held = held_it == in.busy_cases.end() ? none : held_it->second;

  if (c.desktop) {
    if (auto reason = desktop_unusable_reason(a))
      return {RunnerWaitState::desktop_unusable, 2, reason, {}};
    // A desktop takes one case at a time. Its holder is looked for in the held cases, then in
    // desktop_holders, then in the runner's own report, and the first one found becomes the
    // detail.
    for (const auto& h : held) {
      if (h.desktop) return {RunnerWaitState::busy, 1, format_held_case_label(in.run_id, h), {}};
    }
    if (auto it = in.desktop_holders.find(id); it != in.desktop_holders.end())
      return {RunnerWaitState::busy, 1, it->second, {}};
    if (auto holder = describe_desktop_holder(a)) return {RunnerWaitState::busy, 1, holder, {}};
    return {RunnerWaitState::ready, 0, {}, {}};
  }

  if (!is_true(at_pointer(a.facts, "/browser/available"))) {
    auto message = string_of(at_pointer(a.facts, "/browser/message"));
    return {RunnerWaitState::no_browser, 2, message ? *message : std::string("none found"), {}};
  }
  const boost::json::value* cases = at_pointer(a.facts, "/load/cases");
  auto busy = cases ? count_of(member(*cases, "busy")) : std::nullopt;
  auto total = cases ? count_of(member(*cases, "total")) : std::nullopt;
  // Slots are compared only when both counts are readable and total is not zero; otherwise the
  // runner falls through to ready.
  if (busy && total && *total != 0) {
    std::vector<std::string> texts;
    for (const auto& h : held) {
      if (!h.desktop) texts.push_back(format_held_case_label(in.run_id, h));
    }
    // Uses the larger of the runner's reported count and the non-desktop cases held here, since
    // either can lag. With busy 1, total 2 and two held cases, max(1, 2) >= 2 makes it busy, and
    // the detail lists both labels.
    if (std::max<std::uint64_t>(*busy, texts.size()) >= *total) {
      std::string detail;
      if (texts.empty()) {
        // Prints total twice so that a reported count above it does not show: busy 5 with total 4
        // reads "4 of 4 case slots".
        detail = fmt::format("{} of {} case slots", *total, *total);
      } else {
        for (std::size_t i = 0; i < texts.size(); ++i) detail += (i ? ", " : "") + texts[i];
      }
      return {RunnerWaitState::busy, 1, std::move(detail), {}};
    }
  }
  return {RunnerWaitState::ready, 0, {}, {}};
}

}  // namespace

bool runner_seen_recently(const AgentInstance& agent, Timestamp now) {
  if (!agent.last_seen_at) return false;
  // The cast drops the fraction, so a gap of 179.9 seconds counts as 179 and is still recent,
  // while 180 is offline.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *agent.last_seen_at).count();
  return whole < runner_offline_seconds;
}

std::uint32_t runner_test_api(const AgentInstance& agent) {
  auto level = count_of(member(agent.facts, "test_api"));
  if (!level) return 0;
  // Capped before narrowing; a bare cast would wrap 2^32 to 0 and make the runner look like the
  // oldest level.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*level, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::string> runner_too_old_message(const AgentInstance& agent,
                                                  std::string_view host_name,
                                                  std::uint32_t test_api) {
  if (runner_test_api(agent) >= test_api) return std::nullopt;
  return fmt::format("taldrin-agent {} on {} is older than this server's test API {}; upgrade it",
                     agent.version ? *agent.version : std::string("of an unknown version"),
                     host_name, test_api);
}

std::optional<std::string> describe_desktop_holder(const AgentInstance& agent) {
  const auto* holder = at_pointer(agent.facts, "/desktop/holder");
  if (!holder || !holder->is_object()) return std::nullopt;
  auto kind = string_of(member(*holder, "kind"));
  if (!kind) return std::nullopt;
  std::string phrase = *kind;
  // Known kinds become a phrase and other kinds stay as reported: kind "trial" with name
  // "checkout" gives "trial run of checkout".
  if (phrase == "trial")
    phrase = "trial run of";
  else if (phrase == "session")
    phrase = "exploration session of";
  else if (phrase == "manual")
    phrase = "manual run of";
  return phrase + " " + string_of(member(*holder, "name")).value_or("");
}

std::optional<std::string> desktop_unusable_reason(const AgentInstance& agent) {
  const auto* desktop = member(agent.facts, "desktop");
  if (!desktop || !desktop->is_object()) return std::nullopt;
  if (!is_true(member(*desktop, "enabled"))) return std::string("not configured for desktop tests");
  auto state = string_of(member(*desktop, "state"));
  // A missing or non-string state counts as active, so inactive implies that state has a value;
  // the dereference below relies on this.
  bool active = !state || *state == "active";
  if (is_true(member(*desktop, "available")) && active) return std::nullopt;
  if (auto message = string_of(member(*desktop, "message"))) {
    if (active) return message;
    // For example, state "locked" with message "screen is off" gives "locked: screen is off".
    return *state + ": " + *message;
  }
  if (!active) return state;
  return std::string("not available");
}

bool agent_allows_untrusted_desktop(const AgentInstance& agent) {
  return agent_allows_untrusted_desktop(agent.facts);
}

namespace {

// Strips std::optional from a field's type, so that an optional nested record is still recognised
// as a record and reordered.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// The stored members in the order of R's fields, nested records too; what
// is stored is kept as it is (no member added or dropped, members R does
// not name last in their stored order), and anything but an object too.
template <class R>
boost::json::value in_record_order(const boost::json::value& stored) {
  const auto* object = stored.if_object();
  if (object == nullptr) return stored;
  boost::json::object out;
  out.reserve(object->size());
  constexpr auto desc = R::describe();
  // The comma fold visits the fields left to right, which gives the output its order. The return
  // for an absent member leaves only that field's lambda, so the remaining fields are still
  // visited.
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& f) {
              using M = typename Unwrapped<typename std::remove_cvref_t<decltype(f)>::Member>::type;
              const auto* value = object->if_contains(f.name);
              if (value == nullptr) return;
              if constexpr (requires { M::describe(); })
                out.emplace(f.name, in_record_order<M>(*value));
              else
                out.emplace(f.name, *value);
            }(field),
            ...);
      },
      desc.fields);
  // Appends what the record does not name. Stored members z, b, a with a record naming a then b
  // come out as a, b, z.
  for (const auto& member : *object)
    if (!out.contains(member.key())) out.emplace(member.key(), member.value());
  return out;
}

}  // namespace

std::optional<boost::json::value> runner_fact(const boost::json::value& facts,
                                              std::string_view key) {
  const auto* value = member(facts, key);
  if (value == nullptr) return std::nullopt;
  // A stored null comes back as a JSON null, which callers can tell apart from nullopt for a
  // missing member.
  if (value->is_null()) return *value;
  if (key == "browser") return in_record_order<api::TaldrinAgentBrowser>(*value);
  if (key == "desktop") return in_record_order<api::TaldrinAgentDesktop>(*value);
  if (key == "usage") return in_record_order<api::UsageInfo>(*value);
  if (key == "explore") return in_record_order<api::ExploreInfo>(*value);
  if (key == "load") return in_record_order<api::RunnerLoad>(*value);
  return *value;
}

bool agent_allows_untrusted_desktop(const boost::json::value& facts) {
  return is_true(at_pointer(facts, "/explore/desktop")) ||
         is_true(member(facts, "untrusted_desktop"));
}

bool agent_reports_admin_desktop(const boost::json::value& facts) {
  return is_true(member(facts, "admin_desktop")) || is_true(at_pointer(facts, "/desktop/admin"));
}

SuiteRunCaseWaiting explain_suite_case_runner_wait(const RunnerWaitInputs& in) {
  // Sorted by rank, then host name, then id. The id keeps runners with the same rank and host name
  // apart, and an id repeated in eligible just overwrites its own entry.
  std::map<std::tuple<int, std::string, Uuid>, SuiteRunWaitRunner> ordered;
  for (const auto& id : in.suite_case.eligible) {
    auto it = in.runners.find(id);
    // An eligible runner without a record is skipped and not counted in more; if that leaves none,
    // the message below says so.
    if (it == in.runners.end()) continue;
    Decision d = decide(in, id, it->second);
    ordered.insert_or_assign(
        std::make_tuple(d.order, it->second.host_name, id),
        SuiteRunWaitRunner{id, it->second.host_name, d.state, std::move(d.detail), d.since});
  }
  SuiteRunCaseWaiting out;
  if (ordered.empty()) {
    out.message = "waiting for a runner: none of its eligible runners is enrolled any more";
    return out;
  }
  out.message = "waiting for a runner: ";
  std::vector<RunnerWaitReason> reasons;
  for (auto& [key, entry] : ordered) {
    // Past the limit runners are only counted: with 12 explained, the first ten are listed, more
    // is 2 and the message ends in "; 2 more".
    if (out.runners.size() == runner_wait_listed) {
      ++out.more;
      continue;
    }
    // An offline runner's time is when it was last seen.
    reasons.push_back(RunnerWaitReason{entry.runner_name, entry.detail, entry.since,
                                       std::string(wait_reason_code(entry.state))});
    // Moved last, because the reason built above still copies from entry.
    out.runners.push_back(std::move(entry));
  }
  const auto lines = format_runner_wait_reasons(reasons);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.message += "; ";
    out.message += lines[i];
  }
  if (out.more) out.message += fmt::format("; {} more", out.more);
  return out;
}

StoreResult<std::optional<std::string>> select_runner_host_name(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent_id) {
  // Joining on the tenant as well as the host id keeps another tenant's host from matching. A
  // runner whose host row is gone yields no row.
  auto row = tx.query_opt(
      "SELECT h.name FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id "
      "AND h.id = a.host_id WHERE a.tenant_id = $1 AND a.id = $2",
      tenant, agent_id);
  if (!row) return store_fail(std::move(row.error()));
  // No row is a success holding an empty optional, distinct from a failed query or an unreadable
  // column, which both return an error.
  if (!*row) return std::optional<std::string>{};
  auto name = (*row)->get<std::string>(0);
  if (!name) return store_fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

}  // namespace td::store
