/*
 * Decides the values one test run starts with and refuses the run if anything is wrong.
 * resolve_test_run_params first reports request names that may not be set there, then fills one
 * ResolvedTestRun in a fixed order: parameters, secrets, then the browser and desktop targets,
 * which read the parameters just stored. The helpers share that result and one Diagnostics list
 * and leave later steps to run after a failure, so a caller sees several problems at once; a
 * non-empty list discards the result. parse_run_param_override instead stops at its first error,
 * converting text against the declaration that find_run_param_declaration picks.
 */
#include "td-spec/file/run_params.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-core/result.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {

namespace {

void add(Diagnostics& out, std::string_view code, std::string message) {
  out.push_back(error_diagnostic(core::Level::spec, code, std::move(message)));
}

bool has_code(const Diagnostics& list, std::string_view code) {
  return std::ranges::any_of(list, [&](const Diagnostic& d) { return d.code == code; });
}

// A target that cannot be resolved because a refused or missing value is
// already reported says nothing new.
void add_unresolved_target(Diagnostics& out, std::string message) {
  // The codes are looked up in the whole list, so parameters and secrets must be resolved before a
  // target. Staying silent still fails the run, because the entry that silences this message is
  // itself in the list.
  if (has_code(out, "param.type") || has_code(out, "param.missing")) return;
  add(out, "param.missing", std::move(message));
}

// The Secret name of an environment entry { secretRef = "<Secret>" }.
std::optional<std::string_view> secret_ref_entry(const boost::json::value& value) {
  const auto* table = value.if_object();
  // An extra key makes the entry invalid: { secretRef = "x", other = 1 } has size 2 and yields
  // nullopt.
  if (table == nullptr || table->size() != 1) return std::nullopt;
  const auto* ref = table->if_contains("secretRef");
  if (ref == nullptr || !ref->is_string()) return std::nullopt;
  return std::string_view(ref->get_string());
}

bool is_bad_desktop_app(std::string_view app) {
  // The limit counts bytes, so 200 pass and 201 fail. The character set needs its explicit length
  // 3: it begins with a null byte, and a length taken from the literal would be 0 and match
  // nothing.
  return core::trim_white_space(app).empty() || app.size() > 200 ||
         app.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

void resolve_params(const Test& test, const std::set<std::string>& target_fields,
                    const Environment* environment, const boost::json::object& run_params,
                    const boost::json::object& request_params, ResolvedTestRun& out,
                    Diagnostics& diagnostics) {
  for (const auto& [name, param] : test.params) {
    const boost::json::value* value = nullptr;
    std::string_view source;
    // A parameter the target uses skips the request here and falls through to the run's params;
    // the request entry itself is reported by resolve_test_run_params.
    if (!target_fields.contains(name)) {
      if ((value = request_params.if_contains(name))) source = "the request";
    }
    // A source counts as soon as it holds the name, whatever the value. If params has n = 1.5 for
    // an integer, the run fails instead of trying the environment or the default.
    if (value == nullptr && (value = run_params.if_contains(name))) source = "params";
    if (value == nullptr && environment != nullptr) {
      if (auto it = environment->values.find(name); it != environment->values.end()) {
        value = &it->second;
        source = "the environment";
      }
    }
    if (value == nullptr && param.default_value) {
      value = &*param.default_value;
      source = "the default";
    }
    // An optional parameter without a value is skipped silently; a target that needs it reports it
    // later.
    if (value == nullptr) {
      if (param.required)
        add(diagnostics, "param.missing",
            fmt::format("parameter {} is required and has no value", name));
      continue;
    }
    if (auto fit = check_param_value(param, *value); !fit) {
      add(diagnostics, "param.type",
          fmt::format("parameter {} from {}: {}", name, source, fit.error().message));
      continue;
    }
    out.params.emplace(name, *value);
  }
}

void resolve_secrets(const Test& test, const Environment* environment, ResolvedTestRun& out,
                     Diagnostics& diagnostics) {
  for (const auto& [name, secret] : test.secrets) {
    if (environment != nullptr) {
      if (auto it = environment->values.find(name); it != environment->values.end()) {
        if (auto ref = secret_ref_entry(it->second)) {
          out.secrets.emplace(name, std::string(*ref));
        } else {
          // An entry of the wrong shape is an error even when the test has its own secret_ref; the
          // continue below prevents that fallback.
          add(diagnostics, "param.type",
              fmt::format("secret {} from the environment: expected {{ secretRef = \"<Secret>\" }}",
                          name));
        }
        continue;
      }
    }
    if (secret.secret_ref) {
      out.secrets.emplace(name, *secret.secret_ref);
    } else {
      add(diagnostics, "param.missing",
          fmt::format("secret {} is required and its environment names no Secret", name));
    }
  }
}

void resolve_browser(const Test& test, ResolvedTestRun& out, Diagnostics& diagnostics) {
  auto browser = resolve_test_browser_target(test, out.params);
  if (!browser) {
    add_unresolved_target(diagnostics, std::move(browser.error().message));
    return;
  }
  if (!browser->start_url.starts_with("https://") && !browser->start_url.starts_with("http://")) {
    add(diagnostics, "param.start_url",
        fmt::format("startUrl {} is not an http(s) URL", core::debug_quote(browser->start_url)));
  }
  for (auto& problem : check_browser_target(*browser))
    add(diagnostics, "param.browser", std::move(problem));
  // Stored even when problems were added above; the caller drops the whole result once the list
  // has an entry.
  out.browser = std::move(*browser);
}

void resolve_desktop(const Test& test, ResolvedTestRun& out, Diagnostics& diagnostics) {
  auto desktop = resolve_desktop_target(*test.desktop, out.params);
  if (!desktop) {
    add_unresolved_target(diagnostics, std::move(desktop.error().message));
    return;
  }
  if (is_bad_desktop_app(desktop->app)) {
    add(diagnostics, "param.desktop",
        fmt::format("desktop.app {} is empty or invalid", core::debug_quote(desktop->app)));
  }
  const bool nul_arg = std::ranges::any_of(
      desktop->args, [](const std::string& arg) { return arg.find('\0') != std::string::npos; });
  if (nul_arg) add(diagnostics, "param.desktop", "desktop.args cannot contain null bytes");
  out.desktop = std::move(*desktop);
}

Diagnostics reword(Diagnostics diagnostics, std::string_view file, std::string_view prefix) {
  for (auto& d : diagnostics) {
    d.message = fmt::format("{}{}", prefix, d.message);
    d = diagnostic_with_file(std::move(d), file);
  }
  return diagnostics;
}

}  // namespace

td::Result<ResolvedTestRun, Diagnostics> resolve_test_run_params(
    const Test& test, const Environment* environment, const boost::json::object& run_params,
    const boost::json::object& request_params) {
  Diagnostics diagnostics;
  const std::set<std::string> target_fields = test_target_param_fields(test);

  for (const auto& entry : request_params) {
    const std::string_view name = entry.key();
    // Secrets are tested first, so a name that is both a secret and a target field gets one
    // finding. Names the test does not declare match neither branch and pass.
    if (test.secrets.contains(std::string(name))) {
      add(diagnostics, "param.not_settable",
          fmt::format("{} is a secret of the test; only its environment sets it", name));
    } else if (target_fields.contains(std::string(name))) {
      add(diagnostics, "param.not_settable",
          fmt::format(
              "parameter {} is part of the test's target; only its environment or suite sets it",
              name));
    }
  }

  ResolvedTestRun out;
  resolve_params(test, target_fields, environment, run_params, request_params, out, diagnostics);
  resolve_secrets(test, environment, out, diagnostics);
  if (test.browser) resolve_browser(test, out, diagnostics);
  if (test.desktop) resolve_desktop(test, out, diagnostics);

  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));
  return out;
}

