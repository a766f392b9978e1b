/*
 * Checks rendered agent configurations by running each agent's own validator and reporting its
 * verdict. For each entry of a supported kind, run_outside_validation picks a catalog bundle,
 * takes the validator's digest from the manifest, obtains the program, fills placeholders in the
 * text and runs the sandbox on it. The prepare functions and alloy_validator_arguments supply the
 * input of that run, and summarize_vector_output shortens one kind of result. Entries that could
 * not be checked collect in a map during the loop and are appended after the findings. A
 * configuration that passes leaves no diagnostic.
 */
#include "td-controllers/sandbox/outside.hpp"

#include <map>
#include <set>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-alloy/serve.hpp"
#include "td-controllers/changeset/catalog.hpp"
#include "td-controllers/pass.hpp"
#include "td-controllers/sandbox/validator_input.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/secret_placeholder.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-store/catalog.hpp"
#include "td-telegraf/render.hpp"
#include "td-vector/serve.hpp"

namespace td::controllers::sandbox {

namespace json = boost::json;

namespace {

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view kind_title(core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::alloy: return "Alloy";
    case core::AgentKind::vector: return "Vector";
    case core::AgentKind::telegraf: return "Telegraf";
    default: return "";
  }
}

std::string_view timeout_message(core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::alloy: return "alloy validate timed out";
    case core::AgentKind::vector: return "vector validate timed out";
    default: return "telegraf config check timed out";
  }
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::hex_encode(bytes); }

// The digest of the bundle's validator for this platform, from the
// manifest's `validators` and `files`; none when it names none.
std::optional<std::string> manifest_validator_digest(const json::value& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto* validators = manifest.as_object().if_contains("validators");
  const auto* files = manifest.as_object().if_contains("files");
  if (validators == nullptr || files == nullptr || !validators->is_array() || !files->is_array())
    return std::nullopt;
  // Two lists are joined by path: a validator entry for linux and amd64 gives a path, and the
  // files entry with the same path gives the sha256. Malformed elements are passed over, and a
  // platform match without a usable file entry lets the search go on.
  for (const auto& v : validators->as_array()) {
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* os = o.if_contains("os");
    const auto* arch = o.if_contains("arch");
    const auto* path = o.if_contains("path");
    if (!os || !arch || !path || !os->is_string() || !arch->is_string() || !path->is_string())
      continue;
    if (os->as_string() != VALIDATOR_OS || arch->as_string() != VALIDATOR_ARCH) continue;
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) continue;
      const auto* file_path = f.as_object().if_contains("path");
      const auto* digest = f.as_object().if_contains("sha256");
      if (file_path && digest && file_path->is_string() && digest->is_string() &&
          file_path->as_string() == path->as_string())
        return std::string(digest->as_string());
    }
  }
  return std::nullopt;
}

}  // namespace

core::Diagnostic make_sandbox_diagnostic(core::AgentKind kind, std::string_view version,
                                         std::optional<std::string> artifact_hash,
                                         core::Severity severity, std::string code,
                                         std::string message) {
  core::Diagnostic d;
  d.level = core::Level::sandbox;
  d.severity = severity;
  d.code = std::move(code);
  d.message = std::move(message);
  d.agent_kind = std::string(core::enum_text(kind));
  d.agent_version = std::string(version);
  d.artifact_hash = std::move(artifact_hash);
  return d;
}

std::vector<std::string> alloy_validator_arguments(std::string_view text) {
  std::string level = "generally-available";
  bool level_found = false;
  bool community = false;
  for (auto line : core::text_lines(text)) {
    // The first such line wins. The prefix is 14 characters long, so "// stability: experimental"
    // leaves "experimental"; the rest is not trimmed here.
    if (!level_found && line.starts_with("// stability: ")) {
      level = std::string(line.substr(14));
      level_found = true;
    }
    if (line == "// community components: enabled") community = true;
  }
  std::vector<std::string> args = {"validate", "--stability.level=" + level};
  if (community) args.emplace_back("--feature.community-components.enabled");
  return args;
}

std::string prepare_alloy_config_for_validation(std::string_view text) {
  // When filling fails, the text goes to the validator unchanged, so the caller still gets a
  // verdict instead of an error.
  auto filled = alloy::fill_alloy_artifact(text, "dummy", fill_placeholder_for_validation);
  return filled ? std::move(*filled) : std::string(text);
}

