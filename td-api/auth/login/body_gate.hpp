#pragma once
// Sign-in bodies are read before anyone is authenticated: they are small
// by nature, so their routes get a small limit, and only so many are read
// at once (server/body_places.hpp: a body that dawdles gives its place up
// to one that arrives at once); past that a request is refused before its
// body is read.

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
  // For a sign-in route its limit and a hold on one reading place, or a
  // 503 refusal when every place is taken; `other_limit` and no hold for
  // any other path.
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