Diagnostics reword_test_run_diagnostics(Diagnostics diagnostics, std::string_view file,
                                        std::string_view label) {
  return reword(std::move(diagnostics), file, fmt::format("test {}: ", label));
}

Diagnostics reword_test_run_diagnostics(Diagnostics diagnostics, std::string_view file,
                                        std::string_view kind, std::string_view name) {
  return reword(std::move(diagnostics), file, fmt::format("{} test {}: ", kind, name));
}

td::Result<const Param*, RunParamError> find_run_param_declaration(
    std::span<const Test* const> tests, std::string_view name) {
  const std::string key(name);
  // This pass covers every test before types are compared, so a secret in the last test is found
  // even if the first two declare the name with different types.
  for (const Test* test : tests) {
    if (test->secrets.contains(key)) return std::unexpected(run_param_error::EnvironmentOnly{});
    if (test->params.contains(key) && test_target_param_fields(*test).contains(key)) {
      return std::unexpected(run_param_error::EnvironmentOnly{});
    }
  }
  const Param* first = nullptr;
  for (const Test* test : tests) {
    auto it = test->params.find(key);
    if (it == test->params.end()) continue;
    if (first == nullptr) {
      first = &it->second;
    } else if (it->second.type != first->type) {
      return std::unexpected(run_param_error::Invalid{
          fmt::format("the tests declare parameter {} as {} and as {}", name,
                      write_param_type_name(first->type), write_param_type_name(it->second.type))});
    }
  }
  if (first == nullptr) return std::unexpected(run_param_error::NotDeclared{});
  // Points into a caller's Test, so it is valid only while that test stays in place.
  return first;
}

td::Result<boost::json::value, RunParamError> parse_run_param_override(
    std::span<const Test* const> tests, std::string_view name, std::string_view text) {
  auto declaration = find_run_param_declaration(tests, name);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  auto value = param_value_from_label(**declaration, text);
  if (!value) {
    return std::unexpected(
        run_param_error::Invalid{fmt::format("parameter {}: {}", name, value.error().message)});
  }
  // Conversion alone is not enough: "gold" converts to a string, yet a parameter limited to free
  // and pro must refuse it.
  if (auto fit = check_param_value(**declaration, *value); !fit) {
    return std::unexpected(
        run_param_error::Invalid{fmt::format("parameter {}: {}", name, fit.error().message)});
  }
  return std::move(*value);
}

std::string run_param_error_message(const RunParamError& error, std::string_view name) {
  if (std::holds_alternative<run_param_error::NotDeclared>(error)) {
    return fmt::format("no test of the run declares parameter {}", name);
  }
  if (std::holds_alternative<run_param_error::EnvironmentOnly>(error)) {
    return fmt::format("{} is a secret or part of a test target; only the environment sets it",
                       name);
  }
  // std::get throws if another alternative is held, so a new member of RunParamError needs its own
  // branch above.
  return std::get<run_param_error::Invalid>(error).message;
}

}  // namespace td::spec
