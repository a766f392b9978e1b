#include "td-commands/cmds/enroll.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-alloy-syntax/parse.hpp"
#include "td-commands/api.hpp"
#include "td-commands/cli.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/env_filters.hpp"
#include "td-commands/output.hpp"
#include "td-core/atomic_file.hpp"
#include "td-core/json_read.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"
#include "td-logstash/host_setup.hpp"

namespace td::commands {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The file's bytes as UTF-8 text; none when it cannot be read or is not
// UTF-8, with the reason in `error`.
std::optional<std::string> read_text(const fs::path& path, int* error = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(out)) {
    if (error) *error = EILSEQ;
    return std::nullopt;
  }
  return out;
}

CommandResult<> write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto written = core::write_file_atomically(path, bytes, mode); !written)
    return command_error(
        fmt::format("writing {}: {}", path.string(), system_error_text(written.error().error)));
  return {};
}

// Created or truncated in place: an existing file keeps its mode and owner.
CommandResult<> write_in_place(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return command_error(system_error_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return command_error(system_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return command_error(system_error_text(errno));
  return {};
}

CommandResult<> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return command_error(ec.message());
  return {};
}

constexpr std::string_view kLogstashCa = "/etc/logstash/taldrin/ca.pem";

std::unexpected<CommandError> missing_answer_field_error(std::string_view member) {
  return command_error(fmt::format("the enrollment response has no {}", member));
}

std::string host_name_of_machine() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return core::to_valid_utf8(names.nodename);
}

// The files of this host that a bootstrap reads, read and checked before
// the enrollment: a refusal after it would leave the host enrolled with a
// credential that nobody holds, and the single-use token spent.
struct HostFiles {
  // The source text of each identity or CA file to copy, by option; none
  // where the file already is at its target.
  std::map<std::string, std::optional<std::string>, std::less<>> copies;
  std::optional<std::string> logstash_settings;  // logstash.yml as it was
};

// The identity and CA files a kind copies, with their targets.
std::vector<std::pair<std::string, std::string_view>> copied_files(const std::string& agent,
                                                                   const Matches& args) {
  std::vector<std::pair<std::string, std::string_view>> out;
  const bool pair = args.value("cert") && args.value("key");
  if (agent == "vector" && pair) {
    out = {{"cert", "/etc/vector/taldrin/cert.pem"}, {"key", "/etc/vector/taldrin/key.pem"}};
  } else if (agent == "alloy" && pair) {
    out = {{"cert", "/etc/alloy/taldrin/cert.pem"}, {"key", "/etc/alloy/taldrin/key.pem"}};
  } else if (agent == "logstash") {
    if (pair)
      out = {{"cert", "/etc/logstash/taldrin/cert.pem"}, {"key", "/etc/logstash/taldrin/key.pem"}};
    if (args.value("ca_cert")) out.emplace_back("ca_cert", kLogstashCa);
  }
  return out;
}

CommandResult<HostFiles> check_host_files(CommandContext& ctx, const Matches& args,
                                          const std::string& agent, const fs::path& root) {
  HostFiles files;
  // With --out only that file is written, and nothing of the host is read.
  if (args.value("out")) return files;
  if (agent == "logstash") {
    const fs::path yml = under_root(root, "/etc/logstash/logstash.yml");
    int error = 0;
    auto old_settings = read_text(yml, &error);
    if (!old_settings)
      return command_error(
          fmt::format("{}: {}; is Logstash installed?", yml.string(), system_error_text(error)));
    // Whether the merge refuses depends on the file alone, not on the block
    // the server sends.
    if (auto merged = logstash::merge_logstash_settings_file(*old_settings, ""); !merged)
      return command_error(fmt::format("{}: {}", yml.string(), merged.error()));
    files.logstash_settings = std::move(*old_settings);
  }
  for (const auto& [option, target_path] : copied_files(agent, args)) {
    const fs::path target = under_root(root, target_path);
    const fs::path source = ctx.working_dir / *args.value(option);
    std::error_code a, b;
    const fs::path canonical_source = fs::canonical(source, a);
    const fs::path canonical_target = fs::canonical(target, b);
    if (!a && !b && canonical_source == canonical_target) {
      files.copies[option] = std::nullopt;
      continue;
    }
    int error = 0;
    auto text = read_text(source, &error);
    if (!text) {
      // The enrollment request presents the certificate and key, so a file
      // that cannot be read is named as the request would name it; a file
      // that reads but is not text is the copy's to refuse.
      if (option != "ca_cert" && error != EILSEQ)
        return std::unexpected(with_context(command_error(system_error_text(error)).error(),
                                            fmt::format("reading {}", source.string())));
      return command_error(system_error_text(error));
    }
    files.copies[option] = std::move(*text);
  }
  return files;
}

