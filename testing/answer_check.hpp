#pragma once
// The seam through which the test clients (http_fetch, testing/api_app.hpp)
// hand every exchange to the check that end-to-end tests install
// (testing/served_document.hpp). Without one installed, nothing is checked.

#include <atomic>
#include <optional>
#include <string_view>

namespace td::testing {

struct Exchange {
  std::string_view method;
  std::string_view url;
  std::optional<std::string_view> request_body;
  long status = 0;
  std::string_view headers;  // the raw header block(s) of the answer
  std::string_view body;
};

using AnswerCheck = void (*)(const Exchange&);

inline std::atomic<AnswerCheck>& answer_check() {
  static std::atomic<AnswerCheck> check{nullptr};
  return check;
}

inline void check_answer(const Exchange& exchange) {
  if (AnswerCheck check = answer_check().load()) check(exchange);
}

}  // namespace td::testing