std::string prepare_vector_config_for_validation(std::string_view text, std::string_view hash) {
  auto filled =
      vector::fill_vector_artifact_placeholders(text, hash, "dummy", fill_placeholder_for_validation);
  return filled ? std::move(*filled) : std::string(text);
}

// Works in two passes: artifact placeholders are filled over the whole text, then a line pass
// drops [[secretstores.http]] blocks and the logfile key of [agent] and expands secret
// placeholders in the rest. Two flags carry the state from line to line.
std::string prepare_telegraf_config_for_validation(std::string_view text, std::string_view hash) {
  const std::string filled = telegraf::fill_telegraf_artifact_placeholders(text, hash);
  std::string out;
  bool skipping = false;
  bool in_agent = false;
  for (auto line : core::text_lines(filled)) {
    const std::string_view head = trim_start(line);
    if (head == "[[secretstores.http]]") {
      skipping = true;
      // This branch skips the table check below, so the flag is cleared here; otherwise a logfile
      // line after the dropped block could count as part of an earlier [agent].
      in_agent = false;
      continue;
    }
    if (skipping) {
      // A dropped block ends at the next line that begins, after indentation, with # or [. That
      // line falls through to the checks below, so an [agent] header right after the block is
      // still recognised.
      if (!head.starts_with("#") && !head.starts_with("[")) continue;
      skipping = false;
    }
    if (head.starts_with("[")) {
      std::string_view table = head.substr(0, head.find('#'));
      in_agent = core::trim_white_space(table) == "[agent]";
    } else if (in_agent && head.starts_with("logfile") &&
               trim_start(head.substr(7)).starts_with("=")) {
      // Reached only when = follows the seven letters of logfile, with spaces or tabs allowed
      // between. For logfile_rotation_max_size the remainder starts with _, so that line is kept.
      continue;
    }
    auto expanded = core::expand_secret_placeholders(line, fill_placeholder_for_validation);
    out += expanded ? *expanded : std::string(line);
    out += '\n';
  }
  return out;
}

std::string summarize_vector_output(std::string_view text) {
  std::string kept;
  // Tracks whether a line was kept, which kept.empty() could not tell: the first kept line may
  // itself be empty and still needs a line break after it.
  bool any = false;
  for (auto line : core::text_lines(text)) {
    if (is_validator_noise_line(line)) continue;
    if (any) kept += '\n';
    kept += line;
    any = true;
  }
  if (any) return kept;
  return std::string(core::trim_white_space(text));
}

