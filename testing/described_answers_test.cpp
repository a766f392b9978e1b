// The route tests' check of answers against their operations'
// descriptions: which answers of a served router it passes and which it
// reports.

#include "testing/described_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "testing/api_app.hpp"

namespace td::testing {
namespace {

namespace http = td::api::http;
using namespace td::api::openapi;

// One route whose description lists 200 and a 400 naming its codes, 404 by
// the shared component (which names `not_found`), and 409 with a
// description that names none; the
// query says what it answers: "status" and, for a problem document, "code".
http::Router widget_routes() {
  http::Router router;
  router.route(
      "GET", "/widgets/{id}",
      {.id = "getWidget",
       .parameters = {id_parameter()},
       .responses = {{"200", bare_response("The widget.")},
                     {"400", problem_response("`widget.bad`: the widget does not read; "
                                              "`widget.worse`: neither does its `X-Name`.")},
                     {"404", response_ref(not_found_response().first)},
                     {"409", problem_response("Taken.")}}},
      [](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto at = request.query.find('&');
        const int status = std::stoi(request.query.substr(0, at));
        if (at == std::string::npos) co_return http::Response{.status = status};
        const std::string body = R"({"type":"about:blank","status":)" + std::to_string(status) +
                                 R"(,"code":")" + request.query.substr(at + 1) + R"("})";
        co_return http::text_response(status, body, "application/problem+json");
      });
  // A test route: it describes no answers.
  router.route("GET", "/undescribed", {.id = "undescribed"},
               [](http::Request&) -> boost::asio::awaitable<http::Response> {
                 co_return http::Response{.status = 418};
               });
  return router;
}

std::vector<std::string> findings_of(const std::vector<std::string>& targets) {
  DescribedAnswers::instance().take_findings();
  {
    InProcessServer server(widget_routes());
    for (const auto& target : targets) http_fetch(server.url(target));
  }
  return DescribedAnswers::instance().take_findings();
}

TEST(DescribedAnswers, PassesTheAnswersAnOperationListsAndNamesTheOthers) {
  // Listed: a status, a code its description names, one the shared
  // component names; and what no operation describes.
  EXPECT_EQ(findings_of({"/widgets/1?200", "/widgets/1?400&widget.bad",
                         "/widgets/1?400&widget.worse", "/widgets/1?404&not_found",
                         "/widgets/1?409", "/undescribed", "/nowhere"}),
            std::vector<std::string>{});
  // A status not listed, with or without a code; a code the description
  // does not name, reported once; one the shared component does not name;
  // any code of a response that names none.
  EXPECT_EQ(findings_of({"/widgets/1?201", "/widgets/1?422&widget.invalid",
                         "/widgets/1?400&widget.other", "/widgets/1?400&widget.other",
                         "/widgets/1?400&X-Name", "/widgets/1?404&widget.gone",
                         "/widgets/1?409&widget.taken"}),
            (std::vector<std::string>{
                "GET /widgets/{id} (getWidget) answered 201; the operation lists 200, 400, "
                "404, 409",
                "GET /widgets/{id} (getWidget) answered 400 `X-Name`; its 400 lists no such "
                "code (`widget.bad`, `widget.worse`)",
                "GET /widgets/{id} (getWidget) answered 400 `widget.other`; its 400 lists no "
                "such code (`widget.bad`, `widget.worse`)",
                "GET /widgets/{id} (getWidget) answered 404 `widget.gone`; its 404 lists no "
                "such code (`not_found`)",
                "GET /widgets/{id} (getWidget) answered 409 `widget.taken`; its 409 names no "
                "codes",
                "GET /widgets/{id} (getWidget) answered 422 `widget.invalid`; the operation "
                "lists 200, 400, 404, 409"}));
}

TEST(DescribedAnswers, CodesAreTheBackquotedWordsThatReadAsCodes) {
  EXPECT_EQ(listed_problem_codes("`invalid_query`: the query; `change_set.state`: closed; "
                                 "`Transfer-Encoding`, `X-Chat`, `a..b`, `tail.`, `` and `open"),
            (std::set<std::string>{"change_set.state", "invalid_query"}));
}

}  // namespace
}  // namespace td::testing
