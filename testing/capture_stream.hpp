#pragma once
// An output stream for command tests: keeps what is written.

#include <memory>
#include <string>
#include <string_view>

#include "td-commands/streams.hpp"

namespace td::testing {

class CaptureStream : public td::commands::OutputStream {
 public:
  explicit CaptureStream(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  td::commands::CommandResult<> write(std::string_view bytes) override {
    sink_->append(bytes);
    return {};
  }

 private:
  std::shared_ptr<std::string> sink_;
};

}  // namespace td::testing
