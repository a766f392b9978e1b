#pragma once
// Work a runner asks for besides its monitors: the explore poll's answer
// (the exploration requests claimed for it and the live views it is to
// serve), its answers to those requests, the observation it answers open,
// do and observe with, and its free capacity for suite run cases.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/test_outcomes.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class ExploreOp { open, do_, observe, close, try_, run };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::ExploreOp> {
  static constexpr std::string_view name = "ExploreOp";
  static constexpr std::string_view schema = "ExploreOp";
  static constexpr std::array<std::string_view, 6> texts = {"open",  "do",  "observe",
                                                            "close", "try", "run"};
};

namespace td::api {

// An answer body is at most this large.
inline constexpr std::size_t EXPLORE_ANSWER_MAX_BYTES = 8 * 1024 * 1024;

// An exploration request for the runner; body holds the operation's
// arguments, which this record carries unchanged.
struct TaldrinAgentExploreRequest {
  core::Uuid id;
  core::Uuid session;
  ExploreOp op = ExploreOp::open;
  boost::json::object body;

  static constexpr auto describe() {
    using R = TaldrinAgentExploreRequest;
    return core::record<R>("TaldrinAgentExploreRequest", {}, core::field("id", &R::id),
                           core::field("session", &R::session), core::field("op", &R::op),
                           core::field("body", &R::body));
  }
  friend bool operator==(const TaldrinAgentExploreRequest&,
                         const TaldrinAgentExploreRequest&) = default;
};

// An open live view the runner is to serve: exactly one of case, session
// and monitor says what it shows.
struct TaldrinAgentLiveWatch {
  core::Uuid view;
  std::optional<core::Uuid> case_id;   // a suite run case the runner holds
  std::optional<core::Uuid> session;   // an exploration session or trial run
  std::optional<std::string> monitor;  // a monitor's runs, monitored and manual
  bool frames = false;                 // false: state only

  static constexpr auto describe() {
    using R = TaldrinAgentLiveWatch;
    return core::record<R>("TaldrinAgentLiveWatch", {.omit_absent = true},
                           core::field("view", &R::view),
                           core::field("case", &R::case_id).defaulted(),
                           core::field("session", &R::session).defaulted(),
                           core::field("monitor", &R::monitor).defaulted(),
                           core::field("frames", &R::frames));
  }
  friend bool operator==(const TaldrinAgentLiveWatch&, const TaldrinAgentLiveWatch&) = default;
};

// The explore poll's answer: both lists are always written, empty when
// there is nothing; watch is the runner's whole set of open views.
struct ExplorePoll {
  std::vector<TaldrinAgentExploreRequest> requests;
  std::vector<TaldrinAgentLiveWatch> watch;

  static constexpr auto describe() {
    using R = ExplorePoll;
    return core::record<R>("ExplorePoll", {}, core::field("requests", &R::requests),
                           core::field("watch", &R::watch));
  }
  friend bool operator==(const ExplorePoll&, const ExplorePoll&) = default;
};

// A runner's answer to one claimed request: an object, read unchanged and
// not checked against the request's op (an observation for open, do and
// observe, a trial result for try, the run's outcome for run, an empty
// object for close). Its `error`, when given, is a string: the runner could
// not handle the request at all.
struct ExploreAnswer {
  boost::json::value value;  // an object

  friend bool operator==(const ExploreAnswer&, const ExploreAnswer&) = default;
};

// Takes `value` as the answer when it is an object whose `error` is a
// string or absent; otherwise fails `ctx` with the refusal (at `error` for
// an error of another type).
bool read_explore_answer(boost::json::value value, ExploreAnswer& out, core::ReadContext& ctx);

template <class Src>
bool read_value(const Src& src, ExploreAnswer& out, core::ReadContext& ctx, std::string_view = {}) {
  boost::json::value value;
  if (!src.read_json(value, ctx)) return false;
  return read_explore_answer(std::move(value), out, ctx);
}
void write_value(std::string& out, const ExploreAnswer& answer);
boost::json::value to_value(const ExploreAnswer& answer);

// The body of an answer: the request's id and the answer, both required.
struct ExploreAnswerBody {
  core::Uuid id;
  ExploreAnswer answer;

  static constexpr auto describe() {
    using R = ExploreAnswerBody;
    return core::record<R>("ExploreAnswerBody", {}, core::field("id", &R::id),
                           core::field("answer", &R::answer));
  }
  friend bool operator==(const ExploreAnswerBody&, const ExploreAnswerBody&) = default;
};

// The page or app after open, do or observe, and how the fragment went.
struct Observation {
  TestResult result = TestResult::passed;
  std::optional<std::string> message;
  std::optional<std::uint32_t> line;  // the fragment's line of the failing call
  std::optional<std::string> output;  // printed output and the blocked hosts
  std::string url;                    // empty for an app
  std::string title;
  std::optional<std::string> app;
  std::string snapshot;                 // the page or app as text
  std::optional<std::string> screenshot;  // PNG in base64, when asked for

  static constexpr auto describe() {
    using R = Observation;
    return core::record<R>(
        "Observation", {}, core::field("result", &R::result),
        core::field("message", &R::message).defaulted(), core::field("line", &R::line).defaulted(),
        core::field("output", &R::output).defaulted(), core::field("url", &R::url),
        core::field("title", &R::title), core::field("app", &R::app).defaulted(),
        core::field("snapshot", &R::snapshot),
        core::field("screenshot", &R::screenshot).defaulted());
  }
  friend bool operator==(const Observation&, const Observation&) = default;
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::ExplorePoll)
TD_RECORD_EXTERN(td::api::ExploreAnswerBody)
TD_RECORD_EXTERN(td::api::Observation)
