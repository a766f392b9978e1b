/*
 * Checks whole Test, TestModule and Environment objects and reports each broken rule through the
 * caller's Diagnostics. For a Test it runs through timeout, script size, imports, target, secrets,
 * parameters, files and environments, and a failure in one does not stop the next. The target's
 * own rules are handed to the browser or desktop checker once it is certain that exactly one
 * target is set. The checks read the object alone, so a name that refers to another object is
 * judged by its form.
 */
#include "td-spec/file/rules_tests.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/file/rules_test_target.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

// 256 KiB, as 256 * 1024 = 262,144. Tests and test modules share this limit, and the messages
// spell out the size, so change them together.
constexpr std::size_t kMaxScriptBytes = 262'144;
constexpr std::size_t kMaxFiles = 32;
// 768 KiB, as 768 * 1024 = 786,432. It limits the sum over a test's files, not each file, and the
// number is repeated in the message of check_files.
constexpr std::uint64_t kMaxFileBytes = 786'432;

std::string q(std::string_view text) { return core::debug_quote(text); }

// 253 is the longest a DNS name can be in text form. Uppercase letters and underscores are
// refused.
bool is_environment_pattern(std::string_view text) {
  if (text.size() > 253) return false;
  return rules_detail::all_bytes(text, [](char c) {
    return rules_detail::is_lower_or_digit(c) || c == '.' || c == '-' || c == '*';
  });
}

// The rules are independent of each other, so one parameter can give several errors, all at its
// own path.
void check_params(std::string_view file, const Test& test, Diagnostics& out) {
  for (const auto& [name, param] : test.params) {
    const std::string path = "spec.params." + name;
    if (!rules_detail::is_script_identifier(name)) {
      push_syntax_error(
          out, file, "test.param_name",
          fmt::format("parameter name {} must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)",
                      q(name)),
          path);
    }
    // Checked from the parameter's side only, so a clash is reported once.
    if (test.secrets.contains(name)) {
      push_syntax_error(out, file, "test.param_name",
                        fmt::format("{} is both a parameter and a secret", name), path);
    }
    if (param.type == ParamType::duration || param.type == ParamType::table ||
        param.type == ParamType::secret) {
      push_syntax_error(
          out, file, "test.param_type",
          fmt::format(
              "parameter {}: a test parameter is a string, integer, number, boolean or list, not a {}",
              name, core::enum_text(param.type)),
          path);
    }
    if (param.alert) {
      push_syntax_error(out, file, "test.param_type",
                        fmt::format("parameter {}: alert is for template parameters", name), path);
    }
    if (param.required && param.default_value) {
      push_syntax_error(out, file, "test.param_default",
                        fmt::format("parameter {} is required and has a default", name), path);
    }
    if (param.default_value) {
      // Runs even when the parameter was already refused for being required or for its type, so
      // its default can add a second test.param_default error.
      if (auto fit = check_param_value(param, *param.default_value); !fit) {
        push_syntax_error(out, file, "test.param_default",
                          fmt::format("default of {}: {}", name, fit.error().message), path);
      }
    }
    if (!param.values.empty() && param.type != ParamType::string && param.type != ParamType::list) {
      push_syntax_error(out, file, "test.param_values",
                        fmt::format("values are for string or list parameters ({})", name), path);
    }
  }
}

void check_files(std::string_view file, const Test& test, Diagnostics& out) {
  if (test.files.empty()) return;
  if (test.desktop) {
    // One error stands for the whole table; the return keeps a desktop test from also getting
    // errors about single files.
    push_syntax_error(out, file, "test.files", "files are for browser tests (app.upload)",
                      "spec.files");
    return;
  }
  if (test.files.size() > kMaxFiles) {
    push_syntax_error(out, file, "test.files",
                      fmt::format("{} files; a test has at most {}", test.files.size(), kMaxFiles),
                      "spec.files");
  }
  // Counts the bytes that file_content_bytes returns, not the length of the text in the spec. Two
  // files of 400,000 bytes make 800,000, which is over 786,432, though each alone would fit.
  std::uint64_t total = 0;
  for (const auto& [name, content] : test.files) {
    const std::string path = "spec.files." + name;
    if (auto named = check_file_name(name); !named) {
      push_syntax_error(out, file, "test.files", named.error().message, path);
    }
    // Content that cannot be read adds nothing to the total, so the sum may be too low while such
    // an error stands. A bad file name does not matter here: its bytes still count.
    if (auto bytes = file_content_bytes(content); bytes) {
      total += bytes->size();
    } else {
      push_syntax_error(out, file, "test.files", fmt::format("{}: {}", name, bytes.error().message),
                        path);
    }
  }
  if (total > kMaxFileBytes) {
    push_syntax_error(
        out, file, "test.files",
        fmt::format("the files are {} bytes; a test's files are at most 768 KiB in all", total),
        "spec.files");
  }
}

}  // namespace

