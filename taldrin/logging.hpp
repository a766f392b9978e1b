#pragma once
// Where the server program's log events go: the TALDRIN_LOG filter, the
// text and JSON line forms, and the spdlog pipeline on standard output.
// Code logs through td-core/log.hpp; once init_logging has run, every
// td::log::Logger and every spdlog logger ends in this filter and
// formatter, and the logger's name is the event's source.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/log.hpp"

namespace spdlog {
class logger;
}

namespace td::taldrin {

// Every subcommand except the connector's.
inline constexpr std::string_view kServerDefaultFilter = "info,td_store::pg=warn";
inline constexpr std::string_view kConnectorDefaultFilter = "info";

// A list of directives: a bare level for every source, or `source=level` for
// the sources that begin with `source`. The longest matching source wins,
// then the bare level; a source that nothing matches logs nothing.
class LogFilter {
 public:
  struct Directive {
    std::string source;  // empty: every source
    log::Level level;
    friend bool operator==(const Directive&, const Directive&) = default;
  };

  // nullopt when any directive does not parse, or there is none.
  static std::optional<LogFilter> parse(std::string_view text);
  // Skips the directives that do not parse.
  static LogFilter parse_lenient(std::string_view text);

  // The most verbose level that passes for `source`.
  log::Level level_for(std::string_view source) const;
  bool enabled(std::string_view source, log::Level level) const;
  // The most verbose level of any directive.
  log::Level most_verbose() const;

 private:
  static std::optional<Directive> parse_directive(std::string_view text);
  void add(Directive directive);

  std::vector<Directive> directives_;
};

// TALDRIN_LOG when it is set and parses, else the default (leniently).
LogFilter choose_filter(std::optional<std::string_view> taldrin_log,
                        std::string_view default_filter);

// Colour unless NO_COLOR holds a non-empty value.
bool colour_wanted(std::optional<std::string_view> no_color);

// One event as the formatters see it.
struct LogEvent {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string_view message;
  std::span<const log::Field> fields;
  const log::Span* span = nullptr;
};

// Text form: time (RFC 3339, UTC, microseconds), level, spans with their
// fields, message, fields as name=value. No newline at the end.
std::string format_text_event(const LogEvent& event, bool colour);
// JSON form: one object with timestamp, level, fields (message first), and
// span and spans inside spans. No newline at the end.
std::string format_json_event(const LogEvent& event);

enum class LogForm { Text, Json };

// Installs the process-wide pipeline on standard output. Once per process;
// a second call is an internal error.
void init_logging(std::string_view default_filter, LogForm form);

namespace logging_detail {
// For tests: a pipeline like the installed one that writes its lines to
// `out` instead of standard output; the loggers it gives write through it.
class Capture {
 public:
  Capture(LogFilter filter, LogForm form, bool colour);
  ~Capture();
  std::shared_ptr<spdlog::logger> spdlog_logger(const std::string& source) const;
  log::Logger logger(const std::string& source) const;
  std::string text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace logging_detail

}  // namespace td::taldrin
