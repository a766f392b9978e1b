#pragma once
// Structured logging: events with a level, a message and named fields,
// optionally inside spans, each from a named source. What code calls to
// log; where the events go and in which form is set up by the program
// (taldrin/logging.hpp). Until then events go nowhere.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace td::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "trace" … "off"

// Where the PostgreSQL client layer emits its per-statement events.
inline constexpr std::string_view kDatabaseDriverSource = "td_store::pg";

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string name_, std::string value_) : name(std::move(name_)), value(std::move(value_)) {}
  Field(std::string name_, std::string_view value_)
      : name(std::move(name_)), value(std::string(value_)) {}
  Field(std::string name_, const char* value_)
      : name(std::move(name_)), value(std::string(value_)) {}
  Field(std::string name_, bool value_) : name(std::move(name_)), value(value_) {}
  Field(std::string name_, double value_) : name(std::move(name_)), value(value_) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Field(std::string name_, T value_)
      : name(std::move(name_)) {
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

// An event source with fields and spans. Cheap to copy.
//
// spdlog is the common facade underneath: a Logger is the spdlog logger
// named after its source, and plain spdlog loggers (the default one, and
// clones such as spdlog::default_logger()->clone("td_store::pg")) end in the
// same output once the program has set it up.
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

}  // namespace td::log
