#pragma once
// The seam through which the test clients (http_fetch, testing/api_app.hpp)
// hand every exchange to the check that end-to-end tests install
// (testing/served_document.hpp). Without one installed, nothing is checked.

#include <atomic>
#include <optional>
#include <set>
#include <string>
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

// The words of a description that read as problem codes: backquoted, in
// lower case, with dots between their parts ("change_set.state").
inline std::set<std::string> listed_problem_codes(std::string_view description) {
  std::set<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto open = description.find('`', at);
    if (open == std::string_view::npos) return out;
    const auto close = description.find('`', open + 1);
    if (close == std::string_view::npos) return out;
    const std::string_view word = description.substr(open + 1, close - open - 1);
    bool code = !word.empty() && word.front() >= 'a' && word.front() <= 'z' &&
                word.back() != '.' && word.find("..") == std::string_view::npos;
    for (char c : word)
      code = code && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.');
    if (code) out.emplace(word);
    at = close + 1;
  }
}

}  // namespace td::testing
