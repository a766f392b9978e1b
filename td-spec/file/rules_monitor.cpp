/*
 * Validates one Monitor or one Usage object on its own and appends what it finds wrong to the
 * caller's Diagnostics. Checking carries on after a failure, so a single run can report several
 * unrelated mistakes, in the order of the numbered steps. The Usage path handles its scalar fields
 * first, then hands the product list and the optional web section to two helpers. Both helpers
 * keep a local record of the names met so far to find clashes within the object. Durations and
 * glob patterns are parsed here just to see whether they parse.
 */
#include "td-spec/file/rules_monitor.hpp"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/glob.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/check/value_checks.hpp"

namespace td::spec {
namespace {

std::string q(std::string_view text) { return core::debug_quote(text); }

bool is_product_name(std::string_view name) {
  return rules_detail::all_bytes(name,
                                 [](char c) { return rules_detail::is_word_char(c) || c == '-'; });
}

// The name a web domain is reported under: trimmed, without leading "*."
// wildcards, in lower case.
std::string report_name(std::string_view domain) {
  // The trim has to come before the wildcard loop, because a leading space would hide the "*."
  // prefix. The loop strips repeated prefixes, so " *.*.Example.com" becomes "Example.com" here
  // and "example.com" after the loop below.
  std::string_view rest = core::trim_white_space(domain);
  while (rest.starts_with("*.")) rest.remove_prefix(2);
  std::string out(rest);
  // Lowers the ASCII letters A to Z and leaves other bytes alone, so multi-byte UTF-8 sequences
  // pass through unchanged and the result does not depend on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_products(std::string_view file, const Usage& usage, Diagnostics& out) {
  // Holds the well-formed names met so far. Insertion happens in the else-if below, so a malformed
  // name used twice gets two pattern errors and no duplicate error.
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < usage.products.size(); ++i) {
    const auto& product = usage.products[i];
    const std::string name_path = fmt::format("spec.products.{}.name", i);
    if (!is_product_name(product.name)) {
      push_syntax_error(out, file, "usage.product_name",
                        fmt::format("product name {} must match [a-z0-9_-]+", q(product.name)),
                        name_path);
    } else if (!names.insert(product.name).second) {
      // The insert failed because an earlier product holds this name. The error points at the
      // later product; the first one is not reported.
      push_syntax_error(out, file, "usage.product_name",
                        fmt::format("product {} is named twice", q(product.name)), name_path);
    }
    // Stands apart from the chain above because "other" is a well-formed name: a second product
    // called "other" gets both the duplicate error and this one.
    if (product.name == "other") {
      push_syntax_error(
          out, file, "usage.product_name",
          fmt::format("{} is the name unmatched apps are reported under", q(product.name)),
          name_path);
    }
    if (product.match.empty()) {
      push_syntax_error(out, file, "usage.product_match",
                        "a product needs at least one match pattern",
                        fmt::format("spec.products.{}.match", i));
    }
    for (std::size_t j = 0; j < product.match.size(); ++j) {
      // The compiled glob is dropped after the test. Its error message is passed on, and the path
      // carries both indexes, such as spec.products.0.match.2.
      if (auto glob = core::compile_glob_pattern(product.match[j]); !glob) {
        push_syntax_error(out, file, "usage.product_match",
                          fmt::format("pattern {}: {}", q(product.match[j]), glob.error().message),
                          fmt::format("spec.products.{}.match.{}", i, j));
      }
    }
  }
}

void check_web(std::string_view file, const UsageWeb& web, Diagnostics& out) {
  if (web.domains.empty()) {
    push_syntax_error(out, file, "usage.web_domains",
                      "web.domains lists the domains to count; without one, remove web",
                      "spec.web.domains");
  }
  // Finds domains that differ as written but would end up under one report name.
  std::map<std::string, std::string, std::less<>>
      reported;  // report name -> the domain that last set it
  for (std::size_t j = 0; j < web.domains.size(); ++j) {
    const std::string& domain = web.domains[j];
    const std::string path = fmt::format("spec.web.domains.{}", j);
    if (auto glob = core::compile_glob_pattern(domain); !glob) {
      push_syntax_error(out, file, "usage.web_domains",
                        fmt::format("domain {}: {}", q(domain), glob.error().message), path);
      // A rejected domain skips the rest of the loop, so it is not entered in the map and cannot
      // cause a clash with a later one.
      continue;
    }
    // An empty entry gets the same message as a bare "*".
    if (domain.empty() || domain == "*") {
      push_syntax_error(out, file, "usage.web_domains", "a domain allowlist cannot be \"*\"", path);
      continue;
    }
    std::string name = report_name(domain);
    // "*.Example.com" followed by "example.com" gives the name "example.com" twice, so the second
    // entry is reported and the message quotes both spellings.
    if (auto earlier = reported.find(name); earlier != reported.end()) {
      push_syntax_error(out, file, "usage.web_domains",
                        fmt::format("{} and {} would both be reported as {}", q(domain),
                                    q(earlier->second), q(name)),
                        path);
    }
    // Overwrites on a clash, so with three clashing domains the third message names the second
    // one, not the first. The move comes last because the message above still needs the name.
    reported.insert_or_assign(std::move(name), domain);
  }
  // The threshold is optional: when absent there is nothing to check, and when present it has to
  // parse.
  if (web.idle_threshold && !core::parse_duration(*web.idle_threshold)) {
    push_syntax_error(out, file, "spec.invalid_duration",
                      fmt::format("invalid idleThreshold {}", q(*web.idle_threshold)),
                      "spec.web.idleThreshold");
  }
}

}  // namespace

