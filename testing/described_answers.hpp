#pragma once
// The answers of routers served in-process, held against the operations'
// own descriptions: every router that an InProcessServer serves is known
// here by its port while it is served, and every answer the test client
// (http_fetch, testing/api_app.hpp) gets from it is looked up in the API
// document built from that router's routes. The route the path takes picks
// the operation (HEAD takes the GET one); an answer is undescribed when the
// operation does not list its status, or when it is a problem document
// whose `code` the response's description does not name (among its
// backquoted words that read as codes), whether the response is the
// operation's own or a shared component it refers to: a response that
// names no codes names none of them.
// ApiAppTest reports the undescribed answers of its test at teardown, each
// once, naming the operation, status and code.
//
// Answers of paths no route has (the router's 404 and 405, a fallback) and
// of routes that describe no answers (test routes) are not looked up.

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-api/http/router.hpp"
#include "td-api/openapi/document.hpp"
#include "testing/answer_check.hpp"

namespace td::testing {

// The `code` of a problem document, "" for any other body.
inline std::string problem_code_of(std::string_view headers, std::string_view body) {
  std::string lower(headers);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("content-type: application/problem+json") == std::string::npos) return "";
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return "";
  const auto* code = value.as_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : "";
}

class DescribedAnswers {
 public:
  static DescribedAnswers& instance() {
    static DescribedAnswers answers;
    return answers;
  }

  void serve(std::uint16_t port, std::shared_ptr<const td::api::http::Router> router) {
    std::lock_guard lock(mutex_);
    served_[port] = Served{std::move(router), nullptr};
  }
  void stop(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    served_.erase(port);
  }

  // Looks the answer up if it came from a served router.
  void record(const Exchange& x) {
    const auto scheme = x.url.find("://");
    if (scheme == std::string_view::npos) return;
    const auto path_at = x.url.find('/', scheme + 3);
    const std::string_view authority = x.url.substr(
        scheme + 3, path_at == std::string_view::npos ? path_at : path_at - scheme - 3);
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return;
    unsigned port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    std::string_view path = path_at == std::string_view::npos ? "/" : x.url.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
    std::lock_guard lock(mutex_);
    auto it = served_.find(static_cast<std::uint16_t>(port));
    if (it == served_.end()) return;
    Served& served = it->second;
    const auto match = served.router->match(x.method, path);
    if (match.status != 0 || match.route.empty()) return;
    if (!served.document) {
      try {
        served.document = std::make_shared<const td::api::openapi::Document>(
            td::api::openapi::build_openapi_document(served.router->routes()));
      } catch (const std::logic_error&) {
        served.document = std::make_shared<const td::api::openapi::Document>();
      }
    }
    const auto* methods = served.document->paths.find(match.route);
    if (methods == nullptr) return;
    std::string method(x.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto* operation = methods->find(method);
    if (operation == nullptr && method == "head") operation = methods->find("get");
    if (operation == nullptr || operation->responses.empty()) return;
    const std::string name = std::string(x.method) + " " + match.route + " (" +
                             operation->id.value_or("no id") + ")";
    const std::string status = std::to_string(x.status);
    const std::string code = problem_code_of(x.headers, x.body);
    const std::string answered = status + (code.empty() ? "" : " `" + code + "`");
    const auto response = operation->responses.find(status);
    if (response == operation->responses.end()) {
      std::string listed;
      for (const auto& [s, r] : operation->responses) listed += (listed.empty() ? "" : ", ") + s;
      findings_.insert(name + " answered " + answered + "; the operation lists " + listed);
      return;
    }
    if (code.empty()) return;
    const std::string* description = nullptr;
    if (const auto* own = std::get_if<td::api::openapi::Response>(&response->second)) {
      description = &own->description;
    } else {
      const std::string_view ref = std::get<td::api::openapi::Reference>(response->second).ref;
      const auto* shared = served.document->responses.find(
          ref.substr(td::api::openapi::RESPONSE_REF_PREFIX.size()));
      if (shared != nullptr) description = &shared->description;
    }
    if (description == nullptr) return;
    const auto codes = listed_problem_codes(*description);
    if (codes.contains(code)) return;
    std::string listed;
    for (const auto& c : codes) listed += (listed.empty() ? "`" : ", `") + c + "`";
    findings_.insert(name + " answered " + answered + "; its " + status +
                     (codes.empty() ? " names no codes"
                                    : " lists no such code (" + listed + ")"));
  }

  // The undescribed answers since the last call, each once.
  std::vector<std::string> take_findings() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(findings_.begin(), findings_.end());
    findings_.clear();
    return out;
  }

 private:
  struct Served {
    std::shared_ptr<const td::api::http::Router> router;
    std::shared_ptr<const td::api::openapi::Document> document;  // built at the first answer
  };

  std::mutex mutex_;
  std::map<std::uint16_t, Served> served_;
  std::set<std::string> findings_;
};

}  // namespace td::testing
