/*
 * Decides how much of a request body may be read before the caller is authenticated. Both gates
 * return a BodyAdmission with a limit and, for the bodies they count, a shared set of reading
 * places. The management gate may also attach a check that runs on the request head and lowers the
 * limit for an unknown caller.
 */
#include "td-api/auth/login/body_gate.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace td::api::auth::login {

SignInBodyGate::SignInBodyGate(SignInBodyLimits limits)
    : limits_(limits), places_(server::BodyPlaces::create(limits.max_in_flight)) {}

// Both comparisons are exact, so GET on a sign-in path, or the path with a trailing slash, gets
// the other limit and no places.
bool SignInBodyGate::is_sign_in(std::string_view method, std::string_view path) {
  return method == "POST" &&
         (path == "/api/v1/auth/local/login" || path == "/api/v1/auth/directory/login");
}

server::BodyAdmission SignInBodyGate::admit(std::string_view method, std::string_view path,
                                            std::size_t other_limit) {
  if (!is_sign_in(method, path)) {
    server::BodyAdmission admission;
    admission.limit = other_limit;
    return admission;
  }
  return server::admit_counted(places_, limits_.body);
}

namespace {

// The whole value must be a number that fits. "12a", "-5" or an overflowing value counts as no
// declared length, which leads to the caller check and not to an early pass.
std::optional<std::size_t> declared_length(const http::Request& head) {
  const auto text = head.headers.get("content-length");
  if (!text) return std::nullopt;
  std::size_t n = 0;
  const auto* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

// Admits every head; one whose caller is not known is held to `unknown`.
boost::asio::awaitable<bool> admit_caller(std::shared_ptr<const CallerCheck> identifies,
                                          std::size_t unknown, http::Request& head) {
  // With the default of 64 KiB, a declared 65536 passes without a check, while 65537 or a chunked
  // body goes on to it.
  if (const auto length = declared_length(head); length && *length <= unknown) co_return true;
  // An empty CallerCheck identifies nobody, so it is tested before the call, which would otherwise
  // throw.
  if (!*identifies || !co_await (*identifies)(head))
    head.extensions.insert(server::CallerBodyLimit{unknown});
  co_return true;
}

}  // namespace

ManagementBodyGate::ManagementBodyGate(CallerCheck identifies, ManagementBodyLimits limits)
    : identifies_(std::make_shared<const CallerCheck>(std::move(identifies))),
      limits_(limits),
      places_(server::BodyPlaces::create(limits.max_in_flight)) {}

server::BodyAdmission ManagementBodyGate::admit(std::size_t route_limit) const {
  server::BodyAdmission admission = server::admit_counted(places_, route_limit);
  // A route limit this small already holds everyone to what an unknown caller may send, so the
  // head needs no check.
  if (route_limit <= limits_.unknown_caller) return admission;
  // Captures the shared check and the number, not the gate, so the hook stays valid if the gate
  // goes first. admit_caller takes the pointer by value for the same reason: its coroutine may be
  // suspended in the check.
  admission.admit_head = [identifies = identifies_,
                          unknown = limits_.unknown_caller](http::Request& head) {
    return admit_caller(identifies, unknown, head);
  };
  return admission;
}

}  // namespace td::api::auth::login
