#pragma once
// Catches every log event of the process from its creation on, as lines
// "LEVEL message name=value ..." (fields in their order), for tests that
// check what background code logs.

#include <memory>
#include <mutex>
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
  LogCapture() : sink_(std::make_shared<Sink>()) {
    td::log::route_all(sink_, [](std::string_view) { return td::log::Level::Info; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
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

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
      if (const auto* event = td::log::current_event()) {
        for (const auto& field : event->fields) {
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
      }
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace td::testing
