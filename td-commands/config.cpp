/*
 * Finds, reads, writes and resolves the client's settings. Paths and overrides come from the
 * environment through an EnvLookup; the file is TOML holding an optional current context name and
 * a table of contexts. Loading goes from bytes to a UTF-8 check, to a TOML table, to a Config, and
 * saving renders the Config back to text and replaces the file atomically. The resolve functions
 * then combine the two sources: an override wins over the named context, which wins over the
 * current one. Failures travel as CommandResult errors, with no exceptions thrown here on purpose.
 */
#include "td-commands/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "td-core/atomic_file.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"

namespace td::commands {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned. A variable set to nothing yields an empty string, not nullopt.
    return std::string(value);
  };
}

// TALDCTL_CONFIG names the file itself, while XDG_CONFIG_HOME names only the base: with /x the
// result is /x/taldctl/config.toml.
fs::path client_config_path(const EnvLookup& env) {
  if (auto path = env("TALDCTL_CONFIG")) return fs::path(*path);
  fs::path base;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else {
    base = fs::path(env("HOME").value_or("")) / ".config";
  }
  return base / "taldctl" / "config.toml";
}

fs::path client_cache_dir(const EnvLookup& env) {
  fs::path base;
  if (auto xdg = env("XDG_CACHE_HOME")) {
    base = *xdg;
  } else {
    base = fs::path(env("HOME").value_or("")) / ".cache";
  }
  return base / "taldctl";
}

ClientEnv read_client_env(const EnvLookup& env) {
  ClientEnv out;
  out.config_path = client_config_path(env);
  out.cache_dir = client_cache_dir(env);
  // An empty or non-UTF-8 value counts as unset, so the value stored in the context applies
  // instead of a blank override.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty() || !core::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  out.overrides.server = text("TALDCTL_SERVER");
  out.overrides.token = text("TALDCTL_TOKEN");
  // A path is kept as raw bytes, so unlike the server and token it gets no UTF-8 check.
  if (auto ca = env("TALDCTL_CA_CERT"); ca && !ca->empty()) out.overrides.ca_cert = fs::path(*ca);
  return out;
}

