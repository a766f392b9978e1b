#pragma once
// A suite run as a self-contained HTML5 audit report: embedded stylesheet,
// no scripts and no external assets; every text that comes from data is
// escaped, and evidence is named by its API path in text, not linked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/mgmt/suite_runs/records.hpp"

namespace td::api::mgmt::suite_runs {

// The five markup characters become entities; everything else is kept.
std::string escape_html(std::string_view text);

// "badge-pass", "badge-fail", "badge-err", "badge-cancel" or "badge-neutral".
std::string_view verdict_badge_class(std::string_view verdict);

// None: an em dash; below a second "{n}ms"; else seconds with two decimals.
std::string format_case_duration(std::optional<std::int64_t> ms);

// "1023 B", "1.0 KiB", "1.0 MiB".
std::string format_evidence_size(std::uint64_t bytes);

std::string render_suite_run_report(const RunDocument& doc);

}  // namespace td::api::mgmt::suite_runs
