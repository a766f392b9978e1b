#pragma once
// The cases poll of a runner: what it can take on now and the cases it
// holds (every one listed renews its lease), and the answer: the jobs of
// the cases claimed for it, with the bounds each run keeps to, and the held
// cases it must stop.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-core/api/runner_monitors.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// How long a cases poll waits for work at most.
inline constexpr std::int64_t CASE_POLL_WAIT_SECONDS = 25;
// A held case's note is kept to this many characters.
inline constexpr std::size_t HELD_CASE_NOTE_CHARS = 256;

struct CaseCapacity {
  std::uint32_t browser = 0;  // free browser slots
  bool desktop = false;       // its desktop is free for a desktop case

  static constexpr auto describe() {
    using R = CaseCapacity;
    return core::record<R>("CaseCapacity", {}, core::field("browser", &R::browser),
                           core::field("desktop", &R::desktop).defaulted());
  }
  friend bool operator==(const CaseCapacity&, const CaseCapacity&) = default;
};

// A case the runner holds: claimed, and not yet answered by a stored result.
struct HeldCase {
  core::Uuid case_id;
  std::uint32_t attempt = 0;
  bool started = false;  // the test executes or is done
  std::optional<std::string> note;

  static constexpr auto describe() {
    using R = HeldCase;
    return core::record<R>("HeldCase", {}, core::field("case", &R::case_id),
                           core::field("attempt", &R::attempt), core::field("started", &R::started),
                           core::field("note", &R::note).defaulted());
  }
  friend bool operator==(const HeldCase&, const HeldCase&) = default;
};

struct CasePollBody {
  CaseCapacity capacity;
  std::vector<HeldCase> held;  // absent: none

  static constexpr auto describe() {
    using R = CasePollBody;
    return core::record<R>("CasePollBody", {}, core::field("capacity", &R::capacity),
                           core::field("held", &R::held).defaulted());
  }
  friend bool operator==(const CasePollBody&, const CasePollBody&) = default;
};

// The bounds of a case's run: those of a run of a Test on request.
struct TaldrinAgentBounds {
  std::uint64_t timeout_ms = 600'000;
  std::uint32_t max_actions = 4096;
  std::uint64_t max_wait_ms = 60'000;
  std::uint64_t max_output = 262'144;
  std::uint64_t max_evidence = 16'777'216;
  std::uint64_t cleanup_timeout_ms = 60'000;
  std::uint32_t cleanup_actions = 512;
  std::uint32_t max_pages = 8;
  std::uint32_t max_downloads = 50;
  std::uint64_t max_download_bytes = 33'554'432;
  std::uint64_t max_download_total = 134'217'728;

  static constexpr auto describe() {
    using R = TaldrinAgentBounds;
    return core::record<R>(
        "TaldrinAgentBounds", {}, core::field("timeout_ms", &R::timeout_ms),
        core::field("max_actions", &R::max_actions), core::field("max_wait_ms", &R::max_wait_ms),
        core::field("max_output", &R::max_output), core::field("max_evidence", &R::max_evidence),
        core::field("cleanup_timeout_ms", &R::cleanup_timeout_ms).defaulted(),
        core::field("cleanup_actions", &R::cleanup_actions).defaulted(),
        core::field("max_pages", &R::max_pages).defaulted(),
        core::field("max_downloads", &R::max_downloads).defaulted(),
        core::field("max_download_bytes", &R::max_download_bytes).defaulted(),
        core::field("max_download_total", &R::max_download_total).defaulted());
  }
  friend bool operator==(const TaldrinAgentBounds&, const TaldrinAgentBounds&) = default;
};

// A claimed case: run its Test once, post the result with case and attempt.
struct TaldrinAgentCase {
  core::Uuid case_id;
  std::int32_t attempt = 0;
  core::Uuid run;
  std::int64_t revision = 0;
  TaldrinAgentTest test;
  std::map<std::string, std::string> secrets;  // Secret values; in memory for the run only
  std::optional<std::string> secrets_withheld;
  TaldrinAgentBounds bounds;

  static constexpr auto describe() {
    using R = TaldrinAgentCase;
    return core::record<R>("TaldrinAgentCase", {}, core::field("case", &R::case_id),
                           core::field("attempt", &R::attempt), core::field("run", &R::run),
                           core::field("revision", &R::revision), core::field("test", &R::test),
                           core::field("secrets", &R::secrets).defaulted().omit_empty(),
                           core::field("secrets_withheld", &R::secrets_withheld).omit_absent(),
                           core::field("bounds", &R::bounds));
  }
  friend bool operator==(const TaldrinAgentCase&, const TaldrinAgentCase&) = default;
};

struct TaldrinAgentCasePoll {
  std::vector<TaldrinAgentCase> cases;
  std::vector<core::Uuid> cancel;

  static constexpr auto describe() {
    using R = TaldrinAgentCasePoll;
    return core::record<R>("TaldrinAgentCasePoll", {}, core::field("cases", &R::cases),
                           core::field("cancel", &R::cancel));
  }
  friend bool operator==(const TaldrinAgentCasePoll&, const TaldrinAgentCasePoll&) = default;
};

}  // namespace td::api
