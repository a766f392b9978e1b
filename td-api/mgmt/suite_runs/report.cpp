/*
 * Renders one suite run as a single HTML page with its style inline and no external resources, so
 * the saved page can be read on its own. The renderer appends to one string from top to bottom:
 * header, count tiles, run details, comparison, a table with a row per test, and excluded tests.
 * Tests come from the same grouping as the JUnit document, and their steps and evidence are looked
 * up by the last try's test run id. Missing data shows as a dash, while the comparison and
 * exclusion sections are left out when there is nothing for them.
 */
#include "td-api/mgmt/suite_runs/report.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/time.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;

namespace {

constexpr std::string_view DASH = "\xE2\x80\x94";  // an em dash

// Written to the page as it stands. The badge class names must match those returned by
// verdict_badge_class and those spelled out in the case table, or the badges lose their colours.
constexpr std::string_view STYLE = R"(<style>
:root{--bg:#f8fafc;--card:#ffffff;--ink:#0f172a;--muted:#475569;--border:#e2e8f0;--pass-bg:#dcfce7;--pass:#166534;--fail-bg:#fee2e2;--fail:#991b1b;--err-bg:#fef3c7;--err:#92400e;--cancel-bg:#f1f5f9;--cancel:#475569;--info-bg:#e0f2fe;--info:#075985;--warn-bg:#fef9c3;--warn:#854d0e}
*{box-sizing:border-box}
body{margin:0;padding:24px;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;font-size:14px;line-height:1.5;background:var(--bg);color:var(--ink)}
.wrap{max-width:1280px;margin:0 auto}
header{display:flex;flex-wrap:wrap;justify-content:space-between;gap:12px;margin-bottom:20px}
h1{font-size:22px;margin:0}
h2{font-size:16px;margin:24px 0 10px}
.sub{color:var(--muted);font-size:13px;font-family:ui-monospace,SFMono-Regular,Menlo,monospace}
.card{background:var(--card);border:1px solid var(--border);border-radius:8px;padding:16px;margin-bottom:16px}
.meta{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:10px 18px;margin:0}
.meta dt{font-size:11px;text-transform:uppercase;color:var(--muted);letter-spacing:.04em}
.meta dd{margin:0;font-weight:500;word-break:break-word}
.counts{display:grid;grid-template-columns:repeat(auto-fill,minmax(110px,1fr));gap:10px;margin-bottom:16px}
.stat{background:var(--card);border:1px solid var(--border);border-radius:8px;padding:12px;text-align:center}
.stat .n{display:block;font-size:22px;font-weight:700}
.stat .l{font-size:11px;text-transform:uppercase;color:var(--muted)}
.badge{display:inline-block;padding:2px 8px;border-radius:999px;font-size:12px;font-weight:600}
.badge-pass{background:var(--pass-bg);color:var(--pass)}
.badge-fail{background:var(--fail-bg);color:var(--fail)}
.badge-err{background:var(--err-bg);color:var(--err)}
.badge-cancel,.badge-neutral{background:var(--cancel-bg);color:var(--cancel)}
.badge-phase{background:var(--info-bg);color:var(--info);font-size:11px}
.badge-warn{background:var(--warn-bg);color:var(--warn);font-size:11px}
table{width:100%;border-collapse:collapse;background:var(--card);border:1px solid var(--border);border-radius:8px;overflow:hidden}
th,td{padding:10px 12px;border-bottom:1px solid var(--border);text-align:left;vertical-align:top}
tr:last-child td{border-bottom:none}
th{background:#f1f5f9;font-size:12px;text-transform:uppercase;color:var(--muted);letter-spacing:.03em}
.mono{font-size:12px;font-family:ui-monospace,SFMono-Regular,Menlo,monospace}
.steps{font-size:12px;margin:0;padding-left:18px}
.errbox{background:#fef2f2;border:1px solid #fecaca;color:#991b1b;padding:6px 8px;border-radius:4px;font-size:12px;margin-top:4px;white-space:pre-wrap;word-break:break-word}
.softbox{background:#fffbeb;border:1px solid #fde68a;color:#92400e;padding:6px 8px;border-radius:4px;font-size:12px;margin-top:4px}
.evlist{color:var(--muted);font-size:12px;margin:0;padding-left:16px}
footer{color:var(--muted);font-size:12px;text-align:center;margin-top:24px}
</style>
)";

// Accepts both integer kinds of Boost.JSON and gives none for a negative number, a fraction, a
// text or a missing member.
std::optional<std::uint64_t> unsigned_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The view points into the JSON value or the fallback text, so it is valid only as long as they
// are.
std::string_view string_of(const json::value* v, std::string_view otherwise) {
  if (v != nullptr && v->is_string()) return v->get_string();
  return otherwise;
}

// Returns unescaped text; callers escape the joined result.
std::string joined_or_dash(const std::vector<std::string>& items) {
  if (items.empty()) return std::string(DASH);
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

// Escapes both arguments, so callers pass raw text such as "Source & Revision". Text that is
// already escaped would show its entities on the page.
void meta_row(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("<div><dt>{}</dt><dd>{}</dd></div>", escape_html(label), escape_html(value));
}

}  // namespace

// Suits both element text and quoted attribute values, since both quote characters are replaced.
// Unlike the XML escape it keeps control characters.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes a result or, for an unfinished case or run, a state; a text that is none of the listed
// results gets the neutral badge.
std::string_view verdict_badge_class(std::string_view verdict) {
  if (verdict == "passed") return "badge-pass";
  if (verdict == "failed") return "badge-fail";
  if (verdict == "error" || verdict == "unknown") return "badge-err";
  if (verdict == "cancelled") return "badge-cancel";
  return "badge-neutral";
}

// 999 gives "999ms", 1000 gives "1.00s" and 1234 gives "1.23s".
std::string format_case_duration(std::optional<std::int64_t> ms) {
  if (!ms) return std::string(DASH);
  if (*ms < 1000) return fmt::format("{}ms", *ms);
  return fmt::format("{:.2f}s", static_cast<double>(*ms) / 1000.0);
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB", but
// 1048575 is still below the limit and rounds to "1024.0 KiB".
std::string format_evidence_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

// The document is only read, and the groups point into its cases, so it must stay unchanged for
// the whole call.
std::string render_suite_run_report(const RunDocument& doc) {
  const auto& run = doc.run;
  const auto groups = group_case_tries(doc.cases);
  const std::string name = run.suite_name.value_or("Ad-hoc tests");
  const std::string state(core::enum_text(run.state));
  // A run without a result shows its state as the verdict, so the details row then names the state
  // twice.
  const std::string verdict = run.result ? std::string(core::enum_text(*run.result)) : state;
  const std::string id = run.id.to_string();

  std::string out;
  // Starting capacity only, to save early reallocations; the string grows past it when the run is
  // larger.
  out.reserve(16 * 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  out += fmt::format("<title>Audit Report {} {} ({})</title>\n", DASH, escape_html(name), id);
  out += STYLE;
  out += "</head>\n<body>\n<div class=\"wrap\">\n";

  out += "<header><div>";
  out += fmt::format("<h1>Suite Run Audit Report: {}</h1>", escape_html(name));
  out += fmt::format("<div class=\"sub\">Run ID: {}</div>", id);
  out += "</div><div>";
  out += fmt::format("<span class=\"badge {}\">{}</span>", verdict_badge_class(verdict),
                     escape_html(verdict));
  out += "</div></header>\n";

  out += "<div class=\"counts\">";
  // The label goes in unescaped, which is why only literals are passed.
  auto tile = [&](std::uint64_t n, std::string_view label) {
    out += fmt::format("<div class=\"stat\"><span class=\"n\">{}</span><span class=\"l\">{}</span></div>",
                       n, label);
  };
  // This number is counted from the grouped rows, while the tiles after it come from counters
  // stored on the run, so the two need not add up.
  tile(groups.size(), "Cases");
  // Negative counters are raised to zero before the cast, which would otherwise show them as huge
  // numbers.
  tile(static_cast<std::uint64_t>(std::max(0, run.passed)), "Passed");
  tile(static_cast<std::uint64_t>(std::max(0, run.failed)), "Failed");
  tile(static_cast<std::uint64_t>(std::max(0, run.error)), "Error");
  tile(static_cast<std::uint64_t>(std::max(0, run.cancelled)), "Cancelled");
  tile(static_cast<std::uint64_t>(std::max(0, run.flaky)), "Flaky");
  tile(static_cast<std::uint64_t>(std::max(0, run.quarantined)), "Quarantined");
  out += "</div>\n";

  // Earlier tries are included, so this is the time spent on all rows and not the run's elapsed
  // time.
  std::int64_t total_ms = 0;
  for (const auto& row : doc.cases)
    if (row.duration_ms) total_ms += *row.duration_ms;
  // A sum above 2147483647 ms, about 24.8 days, is shown as a dash.
  std::string total = total_ms > std::numeric_limits<std::int32_t>::max()
                          ? std::string(DASH)
                          : format_case_duration(total_ms);
  // A run of revision 7 reads "files (r7)"; the change set id is added inside the brackets only
  // when the run has one.
  std::string source = run.change_set_id
                           ? fmt::format("{} (r{}, change set {})", run.source, run.revision_id,
                                         run.change_set_id->to_string())
                           : fmt::format("{} (r{})", run.source, run.revision_id);
  // The resolved name comes first. Without one, a scheduled run names its trigger and any other
  // run gets a dash.
  std::string requester = doc.requester_name ? *doc.requester_name
                          : run.trigger == store::SuiteRunTrigger::schedule
                              ? std::string("schedule")
                              : std::string(DASH);
  const auto* params = run.params.if_object();
  out += "<section class=\"card\"><dl class=\"meta\">";
  meta_row(out, "Suite", name);
  meta_row(out, "State / Verdict", fmt::format("{} / {}", state, verdict));
  meta_row(out, "Source & Revision", source);
  meta_row(out, "Environment", run.environment.value_or(std::string(DASH)));
  meta_row(out, "Ref", run.label.value_or(std::string(DASH)));
  meta_row(out, "Trigger", core::enum_text(run.trigger));
  meta_row(out, "Requested By", requester);
  // A run that sets no evidence mode is shown as following the test's default.
  meta_row(out, "Evidence Mode", run.evidence.value_or("test default"));
  meta_row(out, "Created", core::format_rfc3339(run.created_at));
  meta_row(out, "Finished",
           run.finished_at ? core::format_rfc3339(*run.finished_at) : std::string(DASH));
  meta_row(out, "Total Case Duration", total);
  // Parameters that are empty or not an object show as a dash instead of as empty braces.
  meta_row(out, "Request Parameters",
           params && !params->empty() ? core::to_json_text(*params) : std::string(DASH));
  out += "</dl></section>\n";

  if (doc.comparison) {
    const auto& c = *doc.comparison;
    out += "<section class=\"card\"><h2>Comparison with Previous Run</h2><dl class=\"meta\">";
    // These rows are written by hand because the helper for detail rows can't set a class on the
    // value.
    out += fmt::format("<div><dt>Previous Run</dt><dd class=\"mono\">{}</dd></div>",
                       c.run.to_string());
    out += fmt::format("<div><dt>New Failures</dt><dd>{}</dd></div>",
                       escape_html(joined_or_dash(c.new_failures)));
    out += fmt::format("<div><dt>Fixed</dt><dd>{}</dd></div>", escape_html(joined_or_dash(c.fixed)));
    out += fmt::format("<div><dt>Still Failing</dt><dd>{}</dd></div>",
                       escape_html(joined_or_dash(c.still_failing)));
    out += "</dl></section>\n";
  }

  out += "<h2>Cases</h2>\n<table><thead><tr>";
  // The heads are inserted without escaping, so their ampersands are already entities here.
  for (std::string_view head : {"Phase", "Test &amp; Variant", "Runner", "Duration", "Verdict",
                                "Steps", "Errors &amp; Soft Failures", "Evidence"})
    out += fmt::format("<th>{}</th>", head);
  out += "</tr></thead><tbody>\n";
  for (const auto& g : groups) {
    const auto& last = *g.last;
    // Stays null both when the last try has no test run and when the document does not hold that
    // run; the steps and soft failures cells then have nothing to list.
    const store::TestRun* test_run = nullptr;
    if (last.test_run_id)
      if (auto found = doc.test_runs.find(*last.test_run_id); found != doc.test_runs.end())
        test_run = &found->second;
    const std::string case_verdict = test_verdict(last);

    out += fmt::format("<tr><td><span class=\"badge badge-phase\">{}</span></td>",
                       core::enum_text(last.phase));
    // The name and the variant are written separately so the variant can have its own style,
    // instead of using the joined display name.
    out += "<td><strong>" + escape_html(last.test_name) + "</strong>";
    if (last.variant) out += fmt::format(" <span class=\"mono\">[{}]</span>", escape_html(*last.variant));
    // The same rule as the flaky member of the JSON case record: passed, but after the first try.
    if (last.result == store::SuiteResult::passed && last.try_no > 1)
      out += " <span class=\"badge badge-warn\">flaky</span>";
    if (last.quarantined) out += " <span class=\"badge badge-warn\">quarantined</span>";
    if (const auto* p = last.params.if_object(); p && !p->empty())
      out += fmt::format("<div class=\"sub\">params: {}</div>", escape_html(core::to_json_text(*p)));
    out += "</td>";

    // Holds markup-ready text: either the dash or a name escaped on assignment, so it is inserted
    // below as it is.
    std::string runner(DASH);
    if (last.agent_instance_id)
      if (auto found = doc.runner_names.find(*last.agent_instance_id);
          found != doc.runner_names.end())
        runner = escape_html(found->second);
    out += fmt::format("<td class=\"mono\">{}</td>", runner);
    out += fmt::format("<td class=\"mono\">{}</td>",
                       format_case_duration(last.duration_ms ? std::optional<std::int64_t>(
                                                                   *last.duration_ms)
                                                             : std::nullopt));
    out += fmt::format("<td><span class=\"badge {}\">{}</span>", verdict_badge_class(case_verdict),
                       escape_html(case_verdict));
    // The second test covers a group whose last row has try number 1 but still has rows before it.
    // A third try after two others reads "try 3 (2 earlier)".
    if (last.try_no > 1 || !g.earlier.empty())
      out += fmt::format("<div class=\"sub\">try {} ({} earlier)</div>", last.try_no,
                         g.earlier.size());
    out += "</td>";

    out += "<td>";
    const auto* steps = test_run ? test_run->steps.if_array() : nullptr;
    if (steps && !steps->empty()) {
      out += "<ol class=\"steps\">";
      for (const auto& element : *steps) {
        const auto* step = element.if_object();
        // A step that is not an object is read as this empty one. It is listed as "step" with
        // result "unknown" instead of being dropped, so the numbering still matches the stored
        // array.
        static const json::object none;
        const auto& s = step ? *step : none;
        const std::string result(string_of(s.if_contains("result"), "unknown"));
        std::string timing;
        if (const auto* d = s.if_contains("duration_ms"); d && (d->is_int64() || d->is_uint64()))
          timing = fmt::format("{}ms", d->is_int64() ? d->get_int64()
                                                     : static_cast<std::int64_t>(d->get_uint64()));
        if (auto line = unsigned_of(s.if_contains("line"))) timing += fmt::format(" L{}", *line);
        out += fmt::format(
            "<li><strong>{}</strong> <span class=\"badge {}\">{}</span> <span class=\"mono\">{}</span>",
            escape_html(string_of(s.if_contains("name"), "step")), verdict_badge_class(result),
            escape_html(result), escape_html(timing));
        if (const auto* e = s.if_contains("error"); e && e->is_string())
          out += fmt::format("<div class=\"errbox\">{}</div>", escape_html(e->get_string()));
        out += "</li>";
      }
      out += "</ol>";
    } else {
      out += DASH;
    }
    out += "</td>";

    out += "<td>";
    const auto* soft = test_run ? test_run->soft_failures.if_array() : nullptr;
    // Needed twice: to open the box here and, further down, to decide whether the cell gets a
    // dash.
    const bool has_soft = soft && !soft->empty();
    if (last.message)
      out += fmt::format("<div class=\"errbox\">{}</div>", escape_html(*last.message));
    if (has_soft) {
      out += "<div class=\"softbox\"><strong>Soft failures:</strong><ul>";
      for (const auto& element : *soft) {
        static const json::object none;
        const auto* item = element.if_object();
        const auto& s = item ? *item : none;
        std::string text;
        if (const auto* step = s.if_contains("step"); step && step->is_string())
          text += "[" + std::string(step->get_string()) + "] ";
        text += string_of(s.if_contains("message"), "");
        if (auto line = unsigned_of(s.if_contains("line"))) text += fmt::format(" (line {})", *line);
        out += "<li>" + escape_html(text) + "</li>";
      }
      out += "</ul></div>";
    }
    // The dash appears only if neither box was written, so the cell is never blank.
    if (!last.message && !has_soft) out += DASH;
    out += "</td>";

    out += "<td>";
    // Set only for a non-empty list, so a test run without evidence looks the same as no test run.
    const std::vector<store::TestEvidence>* items = nullptr;
    if (last.test_run_id)
      if (auto found = doc.evidence.find(*last.test_run_id);
          found != doc.evidence.end() && !found->second.empty())
        items = &found->second;
    if (items) {
      std::uint64_t bytes = 0;
      // An ordered map, so the kinds appear sorted by name whatever the order of the items, as in
      // "2 log, 1 trace".
      std::map<std::string, std::size_t> kinds;
      for (const auto& e : *items) {
        // A negative size counts as zero here and in the list below, so the total agrees with the
        // items.
        bytes += static_cast<std::uint64_t>(std::max(0, e.size));
        ++kinds[e.kind];
      }
      std::string kind_text;
      for (const auto& [kind, n] : kinds) {
        if (!kind_text.empty()) kind_text += ", ";
        kind_text += fmt::format("{} {}", n, kind);
      }
      out += fmt::format("<div><strong>{} item(s)</strong> ({})</div><div class=\"sub\">{}</div>",
                         items->size(), format_evidence_size(bytes), escape_html(kind_text));
      out += "<ul class=\"evlist\">";
      // The id is present here, because items is set only inside the check for it.
      const std::string run_id = last.test_run_id->to_string();
      // The path is printed as text relative to the API host, not as a link, so the page does not
      // depend on where it is opened.
      for (const auto& e : *items)
        out += fmt::format("<li class=\"mono\">#{} {} ({}, {}) {} /api/v1/test-runs/{}/evidence/{}</li>",
                           e.idx, escape_html(e.kind), escape_html(e.media_type),
                           format_evidence_size(static_cast<std::uint64_t>(std::max(0, e.size))),
                           DASH, run_id, e.idx);
      out += "</ul>";
    } else {
      out += DASH;
    }
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";

  // A list that can't be read is treated like an empty one: the section is left out and the rest
  // of the report is still written.
  if (auto excluded = read_excluded(run.excluded); excluded && !excluded->empty()) {
    out += "<section class=\"card\" style=\"margin-top:16px\"><h2>Excluded Tests</h2><ul>";
    for (const auto& [test, reason] : *excluded)
      out += fmt::format("<li><strong>{}</strong>: {}</li>", escape_html(test), escape_html(reason));
    out += "</ul></section>\n";
  }
  out += fmt::format("<footer>Generated by Taldrin {} self-contained audit report</footer>\n", DASH);
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace td::api::mgmt::suite_runs