namespace {

// The kind of a TOML value as the refusal texts name it.
std::string found_kind(const toml::node& node) {
  if (auto s = node.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "datetime";
}

std::string at_line(std::string message, const toml::node& node) {
  const auto& where = node.source().begin;
  if (where.line > 0) message += fmt::format(" at line {} column {}", where.line, where.column);
  return message;
}

CommandResult<std::string> read_string(const toml::node& node, std::string_view expected) {
  if (auto s = node.as_string()) return s->get();
  return command_error(
      at_line(fmt::format("invalid type: {}, expected {}", found_kind(node), expected), node));
}

// Builds one context from its table, stopping at the first value of the wrong type. Unknown keys
// are skipped, server and token must be present, though they may be empty strings, and ca_cert is
// optional.
CommandResult<Ctx> read_ctx(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table)
    return command_error(
        at_line(fmt::format("invalid type: {}, expected struct Ctx", found_kind(node)), node));
  Ctx ctx;
  bool has_server = false;
  bool has_token = false;
  for (const auto& [key, value] : *table) {
    if (key.str() == "server") {
      auto s = read_string(value, "a string");
      if (!s) return std::unexpected(s.error());
      ctx.server = std::move(*s);
      has_server = true;
    } else if (key.str() == "token") {
      auto s = read_string(value, "a string");
      if (!s) return std::unexpected(s.error());
      ctx.token = std::move(*s);
      has_token = true;
    } else if (key.str() == "ca_cert") {
      auto s = read_string(value, "path string");
      if (!s) return std::unexpected(s.error());
      ctx.ca_cert = fs::path(*s);
    }
  }
  if (!has_server) return command_error(at_line("missing field `server`", node));
  if (!has_token) return command_error(at_line("missing field `token`", node));
  return ctx;
}

// Both top-level keys are optional, so empty text gives an empty Config. The current name is not
// checked against the contexts here; lookups handle a name that has no entry.
CommandResult<Config> parse_config(std::string_view text) {
  auto table = core::read_toml(text);
  if (!table) {
    std::string message = table.error().message;
    if (table.error().line) message += fmt::format(" at line {}", *table.error().line);
    return command_error(std::move(message));
  }
  Config config;
  if (const auto* current = table->get("current")) {
    auto name = read_string(*current, "a string");
    if (!name) return std::unexpected(name.error());
    config.current = std::move(*name);
  }
  if (const auto* contexts = table->get("contexts")) {
    const auto* entries = contexts->as_table();
    if (!entries)
      return command_error(at_line(
          fmt::format("invalid type: {}, expected a map", found_kind(*contexts)), *contexts));
    for (const auto& [name, node] : *entries) {
      auto ctx = read_ctx(node);
      if (!ctx) return std::unexpected(ctx.error());
      config.contexts.emplace(std::string(name.str()), std::move(*ctx));
    }
  }
  return config;
}

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped as controls instead of copied through.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Quotes any key that is not bare. Unquoted, a context named a.b would read back as table b nested
// inside a.
std::string toml_key(std::string_view key) {
  if (bare_key(key)) return std::string(key);
  std::string out;
  append_toml_string(out, key);
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

CommandResult<Config> load_client_config(const fs::path& path) {
  const auto reading = fmt::format("reading {}", path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal first-run state and gives an empty Config; other open errors
    // are reported.
    if (errno == ENOENT) return Config{};
    return std::unexpected(with_context(command_error(errno_text(errno)).error(), reading));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(with_context(command_error(errno_text(err)).error(), reading));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads of the
  // buffer.
  if (!core::is_valid_utf8(text))
    return std::unexpected(
        with_context(command_error("stream did not contain valid UTF-8").error(), reading));
  auto config = parse_config(text);
  if (!config) return std::unexpected(with_context(std::move(config.error()), reading));
  return config;
}

CommandResult<std::string> client_config_text(const Config& config) {
  std::string out;
  // Must come before the context tables: a key written after a [contexts.x] header would belong to
  // that table.
  if (config.current) {
    out += "current = ";
    append_toml_string(out, *config.current);
    out += "\n";
  }
  for (const auto& [name, ctx] : config.contexts) {
    out += fmt::format("\n[contexts.{}]\nserver = ", toml_key(name));
    append_toml_string(out, ctx.server);
    out += "\ntoken = ";
    append_toml_string(out, ctx.token);
    out += "\n";
    if (ctx.ca_cert) {
      const std::string path = ctx.ca_cert->string();
      // The file must be valid UTF-8 to load again, so a path that is not fails here instead of
      // being written.
      if (!core::is_valid_utf8(path))
        return command_error("path contains invalid UTF-8 characters");
      out += "ca_cert = ";
      append_toml_string(out, path);
      out += "\n";
    }
  }
  return out;
}

CommandResult<> write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto written = core::write_file_atomically(path, bytes, static_cast<mode_t>(mode));
  if (!written) return command_error(errno_text(written.error().error));
  return {};
}

CommandResult<> save_client_config(const Config& config, const fs::path& path) {
  // A bare file name has no parent, and so no directory to create.
  if (path.has_parent_path()) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    const bool created = fs::create_directories(dir, ec);
    if (ec) return command_error(ec.message());
    // Only a directory made here is narrowed: an existing one may be shared.
    if (created) ::chmod(dir.c_str(), 0700);
  }
  // Rendered before the file is touched, so a Config that cannot be written as text leaves the old
  // file in place. Mode 0600 keeps the tokens readable by the owner only.
  auto text = client_config_text(config);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(path, *text, 0600);
}

// Adds the context or replaces the one of that name, and makes it current. Only the Config in
// memory changes; save_client_config writes it out.
void store_context(Config& config, const std::string& name, Ctx ctx) {
  config.contexts.insert_or_assign(name, std::move(ctx));
  config.current = name;
}

CommandError no_context_error(std::string_view name) {
  return command_error(fmt::format("no context {}", name)).error();
}

namespace {
// An explicit name wins over the current one, with no fallback if it is unknown. Null means that
// no name was chosen or that it has no entry; otherwise the pointer refers into config and lasts
// no longer than that entry.
const Ctx* chosen_context(const Config& config, const std::optional<std::string>& name) {
  const std::optional<std::string>& key = name ? name : config.current;
  if (!key) return nullptr;
  auto it = config.contexts.find(*key);
  return it == config.contexts.end() ? nullptr : &it->second;
}
}  // namespace

// An unknown name gives nullopt here, not an error; resolve_server_and_token is the one that
// reports it.
std::optional<fs::path> resolve_ca_cert(const Config& config,
                                        const std::optional<std::string>& name,
                                        const ContextOverrides& overrides) {
  if (overrides.ca_cert) return overrides.ca_cert;
  if (const Ctx* ctx = chosen_context(config, name)) return ctx->ca_cert;
  return std::nullopt;
}

CommandResult<ServerAndToken> resolve_server_and_token(const Config& config,
                                                       const std::optional<std::string>& name,
                                                       const ContextOverrides& overrides) {
  // An unknown explicit name is an error even if overrides supply both values. A current name
  // without an entry is not: the fields then come from the overrides or stay empty.
  if (name && !config.contexts.contains(*name)) return std::unexpected(no_context_error(*name));
  const Ctx* ctx = chosen_context(config, name);
  ServerAndToken out;
  // Server and token are resolved separately, so one may be overridden alone, and callers must
  // handle either being absent.
  out.server = overrides.server ? overrides.server
                                : (ctx ? std::optional<std::string>(ctx->server) : std::nullopt);
  out.token = overrides.token ? overrides.token
                              : (ctx ? std::optional<std::string>(ctx->token) : std::nullopt);
  return out;
}

std::string default_context_name(std::string_view server) {
  auto url = td::core::parse_uri(server);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::string(server);
  return std::string(url->encoded_host());
}

}  // namespace td::commands
