/*
 * Carries structured events through spdlog, whose log call takes only a level and a text.
 * Logger::log leaves the fields and span in a thread-local context for the length of that call,
 * and the sink picks them up through current_event. One process-wide record holds the sink and the
 * level rule: route_all replaces them and rewires the registered loggers, while the Logger
 * constructor reads them for new names.
 */
#include "td-core/log.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "td-core/log_current.hpp"
#include "td-core/log_output.hpp"

namespace td::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  // Reached only by a value outside the enumerators.
  return "off";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Level has nothing above Error, so critical folds into it and does not survive a round trip
    // through to_spdlog.
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

// ---------------------------------------------------------------------------
// Spans.

struct Span::Node {
  std::string name;
  std::vector<Field> fields;
  // Links run from child to parent only, so a child keeps its ancestors alive and no cycle can
  // form. Null for an outermost span.
  std::shared_ptr<const Node> parent;
};

Span::Span(std::string name, std::vector<Field> fields)
    : node_(std::make_shared<const Node>(Node{std::move(name), std::move(fields), nullptr})) {}

Span Span::child(std::string name, std::vector<Field> fields) const {
  return Span(std::make_shared<const Node>(Node{std::move(name), std::move(fields), node_}));
}

const std::string& Span::name() const { return node_->name; }
const std::vector<Field>& Span::fields() const { return node_->fields; }

// Collects from this span outwards, then reverses: "step" inside "request" is gathered as step,
// request and returned as request, step.
std::vector<Span> Span::chain() const {
  std::vector<Span> out;
  for (auto node = node_; node; node = node->parent) out.push_back(Span(node));
  std::reverse(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Routing to spdlog.

namespace {

// Set only while Logger::log is running on this thread.
thread_local const EventContext* current_context = nullptr;
// Not owned: whoever sets a span must keep it alive until another value replaces it.
thread_local const Span* current_span_here = nullptr;

struct Global {
  // Until the program routes output somewhere, events are dropped.
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  std::function<Level(std::string_view)> level_for;  // empty until routed
  std::mutex mutex;                                  // creation of named loggers
};

Global& global() {
  static Global* g = new Global();  // lives until the process ends
  return *g;
}

}  // namespace

const EventContext* current_event() { return current_context; }

const Span* current_span() noexcept { return current_span_here; }
void set_current_span(const Span* span) noexcept { current_span_here = span; }

// The lock is held throughout, so a Logger being constructed either is registered in time to be
// rewired or waits and sees the new routing. `level_for` runs under this lock, here and in the
// constructor, so it must not construct a Logger itself.
void route_all(std::shared_ptr<spdlog::sinks::sink> sink,
               std::function<Level(std::string_view source)> level_for) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.sink = std::move(sink);
  g.level_for = std::move(level_for);
  // Loggers made before now join too.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    // Replaces the logger's whole sink list, so earlier destinations receive nothing more.
    logger->sinks().assign(1, g.sink);
    logger->set_level(to_spdlog(g.level_for(logger->name())));
    logger->flush_on(spdlog::level::off);
  });
}

// Lookup and registration share one lock because spdlog refuses to register a name twice. A logger
// already registered under this name is reused with the sinks and level it has.
Logger::Logger(std::string source) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  logger_ = spdlog::get(source);
  if (!logger_) {
    logger_ = std::make_shared<spdlog::logger>(source, g.sink);
    logger_->set_level(g.level_for ? to_spdlog(g.level_for(source)) : spdlog::level::trace);
    spdlog::register_logger(logger_);
  }
}

bool Logger::enabled(Level level) const { return logger_->should_log(to_spdlog(level)); }

void Logger::log(Level level, std::string_view message, std::vector<Field> fields,
                 const Span* span) const {
  auto spd_level = to_spdlog(level);
  if (!logger_->should_log(spd_level)) return;
  // An event that names no span is in the current one.
  EventContext context{fields, span != nullptr ? span : current_span_here};
  // Saved rather than reset to null, so that a sink which logs through a Logger itself gets its
  // outer event's context back. The context refers to this call's `fields`, so a sink must copy
  // what it wants to keep.
  const EventContext* previous = current_context;
  current_context = &context;
  // Passed as plain text, not as a format string, so braces in the message stay as they are.
  logger_->log(spd_level, spdlog::string_view_t(message.data(), message.size()));
  current_context = previous;
}

}  // namespace td::log
