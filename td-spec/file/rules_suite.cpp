/*
 * Validates one Suite object and appends the problems to the caller's Diagnostics. The entry point
 * runs the numbered rules in order, with helpers for the matrix, its exclusions, the cases and the
 * notifications. Most rules stand alone, but the matrix steps form a chain: the matrix is checked
 * first, then the exclusion entries, and the search for a surviving combination runs only when
 * both are free of errors. That search indexes the value lists without bounds checks, so the order
 * must be kept.
 */
#include "td-spec/file/rules_suite.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-core/cron.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/check/value_checks.hpp"
#include "td-spec/objects/test_values.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

using rules_detail::is_script_identifier;
using rules_detail::is_value_list;

// Inclusive limit: 32 combinations pass and 33 fail. It also bounds the search in
// any_combination_survives, which visits combinations one at a time.
constexpr std::uint64_t kMaxCombinations = 32;
constexpr std::size_t kMaxCases = 64;

std::string q(std::string_view text) { return core::debug_quote(text); }

bool is_test_name_pattern(std::string_view text) {
  // The length is counted in bytes and 253 itself is allowed. Any "*" counts towards it like other
  // characters.
  if (text.size() > 253) return false;
  return rules_detail::all_bytes(text, [](char c) {
    return rules_detail::is_lower_or_digit(c) || c == '.' || c == '-' || c == '*';
  });
}

bool has_white_space_or_control(std::string_view text) {
  return core::contains_white_space(text) || rules_detail::has_control_char(text);
}

// Whether some combination of the matrix survives every exclusion entry.
bool any_combination_survives(const Suite& suite) {
  // Preconditions: the matrix is not empty, no value list is empty and each exclusion key exists
  // in the matrix. Pointers to the map entries give the keys fixed positions without copying the
  // JSON values; they stay valid because the suite is not modified here.
  std::vector<const std::pair<const std::string, std::vector<boost::json::value>>*> keys;
  for (const auto& entry : suite.matrix) keys.push_back(&entry);
  // index[k] selects the current value of keys[k]. Starting at all zeros needs a first value in
  // each list, which check_matrix has established.
  std::vector<std::size_t> index(keys.size(), 0);
  while (true) {
    bool excluded = false;
    for (const auto& exclusion : suite.matrix_exclude) {
      // Without this skip an empty entry would leave all_equal true and exclude everything.
      if (exclusion.empty()) continue;
      bool all_equal = true;
      for (const auto& [key, value] : exclusion) {
        // This scan has no end test. It depends on check_matrix_exclude having refused unknown
        // keys before the search starts; otherwise it would read past the end of keys.
        std::size_t k = 0;
        while (keys[k]->first != key) ++k;  // every exclusion key is a matrix key here
        // Only the keys named in the entry are compared, so a partial entry covers several
        // combinations. With os [a, b] and size [1, 2], the entry {os: a} excludes two of the
        // four.
        all_equal = all_equal && plain_values_equal(keys[k]->second[index[k]], value);
      }
      if (all_equal) {
        excluded = true;
        break;
      }
    }
    // One survivor answers the question, so the walk often ends at the first combination.
    if (!excluded) return true;
    std::size_t k = 0;
    // Advances the indexes like an odometer whose first key turns fastest. With lists of 2 and 3
    // values the order is (0,0), (1,0), (0,1), (1,1), (0,2), (1,2). A position that reaches its
    // size returns to 0 and carries into the next.
    for (; k < keys.size(); ++k) {
      if (++index[k] < keys[k]->second.size()) break;
      index[k] = 0;
    }
    // The carry ran off the last key, so all combinations have been tried and each was excluded.
    if (k == keys.size()) return false;
  }
}

