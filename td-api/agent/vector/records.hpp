#pragma once
// What a Vector agent and its installer send and receive at enrollment: the
// body and the answer. The events of a heartbeat batch are read by the
// Vector module's own reader.

#include <optional>
#include <string>

#include "td-core/record/describe.hpp"

namespace td::api::agent::vector {

// Refuses members it does not know: a misspelt option must not enroll a
// host silently. The name is shared with the other kinds' enroll bodies,
// which their refusal texts carry.
struct VectorEnrollBody {
  std::string hostname;
  std::optional<std::string> instance_id;  // only to re-enroll an instance
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> vector_version;
  std::optional<std::string> ca_file;  // written into the bootstrap

  static constexpr auto describe() {
    using R = VectorEnrollBody;
    return core::record<R>("EnrollBody", {.strict = true}, core::field("hostname", &R::hostname),
                           core::field("instance_id", &R::instance_id), core::field("os", &R::os),
                           core::field("arch", &R::arch),
                           core::field("vector_version", &R::vector_version),
                           core::field("ca_file", &R::ca_file));
  }
  friend bool operator==(const VectorEnrollBody&, const VectorEnrollBody&) = default;
};

struct VectorEnrollResponse {
  std::string instance_id;
  std::string token;
  std::string config_url;
  std::string poll_interval;
  std::string assurance;
  bool pending_approval = false;
  std::string bootstrap;
  std::string default_env;
  std::string drop_in;

  static constexpr auto describe() {
    using R = VectorEnrollResponse;
    using core::field;
    return core::record<R>(
        "VectorEnrollResponse", {}, field("instance_id", &R::instance_id),
        field("token", &R::token), field("config_url", &R::config_url),
        field("poll_interval", &R::poll_interval), field("assurance", &R::assurance),
        field("pending_approval", &R::pending_approval), field("bootstrap", &R::bootstrap),
        field("default_env", &R::default_env), field("drop_in", &R::drop_in));
  }
  friend bool operator==(const VectorEnrollResponse&, const VectorEnrollResponse&) = default;
};

}  // namespace td::api::agent::vector

