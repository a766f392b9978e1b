#pragma once
// Change notifications of the management API's event stream, and the
// areas (topics) that announce them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"

namespace td::api {

// In their documented order.
inline constexpr std::array<std::string_view, 8> EVENT_TOPICS = {
    "agents", "change-sets", "rollouts", "secrets", "catalog", "tests", "connections", "connectors",
};

// One message of the stream: which object of which area changed. Clients
// fetch the object again; the event carries no state of its own.
struct Event {
  std::string topic;
  std::string kind;
  std::string id;  // "" when the publisher named none
  std::string ts;  // as the publisher wrote it
  std::optional<boost::json::object> data;

  friend bool operator==(const Event&, const Event&) = default;

  static constexpr auto describe() {
    using R = Event;
    return core::record<R>("Event", {}, core::field("topic", &R::topic),
                           core::field("kind", &R::kind), core::field("id", &R::id),
                           core::field("ts", &R::ts), core::field("data", &R::data).omit_absent());
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::Event)