// Returns whether the matrix is valid (nothing reported).
bool check_matrix(std::string_view file, const Suite& suite, Diagnostics& out) {
  // `out` may already hold errors from earlier rules, so validity is judged by whether this call
  // makes it grow.
  const std::size_t before = out.size();
  std::uint64_t combinations = 1;
  for (const auto& [key, values] : suite.matrix) {
    const std::string path = "spec.matrix." + key;
    if (!is_script_identifier(key)) {
      push_syntax_error(
          out, file, "suite.matrix",
          fmt::format("matrix key {} must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)", q(key)),
          path);
    }
    if (values.empty()) {
      push_syntax_error(out, file, "suite.matrix",
                        fmt::format("matrix.{}: list of values cannot be empty", key), path);
      // Leaves the empty list out of the product. It also keeps n from being zero below, where it
      // is a divisor.
      continue;
    }
    for (const auto& value : values) {
      // Each unsuitable value adds its own error, all at the path of the key, since the index of
      // the value is not recorded.
      if (!is_value_list(value)) {
        push_syntax_error(
            out, file, "suite.matrix",
            fmt::format("matrix.{}: values must be strings, numbers, booleans or lists of them",
                        key),
            path);
      }
    }
    const std::uint64_t n = values.size();
    // Tests for overflow before multiplying and sticks at the maximum. With combinations at 2^63
    // and n at 2, max / 2 is 2^63 - 1, which is smaller, so the result saturates; a plain product
    // would wrap to 0 and pass the limit below.
    combinations = combinations > std::numeric_limits<std::uint64_t>::max() / n
                       ? std::numeric_limits<std::uint64_t>::max()
                       : combinations * n;
  }
  // Lists of 4 and 8 values give 32 and pass; lists of 4, 3 and 3 give 36 and fail.
  if (combinations > kMaxCombinations) {
    push_syntax_error(out, file, "suite.matrix",
                      fmt::format("matrix produces {} combinations; at most {} are allowed",
                                  combinations, kMaxCombinations),
                      "spec.matrix");
  }
  return out.size() == before;
}

void check_matrix_exclude(std::string_view file, const Suite& suite, bool matrix_valid,
                          Diagnostics& out) {
  // Taken afresh here so that errors from the matrix itself are not counted; those arrive through
  // matrix_valid.
  const std::size_t before = out.size();
  for (std::size_t i = 0; i < suite.matrix_exclude.size(); ++i) {
    const auto& entry = suite.matrix_exclude[i];
    const std::string path = fmt::format("spec.matrixExclude.{}", i);
    if (entry.empty())
      push_syntax_error(out, file, "suite.matrix_exclude", "matrixExclude entry cannot be empty",
                        path);
    for (const auto& [key, value] : entry) {
      // A key gets at most one of the two errors: membership in the matrix is looked up only for
      // well-formed keys. The value is tested separately, so one pair can still yield two errors.
      if (!is_script_identifier(key)) {
        push_syntax_error(
            out, file, "suite.matrix_exclude",
            fmt::format("matrixExclude.{}: key {} must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)",
                        i, q(key)),
            path);
      } else if (!suite.matrix.contains(key)) {
        push_syntax_error(out, file, "suite.matrix_exclude",
                          fmt::format("matrixExclude.{}: key {} is not in matrix", i, q(key)),
                          path);
      }
      if (!is_value_list(value)) {
        push_syntax_error(
            out, file, "suite.matrix_exclude",
            fmt::format(
                "matrixExclude.{}.{}: values must be strings, numbers, booleans or lists of them",
                i, key),
            path);
      }
    }
  }
  // The operand order matters. The search assumes non-empty lists, a bounded number of
  // combinations and known keys, so it must not start unless both checks came through without an
  // error.
  if (matrix_valid && out.size() == before && !any_combination_survives(suite)) {
    push_syntax_error(out, file, "suite.matrix_exclude",
                      "matrixExclude excludes every combination of matrix", "spec.matrixExclude");
  }
}

void check_cases(std::string_view file, const Suite& suite, Diagnostics& out) {
  // Exceeding the limit does not stop the loop below; the cases past the 64th are checked too.
  if (suite.cases.size() > kMaxCases) {
    push_syntax_error(
        out, file, "suite.cases",
        fmt::format("suite has {} cases; at most {} are allowed", suite.cases.size(), kMaxCases),
        "spec.cases");
  }
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < suite.cases.size(); ++i) {
    const auto& row = suite.cases[i];
    const std::string base = fmt::format("spec.cases.{}", i);
    // Trimming serves just to refuse blank names. The length is counted in code points, not bytes,
    // and on the untrimmed name, so surrounding spaces use up part of the 128.
    const bool name_ok = !core::trim_white_space(row.name).empty() &&
                         core::count_code_points(row.name) <= 128 &&
                         !rules_detail::has_control_char(row.name);
    if (!name_ok) {
      push_syntax_error(out, file, "suite.cases",
                        fmt::format("cases.{}.name must be 1 to 128 printable characters", i),
                        base + ".name");
    } else if (!names.insert(row.name).second) {
      // Names are compared exactly as written, so "a" and "a " count as different. Names that
      // failed the test above were not inserted and do not take part.
      push_syntax_error(out, file, "suite.cases",
                        fmt::format("case name {} appears twice", q(row.name)), base + ".name");
    }
    // Case parameters follow the same key and value rules as matrix entries. Both tests run for
    // each pair, so a bad key does not hide a bad value.
    for (const auto& [key, value] : row.params) {
      const std::string path = base + ".params." + key;
      if (!is_script_identifier(key)) {
        push_syntax_error(
            out, file, "suite.cases",
            fmt::format("cases.{}.params.{}: key must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)",
                        i, key),
            path);
      }
      if (!is_value_list(value)) {
        push_syntax_error(
            out, file, "suite.cases",
            fmt::format(
                "cases.{}.params.{}: values must be strings, numbers, booleans or lists of them", i,
                key),
            path);
      }
    }
  }
}

