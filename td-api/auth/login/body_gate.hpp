#pragma once
// Sign-in bodies are read before anyone is authenticated: they are small
// by nature, so their routes get a small limit, and only so many that are
// still arriving are read at once (server/body_places.hpp: a body that
// arrives with its head needs no place, and one that dawdles gives its
// place up to one that keeps up); past that a request is refused.

#include <cstddef>
#include <memory>
#include <string_view>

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
  std::size_t in_flight() const { return places_->in_use(); }

 private:
  SignInBodyLimits limits_;
  std::shared_ptr<server::BodyPlaces> places_;  // shared with the holds
};

server::BodyPolicy sign_in_body_policy(std::shared_ptr<SignInBodyGate> gate,
                                       std::size_t other_limit);

}  // namespace td::api::auth::login
