/*
 * Decides which runners may take a test case, or says in words why none can. The candidates pass
 * through a fixed series of filters, from labels over browser or desktop abilities and trust to
 * version and permission, and the first filter that leaves nobody supplies the reason. The order
 * therefore decides which message a user sees. Only when no runner matches at all can a second
 * step replace that reason with one that names matching runners in quarantine. Everything is
 * worked out from the arguments, and no state is kept between calls.
 */
#include "td-api/mgmt/suite_runs/eligibility.hpp"

#include <fmt/format.h>

#include "td-api/views/agent_instances.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;

namespace {

// Uses the error code overload, so a missing path gives null instead of an exception. The result
// points into facts and lives no longer than they do.
const json::value* at(const json::value& facts, std::string_view pointer) {
  boost::system::error_code ec;
  return facts.find_pointer(pointer, ec);
}

bool is_true(const json::value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

// Unsigned values above the signed range are capped at INT64_MAX so the cast cannot turn them
// negative. Text and floating-point numbers give no value.
std::optional<std::int64_t> integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), INT64_MAX));
  return std::nullopt;
}

// Changes ASCII letters only, whatever the locale; bytes of other UTF-8 characters stay as they
// are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

using Kept = std::vector<const RunnerCandidate*>;

// Keeps the order of the input and copies pointers only, so the candidates must outlive the
// result.
template <class Keep>
Kept narrow(const Kept& in, Keep keep) {
  Kept out;
  for (const auto* c : in)
    if (keep(*c)) out.push_back(c);
  return out;
}

}  // namespace

// Entries whose value is not text are skipped, and anything but an object gives no labels.
core::Labels labels_from_json(const json::value& labels) {
  core::Labels out;
  if (const auto* object = labels.if_object())
    for (const auto& [key, value] : *object)
      if (value.is_string()) out.emplace(std::string(key), std::string(value.get_string()));
  return out;
}

// Facts that are absent, unreadable or report the desktop as not enabled count as a no, so a
// runner has to state the ability to be chosen.
bool runner_runs_desktop_app(const json::value& facts, std::string_view app) {
  const json::value* value =
      facts.is_object() ? facts.get_object().if_contains("desktop") : nullptr;
  if (value == nullptr || !value->is_object()) return false;
  auto desktop = core::from_json<api::TaldrinAgentDesktop>(*value, api::DESKTOP_FACT_READING);
  if (!desktop) return false;
  const std::string_view name = core::trim_white_space(app);
  std::optional<std::string> stem;
  // Requires at least one character before the ending, so ".exe" alone gives no empty stem.
  // "Notepad.EXE" gives the stem "notepad".
  if (name.size() >= 5 && iequals(name.substr(name.size() - 4), ".exe"))
    stem = ascii_lower(name.substr(0, name.size() - 4));
  if (!desktop->enabled) return false;
  // The wildcard is honoured in apps but not in app_names.
  for (const auto& a : desktop->apps)
    if (a == "*") return true;
  auto matches = [&](const std::string& entry) {
    return iequals(entry, name) || (stem && entry == *stem);
  };
  for (const auto& a : desktop->apps)
    if (matches(a)) return true;
  for (const auto& a : desktop->app_names)
    if (matches(a)) return true;
  return false;
}

