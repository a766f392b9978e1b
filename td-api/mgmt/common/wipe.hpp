#pragma once
// The secrets a request carries in the clear (a credential, a key, a
// secret's value), overwritten with zeros once the handler is done with
// them: the record's copy however the work returns, and the request's body
// once the route has answered.

#include <optional>
#include <string>

#include "td-api/http/router.hpp"

namespace td::api::mgmt {

void wipe(std::string& text) noexcept;
void wipe(std::optional<std::string>& text) noexcept;

// Wipes `text` (a std::string or an optional one) when the scope that
// holds it ends.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  T& text_;
};

// `inner`, with the request's body wiped once it has answered.
http::Handler wiping_request_body(http::Handler inner);

}  // namespace td::api::mgmt
