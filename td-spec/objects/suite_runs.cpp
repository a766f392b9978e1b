/*
 * Expands one test into the runs it gets within a suite. It first finds the declared parameters
 * that are plain, then decides separately whether the matrix and the case rows apply to them. The
 * matrix becomes a cross product that is filtered by the exclusions, with each combination
 * building its label and its values side by side. Case rows follow the matrix runs and share one
 * set of used names with them.
 */
#include "td-spec/objects/suite_runs.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-spec/objects/test_values.hpp"

namespace td::spec {

namespace {

// Names the test declares that its target does not refer to.
std::set<std::string, std::less<>> plain_parameters(const Test& test) {
  // A parameter the target refers to is held back, so neither matrix nor case row sets it. If a
  // test declares tier and baseUrl and its start URL refers to baseUrl, the result is just tier.
  const auto target = test_target_param_fields(test);
  std::set<std::string, std::less<>> out;
  for (const auto& [name, param] : test.params) {
    if (!target.contains(name)) out.insert(name);
  }
  return out;
}

bool matrix_key_applies(const std::string& key, const std::vector<boost::json::value>& values,
                        const boost::json::object& fixed,
                        const std::set<std::string, std::less<>>& plain) {
  // The check for an empty list matters: multiplying by zero values would wipe out all
  // combinations instead of leaving the key out.
  return !values.empty() && !fixed.contains(key) && plain.contains(key);
}

bool cases_apply(const std::vector<SuiteCaseRow>& cases,
                 const std::set<std::string, std::less<>>& plain) {
  if (cases.empty()) return false;
  // One row with a plain key makes the whole list apply, including rows without such a key.
  // Otherwise the list applies only if no row has params at all. Fixed values play no part here,
  // so a case still runs when the request already sets its parameter.
  bool any_key = false;
  for (const auto& row : cases) {
    for (const auto& [key, value] : row.params) {
      if (plain.contains(key)) return true;
      any_key = true;
    }
  }
  return !any_key;
}

std::vector<SuiteTestRun> matrix_runs(const SuiteMatrix& matrix,
                                      const std::vector<PlainValueMap>& exclusions,
                                      const boost::json::object& fixed,
                                      const std::set<std::string, std::less<>>& plain) {
  struct Combination {
    std::string label;
    boost::json::object values;
  };
  // Starts from a single empty combination, since starting from none would leave nothing to
  // multiply. With two locales and two tiers the list grows from 1 to 2 to 4, and later keys vary
  // fastest because their values are walked in the inner loop.
  std::vector<Combination> current(1);
  for (const auto& [key, values] : matrix) {
    if (!matrix_key_applies(key, values, fixed, plain)) continue;
    std::vector<Combination> next;
    next.reserve(current.size() * values.size());
    for (const auto& combination : current) {
      for (const auto& value : values) {
        Combination c = combination;
        if (!c.label.empty()) c.label += ',';
        c.label += key;
        c.label += '=';
        c.label += matrix_value_label_text(value);
        c.values.emplace(key, value);
        next.push_back(std::move(c));
      }
    }
    current = std::move(next);
  }
  std::vector<SuiteTestRun> runs;
  runs.reserve(current.size());
  for (auto& c : current) {
    // Exclusions wait until the combinations are complete because one entry may name several keys.
    // The test must come before the move below, which empties the values.
    if (matrix_exclusion_matches(c.values, fixed, exclusions)) continue;
    runs.push_back(SuiteTestRun{std::move(c.label), std::move(c.values)});
  }
  return runs;
}

void append_float_label(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return;
  }
  // Negative zero compares equal to zero too, so its label loses the sign.
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  // A double needs at most 17 significant digits and a three-digit exponent here, so the buffer
  // cannot run out.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars reads a minus sign but rejects a plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int m = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    // The digits end at or before the units place, so zeros fill the gap. 1500.0 has digits "15"
    // and exponent 3, giving "15", two zeros and ".0".
    if (exponent >= m - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (m - 1)), '0');
      out += ".0";
    } else if (exponent < 0) {
      // 0.001 has exponent -3, which puts two zeros between the point and the digit.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // 12.5 has digits "125" and exponent 1, so the point goes after the second digit.
      out += std::string_view(digits).substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += std::string_view(digits).substr(static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out += digits[0];
  if (m > 1) {
    out += '.';
    out += std::string_view(digits).substr(1);
  }
  fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

}  // namespace

std::string matrix_value_label_text(const boost::json::value& value) {
  std::string out;
  if (const auto* s = value.if_string()) {
    out.assign(s->data(), s->size());
  } else {
    // The float writer is passed along so that numbers inside lists and tables get the same form
    // as a bare one.
    core::append_json(out, value, append_float_label);
  }
  return out;
}

bool matrix_exclusion_matches(const boost::json::object& combination,
                              const boost::json::object& fixed,
                              const std::vector<PlainValueMap>& exclusions) {
  for (const auto& entry : exclusions) {
    // An entry without keys would match trivially and remove every combination.
    if (entry.empty()) continue;
    bool matches = true;
    for (const auto& [key, wanted] : entry) {
      const auto* value = combination.if_contains(key);
      if (value == nullptr) value = fixed.if_contains(key);
      if (value == nullptr || !plain_values_equal(*value, wanted)) {
        matches = false;
        break;
      }
    }
    if (matches) return true;
  }
  return false;
}

std::vector<SuiteTestRun> suite_matrix_runs(const Test& test, const SuiteMatrix& matrix,
                                            const std::vector<PlainValueMap>& exclusions,
                                            const boost::json::object& fixed) {
  const auto plain = plain_parameters(test);
  // Without this check, matrix_runs would return a run whose variant is an empty string rather
  // than absent, and an exclusion met by fixed values alone could remove it.
  const bool applies = std::ranges::any_of(matrix, [&](const auto& entry) {
    return matrix_key_applies(entry.first, entry.second, fixed, plain);
  });
  if (!applies) return {SuiteTestRun{}};
  return matrix_runs(matrix, exclusions, fixed, plain);
}

std::vector<SuiteTestRun> suite_test_runs(const Test& test, const SuiteMatrix& matrix,
                                          const std::vector<PlainValueMap>& exclusions,
                                          const std::vector<SuiteCaseRow>& cases,
                                          const boost::json::object& fixed) {
  const auto plain = plain_parameters(test);
  const bool matrix_applies = std::ranges::any_of(matrix, [&](const auto& entry) {
    return matrix_key_applies(entry.first, entry.second, fixed, plain);
  });
  const bool with_cases = cases_apply(cases, plain);
  if (!matrix_applies && !with_cases) return {SuiteTestRun{}};

  std::vector<SuiteTestRun> runs;
  if (matrix_applies) runs = suite_matrix_runs(test, matrix, exclusions, fixed);
  if (!with_cases) return runs;

  // Matrix runs are never dropped for their labels; a case whose name is
  // already used gives no run.
  std::set<std::string, std::less<>> used;
  // The dereference relies on each matrix run having a variant. The run without one is returned
  // only when no key applies, and this branch does not ask for matrix runs then.
  for (const auto& run : runs) used.insert(*run.variant);
  runs.reserve(runs.size() + cases.size());
  for (const auto& row : cases) {
    // The insert both tests and records the name, so the first of two rows with equal names wins.
    if (!used.insert(row.name).second) continue;
    SuiteTestRun run{row.name, {}};
    for (const auto& [key, value] : row.params) {
      // Skipping a key does not skip the run: a row left with no values still runs under its name.
      if (fixed.contains(key) || !plain.contains(key)) continue;
      run.params.emplace(key, value);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace td::spec
