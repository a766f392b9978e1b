#pragma once
// Who did something, as answers show it.

#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

struct ActorRef {
  core::Uuid id;
  std::string kind;          // "human" or "service"
  std::string display_name;  // the id's text when the account is not known
  static constexpr auto describe() {
    return core::record<ActorRef>("ActorRef", {}, core::field("id", &ActorRef::id),
                                  core::field("kind", &ActorRef::kind),
                                  core::field("display_name", &ActorRef::display_name));
  }
};

}  // namespace td::api