// What every bootstrap writer shares: the root, the agent's group, the
// host's files read before the enrollment, the files written so far.
struct Bootstrap {
  CommandContext& ctx;
  const Matches& args;
  const json::value& answer;
  std::string host;
  fs::path root;
  HostFiles files;
  std::optional<std::uint32_t> group;
  std::vector<std::string> written;

  // The group lets the agent's service read the file; failing that, the
  // file stays as written.
  void own(const fs::path& path) const {
    if (group) (void)::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*group));
  }

  // The file as it was read before the enrollment, unless it is in place.
  CommandResult<> copy_identity(const std::string& option, std::string_view target_path) {
    auto given = files.copies.find(option);
    if (given == files.copies.end()) return {};
    const fs::path target = under_root(root, target_path);
    if (given->second)
      if (auto w = write_atomic(target, *given->second, 0640); !w) return w;
    own(target);
    written.push_back(target.string());
    return {};
  }

  CommandResult<> copy_client_identity(std::string_view cert_target, std::string_view key_target) {
    if (auto c = copy_identity("cert", cert_target); !c) return c;
    return copy_identity("key", key_target);
  }

  CommandResult<> print(std::string_view next = {}) const {
    if (ctx.json) return print_json_value(ctx, answer);
    std::string text = fmt::format(
        "enrolled {} as {}{}; wrote {}", host, fields::text(answer, "instance_id").value_or(""),
        fields::is_true(fields::member(answer, "pending_approval")) ? " (pending approval)" : "",
        fmt::join(written, ", "));
    if (!next.empty()) text += "\n" + std::string(next);
    return write_output_line(ctx, text);
  }

  // The single --out file of Vector, Alloy and Logstash.
  CommandResult<> write_out_file(std::string_view text) {
    const fs::path out = ctx.working_dir / *args.value("out");
    if (auto w = write_atomic(out, text, 0640); !w) return w;
    written.push_back(out.string());
    return print();
  }
};

// An existing file is edited in place, keeping its mode; a new one is
// created whole.
CommandResult<> write_env_file(Bootstrap& b, const fs::path& path, std::string_view old_text,
                               std::string_view text) {
  auto w = old_text.empty() ? write_atomic(path, text, 0640) : write_in_place(path, text);
  if (!w) return w;
  b.written.push_back(path.string());
  return {};
}

constexpr std::string_view kVectorDropIn =
    "# Written by Taldrin enrollment (docs/agents/vector.md \u00a72).\n"
    "[Unit]\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStartPre=\n"
    "ExecReload=\n"
    "RestartSec=10s\n"
    "StartLimitInterval=0\n";

CommandResult<> write_vector_or_alloy(Bootstrap& b, bool alloy) {
  auto bootstrap = fields::text(b.answer, "bootstrap");
  if (!bootstrap) return missing_answer_field_error("bootstrap");
  if (b.args.value("out")) return b.write_out_file(*bootstrap);
  b.group = find_group_id(b.root, alloy ? "alloy" : "vector");
  const std::string_view target = alloy ? "/etc/alloy/taldrin.alloy" : "/etc/vector/taldrin.toml";
  const fs::path bootstrap_path = under_root(b.root, target);
  if (auto w = write_atomic(bootstrap_path, *bootstrap, 0640); !w) return w;
  b.own(bootstrap_path);
  b.written.push_back(bootstrap_path.string());
  auto copied =
      alloy ? b.copy_client_identity("/etc/alloy/taldrin/cert.pem", "/etc/alloy/taldrin/key.pem")
            : b.copy_client_identity("/etc/vector/taldrin/cert.pem", "/etc/vector/taldrin/key.pem");
  if (!copied) return copied;

  if (!alloy) {
    const fs::path env = under_root(b.root, "/etc/default/vector");
    const std::string old_text = read_text(env).value_or("");
    // The value names where the agent finds its bootstrap, not where this
    // run wrote it.
    const std::string text =
        filter_vector_environment_lines(old_text) + "VECTOR_CONFIG=" + std::string(target) + "\n";
    if (auto w = write_env_file(b, env, old_text, text); !w) return w;
    const fs::path drop_in =
        under_root(b.root, "/etc/systemd/system/vector.service.d/taldrin.conf");
    if (auto d = make_directories(drop_in.parent_path()); !d) return d;
    if (auto w = write_in_place(drop_in, kVectorDropIn); !w) return w;
    b.written.push_back(drop_in.string());
    return b.print(
        "next: systemctl daemon-reload && systemctl enable vector && systemctl restart vector");
  }

  fs::path env = under_root(b.root, "/etc/default/alloy");
  std::error_code ec;
  if (!fs::exists(env, ec) && fs::exists(under_root(b.root, "/etc/sysconfig/alloy"), ec))
    env = under_root(b.root, "/etc/sysconfig/alloy");
  const std::string old_text = read_text(env).value_or("");
  auto default_env = fields::text(b.answer, "default_env");
  if (!default_env) return missing_answer_field_error("default_env");
  const std::string text = filter_alloy_environment_lines(old_text) + *default_env;
  if (auto w = write_env_file(b, env, old_text, text); !w) return w;
  const fs::path drop_in = under_root(b.root, "/etc/systemd/system/alloy.service.d/taldrin.conf");
  if (auto d = make_directories(drop_in.parent_path()); !d) return d;
  auto drop_in_text = fields::text(b.answer, "drop_in");
  if (!drop_in_text) return missing_answer_field_error("drop_in");
  if (auto w = write_in_place(drop_in, *drop_in_text); !w) return w;
  b.written.push_back(drop_in.string());
  return b.print(
      "next: systemctl daemon-reload && systemctl restart alloy");
}

