#pragma once
// Sign-in bodies are read before anyone is authenticated: they are small
// by nature, so their routes get a small limit, and only so many that are
// still arriving are read at once (server/body_places.hpp: a body that
// arrives with its head needs no place, and one that dawdles gives its
// place up to one that keeps up); past that a request is refused.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/server/listener.hpp"

namespace td::api::auth::login {

struct SignInBodyLimits {
  std::size_t body = std::size_t{64} << 10;
  std::size_t max_in_flight = 64;
};

class SignInBodyGate {
 public:
  explicit SignInBodyGate(SignInBodyLimits limits = {});

  // Whether method and path name a sign-in route that reads a body.
  static bool is_sign_in(std::string_view method, std::string_view path);
  // For a sign-in route its limit and the reading places; `other_limit`
  // and no places for any other path.
  server::BodyAdmission admit(std::string_view method, std::string_view path,
                              std::size_t other_limit);

 private:
  SignInBodyLimits limits_;
  std::shared_ptr<server::BodyPlaces> places_;  // shared with the holds
};

// Every other management body is read before its handler knows the caller
// too. A body declared within `unknown_caller` bytes is read at once; a
// larger one (or one of no declared length) under the route's own limit
// only when its head identifies the caller (a session or a token), and any
// other is held to `unknown_caller` (413 past it). Bodies still arriving
// hold places, as sign-in bodies do, each client at most its share.
struct ManagementBodyLimits {
  std::size_t unknown_caller = std::size_t{64} << 10;
  std::size_t max_in_flight = 256;
};

// Whether the head identifies its caller.
using CallerCheck = std::function<boost::asio::awaitable<bool>(http::Request& head)>;

class ManagementBodyGate {
 public:
  explicit ManagementBodyGate(CallerCheck identifies, ManagementBodyLimits limits = {});

  // The admission of a body that a known caller may send up to
  // `route_limit` bytes.
  server::BodyAdmission admit(std::size_t route_limit) const;

 private:
  std::shared_ptr<const CallerCheck> identifies_;
  ManagementBodyLimits limits_;
  std::shared_ptr<server::BodyPlaces> places_;  // shared with the holds
};

}  // namespace td::api::auth::login
