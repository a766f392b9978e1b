/*
 * Turns the program's log events into text or JSON lines on standard output. A logger hands its
 * message to EventSink, which asks the LogFilter about the logger's name and level, gathers the
 * message, fields and span into a LogEvent, and writes what the matching formatter returns.
 * init_logging chooses the filter from the environment or the default, configures the sink, and
 * only then routes the loggers to it; it may run once. Capture builds the same sink around a
 * string, so tests go through the same filter and formatters. The sink's mutex guards its
 * configuration and the captured text.
 */
#include "taldrin/logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "taldrin/cli.hpp"
#include "taldrin/failure.hpp"
#include "td-core/log_current.hpp"
#include "td-core/log_output.hpp"
#include "td-core/text.hpp"

namespace td::taldrin {

using log::Field;
using log::FieldValue;
using log::from_spdlog;
using log::Level;
using log::Span;
using log::to_spdlog;

// ---------------------------------------------------------------------------
// Levels and the filter.

namespace {

// The result is a view into the caller's text, so it lives no longer than that; blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Ignores case but wants the whole name: "WARN" is a level, "warn x" is not. "Off" counts as a
// level, which lets a directive silence a source.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level level :
       {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off})
    if (lower == level_name(level)) return level;
  return std::nullopt;
}

}  // namespace

// Splits at the first '='. "td_store::pg=warn" gives that source at Warn, and "warn" alone gives
// an empty source, which stands for all of them. "a=b=info" fails, because "b=info" is no level.
std::optional<LogFilter::Directive> LogFilter::parse_directive(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return std::nullopt;
    return Directive{{}, *level};
  }
  std::string_view source = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  // "=warn" is refused; let through, its empty source would make it a bare level.
  if (source.empty()) return std::nullopt;
  for (char c : source)
    if (c == '=' || std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  auto level = parse_level(level_text);
  if (!level) return std::nullopt;
  return Directive{std::string(source), *level};
}

// Keeps one directive for each source, the later one winning: "info,debug" ends as Debug.
// level_for therefore never has to choose between two equal sources.
void LogFilter::add(Directive directive) {
  for (auto& existing : directives_) {
    if (existing.source == directive.source) {
      existing.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  // With `<=` the piece after the last comma is read too, even an empty one. For "info" the end is
  // 4, the next start is 5, and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    // Blank pieces are passed over, so a doubled or trailing comma does not make the whole text
    // fail.
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      filter.add(std::move(*directive));
    }
    start = end + 1;
  }
  // Text of nothing but commas and blanks counts as unparsed, so choose_filter falls back to the
  // default instead of logging nothing.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

// May return a filter without directives, and such a filter lets nothing through.
LogFilter LogFilter::parse_lenient(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    if (auto directive = parse_directive(piece)) filter.add(std::move(*directive));
    start = end + 1;
  }
  return filter;
}

// The order of directives does not matter. Under "info,td_store::pg=warn" the source
// "td_store::pg::pool" gets Warn and "td_store::live" gets Info. The match is on plain text, not
// on whole `::` parts.
Level LogFilter::level_for(std::string_view source) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (d.source.empty()) {
      bare = &d;
    } else if (source.starts_with(d.source) && (!best || d.source.size() > best->source.size())) {
      best = &d;
    }
  }
  if (best) return best->level;
  if (bare) return bare->level;
  return Level::Off;
}

bool LogFilter::enabled(std::string_view source, Level level) const {
  Level threshold = level_for(source);
  // Levels compare from Trace, the lowest, up to Off. Without the first test an event of level Off
  // would pass a threshold of Off.
  return threshold != Level::Off && level >= threshold;
}