CommandResult<> write_logstash(Bootstrap& b) {
  auto environment = fields::text(b.answer, "environment");
  if (!environment) return missing_answer_field_error("environment");
  auto settings = fields::text(b.answer, "settings_block");
  if (!settings) return missing_answer_field_error("settings_block");
  if (b.args.value("out")) return b.write_out_file(*environment);
  b.group = find_group_id(b.root, "logstash");

  const fs::path yml = under_root(b.root, "/etc/logstash/logstash.yml");
  // Read and checked before the enrollment.
  auto merged =
      logstash::merge_logstash_settings_file(b.files.logstash_settings.value_or(""), *settings);
  if (!merged) return command_error(fmt::format("{}: {}", yml.string(), merged.error()));
  if (auto w = write_in_place(yml, *merged); !w) return w;
  b.written.push_back(yml.string());

  fs::path env = under_root(b.root, "/etc/default/logstash");
  std::error_code ec;
  if (!fs::is_directory(env.parent_path(), ec) &&
      fs::is_directory(under_root(b.root, "/etc/sysconfig"), ec))
    env = under_root(b.root, "/etc/sysconfig/logstash");
  const std::string old_env = read_text(env).value_or("");
  if (auto w =
          write_atomic(env, logstash::merge_logstash_environment_file(old_env, *environment), 0640);
      !w)
    return w;
  b.written.push_back(env.string());

  if (auto copied =
          b.copy_client_identity("/etc/logstash/taldrin/cert.pem", "/etc/logstash/taldrin/key.pem");
      !copied)
    return copied;
  std::string next = "next: systemctl restart logstash (its pipelines.yml is no longer used)";
  if (b.args.value("ca_cert")) {
    if (auto copied = b.copy_identity("ca_cert", kLogstashCa); !copied) return copied;
    next += fmt::format(
        "; the heartbeat trusts the CA once heartbeat.caFile = \"{}\" is set in "
        "settings/logstash.toml",
        kLogstashCa);
  }
  return b.print(next);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Telegraf and the host agent: one text, to --out or the output stream.
CommandResult<> write_single_text(Bootstrap& b, const std::string& agent,
                                  const std::string& agent_url) {
  const auto out = b.args.value("out");
  std::string text;
  mode_t mode = 0640;
  if (agent == "telegraf") {
    const auto format = b.args.value("format");
    const bool plist = format ? *format == "plist"
                              : out && ascii_iequal(fs::path(*out).extension().string(), ".plist");
    if (plist) {
      text = build_telegraf_plist(b.answer, agent_url,
                                  b.args.value("telegraf_bin").value_or("/usr/local/bin/telegraf"));
      mode = 0600;
    } else {
      text = build_telegraf_env(b.answer);
    }
  } else {
    text = build_host_agent_env(b.answer, agent_url);
  }
  if (!out) return write_output_bytes(b.ctx, text);
  const fs::path path = b.ctx.working_dir / *out;
  if (auto w = write_atomic(path, text, mode); !w) return w;
  b.written.push_back(path.string());
  return b.print();
}

using Identity = std::optional<std::pair<fs::path, fs::path>>;

Identity client_identity(const Matches& args, const fs::path& working_dir) {
  auto cert = args.value("cert");
  auto key = args.value("key");
  if (!cert || !key) return std::nullopt;
  return std::pair{working_dir / *cert, working_dir / *key};
}

// The check of --reuse: the answer's status, or nothing when the file
// holds no token to check.
CommandResult<std::optional<std::uint16_t>> check_recorded_token(
    CommandContext& ctx, const std::string& agent, std::string_view text, const fs::path& out,
    const std::string& agent_url, const Identity& identity) {
  auto request = reuse_check_request(agent, text);
  if (!request) return std::unexpected(with_context(std::move(request.error()), out.string()));
  if (!*request) return std::optional<std::uint16_t>();
  // Logstash's token travels in the path, and it has no client identity.
  (*request)->agent = AgentTarget{agent_url, agent == "logstash" ? Identity() : identity};
  auto answer = send_api_request(ctx, std::move(**request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::optional<std::uint16_t>(answer->status);
}

}  // namespace

fs::path under_root(const fs::path& root, std::string_view target) {
  while (target.starts_with('/')) target.remove_prefix(1);
  return root / target;
}

std::optional<std::uint32_t> find_group_id(const fs::path& root, std::string_view name) {
  auto text = read_text(under_root(root, "/etc/group"));
  if (!text) return std::nullopt;
  return find_group_id_in(*text, name);
}

std::optional<std::uint32_t> find_group_id_in(std::string_view group_file, std::string_view name) {
  for (auto line : core::text_lines(group_file)) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
      const auto colon = line.find(':', start);
      parts.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (parts.size() < 3 || parts[0] != name) continue;
    std::string_view id = parts[2];
    if (id.starts_with('+')) id.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) continue;
    return value;
  }
  return std::nullopt;
}