void check_monitor_object(std::string_view file, const Monitor& monitor, Diagnostics& out) {
  // 1.
  check_run_environment_and_params("monitor", file, monitor.environment, monitor.params, out);

  // 2.
  if (!core::parse_duration(monitor.interval)) {
    push_syntax_error(out, file, "spec.invalid_duration",
                      fmt::format("invalid duration {}", q(monitor.interval)), "spec.interval");
  }

  // 3.
  if (monitor.timeout) {
    if (auto timeout = core::parse_duration(*monitor.timeout); !timeout) {
      push_syntax_error(out, file, "spec.invalid_duration",
                        fmt::format("invalid duration {}", q(*monitor.timeout)), "spec.timeout");
    } else if (timeout->seconds > 60 || (timeout->seconds == 60 && timeout->nanos > 0)) {
      // The limit is inclusive and takes the fraction into account: exactly 60s passes, while 60s
      // plus one nanosecond fails through the nanos test.
      push_syntax_error(out, file, "monitor.timeout", "timeout is at most 60s", "spec.timeout");
    }
  }

  // 4.
  if (monitor.test.empty())
    push_syntax_error(out, file, "monitor.test", "test names the Test to run", "spec.test");
}

void check_usage_object(std::string_view file, const Usage& usage, Diagnostics& out) {
  // 1. The source counts whole hours.
  if (auto interval = core::parse_duration(usage.interval); !interval) {
    push_syntax_error(out, file, "spec.invalid_duration",
                      fmt::format("invalid duration {}", q(usage.interval)), "spec.interval");
  } else if (interval->seconds < 3600) {
    // Whole seconds are enough for this lower bound: 59m59s is 3599 and fails, 1h is 3600 and
    // passes, and a fraction added to 3599 seconds still falls short of the hour.
    push_syntax_error(out, file, "usage.interval",
                      "interval is at least 1h: the source reports whole hours", "spec.interval");
  }

  // 2.
  if (usage.port < 1024)
    push_syntax_error(out, file, "usage.port", "port is above 1023", "spec.port");

  // 3.
  if (const auto& unmapped = usage.apps.unmapped;
      unmapped && *unmapped != "drop" && *unmapped != "bucket") {
    // Leaving the field unset is accepted; a value that is set has to equal one of the two words
    // exactly, including case.
    push_syntax_error(out, file, "usage.unmapped",
                      fmt::format("unmapped is drop or bucket, not {}", q(*unmapped)),
                      "spec.apps.unmapped");
  }

  // 4, 5.
  check_products(file, usage, out);
  if (usage.web) check_web(file, *usage.web, out);
}

}  // namespace td::spec
