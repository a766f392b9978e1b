#include "td-api/auth/login/body_gate.hpp"

namespace td::api::auth::login {

SignInBodyGate::SignInBodyGate(SignInBodyLimits limits)
    : limits_(limits), places_(server::BodyPlaces::create(limits.max_in_flight)) {}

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

server::BodyPolicy sign_in_body_policy(std::shared_ptr<SignInBodyGate> gate,
                                       std::size_t other_limit) {
  return [gate = std::move(gate), other_limit](std::string_view method, std::string_view path) {
    return gate->admit(method, path, other_limit);
  };
}

}  // namespace td::api::auth::login