Level LogFilter::most_verbose() const {
  // Off is the highest level, so it is the right start for a minimum and the answer when there are
  // no directives.
  Level most = Level::Off;
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

LogFilter choose_filter(std::optional<std::string_view> taldrin_log,
                        std::string_view default_filter) {
  if (taldrin_log) {
    // One bad directive discards the whole variable, not just that piece.
    if (auto filter = LogFilter::parse(*taldrin_log)) return *filter;
  }
  return LogFilter::parse_lenient(default_filter);
}

bool colour_wanted(std::optional<std::string_view> no_color) {
  return !no_color || no_color->empty();
}

// ---------------------------------------------------------------------------
// Formatting.

namespace {

std::string rfc3339_micros(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. One
  // microsecond before the epoch gives 0 and -1, corrected to second -1 and 999999:
  // 23:59:59.999999 on the day before.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string_view level_upper(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";

std::string double_text(double value) {
  std::string text = td::core::shortest_double(value);
  // Keeps a whole double apart from an integer: "3" becomes "3.0". Text with an exponent,
  // infinities and NaN stay as they are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Plain when it reads back unambiguously in a name=value list.
std::string text_value(const std::string& value) {
  // An empty value is quoted, so that `name=` never stands without one. The loop reads unsigned
  // bytes: as negative chars, UTF-8 bytes would fall under the 0x20 test and force quotes.
  bool plain = !value.empty();
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') plain = false;
  return plain ? value : td::core::debug_quote(value);
}

std::string text_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return text_value(v);
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return double_text(v);
        else
          return fmt::format("{}", v);
      },
      value);
}

// `separator_first` goes before the first field only: a space after the message, nothing just
// inside a span's brace.
void append_text_fields(std::string& out, const std::vector<Field>& fields,
                        std::string_view separator_first) {
  bool first = true;
  for (const auto& f : fields) {
    out += first ? separator_first : " ";
    first = false;
    out += f.name;
    out += '=';
    out += text_value(f.value);
  }
}

// Length of the valid UTF-8 sequence at `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so `s` must not be empty; append_json_string calls it only
  // with text left.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes, which
  // UTF-8 forbids.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The second byte's range depends on the lead: E0 below A0 would be an overlong form, and ED
    // above 9F a surrogate, as ED A0 80 would be U+D800.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Likewise F0 below 90 is overlong, and F4 above 8F passes U+10FFFF, the last code point.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // In these cases `continue` goes on with the while loop; only the default's break reaches the
    // checks below the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    std::size_t n = utf8_length(text.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD keeps the line valid JSON
      // Skips one byte, not the length the lead byte promised, so valid text after a cut sequence
      // survives: E2 82 41 gives two replacement characters and then "A".
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out += '"';
}

void append_json_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          append_json_string(out, v);
        else if constexpr (std::is_same_v<T, bool>)
          out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          out += std::isfinite(v) ? double_text(v) : "null";
        else
          out += fmt::format("{}", v);
      },
      value);
}

// `first` tells whether the object is still empty; passing true after a member was written would
// leave out a comma.
void append_json_members(std::string& out, const std::vector<Field>& fields, bool first) {
  for (const auto& f : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f.value);
  }
}

// The span's fields stand beside its name in the same object, as in {"name":"request","id":7}.
void append_json_span(std::string& out, const Span& span) {
  out += "{\"name\":";
  append_json_string(out, span.name());
  append_json_members(out, span.fields(), false);
  out += '}';
}

}  // namespace

// An uncoloured line reads "2025-01-02T03:04:05.000000Z  INFO request{id=7}: started port=80".
std::string format_text_event(const LogEvent& event, bool colour) {
  std::string out;
  std::string ts = rfc3339_micros(event.time);
  if (colour)
    out += fmt::format("{}{}{}", kDim, ts, kReset);
  else
    out += ts;
  out += ' ';
  // Padded before the colour is added; otherwise the escape bytes would count toward the width and
  // the columns would not line up.
  std::string level = fmt::format("{:>5}", level_upper(event.level));
  if (colour)
    out += fmt::format("{}{}{}", level_colour(event.level), level, kReset);
  else
    out += level;
  out += ' ';
  if (event.span) {
    bool first = true;
    for (const Span& span : event.span->chain()) {
      if (!first) out += ':';
      first = false;
      if (colour)
        out += fmt::format("{}{}{}", kBold, span.name(), kReset);
      else
        out += span.name();
      if (!span.fields().empty()) {
        out += '{';
        append_text_fields(out, span.fields(), "");
        out += '}';
      }
    }
    out += ": ";
  }
  out += event.message;
  std::vector<Field> fields(event.fields.begin(), event.fields.end());
  append_text_fields(out, fields, " ");
  return out;
}