void check_test_object(std::string_view file, const Test& test, Diagnostics& out) {
  // 1.
  if (auto timeout = core::parse_duration(test.timeout); !timeout) {
    push_syntax_error(out, file, "spec.invalid_duration",
                      fmt::format("invalid duration {}", q(test.timeout)), "spec.timeout");
  } else if (timeout->seconds > 600 || (timeout->seconds == 600 && timeout->nanos > 0)) {
    push_syntax_error(out, file, "test.timeout", "timeout is at most 10m", "spec.timeout");
  }

  // 2.
  if (test.script.size() > kMaxScriptBytes) {
    push_syntax_error(out, file, "test.script_size", "script is larger than 256 KiB",
                      "spec.script");
  }

  // 3.
  for (const auto& module : test.imports) {
    // Tests the form of the name, not whether such a module exists. Every bad import is reported
    // at spec.imports, so the message has to name the module.
    if (!core::is_valid_object_name(core::SpecKind::TestModule, module)) {
      push_syntax_error(out, file, "test.imports",
                        fmt::format("invalid TestModule name {}", q(module)), "spec.imports");
    }
  }

  // 4.
  if (test.browser.has_value() == test.desktop.has_value()) {
    push_syntax_error(out, file, "test.target", "a test has either browser or desktop", "spec");
  } else if (test.browser) {
    check_test_browser_target(file, test, out);
  } else {
    check_test_desktop_target(file, test, *test.desktop, out);
  }

  // 5.
  for (const auto& [name, secret] : test.secrets) {
    const std::string path = "spec.secrets." + name;
    if (!core::is_identifier(name)) {
      push_syntax_error(out, file, "test.secret_name",
                        fmt::format("secret name {} must match [A-Za-z0-9_]+", q(name)), path);
    }
    // A secret without secretRef is accepted; the name is checked only when it is written.
    if (secret.secret_ref && !core::is_identifier(*secret.secret_ref)) {
      push_syntax_error(out, file, "test.secret_name",
                        fmt::format("secretRef {} is not a Secret name", q(*secret.secret_ref)),
                        path);
    }
  }

  // 6, 7.
  check_params(file, test, out);
  check_files(file, test, out);

  // 8.
  for (const auto& pattern : test.environments) {
    if (!is_environment_pattern(pattern)) {
      push_syntax_error(
          out, file, "test.environments",
          fmt::format(
              "{} is not an environment name (lowercase letters, digits, . and -, * for any run of them)",
              q(pattern)),
          "spec.environments");
    }
  }
}

void check_test_module_object(std::string_view file, const TestModule& module, Diagnostics& out) {
  if (module.script.size() > kMaxScriptBytes) {
    push_syntax_error(out, file, "test_module.script_size", "script is larger than 256 KiB",
                      "spec.script");
  }
}

// Checks names and the shape of values only. Whether a test has a parameter or secret of that name
// is not decided here.
void check_environment_object(std::string_view file, const Environment& environment,
                              Diagnostics& out) {
  constexpr std::string_view kValueMessage =
      "{}: a value is a string, number, boolean, list of them or {{ secretRef = \"<Secret>\" }}";
  for (const auto& [name, value] : environment.values) {
    const std::string path = "spec.values." + name;
    // Wide enough for both kinds of name: $user can be a parameter but not a secret, and 9key a
    // secret but not a parameter. Using either of the two narrower rules would refuse valid names
    // of the other kind.
    const bool name_ok = rules_detail::all_bytes(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '$';
    });
    if (!name_ok) {
      push_syntax_error(out, file, "environment.value_name",
                        fmt::format("{} is not a parameter or secret name", q(name)), path);
    }
    // Values accepted here need no further check. What is left must be a table with a secretRef,
    // or it is an error.
    if (rules_detail::is_value_list(value)) continue;
    if (const auto* table = value.if_object()) {
      const auto* ref = table->if_contains("secretRef");
      // The size test refuses extra keys: { secretRef = "A", x = 1 } has two entries and fails.
      // The null test must come before is_string, which reads through the pointer.
      if (table->size() != 1 || ref == nullptr || !ref->is_string()) {
        push_syntax_error(out, file, "environment.value",
                          fmt::format("{}: a table value is {{ secretRef = \"<Secret>\" }}", name),
                          path);
      } else if (const std::string_view secret(ref->get_string()); !core::is_identifier(secret)) {
        push_syntax_error(out, file, "environment.value",
                          fmt::format("secretRef {} is not a Secret name", q(secret)), path);
      }
      continue;
    }
    // The message is kept as a named constant and formatted through fmt::runtime, so its doubled
    // braces come out as single ones.
    push_syntax_error(out, file, "environment.value",
                      fmt::format(fmt::runtime(kValueMessage), name), path);
  }
}

}  // namespace td::spec