// The host of an https:// URL: after every leading "https://", up to the
// first "/", "?" or "#".
std::string_view url_host_after_scheme(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  // When none of the three characters occurs, find_first_of returns npos and substr keeps the
  // whole rest. "host:8443/a?b" gives "host:8443", so a port stays in the result. The returned
  // view points into the caller's string and must not outlive it.
  return url.substr(0, url.find_first_of("/?#"));
}

void check_notify(std::string_view file, const Suite& suite, Diagnostics& out) {
  for (std::size_t j = 0; j < suite.notify.size(); ++j) {
    const auto& notify = suite.notify[j];
    const std::string base = fmt::format("spec.notify.{}.", j);
    // The scheme is 8 bytes long, so a size of 8 or less means that nothing follows it.
    if (!notify.url.starts_with("https://") || notify.url.size() <= 8 ||
        rules_detail::has_control_char(notify.url)) {
      push_syntax_error(out, file, "suite.notify_url",
                        fmt::format("notify.{}.url {} must be an https:// URL", j, q(notify.url)),
                        base + "url");
    } else if (const auto host = url_host_after_scheme(notify.url);
               host.empty() || core::contains_white_space(host)) {
      push_syntax_error(out, file, "suite.notify_url",
                        fmt::format("notify.{}.url {} has no host", j, q(notify.url)),
                        base + "url");
    }
    for (const auto& on : notify.on) {
      // The match is exact, including case. An empty list passes, since there is no entry to
      // refuse.
      if (on == "passed" || on == "failed" || on == "error" || on == "cancelled") continue;
      push_syntax_error(
          out, file, "suite.notify_on",
          fmt::format("notify.{}.on: {} is not \"passed\", \"failed\", \"error\" or \"cancelled\"",
                      j, q(on)),
          base + "on");
    }
    if (notify.secret_ref && !core::is_identifier(*notify.secret_ref)) {
      push_syntax_error(
          out, file, "suite.notify_secret",
          fmt::format("notify.{}.secretRef {} is not a Secret name", j, q(*notify.secret_ref)),
          base + "secretRef");
    }
    // The meaning of repo depends on the kind, so its rule does too. For a webhook a repo is
    // neither required nor examined.
    switch (notify.kind) {
      case SuiteNotifyKind::webhook: break;
      case SuiteNotifyKind::github:
        if (!notify.repo) {
          push_syntax_error(out, file, "suite.notify_repo",
                            fmt::format("notify.{}: github requires repo (\"owner/repo\")", j),
                            base + "repo");
        } else {
          const std::string& repo = *notify.repo;
          const auto slash = repo.find('/');
          // Requires exactly one slash with text on both sides. "a/b" passes; "a/" fails because
          // slash + 1 equals the size, "/b" because slash is 0, and "a/b/c" because of the second
          // find. The npos test comes first so that slash + 1 is not computed from npos, which
          // would wrap to 0.
          const bool ok = slash != std::string::npos &&
                          repo.find('/', slash + 1) == std::string::npos && slash > 0 &&
                          slash + 1 < repo.size() && !has_white_space_or_control(repo);
          if (!ok) {
            push_syntax_error(
                out, file, "suite.notify_repo",
                fmt::format("notify.{}.repo {} must be \"owner/repo\" for github", j, q(repo)),
                base + "repo");
          }
        }
        break;
      case SuiteNotifyKind::gitlab:
        // Slashes are not counted here, because a numeric id such as "42" and a nested path such
        // as "group/sub/project" are both acceptable. A missing repo and a malformed one share the
        // same message.
        if (!notify.repo || core::trim_white_space(*notify.repo).empty() ||
            has_white_space_or_control(*notify.repo)) {
          push_syntax_error(out, file, "suite.notify_repo",
                            fmt::format("notify.{}: gitlab requires repo (project id or path)", j),
                            base + "repo");
        }
        break;
    }
    // Same limits as a case name: not blank, at most 128 code points and no control characters. An
    // absent context is accepted.
    if (notify.context && (core::trim_white_space(*notify.context).empty() ||
                           core::count_code_points(*notify.context) > 128 ||
                           rules_detail::has_control_char(*notify.context))) {
      push_syntax_error(out, file, "suite.notify_context",
                        fmt::format("notify.{}.context must be 1 to 128 printable characters", j),
                        base + "context");
    }
  }
}

}  // namespace