std::string derive_agent_url(std::string_view server_url) {
  std::string url(server_url);
  if (auto parsed = td::core::parse_web_url(server_url); parsed && parsed->port == 8443) {
    // In the URL's written form as browsers read it: scheme and host in
    // lower case, the port without leading zeros, dot segments resolved,
    // percent escapes kept.
    parsed->port = 8444;
    url = parsed->serialize();
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::optional<std::string> find_env_value(std::string_view env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (auto line : core::text_lines(env)) {
    if (!line.starts_with(prefix)) continue;
    const std::string_view value = core::trim_white_space(line.substr(prefix.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string build_telegraf_env(const json::value& answer) {
  if (auto env = fields::text(answer, "env")) return *env;
  return fmt::format("TELEGRAF_CONTROLLER_TOKEN={}\nTALDRIN_INSTANCE_ID={}\n",
                     fields::text(answer, "token").value_or(""),
                     fields::text(answer, "instance_id").value_or(""));
}

std::string build_telegraf_plist(const json::value& answer, std::string_view agent_url,
                                 std::string_view telegraf_bin) {
  const std::string env = fields::text(answer, "env").value_or("");
  const auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
    auto text = fields::text(answer, key);
    if (text && text->empty()) return std::nullopt;
    return text;
  };
  const std::string token =
      non_empty("token")
          .or_else([&] { return find_env_value(env, "TELEGRAF_CONTROLLER_TOKEN"); })
          .value_or("");
  const std::string instance =
      non_empty("instance_id")
          .or_else([&] { return find_env_value(env, "TALDRIN_INSTANCE_ID"); })
          .value_or("");
  const std::string interval = non_empty("watch_interval").value_or("1m");
  std::string base(agent_url);
  while (base.ends_with('/')) base.pop_back();
  std::vector<std::pair<std::string, std::string>> entries = {{"TELEGRAF_CONTROLLER_TOKEN", token},
                                                              {"TALDRIN_INSTANCE_ID", instance}};
  for (std::string_view name : {"TALDRIN_TLS_CERT", "TALDRIN_TLS_KEY"})
    if (auto value = find_env_value(env, name)) entries.emplace_back(name, *value);
  std::string entry_text;
  for (const auto& [name, value] : entries)
    entry_text += fmt::format("    <key>{}</key>\n    <string>{}</string>\n", xml_escape(name),
                              xml_escape(value));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.taldrin.telegraf</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "    <string>--config</string>\n"
      "    <string>{}</string>\n"
      "    <string>--config-url-watch-interval</string>\n"
      "    <string>{}</string>\n"
      "    <string>--config-url-retry-attempts</string>\n"
      "    <string>-1</string>\n"
      "  </array>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "{}  </dict>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>10</integer>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/Library/Logs/taldrin-telegraf.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/Library/Logs/taldrin-telegraf.log</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(telegraf_bin), xml_escape(base + "/agent/v1/telegraf/config"),
      xml_escape(interval), entry_text);
}

std::string build_host_agent_env(const json::value& answer, std::string_view agent_url) {
  return fmt::format("TALDRIN_SERVER_URL={}\nTALDRIN_AGENT_TOKEN={}\nTALDRIN_INSTANCE_ID={}\n",
                     agent_url, fields::text(answer, "token").value_or(""),
                     fields::text(answer, "instance_id").value_or(""));
}

namespace {

// An empty recorded token is none.
std::optional<std::string> usable_token(std::optional<std::string> token) {
  if (!token || token->empty()) return std::nullopt;
  return token;
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A path segment taken as it stands: visible ASCII that ends neither the
// path nor the request target.
bool fits_path_segment(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#') return false;
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at);
  return out;
}

}  // namespace

std::optional<std::string> find_telegraf_token(std::string_view text) {
  constexpr std::string_view kLine = "TELEGRAF_CONTROLLER_TOKEN=";
  for (auto line : core::text_lines(text)) {
    if (!line.starts_with(kLine)) continue;
    const std::string_view value = core::trim_white_space(line.substr(kLine.size()));
    if (!value.empty()) return usable_token(std::string(value));
    break;
  }
  constexpr std::string_view kKey = "<key>TELEGRAF_CONTROLLER_TOKEN</key>";
  const auto key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = core::trim_white_space_start(text.substr(key + kKey.size()));
  constexpr std::string_view kOpen = "<string>";
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view raw = core::trim_white_space(rest.substr(0, end));
  if (raw.empty()) return std::nullopt;
  std::string token(raw);
  for (const auto& [entity, character] :
       {std::pair<std::string_view, std::string_view>{"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&amp;", "&"}})
    token = replace_all(std::move(token), entity, character);
  return usable_token(std::move(token));
}

std::optional<std::string> find_vector_token(std::string_view text) {
  constexpr std::string_view kHeader = "Authorization = \"Bearer ";
  for (auto line : core::text_lines(text)) {
    std::string_view trimmed = core::trim_white_space(line);
    if (!trimmed.starts_with(kHeader)) continue;
    trimmed.remove_prefix(kHeader.size());
    while (trimmed.ends_with('"')) trimmed.remove_suffix(1);
    return usable_token(std::string(trimmed));
  }
  return std::nullopt;
}

std::optional<std::string> find_logstash_token(std::string_view text) {
  constexpr std::string_view kName = "TALDRIN_CONFIG_URL=";
  constexpr std::string_view kTail = "/pipeline.conf";
  std::optional<std::string_view> url;
  for (auto line : core::text_lines(text)) {
    const std::string_view trimmed = core::trim_white_space(line);
    if (!trimmed.starts_with(kName)) continue;
    url = trimmed.substr(kName.size());
    break;
  }
  if (!url || !url->ends_with(kTail)) return std::nullopt;
  std::string_view before = url->substr(0, url->size() - kTail.size());
  if (const auto slash = before.find_last_of('/'); slash != std::string_view::npos)
    before.remove_prefix(slash + 1);
  if (!before.starts_with("tdl_")) return std::nullopt;
  return usable_token(std::string(before));
}

std::optional<std::string> find_alloy_token(std::string_view text) {
  auto statements = alloy::parse_alloy(text);
  if (!statements) return std::nullopt;
  for (const auto& statement : *statements) {
    const auto* block = statement.as_block();
    if (!block || block->joined_name() != "remotecfg") continue;
    const auto* value = block->attribute("bearer_token");
    if (!value) continue;
    if (const auto* s = std::get_if<alloy::AlloyValue::String>(&value->v))
      return usable_token(s->value);
  }
  return std::nullopt;
}

CommandResult<std::optional<ApiRequest>> reuse_check_request(std::string_view agent,
                                                             std::string_view text) {
  std::optional<std::string> token;
  ApiRequest request;
  if (agent == "telegraf") {
    token = find_telegraf_token(text);
    request = new_api_request(ApiMethod::GET, "/agent/v1/telegraf/config");
  } else if (agent == "vector") {
    token = find_vector_token(text);
    request = new_api_request(ApiMethod::GET, "/agent/v1/vector/config");
  } else if (agent == "logstash") {
    token = find_logstash_token(text);
  } else {
    token = find_alloy_token(text);
    request =
        new_api_request(ApiMethod::POST, "/agent/v1/alloy/collector.v1.CollectorService/GetConfig");
    add_request_header(request, "content-type", "application/proto");
    add_request_header(request, "connect-protocol-version", "1");
    request.body = std::string();
  }
  if (!token) return std::optional<ApiRequest>();
  // A damaged file is not taken for an absent one: the enrollment token
  // is not spent on it, and nothing is sent with the damage in it.
  if (agent == "logstash") {
    if (!fits_path_segment(*token))
      return command_error(
          "the recorded agent token cannot stand in a request path; repair or remove the file");
    request = new_api_request(ApiMethod::GET, "/agent/v1/logstash/" + *token + "/pipeline.conf");
  } else {
    if (has_control_character(*token))
      return command_error(
          "the recorded agent token holds a control character; repair or remove the file");
    add_request_header(request, "authorization", "Bearer " + *token);
  }
  return std::optional<ApiRequest>(std::move(request));
}

CommandResult<> run_agent_enroll_command(const Matches& args, CommandContext& ctx) {
  const std::string agent = args.value("agent").value_or("");
  if (agent != "telegraf" && (args.value("format") || args.value("telegraf_bin")))
    return usage_error("--format and --telegraf-bin apply only to telegraf");
  const std::string host = args.value("hostname").value_or(host_name_of_machine());
  std::string agent_url;
  if (auto given = args.value("agent_url")) {
    agent_url = *given;
  } else if (auto server = ctx.transport->server_url()) {
    agent_url = derive_agent_url(*server);
  } else {
    return usage_error("no agent URL: give --agent-url or log in");
  }
  const Identity identity = client_identity(args, ctx.working_dir);

  const fs::path root = ctx.working_dir / args.value("root").value_or("/");
  auto host_files = check_host_files(ctx, args, agent, root);
  if (!host_files) return std::unexpected(std::move(host_files.error()));

  if (args.flag("reuse")) {
    const fs::path out = ctx.working_dir / args.value("out").value_or("");
    if (auto recorded = read_text(out)) {
      if (agent == "taldrin-agent")
        return usage_error("--reuse supports telegraf, vector, logstash and alloy");
      auto status = check_recorded_token(ctx, agent, *recorded, out, agent_url, identity);
      if (!status) return std::unexpected(std::move(status.error()));
      if (*status && **status != 401)
        return write_output_line(ctx,
                                 fmt::format("{} is still enrolled; kept {}", host, out.string()));
    }
  }

  json::object body{{"hostname", host}, {"os", "linux"}, {"arch", "x86_64"}};
  const auto absolute = [&](const std::string& option) -> json::value {
    auto given = args.value(option);
    if (!given) return nullptr;
    const fs::path joined = ctx.working_dir / *given;
    std::error_code ec;
    const fs::path made = fs::absolute(joined, ec);
    return json::value((ec ? joined : made).string());
  };
  if (agent == "telegraf") {
    body["tls_cert"] = absolute("cert");
    body["tls_key"] = absolute("key");
  } else if (agent == "vector") {
    body["ca_file"] = fields::text_or_null(args.value("ca_cert"));
  } else if (agent == "logstash") {
    // Where the CA file is copied to below.
    body["ca_file"] = args.value("ca_cert") ? json::value(kLogstashCa) : json::value(nullptr);
  } else if (agent == "alloy") {
    body["ca_file"] = fields::text_or_null(args.value("ca_cert"));
    body["beyla"] = args.flag("beyla");
  } else {
    body["version"] = kClientVersion;
  }
  ApiRequest request = new_api_request(ApiMethod::POST, "/agent/v1/" + agent + "/enroll");
  add_request_header(request, "authorization", "Bearer " + args.value("token").value_or(""));
  add_request_header(request, "accept", "application/json");
  set_request_json_body(request, body);
  request.agent = AgentTarget{agent_url, identity};
  auto sent = send_api_request_checked(ctx, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto answer = core::read_json(sent->body);
  if (!answer) return command_error(answer.error().message());

  Bootstrap bootstrap{ctx, args, *answer, host, root, std::move(*host_files), {}, {}};
  if (agent == "vector" || agent == "alloy")
    return write_vector_or_alloy(bootstrap, agent == "alloy");
  if (agent == "logstash") return write_logstash(bootstrap);
  return write_single_text(bootstrap, agent, agent_url);
}

}  // namespace td::commands
