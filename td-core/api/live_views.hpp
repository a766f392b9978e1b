#pragma once
// Live views of a runner's screen: the body that opens or joins one (the
// handler wants exactly one target of case, session and monitor; the reader
// takes any), the view as readers see it, without its picture, and the
// picture event of the view's stream.

#include <cstdint>
#include <optional>
#include <string>

#include "td-core/api/runner_live.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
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

enum class LiveViewState { waiting, live, ended, unavailable };

// What a view shows: one of case (with its suite run), session, monitor.
struct LiveTarget {
  std::optional<core::Uuid> case_id;
  std::optional<core::Uuid> suite_run;
  std::optional<core::Uuid> session;
  std::optional<std::string> monitor;

  static constexpr auto describe() {
    using R = LiveTarget;
    return core::record<R>("LiveTarget", {.omit_absent = true}, core::field("case", &R::case_id),
                           core::field("suite_run", &R::suite_run),
                           core::field("session", &R::session),
                           core::field("monitor", &R::monitor));
  }
  friend bool operator==(const LiveTarget&, const LiveTarget&) = default;
};

// A live view, without its picture. An unset test, reason or frame_at is
// written as null; an unset run is left out.
struct LiveView {
  core::Uuid id;
  RunnerRef runner;
  LiveTarget target;
  std::optional<std::string> test;
  LiveViewState state = LiveViewState::waiting;
  std::optional<std::string> reason;
  bool frames = true;
  std::optional<LiveState> run;
  std::uint64_t frame_seq = 0;
  std::optional<core::Timestamp> frame_at;
  bool run_stored = false;

  static constexpr auto describe() {
    using R = LiveView;
    return core::record<R>(
        "LiveView", {}, core::field("id", &R::id), core::field("runner", &R::runner),
        core::field("target", &R::target), core::field("test", &R::test),
        core::field("state", &R::state), core::field("reason", &R::reason),
        core::field("frames", &R::frames), core::field("run", &R::run).omit_absent(),
        core::field("frame_seq", &R::frame_seq), core::field("frame_at", &R::frame_at),
        core::field("run_stored", &R::run_stored));
  }
  friend bool operator==(const LiveView&, const LiveView&) = default;
};

// The data of a stream's `frame` event: the latest picture in standard
// base64 with padding.
struct LiveFrameEvent {
  std::uint64_t seq = 0;
  std::optional<core::Timestamp> at;
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data;

  static constexpr auto describe() {
    using R = LiveFrameEvent;
    return core::record<R>("LiveFrameEvent", {}, core::field("seq", &R::seq),
                           core::field("at", &R::at), core::field("media_type", &R::media_type),
                           core::field("width", &R::width), core::field("height", &R::height),
                           core::field("data", &R::data));
  }
};

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::LiveViewState> {
  static constexpr std::string_view name = "LiveViewState";
  static constexpr std::string_view schema = "LiveViewState";
  static constexpr std::array<std::string_view, 4> texts = {"waiting", "live", "ended",
                                                            "unavailable"};
};

TD_RECORD_EXTERN(td::api::LiveView)
TD_RECORD_EXTERN(td::api::LiveFrameEvent)
