#include "td-commands/cmds/secrets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace json = boost::json;

std::string_view strip_line_end(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

namespace {

std::string secret_path(std::string_view name) {
  return "/api/v1/secrets/" + encode_query_value(name);
}

// The terminal settings to put back should a signal end the process while
// echo is off; the handler may only read what is set before it is armed.
termios g_saved_terminal{};
volatile sig_atomic_t g_terminal_saved = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous_actions[std::size(kEndingSignals)];

extern "C" void restore_echo_then_raise(int signal_number) {
  if (g_terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == signal_number)
      ::sigaction(signal_number, &g_previous_actions[i], nullptr);
  ::raise(signal_number);
}

// Keeps a typed value off the screen: echo is off while it lives and back
// as it was however the read ends, a signal that ends the process too.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    g_terminal_saved = 1;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_then_raise;
    ::sigemptyset(&restore.sa_mask);
    for (const int signal_number : kEndingSignals) ::sigaddset(&restore.sa_mask, signal_number);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      armed_[i] = ::sigaction(kEndingSignals[i], &restore, &g_previous_actions[i]) == 0;
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (armed_[i]) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
    g_terminal_saved = 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool armed_[std::size(kEndingSignals)] = {};
  bool active_ = false;
};

CommandResult<std::string> read_secret_value(const Matches& args, CommandContext& ctx,
                                             const std::string& name) {
  if (auto file = args.value("from_file")) {
    // Exactly as stored: a final newline is part of the value.
    std::string text;
    if (auto failed = read_file_bytes(ctx.working_dir / *file, text))
      return command_error(fmt::format("{}: {}", *file, failed.message()));
    if (!core::is_valid_utf8(text))
      return command_error(fmt::format("{}: stream did not contain valid UTF-8", *file));
    return text;
  }
  if (!ctx.input) return command_error("no standard input to read the value from");
  if (ctx.input_is_terminal) {
    // Echo goes off first: nothing typed once the prompt shows is seen.
    EchoOff quiet;
    write_error_line(ctx, fmt::format("value of {} (end with Ctrl-D):", name));
    auto text = ctx.input->read_all();
    if (!text) return text;
    return std::string(strip_line_end(*text));
  }
  auto text = ctx.input->read_all();
  if (!text) return text;
  return std::string(strip_line_end(*text));
}

CommandResult<> set_secret(const Matches& args, CommandContext& ctx) {
  const std::string name = args.value("name").value_or("");
  auto value = read_secret_value(args, ctx, name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->empty()) return usage_error("empty secret value");
  const json::object body{{"value", std::move(*value)},
                          {"comment", fields::text_or_null(args.value("message"))}};
  if (auto change_set = args.value("change_set")) {
    auto answer = api_put_json(ctx,
                               "/api/v1/change-sets/" + encode_query_value(*change_set) +
                                   "/secrets/" + encode_query_value(name),
                               body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(
        ctx, fmt::format("{}: value staged in {}; its merge writes it\n", name, *change_set));
  }
  auto answer = api_post_json(ctx, secret_path(name) + "/versions", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(
      ctx, fmt::format("{}: version {} written\n", name, format_field_cell(*answer, "version")));
}

CommandResult<> print_secret_detail(CommandContext& ctx, const json::value& secret) {
  const json::value* referenced = fields::member(secret, "referenced_by");
  const auto referenced_cell = [&](std::string_view key) {
    return format_value_cell(
        fields::or_null(referenced ? fields::member(*referenced, key) : nullptr));
  };
  std::string text = render_detail_lines(
      {{"name", format_field_cell(secret, "name")},
       {"owner", format_field_cell(secret, "owner")},
       {"description", format_field_cell(secret, "description")},
       {"min assurance", format_field_cell(secret, "min_assurance")},
       {"grant", format_value_cell(fields::or_null(fields::member(secret, "grant")))},
       {"current version", format_field_cell(secret, "current_version")},
       {"referenced by", referenced_cell("spec_objects")},
       {"agents", referenced_cell("agents")}});
  text += "\n";
  text += print_items_table(fields::or_null(fields::member(secret, "versions")),
                            {{"VERSION", "version"},
                             {"STATE", "state"},
                             {"BY", "created_by"},
                             {"AT", "created_at"},
                             {"COMMENT", "comment"}});
  return write_output_bytes(ctx, text);
}

}  // namespace

CommandResult<> run_secret_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  const std::string name = args.value("name").value_or("");
  if (action == "set") return set_secret(args, ctx);
  if (action == "show") {
    auto answer = api_get_json(ctx, secret_path(name));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return print_secret_detail(ctx, *answer);
  }
  if (action == "disable") {
    // The grammar took a whole number; sent and shown in plain decimal.
    const std::string typed = args.value("version").value_or("");
    std::int64_t number = 0;
    const std::string_view digits = typed.starts_with('+') ? std::string_view(typed).substr(1)
                                                           : std::string_view(typed);
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    const std::string version = std::to_string(number);
    auto answer =
        api_post_json(ctx, secret_path(name) + "/versions/" + version + "/disable", json::object{});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_line(ctx, fmt::format("{}: version {} disabled", name, version));
  }
  if (action == "deliveries") {
    auto list = api_list_all(ctx, secret_path(name) + "/deliveries");
    if (!list) return std::unexpected(std::move(list.error()));
    if (ctx.json) return print_json_value(ctx, *list);
    return write_output_bytes(ctx,
                              print_items_table(fields::or_null(fields::member(*list, "items")),
                                                {{"TIME", "ts"},
                                                 {"VERSION", "version"},
                                                 {"HOST", "host"},
                                                 {"AGENT", "agent_id"},
                                                 {"CHANNEL", "channel"},
                                                 {"ASSURANCE", "assurance"}}));
  }
  auto list = api_get_json(
      ctx, build_path_with_query("/api/v1/secrets",
                                 {{"owner", args.value("owner")},
                                  {"unset", args.flag("unset") ? std::optional<std::string>("true")
                                                               : std::nullopt}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*list, "items")),
                                                   {{"NAME", "name"},
                                                    {"OWNER", "owner"},
                                                    {"CURRENT", "current_version"},
                                                    {"MIN ASSURANCE", "min_assurance"},
                                                    {"SPEC REFS", "/referenced_by/spec_objects"},
                                                    {"AGENTS", "/referenced_by/agents"}}));
}

}  // namespace td::commands
