#pragma once
// Structured logging of the server program: events with a level, a message
// and named fields, optionally inside spans, filtered by source and written
// one per line to standard output.
//
// spdlog is the common facade: every spdlog logger (the default one, and
// named ones such as spdlog::default_logger()->clone("td_store::pg")) ends
// in the same filter and formatter once init_logging has run; the logger's
// name is the event's source. Logger below adds fields and spans on top.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace td::taldrin {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "trace" … "off"

// Where the PostgreSQL client layer emits its per-statement events.
inline constexpr std::string_view kDatabaseDriverSource = "td_store::pg";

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
    Level level;
    friend bool operator==(const Directive&, const Directive&) = default;
  };

  // nullopt when any directive does not parse, or there is none.
  static std::optional<LogFilter> parse(std::string_view text);
  // Skips the directives that do not parse.
  static LogFilter parse_lenient(std::string_view text);

  // The most verbose level that passes for `source`.
  Level level_for(std::string_view source) const;
  bool enabled(std::string_view source, Level level) const;
  // The most verbose level of any directive.
  Level most_verbose() const;

  const std::vector<Directive>& directives() const { return directives_; }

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

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string name_, std::string value_)
      : name(std::move(name_)), value(std::move(value_)) {}
  Field(std::string name_, std::string_view value_)
      : name(std::move(name_)), value(std::string(value_)) {}
  Field(std::string name_, const char* value_)
      : name(std::move(name_)), value(std::string(value_)) {}
  Field(std::string name_, bool value_) : name(std::move(name_)), value(value_) {}
  Field(std::string name_, double value_) : name(std::move(name_)), value(value_) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string name_, T value_) : name(std::move(name_)) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<std::int64_t>(value_);
    else
      value = static_cast<std::uint64_t>(value_);
  }
};

// A named stretch of work with fields of its own. A value, not a thread
// state: pass it to the events that happen inside it (coroutines move
// between threads). Copies share the same span.
class Span {
 public:
  Span(std::string name, std::vector<Field> fields = {});
  // A span inside this one.
  Span child(std::string name, std::vector<Field> fields = {}) const;

  const std::string& name() const;
  const std::vector<Field>& fields() const;
  // This span and its parents, outermost first.
  std::vector<Span> chain() const;

 private:
  struct Node;
  explicit Span(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// One event as the formatters see it.
struct LogEvent {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view message;
  std::span<const Field> fields;
  const Span* span = nullptr;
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

// An event source with fields and spans. Cheap to copy.
class Logger {
 public:
  explicit Logger(std::string source);
  explicit Logger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

  bool enabled(Level level) const;
  void log(Level level, std::string_view message, std::vector<Field> fields = {},
           const Span* span = nullptr) const;

  void trace(std::string_view m, std::vector<Field> f = {}, const Span* s = nullptr) const {
    log(Level::Trace, m, std::move(f), s);
  }
  void debug(std::string_view m, std::vector<Field> f = {}, const Span* s = nullptr) const {
    log(Level::Debug, m, std::move(f), s);
  }
  void info(std::string_view m, std::vector<Field> f = {}, const Span* s = nullptr) const {
    log(Level::Info, m, std::move(f), s);
  }
  void warn(std::string_view m, std::vector<Field> f = {}, const Span* s = nullptr) const {
    log(Level::Warn, m, std::move(f), s);
  }
  void error(std::string_view m, std::vector<Field> f = {}, const Span* s = nullptr) const {
    log(Level::Error, m, std::move(f), s);
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

namespace logging_detail {
// For tests: a pipeline like the installed one that writes its lines to
// `out` instead of standard output; the loggers it gives write through it.
class Capture {
 public:
  Capture(LogFilter filter, LogForm form, bool colour);
  ~Capture();
  std::shared_ptr<spdlog::logger> spdlog_logger(const std::string& source) const;
  Logger logger(const std::string& source) const;
  std::string text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace logging_detail

}  // namespace td::taldrin