namespace {

// The hash and manifest of the bundle chosen for the version; none when no
// bundle fits it.
using ChosenBundle = std::optional<std::pair<store::Bytes, json::value>>;

// Two kinds of absence are kept apart: a store error is unexpected, while no bundle for the
// version is a success with an empty value, which the caller turns into a skip. A row that is
// missing after it was listed counts as an internal error, not as a skip.
store::StoreResult<ChosenBundle> choose_bundle(store::Tx& tx, core::AgentKind kind,
                                               std::string_view version) {
  auto bundles = store::select_catalog_bundle_by_agent_kind(tx, kind);
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  auto bundle = changeset::select_catalog_bundle_for_version(*bundles, version);
  if (!bundle) return ChosenBundle{};
  auto row = store::select_catalog_bundle_by_id(tx, bundle->id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return store::store_fail(store::StoreError::internal("catalog bundle gone"));
  return ChosenBundle(std::move(**row));
}

}  // namespace

store::StoreResult<std::vector<core::Diagnostic>> run_outside_validation(
    const store::StorePool& pool, const store::TxScope& scope, const ValidatorSource& source,
    std::span<const RenderedArtifact> artifacts) {
  std::vector<core::Diagnostic> out;
  // (version, Kind, reason) → the kind.
  std::map<std::tuple<std::string, std::string, std::string>, core::AgentKind> skipped;
  const auto skip = [&](core::AgentKind kind, const std::string& version, std::string_view reason) {
    skipped.emplace(std::tuple{version, std::string(kind_title(kind)), std::string(reason)}, kind);
  };
  for (const auto& entry : artifacts) {
    auto parsed = core::parse_agent_kind(entry.agent_kind);
    if (!parsed) continue;
    const core::AgentKind kind = *parsed;
    if (kind != core::AgentKind::alloy && kind != core::AgentKind::vector &&
        kind != core::AgentKind::telegraf)
      continue;
    auto chosen = store::transact(
        pool, scope, [&](store::Tx& tx) { return choose_bundle(tx, kind, entry.agent_version); });
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) {
      skip(kind, entry.agent_version, SKIP_NO_BUNDLE);
      continue;
    }
    const auto& [bundle_bytes, manifest] = **chosen;
    const std::string bundle_hash = hex(bundle_bytes);
    const std::string artifact_hash = hex(entry.hash);
    const std::string name(core::enum_text(kind));
    // Stays empty both when the manifest gives no digest for this platform and when the binary
    // cannot be obtained; the two share one skip reason.
    std::optional<std::filesystem::path> program;
    if (auto digest = manifest_validator_digest(manifest))
      program = ensure_validator_binary(source, bundle_hash, name, *digest);
    if (!program) {
      skip(kind, entry.agent_version, SKIP_NO_VALIDATOR);
      continue;
    }
    SandboxRequest request;
    request.program = *program;
    switch (kind) {
      case core::AgentKind::alloy:
        request.file_name = "config.alloy";
        request.arguments = alloy_validator_arguments(entry.text);
        request.contents = prepare_alloy_config_for_validation(entry.text);
        break;
      case core::AgentKind::vector:
        request.file_name = "vector.toml";
        request.arguments = {"validate", "--no-environment"};
        request.contents = prepare_vector_config_for_validation(entry.text, artifact_hash);
        break;
      default:
        request.file_name = "telegraf.conf";
        // The sandbox appends the file's path after the arguments, so --config must stay last.
        request.arguments = {"config", "check", "--config"};
        // The program sees none of the server's variables, only HOME and those given here, so
        // references to these two resolve to dummy values.
        request.environment = {{"TELEGRAF_CONTROLLER_TOKEN", "dummy"},
                               {"TALDRIN_INSTANCE_ID", "dummy"}};
        request.contents = prepare_telegraf_config_for_validation(entry.text, artifact_hash);
        break;
    }
    const auto ran = run_validator_sandbox(request);
    const auto diagnostic = [&](core::Severity severity, std::string code, std::string message) {
      out.push_back(make_sandbox_diagnostic(kind, entry.agent_version, artifact_hash, severity,
                                            std::move(code), std::move(message)));
    };
    if (std::holds_alternative<outcome::Unavailable>(ran)) {
      skip(kind, entry.agent_version, SKIP_NO_VALIDATOR);
    } else if (const auto* failed = std::get_if<outcome::SpawnFailed>(&ran)) {
      // A warning and not an error, because a validator that did not run says nothing about the
      // configuration.
      diagnostic(core::Severity::warning, "sandbox.unavailable",
                 "could not run the validator: " + failed->error);
    } else if (std::holds_alternative<outcome::TimedOut>(ran)) {
      diagnostic(core::Severity::error, "sandbox.timeout", std::string(timeout_message(kind)));
    } else {
      const auto& done = std::get<outcome::Completed>(ran);
      // The output can hold arbitrary bytes, so it is made valid UTF-8 before it enters a message.
      // Standard error follows all of standard output, whatever order they were written in.
      const std::string joined = core::to_valid_utf8(done.out + done.err);
      if (kind == core::AgentKind::telegraf) {
        // Exit code 0 is not enough here: output with " E! " still counts as a failure. The
        // continue moves on to the next artifact.
        if (done.success() && joined.find(" E! ") == std::string::npos) continue;
        std::string lines;
        // Narrows the message to lines with E! or rror, the latter matching both Error and error.
        // If no line matches, the whole trimmed output is used, so exit code 1 with "bad file"
        // reports "bad file".
        for (auto line : core::text_lines(joined))
          if (line.find("E!") != std::string_view::npos ||
              line.find("rror") != std::string_view::npos) {
            if (!lines.empty()) lines += '\n';
            lines += line;
          }
        diagnostic(core::Severity::error, "sandbox.failed",
                   lines.empty() ? std::string(core::trim_white_space(joined)) : lines);
      } else if (!done.success()) {
        diagnostic(core::Severity::error, "sandbox.failed",
                   kind == core::AgentKind::vector
                       ? summarize_vector_output(joined)
                       : std::string(core::trim_white_space(joined)));
      }
    }
  }
  for (const auto& [key, kind] : skipped) {
    const auto& [version, title, reason] = key;
    // No artifact hash is given, since one note can stand for several artifacts of the same kind
    // and version.
    out.push_back(make_sandbox_diagnostic(kind, version, std::nullopt, core::Severity::info,
                                          "sandbox.skipped",
                                          fmt::format("{} {} was not checked: {}", title, version,
                                                      reason)));
  }
  return out;
}

}  // namespace td::controllers::sandbox
