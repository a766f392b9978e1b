/*
 * Builds the enrollment texts as plain strings from the arguments, with no I/O. The bootstrap
 * starts with a fixed head, then adds the URL, the poll interval, the optional file paths and
 * finally the request headers. Text values pass through key_line, which quotes them for TOML,
 * while the interval goes out as a bare number. One Windows check picks the identity paths and
 * also suppresses the environment line.
 */
#include "td-api/agent/vector/bootstrap.hpp"

#include <fmt/format.h>

#include "td-spec/canonical.hpp"

namespace td::api::agent::vector {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z move, by 32 ('W' 87 becomes 'w' 119), so the locale has no influence.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void key_line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{} = {}\n", key, spec::quote_toml_basic_string(value));
}

}  // namespace

bool vector_host_is_windows(const std::optional<std::string>& os) {
  return os && equals_ignoring_ascii_case(*os, "windows");
}

std::string vector_config_url(std::string_view agent_url) {
  while (agent_url.ends_with('/')) agent_url.remove_suffix(1);
  return std::string(agent_url) + std::string(VECTOR_CONFIG_PATH);
}

std::string render_vector_bootstrap(const VectorBootstrapInput& input) {
  std::string out =
      "# Written by Taldrin enrollment. Vector fetches its config from Taldrin;\n"
      "# nothing else belongs in this file. Readable only by administrators and the service "
      "account.\n"
      "[provider]\n"
      "type = \"http\"\n";
  key_line(out, "url", vector_config_url(input.agent_url));
  out += fmt::format("poll_interval_secs = {}\n", input.poll_seconds);
  if (input.ca_file) key_line(out, "ca_file", *input.ca_file);
  if (input.identity) {
    const bool windows = vector_host_is_windows(input.os);
    key_line(out, "crt_file",
             windows ? "C:/ProgramData/Taldrin/vector/identity/cert.pem"
                     : "/etc/vector/taldrin/cert.pem");
    key_line(
        out, "key_file",
        windows ? "C:/ProgramData/Taldrin/vector/identity/key.pem" : "/etc/vector/taldrin/key.pem");
  }
  // A TOML table header claims the keys after it, so [provider] keys must be written above this
  // line.
  out += "\n[provider.request.headers]\n";
  key_line(out, "Authorization", "Bearer " + std::string(input.credential));
  return out;
}

std::string vector_default_env_line(const std::optional<std::string>& os) {
  if (vector_host_is_windows(os)) return {};
  return "VECTOR_CONFIG=" + std::string(VECTOR_BOOTSTRAP_FILE) + "\n";
}

bool accepts_toml(std::optional<std::string_view> accept) {
  if (!accept) return false;
  for (char c : *accept) {
    // Unsigned bytes make the range test independent of char's signedness: 0xC3 is 195, above
    // 0x7e, and refuses the whole value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return accept->find("application/toml") != std::string_view::npos;
}

}  // namespace td::api::agent::vector