std::string format_json_event(const LogEvent& event) {
  std::string out = "{\"timestamp\":";
  append_json_string(out, rfc3339_micros(event.time));
  out += ",\"level\":";
  append_json_string(out, level_upper(event.level));
  out += ",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  std::vector<Field> fields(event.fields.begin(), event.fields.end());
  append_json_members(out, fields, false);
  out += '}';
  // "span" holds the event's own span and "spans" its whole chain; an event outside any span has
  // neither member.
  if (event.span) {
    out += ",\"span\":";
    append_json_span(out, *event.span);
    out += ",\"spans\":[";
    bool first = true;
    for (const Span& span : event.span->chain()) {
      if (!first) out += ',';
      first = false;
      append_json_span(out, span);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// The pipeline: one spdlog sink that filters and formats.

namespace {

// spdlog's base_sink takes mutex_ before it calls sink_it_ and flush_, so those must not lock it
// again, while configure and captured take it themselves.
class EventSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Drops everything until configured.
  EventSink() = default;

  // `capture` is not owned and must outlive all logging through this sink; null selects standard
  // output. Colour is dropped for JSON, where escape codes would break the line.
  void configure(LogFilter filter, LogForm form, bool colour, std::string* capture) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
    form_ = form;
    colour_ = colour && form == LogForm::Text;
    capture_ = capture;
  }

  std::string captured() {
    std::lock_guard lock(mutex_);
    return capture_ ? *capture_ : std::string();
  }

 protected:
  // The event's views point into `msg` and the current context, so the line is finished before
  // this returns.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = from_spdlog(msg.level);
    std::string_view source(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(source, level)) return;
    // Events without a context, such as those logged straight through spdlog, get no fields and
    // take the current span.
    const log::EventContext* context = log::current_event();
    LogEvent event{
        .time = msg.time,
        .level = level,
        .message = std::string_view(msg.payload.data(), msg.payload.size()),
        .fields = context ? context->fields : std::span<const Field>(),
        .span = context ? context->span : log::current_span(),
    };
    std::string line =
        form_ == LogForm::Json ? format_json_event(event) : format_text_event(event, colour_);
    line += '\n';
    if (capture_) {
      *capture_ += line;
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed after each line, so that lines show at once even when standard output is a pipe and
    // not a terminal.
    std::fflush(stdout);
  }
  void flush_() override {
    if (!capture_) std::fflush(stdout);
  }

 private:
  LogFilter filter_;
  LogForm form_ = LogForm::Text;
  bool colour_ = false;
  std::string* capture_ = nullptr;
};

std::atomic<bool> init_called{false};

}  // namespace

void init_logging(std::string_view default_filter, LogForm form) {
  // exchange tests and sets in one step, so two threads calling at once cannot both get past.
  if (init_called.exchange(true)) internal_error("logging is set up twice");
  auto taldrin_log = process_env("TALDRIN_LOG");
  auto no_color = process_env("NO_COLOR");
  LogFilter filter = choose_filter(
      taldrin_log ? std::optional<std::string_view>(*taldrin_log) : std::nullopt, default_filter);
  auto sink = std::make_shared<EventSink>();
  sink->configure(
      filter, form,
      colour_wanted(no_color ? std::optional<std::string_view>(*no_color) : std::nullopt), nullptr);
  // The callback holds its own copy of the filter, so it stays usable after this function returns.
  log::route_all(sink, [filter](std::string_view source) { return filter.level_for(source); });
  // Clones of the default logger keep its level, so it lets through what
  // any source may log; the sink applies the exact filter.
  auto fallback = std::make_shared<spdlog::logger>("", sink);
  // With "info,td_store::pg=debug" this logger passes Debug. Its own name is empty, which only the
  // bare level matches, so the sink still drops its Debug events.
  fallback->set_level(log::to_spdlog(filter.most_verbose()));
  spdlog::set_default_logger(fallback);
}

namespace logging_detail {

// `sink` keeps a pointer to `text`. Members are destroyed in reverse order, so the text outlasts
// this reference to the sink; a logger handed out shares the sink and must not log once the
// Capture is gone.
struct Capture::State {
  std::string text;
  std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
};

Capture::Capture(LogFilter filter, LogForm form, bool colour) : state_(std::make_unique<State>()) {
  state_->sink->configure(std::move(filter), form, colour, &state_->text);
}

// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Capture::~Capture() = default;

std::shared_ptr<spdlog::logger> Capture::spdlog_logger(const std::string& source) const {
  auto logger = std::make_shared<spdlog::logger>(source, state_->sink);
  // spdlog loggers start at info; opened to trace, they leave the decision to the sink's filter.
  logger->set_level(spdlog::level::trace);
  return logger;
}

log::Logger Capture::logger(const std::string& source) const {
  return log::Logger(spdlog_logger(source));
}

std::string Capture::text() const { return state_->sink->captured(); }

}  // namespace logging_detail

}  // namespace td::taldrin
