/*
 * Turns the stored rows of one suite run into JUnit XML text. Rows are first grouped so that the
 * tries of one test become one testcase; one pass then counts verdicts and a second writes the
 * testcases, because the totals are attributes of the opening tag and precede the body. Both
 * passes sort verdicts by the same rules, so a change to one needs the matching change in the
 * other. Names and messages from the rows are escaped once, as they enter the markup.
 */
#include "td-api/mgmt/suite_runs/junit.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"
#include "td-core/time.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;

namespace {

// The remainder is zero-padded to three digits so that it reads as a decimal fraction: 1234 gives
// "1.234" and 5 gives "0.005", not "0.5".
std::string seconds_text(std::int64_t ms) {
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// Used for earlier tries, where a row without a result is written as "failed".
std::string result_text(const std::optional<store::SuiteResult>& result) {
  return result ? std::string(core::enum_text(*result)) : std::string("failed");
}

// Escapes the value but neither the name nor the indent, so callers pass plain literals for those
// two.
void property(std::string& out, std::string_view indent, std::string_view name,
              std::string_view value) {
  out += fmt::format("{}<property name=\"{}\" value=\"{}\"/>\n", indent, name, escape_xml(value));
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // The cast keeps the bytes of multi-byte UTF-8 characters, which are 128 and up. Where
        // char is signed they would otherwise compare as negative, fall below 32 and be dropped.
        if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

// Falls back to the try's own message whenever the step list can't be used: no test run id, no
// such run in the map, steps that are not an array, or no step that qualifies. The returned text
// is raw, so the caller escapes it.
std::string junit_failure_detail(const store::SuiteRunCaseRecord& attempt,
                                 const std::map<Uuid, store::TestRun>& test_runs) {
  const std::string message = attempt.message.value_or("");
  if (!attempt.test_run_id) return message;
  auto found = test_runs.find(*attempt.test_run_id);
  if (found == test_runs.end()) return message;
  const auto* steps = found->second.steps.if_array();
  if (steps == nullptr) return message;
  for (const auto& element : *steps) {
    const auto* step = element.if_object();
    if (step == nullptr) continue;
    const auto* result = step->if_contains("result");
    // A step without a readable result says nothing about the failure, so the search moves on to
    // the next one.
    if (result == nullptr || !result->is_string()) continue;
    if (result->get_string() == "passed" || result->get_string() == "not_run") continue;
    const auto* name = step->if_contains("name");
    const std::string quoted =
        core::debug_quote(name && name->is_string() ? std::string_view(name->get_string()) : "");
    std::string where = fmt::format("step {}", quoted);
    // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. A
    // negative or non-integer line leaves the text at the step name alone.
    if (const auto* line = step->if_contains("line")) {
      if (line->is_uint64()) where = fmt::format("step {}, line {}", quoted, line->get_uint64());
      else if (line->is_int64() && line->get_int64() >= 0)
        where = fmt::format("step {}, line {}", quoted, line->get_int64());
    }
    const auto* error = step->if_contains("error");
    return fmt::format("{}: {}", where,
                       error && error->is_string() ? std::string(error->get_string()) : message);
  }
  return message;
}

std::string write_suite_run_junit(const RunDocument& doc) {
  using store::SuiteResult;
  const auto& run = doc.run;
  const auto groups = group_case_tries(doc.cases);
  // Escaped once here and reused for the suite name and each classname; escaping it again would
  // turn "&amp;" into "&amp;amp;".
  const std::string suite = escape_xml(run.suite_name.value_or("tests"));

  std::int64_t failures = 0, errors = 0, skipped = 0, total_ms = 0;
  // Sums all rows, earlier tries included, while each testcase shows only its last try's time. A
  // test tried for 2000 ms and then 3000 ms adds 5.000 to the suite but reads 3.000 itself.
  for (const auto& row : doc.cases)
    if (row.duration_ms) total_ms += *row.duration_ms;
  for (const auto& g : groups) {
    const auto& last = *g.last;
    if (last.quarantined) {
      // A quarantined case never counts as a failure or an error. Anything but a pass is skipped,
      // and that includes a case with no result yet, since an empty optional differs from passed.
      if (last.result == SuiteResult::cancelled || last.result != SuiteResult::passed) ++skipped;
      continue;
    }
    if (last.result == SuiteResult::failed) ++failures;
    else if (!last.result || last.result == SuiteResult::error ||
             last.result == SuiteResult::unknown)
      ++errors;
    else if (last.result == SuiteResult::cancelled) ++skipped;
  }

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" "
      "time=\"{}\" timestamp=\"{}\" id=\"{}\">\n",
      suite, groups.size(), failures, errors, skipped, seconds_text(total_ms),
      core::format_rfc3339(run.created_at), run.id.to_string());
  out += "  <properties>\n";
  property(out, "    ", "suite_run", run.id.to_string());
  property(out, "    ", "source", run.source);
  property(out, "    ", "revision", std::to_string(run.revision_id));
  property(out, "    ", "trigger", core::enum_text(run.trigger));
  // Environment, label and result are left out when absent, rather than written with an empty
  // value.
  if (run.environment) property(out, "    ", "environment", *run.environment);
  if (run.label) property(out, "    ", "ref", *run.label);
  if (run.result) property(out, "    ", "result", core::enum_text(*run.result));
  out += "  </properties>\n";

  for (const auto& g : groups) {
    const auto& last = *g.last;
    out += fmt::format("  <testcase name=\"{}\" classname=\"{}\" time=\"{}\">\n",
                       escape_xml(test_display_name(last)), suite,
                       seconds_text(last.duration_ms.value_or(0)));
    out += "    <properties>\n";
    property(out, "      ", "attempt", std::to_string(last.attempt));
    property(out, "      ", "try", std::to_string(last.try_no));
    // Only rows outside the ordinary case phase carry a phase property.
    if (last.phase != store::SuiteCasePhase::case_)
      property(out, "      ", "phase", core::enum_text(last.phase));
    if (last.variant) property(out, "      ", "variant", *last.variant);
    if (last.quarantined) property(out, "      ", "quarantined", "true");
    // An agent id with no entry in the name map yields no runner property at all.
    if (last.agent_instance_id)
      if (auto name = doc.runner_names.find(*last.agent_instance_id);
          name != doc.runner_names.end())
        property(out, "      ", "runner", name->second);
    if (last.test_run_id) property(out, "      ", "test_run", last.test_run_id->to_string());
    out += "    </properties>\n";

    const std::string message = escape_xml(last.message.value_or(""));
    const std::string state(core::enum_text(last.state));
    // A passed case matches no branch in either half, so its testcase gets no verdict element, as
    // JUnit readers expect of a pass.
    if (!last.quarantined) {
      if (last.result == SuiteResult::failed) {
        out += fmt::format("    <failure message=\"{}\" type=\"failed\">{}</failure>\n", message,
                           escape_xml(junit_failure_detail(last, doc.test_runs)));
      } else if (last.result == SuiteResult::error || last.result == SuiteResult::unknown) {
        out += fmt::format("    <error message=\"{}\" type=\"{}\">{}</error>\n", message,
                           core::enum_text(*last.result), message);
      } else if (last.result == SuiteResult::cancelled) {
        out += fmt::format("    <skipped message=\"{}\"/>\n", message);
      } else if (!last.result) {
        out += fmt::format("    <error message=\"not finished\" type=\"{}\"/>\n", state);
      }
    } else {
      // The prefix is joined to the unescaped message and the whole is escaped afterwards;
      // starting from the escaped message would escape it twice.
      const std::string raw = last.message.value_or("");
      if (last.result == SuiteResult::failed) {
        out += fmt::format("    <skipped type=\"quarantined\" message=\"{}\">{}</skipped>\n",
                           escape_xml("quarantined: " + raw),
                           escape_xml(junit_failure_detail(last, doc.test_runs)));
      } else if (last.result == SuiteResult::error || last.result == SuiteResult::unknown) {
        out += fmt::format(
            "    <skipped type=\"quarantined\" message=\"{}\"/>\n",
            escape_xml(fmt::format("quarantined ({}): {}", core::enum_text(*last.result), raw)));
      } else if (last.result == SuiteResult::cancelled) {
        out += fmt::format("    <skipped message=\"{}\"/>\n", message);
      } else if (!last.result) {
        out += fmt::format(
            "    <skipped type=\"quarantined\" message=\"quarantined: not finished ({})\"/>\n",
            state);
      }
    }
    // The last try decides the element for all earlier ones. Failed then passed gives a
    // flakyFailure and no failure; failed then failed gives a failure followed by a rerunFailure.
    // This holds for quarantined cases too.
    const char* element = last.result == SuiteResult::passed ? "flakyFailure" : "rerunFailure";
    for (const auto* earlier : g.earlier) {
      out += fmt::format("    <{} message=\"{}\" type=\"{}\">{}</{}>\n", element,
                         escape_xml(earlier->message.value_or("")),
                         escape_xml(result_text(earlier->result)),
                         escape_xml(junit_failure_detail(*earlier, doc.test_runs)), element);
    }
    out += "  </testcase>\n";
  }
  out += "</testsuite>\n";
  return out;
}

}  // namespace td::api::mgmt::suite_runs
