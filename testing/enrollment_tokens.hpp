#pragma once
// For end-to-end tests of agents: an enrollment token issued through the
// management API of the served program, as its administrator issues one.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "testing/sign_in.hpp"

namespace td::testing {

// The text of a new token made by POST /api/v1/enrollment-tokens with
// `body`; throws when the server does not answer 201.
inline std::string issue_enrollment_token(const AdminSession& admin, std::string_view body) {
  auto reply = admin.ask("POST", "/api/v1/enrollment-tokens", std::string(body));
  if (reply.status != 201)
    throw std::runtime_error("enrollment token: " + std::to_string(reply.status) + " " +
                             reply.body);
  return std::string(boost::json::parse(reply.body).at("token").as_string());
}

// The same, signing in as the administrator on the management listener.
inline std::string issue_enrollment_token(std::uint16_t management_port, std::string_view body) {
  AdminSession admin(management_port);
  if (!admin.ok()) throw std::runtime_error("the administrator cannot sign in");
  return issue_enrollment_token(admin, body);
}

}  // namespace td::testing
