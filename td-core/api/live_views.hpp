#pragma once
// Opening or joining the live view of a runner's screen. The handler wants
// exactly one target of case, session and monitor; the reader takes any.

#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

struct LiveViewRequest {
  std::optional<std::string> runner;  // host name or agent instance id
  std::optional<core::Uuid> case_id;
  std::optional<core::Uuid> session;
  std::optional<std::string> monitor;

  static constexpr auto describe() {
    using R = LiveViewRequest;
    return core::record<R>("LiveViewRequest", {.strict = true}, core::field("runner", &R::runner),
                           core::field("case", &R::case_id), core::field("session", &R::session),
                           core::field("monitor", &R::monitor));
  }
};

}  // namespace td::api
