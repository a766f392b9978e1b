#pragma once
// A long-running operation as the API shows it: answered with 202 by the
// request that queued it, then polled at /api/v1/operations/{id}. Neither
// its tenant nor its creator is shown.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/operation.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// While an operation of a tenant is queued: what it waits for. The
// tenant runs at most `slots` operations at once and `running` run now;
// `ahead` of its queued operations are taken before this one (callers in
// turn), if none ends meanwhile.
struct OperationQueue {
  std::int64_t running = 0;
  std::int64_t slots = 0;
  std::int64_t ahead = 0;

  friend bool operator==(const OperationQueue&, const OperationQueue&) = default;

  static constexpr auto describe() {
    using R = OperationQueue;
    return core::record<R>("OperationQueue", {}, core::field("running", &R::running),
                           core::field("slots", &R::slots), core::field("ahead", &R::ahead));
  }
};

struct Operation {
  core::Uuid id;
  std::string kind;
  std::string object_id;
  core::OperationState state = core::OperationState::queued;
  std::optional<double> progress;  // 0 to 1, once a worker reported some
  std::optional<boost::json::value> result;
  std::optional<boost::json::value> error;  // a problem object; exactly when failed
  core::Timestamp created_at;
  std::optional<core::Timestamp> finished_at;  // exactly when succeeded or failed
  std::optional<OperationQueue> queue;         // a tenant's, while queued, when polled

  friend bool operator==(const Operation&, const Operation&) = default;

  static constexpr auto describe() {
    using R = Operation;
    return core::record<R>("Operation", {.omit_absent = true}, core::field("id", &R::id),
                           core::field("kind", &R::kind), core::field("object_id", &R::object_id),
                           core::field("state", &R::state), core::field("progress", &R::progress),
                           core::field("result", &R::result), core::field("error", &R::error),
                           core::field("created_at", &R::created_at),
                           core::field("finished_at", &R::finished_at),
                           core::field("queue", &R::queue));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::Operation)
