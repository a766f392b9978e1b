#pragma once
// A live view of a running test: what its runner posts while somebody
// watches (the state of the run and its latest picture) and the server's
// answer. The server writes a post's state again, in the same form, for
// the view's watchers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/agent_wire.hpp"
#include "td-core/api/desktop_holder.hpp"
#include "td-core/api/test_outcomes.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Limits a runner keeps to and the server holds it to.
inline constexpr std::size_t LIVE_POST_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t LIVE_FRAME_MAX_BYTES = 512 * 1024;  // decoded
inline constexpr std::size_t LIVE_STEPS_MAX = 64;
inline constexpr std::size_t LIVE_OUTPUT_LINES_MAX = 50;
inline constexpr std::size_t LIVE_TEXT_MAX_BYTES = 1024;  // an output line, a selector, an arg

// A step of a running test; the running one has no result yet.
struct LiveStep {
  std::string name;
  std::optional<StepResult> result;
  std::uint64_t duration_ms = 0;  // so far, while it runs; 0 when absent

  static constexpr auto describe() {
    using R = LiveStep;
    return core::record<R>("LiveStep", {.omit_absent = true}, core::field("name", &R::name),
                           core::field("result", &R::result).defaulted(),
                           core::field("duration_ms", &R::duration_ms).defaulted());
  }
  friend bool operator==(const LiveStep&, const LiveStep&) = default;
};

// The app.* call in progress. selector and arg follow the trace's rules:
// the URL of navigate and the key of press, never what fill or typeText
// enter. Each is kept as the trace records it (a text, an object, a
// number); null counts as absent.
struct LiveAction {
  std::string op;
  std::optional<boost::json::value> selector;
  std::optional<boost::json::value> arg;
  std::optional<std::uint32_t> line;  // script line of the call
  std::uint64_t since_ms = 0;         // after the run's started_at

  static constexpr auto describe() {
    using R = LiveAction;
    return core::record<R>("LiveAction", {.omit_absent = true}, core::field("op", &R::op),
                           core::field("selector", &R::selector),
                           core::field("arg", &R::arg), core::field("line", &R::line),
                           core::field("since_ms", &R::since_ms));
  }
  friend bool operator==(const LiveAction&, const LiveAction&) = default;
};

// How a run ended: set by the last post of a run.
struct LiveEnd {
  TestResult result = TestResult::passed;
  std::optional<std::string> message;

  static constexpr auto describe() {
    using R = LiveEnd;
    return core::record<R>("LiveEnd", {.omit_absent = true}, core::field("result", &R::result),
                           core::field("message", &R::message).defaulted());
  }
  friend bool operator==(const LiveEnd&, const LiveEnd&) = default;
};

// What a running test does now. Its texts are redacted as the run's
// evidence is.
struct LiveState {
  core::Uuid run_id;  // once the run ends, that of its stored result
  std::string test;   // for an exploration session, its start URL or app
  DesktopHolderKind kind = DesktopHolderKind::monitor;
  TestEngine engine = TestEngine::browser;
  core::Timestamp started_at{};
  std::vector<LiveStep> steps;  // the last ones, the running one last
  std::uint32_t steps_more = 0;  // earlier steps left out
  std::optional<LiveAction> action;
  std::vector<std::string> output;  // the last lines printed
  std::uint32_t output_dropped = 0;
  std::optional<std::string> location;  // the page's URL or the window's title
  std::optional<std::uint32_t> page;    // index of the current page, 0 the first
  std::optional<std::uint32_t> pages;
  std::optional<std::string> note;  // why there is no new picture
  std::optional<LiveEnd> ended;

  static constexpr auto describe() {
    using R = LiveState;
    return core::record<R>(
        "LiveState", {.omit_absent = true}, core::field("run_id", &R::run_id),
        core::field("test", &R::test), core::field("kind", &R::kind),
        core::field("engine", &R::engine), core::field("started_at", &R::started_at),
        core::field("steps", &R::steps).defaulted(),
        core::field("steps_more", &R::steps_more).defaulted(),
        core::field("action", &R::action).defaulted(),
        core::field("output", &R::output).defaulted(),
        core::field("output_dropped", &R::output_dropped).defaulted(),
        core::field("location", &R::location).defaulted(),
        core::field("page", &R::page).defaulted(), core::field("pages", &R::pages).defaulted(),
        core::field("note", &R::note).defaulted(), core::field("ended", &R::ended).defaulted());
  }
  friend bool operator==(const LiveState&, const LiveState&) = default;
};

// The picture of a live view: a JPEG in base64.
struct TaldrinAgentLiveFrame {
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data;

  static constexpr auto describe() {
    using R = TaldrinAgentLiveFrame;
    return core::record<R>("TaldrinAgentLiveFrame", {}, core::field("media_type", &R::media_type),
                           core::field("width", &R::width), core::field("height", &R::height),
                           core::field("data", &R::data));
  }
  friend bool operator==(const TaldrinAgentLiveFrame&, const TaldrinAgentLiveFrame&) = default;
};

// A post of a live view; one with only seq says nothing changed.
struct LivePost {
  std::uint64_t seq = 0;  // rises with each post of the view
  std::optional<LiveState> state;
  std::optional<TaldrinAgentLiveFrame> frame;

  static constexpr auto describe() {
    using R = LivePost;
    return core::record<R>("LivePost", {.omit_absent = true}, core::field("seq", &R::seq),
                           core::field("state", &R::state).defaulted(),
                           core::field("frame", &R::frame).defaulted());
  }
  friend bool operator==(const LivePost&, const LivePost&) = default;
};

// The answer to a post: false when nobody watches any more.
struct LiveAck {
  bool watching = false;

  static constexpr auto describe() {
    return core::record<LiveAck>("LiveAck", {}, core::field("watching", &LiveAck::watching));
  }
  friend bool operator==(const LiveAck&, const LiveAck&) = default;
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::LivePost)
TD_RECORD_EXTERN(td::api::LiveState)
TD_RECORD_EXTERN(td::api::LiveAck)