// On success the ids are never empty and keep the order of the candidates; otherwise the text is
// the reason. Needs that are not set skip their filter.
std::variant<std::vector<core::Uuid>, std::string> select_eligible_runners(
    const std::vector<RunnerCandidate>& candidates, const CaseRunnerNeeds& needs) {
  Kept kept;
  for (const auto& c : candidates) kept.push_back(&c);

  if (needs.selector)
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return core::selector_matches_labels(*needs.selector, c.labels);
    });
  // Stands outside the selector check so that an empty candidate list ends here too.
  // explain_quarantined_runners compares against this exact text.
  if (kept.empty()) return std::string(NO_MATCHING_RUNNER);

  if (needs.environment) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return core::selector_matches_labels(needs.environment->second, c.labels);
    });
    if (kept.empty())
      return fmt::format("no matching runner matches the selector of environment {}",
                         needs.environment->first);
  }

  // The browser filter empties kept before its reasons are gathered, so the runners it started
  // from are saved here.
  const Kept remembered = kept;
  // A desktop case is not asked for a browser, and a browser case is not asked for a desktop.
  if (needs.desktop_app) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return runner_runs_desktop_app(c.agent.facts, *needs.desktop_app);
    });
    if (kept.empty())
      return fmt::format("no matching runner runs desktop tests with the app {} (desktop_apps)",
                         core::debug_quote(*needs.desktop_app));
  } else {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return is_true(at(c.agent.facts, "/browser/available"));
    });
    if (kept.empty()) {
      std::vector<std::string> reasons;
      for (const auto* c : remembered) {
        // Stops at three messages to keep the text short; runners without a message use up none of
        // the three.
        if (reasons.size() == 3) break;
        const auto* message = at(c->agent.facts, "/browser/message");
        if (message != nullptr && message->is_string())
          reasons.push_back(
              fmt::format("{}: {}", c->host_name, std::string(message->get_string())));
      }
      if (reasons.empty()) return std::string("no matching runner has a browser");
      return fmt::format("no matching runner has a browser ({})", fmt::join(reasons, "; "));
    }
  }

  if (needs.unreviewed) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      // A runner that does not report the fact is treated like one with zero sessions and drops
      // out.
      auto sessions = integer(at(c.agent.facts, "/explore/sessions"));
      return sessions && *sessions >= 1;
    });
    if (kept.empty())
      return std::string(
          "unreviewed code (a change set or files) runs on exploration runners only, and no "
          "matching runner is one");
  }

  if (needs.runner) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      // The host name matches in any ASCII case, while an id must be given exactly as it is
      // printed.
      return iequals(c.host_name, *needs.runner) || c.agent.id.to_string() == *needs.runner;
    });
    if (kept.empty())
      return fmt::format("runner {} is not among the matching runners",
                         core::debug_quote(*needs.runner));
  }

  // The two branches are exact opposites, and any other trust value leaves the list alone.
  if (needs.desktop_trust == store::DesktopTrust::untrusted) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return store::agent_allows_untrusted_desktop(c.agent);
    });
    if (kept.empty())
      return std::string(
          "unreviewed desktop code (a change set or files) runs only on an untrusted desktop: "
          "desktop exploration needs a runner with explore_desktop = true, and no matching "
          "runner has it");
  } else if (needs.desktop_trust == store::DesktopTrust::trusted) {
    kept = narrow(kept, [&](const RunnerCandidate& c) {
      return !store::agent_allows_untrusted_desktop(c.agent);
    });
    if (kept.empty())
      return fmt::format(
          "every matching runner has an untrusted desktop (it explores desktop apps, or did "
          "since it was enrolled), which gets no secret without allowInUnreviewed = true, and {} "
          "lacks it",
          fmt::join(needs.trusted_secrets, ", "));
  }

  // Collected before the narrowing, as the outdated runners are gone afterwards. The texts are
  // used only if nobody is left: with one old and one current runner, the old one is dropped
  // without a word.
  std::vector<std::string> old;
  for (const auto* c : kept)
    if (store::runner_test_api(c->agent) < views::REQUIRED_RUNNER_TEST_API)
      old.push_back(
          fmt::format("taldrin-agent {} on {} is older than this server's test API {}; "
                      "upgrade it",
                      c->agent.version.value_or("of an unknown version"), c->host_name,
                      views::REQUIRED_RUNNER_TEST_API));
  kept = narrow(kept, [&](const RunnerCandidate& c) {
    return store::runner_test_api(c.agent) >= views::REQUIRED_RUNNER_TEST_API;
  });
  if (kept.empty()) return fmt::format("{}", fmt::join(old, "; "));

  // Checked last, so this reason means that suitable runners exist and only the permission is
  // lacking.
  kept = narrow(kept, [](const RunnerCandidate& c) { return c.may_explore; });
  if (kept.empty()) return std::string("you lack host.explore on every matching runner");

  std::vector<core::Uuid> ids;
  for (const auto* c : kept) ids.push_back(c->agent.id);
  return ids;
}

// Any reason other than the general one passes through unchanged, since a later filter found
// matching runners that are in service.
std::string explain_quarantined_runners(std::string reason,
                                        const std::vector<RunnerCandidate>& quarantined,
                                        const CaseRunnerNeeds& needs) {
  if (reason != NO_MATCHING_RUNNER) return reason;
  std::vector<std::string_view> hosts;
  std::size_t matching = 0;
  for (const auto& c : quarantined) {
    if (needs.selector && !core::selector_matches_labels(*needs.selector, c.labels)) continue;
    // A quarantined runner that fails the environment's selector is not counted, because releasing
    // it would not help this case.
    if (needs.environment && !core::selector_matches_labels(needs.environment->second, c.labels))
      continue;
    ++matching;
    if (hosts.size() < 3) hosts.push_back(c.host_name);
  }
  if (matching == 0) return reason;
  std::string named = fmt::format("{}", fmt::join(hosts, ", "));
  // With five matches the text names three hosts and adds "and 2 more".
  if (matching > hosts.size()) named += fmt::format(" and {} more", matching - hosts.size());
  return fmt::format(
      "{}: the runners that match it are quarantined ({}); taldctl agent release HOST returns one "
      "to service",
      reason, named);
}

}  // namespace td::api::mgmt::suite_runs
