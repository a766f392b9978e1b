#pragma once
// The API frame's error-level events (source "td_api::error") as the
// process logs them, from the capture's creation on: each as its message
// and the text after its `error=` field (further fields of the event follow
// it there, as " name=value").

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/log_capture.hpp"

namespace td::testing {

class FrameErrorLog {
 public:
  // (message, error) of each event since the last clear(), in order.
  std::vector<std::pair<std::string, std::string>> events() const {
    constexpr std::string_view level = "error ";
    constexpr std::string_view field = " error=";
    const auto lines = capture_.lines_of("td_api::error");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = skip_; i < lines.size(); ++i) {
      std::string_view rest = lines[i];
      if (rest.starts_with(level)) rest.remove_prefix(level.size());
      const auto at = rest.find(field);
      if (at == std::string_view::npos) {
        out.emplace_back(std::string(rest), std::string());
      } else {
        out.emplace_back(std::string(rest.substr(0, at)),
                         std::string(rest.substr(at + field.size())));
      }
    }
    return out;
  }
  // "message: error" of each event since the last clear().
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& [message, error] : events()) out.push_back(message + ": " + error);
    return out;
  }
  // Forgets the events so far.
  void clear() { skip_ = capture_.lines_of("td_api::error").size(); }

 private:
  LogCapture capture_;
  std::size_t skip_ = 0;
};

}  // namespace td::testing
