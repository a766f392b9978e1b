/*
 * Produces the texts that connect an Alloy host to the server and completes a rendered artifact
 * for delivery or display. The bootstrap configuration points Alloy at the server, and the
 * argument, environment and systemd helpers describe how the service is started. For an artifact,
 * the token placeholder is replaced first and the secret placeholders are then expanded through a
 * resolver. Delivery and preview share that path and differ in the token text and the resolver
 * they pass. The functions keep no state between calls.
 */
#include "td-alloy/serve.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-alloy-syntax/tree.hpp"
#include "td-alloy-syntax/write.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

// Must stay equal to kAlloyTokenPlaceholder, which the renderer writes as the heartbeat's bearer
// token; otherwise the placeholder would remain in the filled artifact.
constexpr std::string_view kToken = "@{taldrin/token}";

// The length check comes first because std::equal is given no end for the second range. Case is
// folded for ASCII letters only, and a missing os counts as not Windows.
bool is_windows(const std::optional<std::string>& os) {
  if (!os || os->size() != 7) return false;
  return std::equal(os->begin(), os->end(), std::string_view("windows").begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Inserted text is not searched again, so a replacement that contains the needle is not expanded
// twice. The needle must not be empty, or the search position would never advance.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(needle, from);
    out.append(text.substr(from, at - from));
    if (at == std::string_view::npos) return out;
    out.append(with);
    from = at + needle.size();
  }
}

}  // namespace

std::string alloy_bootstrap_config(const AlloyBootstrap& b) {
  std::string_view url = b.server_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  // Trailing slashes are cut so the path joins with exactly one. A poll interval below 10 seconds
  // is raised to 10, so 3 gives 10s.
  AlloyBlock remotecfg =
      AlloyBlock::make("remotecfg")
          .with_attribute("url", AlloyValue::string(fmt::format("{}/agent/v1/alloy", url)))
          .with_attribute("id", AlloyValue::string(b.instance_id))
          .with_attribute("name", AlloyValue::string(b.name))
          .with_attribute(
              "poll_frequency",
              AlloyValue::string(fmt::format("{}s", std::max<std::uint64_t>(b.poll_seconds, 10))))
          .with_attribute("bearer_token", AlloyValue::string(b.bearer_token));
  // The block is left out when there is neither a CA file nor a client identity; either one alone
  // is enough to write it.
  if (b.client_identity || b.ca_file) {
    AlloyBlock tls = AlloyBlock::make("tls_config");
    if (b.ca_file) tls = std::move(tls).with_attribute("ca_file", AlloyValue::string(*b.ca_file));
    if (b.client_identity) {
      const bool windows = is_windows(b.os);
      tls = std::move(tls)
                .with_attribute(
                    "cert_file",
                    AlloyValue::string(windows ? "C:/ProgramData/Taldrin/alloy/identity/cert.pem"
                                               : "/etc/alloy/taldrin/cert.pem"))
                .with_attribute(
                    "key_file",
                    AlloyValue::string(windows ? "C:/ProgramData/Taldrin/alloy/identity/key.pem"
                                               : "/etc/alloy/taldrin/key.pem"));
    }
    remotecfg = std::move(remotecfg).with_block(std::move(tls));
  }
  AlloyDocument doc;
  doc.header_comments = {
      "Written by Taldrin enrollment. Alloy fetches its config from Taldrin;",
      "nothing else belongs in this file. Readable only by administrators and the service "
      "account."};
  doc.body.push_back(AlloyStatement{std::move(remotecfg)});
  return render_alloy_document(doc);
}

std::vector<std::string> alloy_run_arguments(std::string_view stability_level,
                                             bool community_components) {
  std::vector<std::string> out{fmt::format(
      "--stability.level={}", stability_level.empty() ? "generally-available" : stability_level)};
  if (community_components) out.emplace_back("--feature.community-components.enabled");
  return out;
}

// Arguments are joined by spaces without quoting, so one that holds a space or a double quote
// would change how the line is read.
std::string alloy_environment_file(const std::vector<std::string>& arguments) {
  return fmt::format("CONFIG_FILE=\"/etc/alloy/taldrin.alloy\"\nCUSTOM_ARGS=\"{}\"\n",
                     fmt::join(arguments, " "));
}

// StartLimitIntervalSec=0 turns off systemd's start rate limit, so repeated failures do not stop
// further restarts. The eBPF lines are appended last because they must fall under the Service
// section.
std::string alloy_systemd_dropin(bool ebpf) {
  std::string out =
      "# Written by Taldrin enrollment (docs/agents/alloy.md §2).\n[Unit]\n"
      "StartLimitIntervalSec=0\n\n[Service]\nRestartSec=10s\n";
  if (ebpf) {
    out +=
        "AmbientCapabilities=CAP_BPF CAP_PERFMON CAP_NET_ADMIN CAP_NET_RAW CAP_DAC_OVERRIDE "
        "CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_CHECKPOINT_RESTORE\nLimitMEMLOCK=infinity\n";
  }
  return out;
}

// Relies on quote_alloy_string adding one quote character at each end; the escapes between them
// are kept. The result fits inside a string that is already quoted in the artifact.
std::string escape_alloy_string_content(std::string_view text) {
  std::string quoted = quote_alloy_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The token is escaped here, but the resolver must return its values already escaped. Filling the
// token first means a secret value that contains the token placeholder's text stays as it is.
td::Result<std::string, std::string> fill_alloy_artifact(
    std::string_view artifact, std::string_view token,
    const core::SecretPlaceholderResolver& resolver) {
  const std::string text =
      replace_all(core::to_valid_utf8(artifact), kToken, escape_alloy_string_content(token));
  return core::expand_secret_placeholders(text, resolver);
}

td::Result<std::string, std::string> fill_alloy_artifact_for_agent(
    std::string_view artifact, std::string_view token, const AlloyDeliverableSecrets& secrets) {
  return fill_alloy_artifact(
      artifact, token, [&](std::string_view ref) -> td::Result<std::string, std::string> {
        auto it = secrets.find(ref);
        if (it == secrets.end())
          return std::unexpected(fmt::format("secret {} is not deliverable to this agent", ref));
        return escape_alloy_string_content(it->second);
      });
}

std::string preview_alloy_artifact(std::string_view artifact,
                                   const std::vector<std::string>& secret_versions) {
  std::map<std::string, std::int32_t, std::less<>> versions;
  for (const auto& entry : secret_versions) {
    const auto at = entry.find("@v");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(entry).substr(at + 2);
    // from_chars does not accept a leading plus, so it is removed by hand. A minus after it is
    // refused, or +-3 would be read as -3.
    if (rest.starts_with('+')) {
      rest.remove_prefix(1);
      if (rest.starts_with('-')) continue;
    }
    std::int32_t number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // An empty, partly numeric or overflowing version skips the entry, and that secret is then
    // shown without a version. With mimir@v3 the preview shows <secret:mimir@v3>.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) continue;
    versions.insert_or_assign(entry.substr(0, at), number);
  }
  auto filled = fill_alloy_artifact(
      artifact, "<agent token>", [&](std::string_view ref) -> td::Result<std::string, std::string> {
        auto it = versions.find(ref);
        if (it == versions.end()) return fmt::format("<secret:{}>", ref);
        return fmt::format("<secret:{}@v{}>", ref, it->second);
      });
  // If expansion fails, the artifact is shown with its placeholders still in place.
  if (!filled) return core::to_valid_utf8(artifact);
  return std::move(*filled);
}

}  // namespace td::alloy