void check_suite_object(std::string_view file, const Suite& suite, Diagnostics& out) {
  // 1.
  check_run_environment_and_params("suite", file, suite.environment, suite.params, out);

  // 2, 3.
  if (suite.retries > 2)
    push_syntax_error(out, file, "suite.retries", "retries is 0 to 2", "spec.retries");
  // An unset value passes; an explicit zero is what gets refused.
  if (suite.max_parallel && *suite.max_parallel == 0) {
    push_syntax_error(out, file, "suite.max_parallel", "maxParallel is at least 1",
                      "spec.maxParallel");
  }

  // 4.
  constexpr std::string_view kPatternMessage =
      "{} is not a test name (lowercase letters, digits, . and -, * for any run of them)";
  // Tests and a selector may be given together. In that case the patterns are still checked in the
  // else branch.
  if (suite.tests.empty() && !suite.test_selector) {
    push_syntax_error(out, file, "suite.tests",
                      "a suite names at least one test or sets testSelector", "spec.tests");
  } else {
    for (const auto& pattern : suite.tests) {
      if (!is_test_name_pattern(pattern)) {
        // The message is shared with the quarantine rule and passed through fmt::runtime, so its
        // placeholders are not checked at compile time. Keep exactly one argument for its single
        // {}.
        push_syntax_error(out, file, "suite.test_name",
                          fmt::format(fmt::runtime(kPatternMessage), q(pattern)), "spec.tests");
      }
    }
  }

  // 5, 6.
  if (suite.setup && !core::is_valid_object_name(core::SpecKind::Test, *suite.setup)) {
    push_syntax_error(out, file, "suite.setup",
                      fmt::format("invalid setup test name {}", q(*suite.setup)), "spec.setup");
  }
  // Setup and teardown each refer to one Test, so they are held to the object-name rule and not to
  // the pattern rule used for the tests list.
  if (suite.teardown && !core::is_valid_object_name(core::SpecKind::Test, *suite.teardown)) {
    push_syntax_error(out, file, "suite.teardown",
                      fmt::format("invalid teardown test name {}", q(*suite.teardown)),
                      "spec.teardown");
  }

  // 7.
  for (const auto& pattern : suite.quarantine) {
    if (!is_test_name_pattern(pattern)) {
      push_syntax_error(out, file, "suite.quarantine",
                        fmt::format(fmt::runtime(kPatternMessage), q(pattern)), "spec.quarantine");
    }
  }

  // 8, 9.
  if (suite.matrix.empty()) {
    // Without a matrix the exclusion entries are not examined one by one. A single error replaces
    // an "is not in matrix" message for each key.
    if (!suite.matrix_exclude.empty()) {
      push_syntax_error(out, file, "suite.matrix_exclude", "matrixExclude requires matrix",
                        "spec.matrixExclude");
    }
  } else {
    // Has to run before the exclusions, since its result decides whether the search for a
    // surviving combination may start.
    const bool valid = check_matrix(file, suite, out);
    if (!suite.matrix_exclude.empty()) check_matrix_exclude(file, suite, valid, out);
  }

  // 10.
  check_cases(file, suite, out);

  // 11.
  if (suite.schedule) {
    if (auto schedule = core::parse_cron_schedule(*suite.schedule); !schedule) {
      push_syntax_error(
          out, file, "suite.schedule",
          fmt::format("invalid schedule {}: {}", q(*suite.schedule), schedule.error().message),
          "spec.schedule");
    }
  }
  // Both timezone rules can fire together: a malformed zone without a schedule gives two errors.
  // The first looks only at whether a schedule is present, so an unparsable schedule does not
  // trigger it as well.
  if (suite.timezone) {
    if (!suite.schedule)
      push_syntax_error(out, file, "suite.timezone", "timezone requires schedule", "spec.timezone");
    if (!is_time_zone_name(*suite.timezone)) {
      push_syntax_error(
          out, file, "suite.timezone",
          fmt::format("timezone {} is not an IANA time zone such as UTC or Europe/Berlin",
                      q(*suite.timezone)),
          "spec.timezone");
    }
  }

  // 12.
  check_notify(file, suite, out);
}

}  // namespace td::spec
