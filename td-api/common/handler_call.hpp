#pragma once
// The handler call of a management route: it runs the route's request
// steps in the order of the handler's parameters and calls the handler
// with what they read.
//
//   1. the context step (the caller and tenant), given by the route;
//      sign-in routes have none;
//   2. the head extractors: path parameters, query records, header copies;
//   3. last, the body (JsonBody or RawJsonBody) or a last QueryParams.
//
// The first step that refuses answers at once: the later steps and the
// handler do not run, so a caller that is not authenticated, or names a
// path that does not read, never costs a body read. A refused step's
// ApiError is answered as a problem document; so is the handler's.
//
//   router.route("POST", "/api/v1/change-sets/{id}/merge", op,
//       handler_call<PathParam<"id", core::Uuid>, JsonBody<MergeBody>>(
//           tenant_step,
//           [](TenantAuth auth, PathParam<"id", core::Uuid> id, JsonBody<MergeBody> body)
//               -> asio::awaitable<HandlerAnswer> { ... }));

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/common/extract.hpp"
#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/result.hpp"

namespace td::api::common {

using HandlerAnswer = td::Result<http::Response, ApiError>;

template <class E>
concept Extractor = requires(const http::Request& request) {
  { E::reads_body } -> std::convertible_to<bool>;
  E::extract(request);
};

namespace handler_detail {

template <class... Es>
constexpr bool body_read_last() {
  constexpr std::size_t n = sizeof...(Es);
  if constexpr (n == 0) {
    return true;
  } else {
    constexpr bool reads[] = {Es::reads_body...};
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (reads[i]) return false;
    return true;
  }
}

inline http::Response refusal_answer(ApiError error, const http::Request& request) {
  return server::api_error_response(error, request);
}
inline http::Response refusal_answer(http::Response answer, const http::Request&) { return answer; }

template <class E>
std::optional<http::Response> run_extractor(const http::Request& request, std::optional<E>& slot) {
  auto got = E::extract(request);
  if (!got) return refusal_answer(std::move(got.error()), request);
  slot.emplace(std::move(*got));
  return std::nullopt;
}

// Runs the extractors in order, then the handler with the values before
// them (the context, when there is one) and the extracted ones.
template <class... Es, class F, class... Before>
boost::asio::awaitable<http::Response> extract_and_call(http::Request& request, F& handler,
                                                        Before... before) {
  std::tuple<std::optional<Es>...> slots;
  std::optional<http::Response> refusal;
  auto run = [&](auto& slot) {
    if (!refusal) refusal = run_extractor(request, slot);
  };
  std::apply([&](auto&... slot) { (run(slot), ...); }, slots);
  if (refusal) co_return std::move(*refusal);

  HandlerAnswer answer = co_await std::apply(
      [&](auto&... slot) { return handler(std::move(before)..., std::move(*slot)...); }, slots);
  if (!answer) co_return server::api_error_response(answer.error(), request);
  co_return std::move(*answer);
}

// What the handler's body extractor reads, when it reads a record.
template <class... Es>
const http::BodyReading* body_reading_of() {
  const http::BodyReading* out = nullptr;
  (
      [&] {
        if constexpr (requires { Es::body_reading(); }) out = Es::body_reading();
      }(),
      ...);
  return out;
}

// How the handler's extractors read the path: not at all (undeclared, as
// the handler may read it itself), every parameter as text, or one as a
// type.
template <class... Es>
constexpr http::PathReading path_reading_of() {
  bool any = false;
  bool typed = false;
  (
      [&] {
        if constexpr (requires { Es::reads_path_as_text; }) {
          any = true;
          typed = typed || !Es::reads_path_as_text;
        }
      }(),
      ...);
  if (!any) return http::PathReading::undeclared;
  return typed ? http::PathReading::typed : http::PathReading::text;
}

template <class Step>
using StepValue = typename std::invoke_result_t<Step&, http::Request&>::value_type::value_type;

}  // namespace handler_detail

// `step`: (http::Request&) -> awaitable<Result<Context, ApiError>>, the
// route's first step. `handler`: (Context, Es...) -> awaitable<HandlerAnswer>.
template <Extractor... Es, class Step, class F>
http::Handler handler_call(Step step, F handler) {
  static_assert(handler_detail::body_read_last<Es...>(),
                "the body is read by the last extractor only");
  using Context = handler_detail::StepValue<Step>;
  http::Handler out(
      [step = std::move(step), handler = std::move(handler)](
          http::Request& request) mutable -> boost::asio::awaitable<http::Response> {
        td::Result<Context, ApiError> context = co_await step(request);
        if (!context) co_return server::api_error_response(context.error(), request);
        co_return co_await handler_detail::extract_and_call<Es...>(request, handler,
                                                                   std::move(*context));
      },
      handler_detail::body_reading_of<Es...>());
  out.path = handler_detail::path_reading_of<Es...>();
  return out;
}

}  // namespace td::api::common
