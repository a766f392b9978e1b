#pragma once
// Catches every log event of the process from its creation on, as lines
// "LEVEL message name=value ..." (fields in their order), for tests that
// check what background code logs. With spans shown, each span the event
// is in follows as " [span name=value ...]", outermost first.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "td-core/log.hpp"
#include "td-core/log_output.hpp"

namespace td::testing {

class LogCapture {
 public:
  explicit LogCapture(td::log::Level level = td::log::Level::Info, bool show_spans = false)
      : sink_(std::make_shared<Sink>()) {
    sink_->show_spans = show_spans;
    td::log::route_all(sink_, [level](std::string_view) { return level; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // The lines of the events of one source.
  std::vector<std::string> lines_of(std::string_view source) const {
    std::lock_guard lock(sink_->lines_mutex);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sink_->lines.size(); ++i)
      if (sink_->sources[i] == source) out.push_back(sink_->lines[i]);
    return out;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<std::string> sources;  // each line's
    bool show_spans = false;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
      auto append_fields = [&line](std::span<const td::log::Field> fields) {
        for (const auto& field : fields) {
          line += " " + field.name + "=";
          std::visit(
              [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
                  line += value ? "true" : "false";
                else
                  line += fmt::format("{}", value);
              },
              field.value);
        }
      };
      if (const auto* event = td::log::current_event()) {
        append_fields(event->fields);
        if (show_spans && event->span) {
          for (const auto& span : event->span->chain()) {
            line += " [" + span.name();
            append_fields(span.fields());
            line += "]";
          }
        }
      }
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
      sources.emplace_back(msg.logger_name.data(), msg.logger_name.size());
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace td::testing
