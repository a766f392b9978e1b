#pragma once
// What agents send on the wire: the host agent's check-in, explore poll and
// enroll bodies with the capability records they nest, and the Alloy,
// Logstash and pod enroll bodies. The agent request body decoding and the
// stored facts read them through these descriptions, so member names,
// defaults and refusal texts are the same everywhere.
//
// A field the positional form may leave off the end is marked defaulted();
// an optional field without it needs its element (null allowed).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/desktop_holder.hpp"
#include "td-core/api/test_outcomes.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class TaldrinAgentHealth { healthy, degraded, failed };
enum class BrowserProduct { chromium, chrome, edge };
enum class DesktopState {
  active,
  locked,
  disconnected,
  logged_off,
  secure_desktop,
  paused,
  failed,
  other
};
enum class TestEngine { browser, desktop };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::TaldrinAgentHealth> {
  static constexpr std::string_view name = "TaldrinAgentHealth";
  static constexpr std::array<std::string_view, 3> texts = {"healthy", "degraded", "failed"};
};
template <>
struct td::core::EnumText<td::api::BrowserProduct> {
  static constexpr std::string_view name = "BrowserProduct";
  static constexpr std::array<std::string_view, 3> texts = {"chromium", "chrome", "edge"};
};
template <>
struct td::core::EnumText<td::api::DesktopState> {
  static constexpr std::string_view name = "DesktopState";
  static constexpr std::array<std::string_view, 8> texts = {
      "active",         "locked", "disconnected", "logged-off",
      "secure-desktop", "paused", "failed",       "other"};
};
template <>
struct td::core::EnumText<td::api::TestEngine> {
  static constexpr std::string_view name = "TestEngine";
  static constexpr std::array<std::string_view, 2> texts = {"browser", "desktop"};
};

namespace td::api {

// The browser a runner found, also when it cannot use it.
struct TaldrinAgentBrowser {
  bool available = false;
  std::optional<BrowserProduct> product;
  std::optional<std::string> version;
  std::uint32_t concurrency = 0;  // monitored and manual runs at once
  std::optional<std::string> message;

  static constexpr auto describe() {
    using R = TaldrinAgentBrowser;
    return core::record<R>("TaldrinAgentBrowser", {}, core::field("available", &R::available),
                           core::field("product", &R::product).defaulted(),
                           core::field("version", &R::version).defaulted(),
                           core::field("concurrency", &R::concurrency).defaulted(),
                           core::field("message", &R::message).defaulted());
  }
  friend bool operator==(const TaldrinAgentBrowser&, const TaldrinAgentBrowser&) = default;
};

// What holds a runner's desktop now.
struct DesktopHolder {
  DesktopHolderKind kind = DesktopHolderKind::monitor;
  std::string name;                     // the monitor's or the test's
  std::optional<core::Uuid> case_id;    // kind case
  std::optional<core::Uuid> session;    // kinds session and trial
  std::optional<core::Uuid> suite_run;  // kind case; filled in by the server from the case

  static constexpr auto describe() {
    using R = DesktopHolder;
    // Written with only the ids it has.
    return core::record<R>("DesktopHolder", {.omit_absent = true}, core::field("kind", &R::kind),
                           core::field("name", &R::name),
                           core::field("case", &R::case_id).defaulted(),
                           core::field("session", &R::session).defaulted(),
                           core::field("suite_run", &R::suite_run).defaulted());
  }
  friend bool operator==(const DesktopHolder&, const DesktopHolder&) = default;
};

// The primary monitor of a runner's desktop.
struct DesktopScreen {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::uint32_t scale = 0;   // percent, 100 at 96 DPI

  static constexpr auto describe() {
    using R = DesktopScreen;
    return core::record<R>("DesktopScreen", {}, core::field("width", &R::width),
                           core::field("height", &R::height), core::field("scale", &R::scale));
  }
  friend bool operator==(const DesktopScreen&, const DesktopScreen&) = default;
};

// The desktop of a runner; only state active takes desktop tests.
struct TaldrinAgentDesktop {
  bool enabled = false;
  bool available = false;
  std::optional<std::string> user;
  std::optional<std::uint32_t> session;  // none, or 0: no session
  std::optional<DesktopState> state;
  std::vector<std::string> apps;       // "*" allows every application
  std::vector<std::string> app_names;  // as the agent's desktop worker resolved them
  bool admin = false;                  // such a runner receives no secret values
  std::optional<DesktopScreen> screen;
  std::optional<DesktopHolder> holder;  // none while free
  std::optional<core::Timestamp> reconnected_at;
  std::optional<std::string> message;

  // Written: enabled, available, apps and message always (message as null
  // when there is none); the rest only when they say something.
  static constexpr auto describe() {
    using R = TaldrinAgentDesktop;
    return core::record<R>(
        "TaldrinAgentDesktop", {}, core::field("enabled", &R::enabled),
        core::field("available", &R::available),
        core::field("user", &R::user).defaulted().omit_absent(),
        core::field("session", &R::session).defaulted().omit_zero(),
        core::field("state", &R::state).defaulted().omit_absent(),
        core::field("apps", &R::apps).defaulted().always(),
        core::field("app_names", &R::app_names).defaulted().omit_empty(),
        core::field("admin", &R::admin).defaulted().omit_default(),
        core::field("screen", &R::screen).defaulted().omit_absent(),
        core::field("holder", &R::holder).defaulted().omit_absent(),
        core::field("reconnected_at", &R::reconnected_at).defaulted().omit_absent(),
        core::field("message", &R::message).defaulted().always());
  }
  friend bool operator==(const TaldrinAgentDesktop&, const TaldrinAgentDesktop&) = default;
};

// How the desktop a runner reported is read back from its facts to decide
// whether it runs desktop tests of an app: as the check-in reads it, except
// that `state` and the holder's `kind` are their text alone (a one-key
// object such as {"locked":null} refuses the record).
inline constexpr core::ReadOptions DESKTOP_FACT_READING{.enum_text_only = true};

// Busy and configured slots of one kind of run.
struct Slots {
  std::uint32_t busy = 0;
  std::uint32_t total = 0;

  static constexpr auto describe() {
    return core::record<Slots>("Slots", {}, core::field("busy", &Slots::busy),
                               core::field("total", &Slots::total));
  }
  friend bool operator==(const Slots&, const Slots&) = default;
};

// The run slots of a runner; its one desktop is reported as desktop.holder.
struct RunnerLoad {
  Slots monitors;  // monitored and manual browser runs
  Slots cases;     // browser cases of suite runs
  Slots sessions;  // exploration sessions and trial runs

  static constexpr auto describe() {
    using R = RunnerLoad;
    return core::record<R>("RunnerLoad", {}, core::field("monitors", &R::monitors),
                           core::field("cases", &R::cases), core::field("sessions", &R::sessions));
  }
  friend bool operator==(const RunnerLoad&, const RunnerLoad&) = default;
};

// How software usage collection goes on the host.
struct UsageInfo {
  std::optional<std::int64_t> last_collection;  // Unix seconds of the last success
  std::optional<std::string> error;             // the last failure
  std::uint32_t products = 0;

  static constexpr auto describe() {
    using R = UsageInfo;
    // Written with only what it says: no null time or failure.
    return core::record<R>("UsageInfo", {.omit_absent = true},
                           core::field("last_collection", &R::last_collection).defaulted(),
                           core::field("error", &R::error).defaulted(),
                           core::field("products", &R::products).defaulted());
  }
  friend bool operator==(const UsageInfo&, const UsageInfo&) = default;
};

// The exploration settings of a runner.
struct ExploreInfo {
  std::uint32_t sessions = 0;  // sessions and trial runs at once
  bool desktop = false;        // such a runner's desktop counts as untrusted

  // Written with desktop only when it is true.
  static constexpr auto describe() {
    using R = ExploreInfo;
    return core::record<R>("ExploreInfo", {}, core::field("sessions", &R::sessions),
                           core::field("desktop", &R::desktop).defaulted().omit_default());
  }
  friend bool operator==(const ExploreInfo&, const ExploreInfo&) = default;
};

// The host agent's check-in body.
struct CheckinRequest {
  std::string version;
  std::optional<std::string> applied_artifact;  // hash of the artifact it runs
  TaldrinAgentHealth health = TaldrinAgentHealth::healthy;
  std::optional<std::string> message;  // goes with the health
  std::optional<TaldrinAgentBrowser> browser;
  std::optional<TaldrinAgentDesktop> desktop;
  std::uint64_t results_dropped = 0;  // since the last check-in
  std::optional<ExploreInfo> explore;
  std::optional<UsageInfo> usage;
  std::uint32_t test_api = 0;  // 0 from a runner that reports none
  std::optional<RunnerLoad> load;
  std::optional<bool> live;  // none from a runner without live views

  static constexpr auto describe() {
    using R = CheckinRequest;
    return core::record<R>(
        "CheckinRequest", {}, core::field("version", &R::version),
        core::field("applied_artifact", &R::applied_artifact), core::field("health", &R::health),
        core::field("message", &R::message), core::field("browser", &R::browser).defaulted(),
        core::field("desktop", &R::desktop).defaulted(),
        core::field("results_dropped", &R::results_dropped).defaulted(),
        core::field("explore", &R::explore).defaulted(),
        core::field("usage", &R::usage).defaulted(),
        core::field("test_api", &R::test_api).defaulted(),
        core::field("load", &R::load).defaulted(), core::field("live", &R::live).defaulted());
  }
  friend bool operator==(const CheckinRequest&, const CheckinRequest&) = default;
};

// The host agent's explore poll body.
struct ExplorePollBody {
  std::vector<core::Uuid> sessions;             // open now
  std::uint32_t capacity = 0;                   // how many more it can take
  std::optional<std::vector<core::Uuid>> live;  // the live views it serves now

  static constexpr auto describe() {
    using R = ExplorePollBody;
    return core::record<R>("ExplorePollBody", {}, core::field("sessions", &R::sessions),
                           core::field("capacity", &R::capacity),
                           core::field("live", &R::live).defaulted());
  }
  friend bool operator==(const ExplorePollBody&, const ExplorePollBody&) = default;
};

// The host agent's enroll body; members it does not know are ignored.
struct EnrollRequest {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version;
  std::optional<TaldrinAgentBrowser> browser;
  std::optional<TaldrinAgentDesktop> desktop;

  static constexpr auto describe() {
    using R = EnrollRequest;
    return core::record<R>("EnrollRequest", {}, core::field("hostname", &R::hostname),
                           core::field("os", &R::os), core::field("arch", &R::arch),
                           core::field("version", &R::version),
                           core::field("browser", &R::browser).defaulted(),
                           core::field("desktop", &R::desktop).defaulted());
  }
  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};

// The three enroll bodies below share the record name EnrollBody, which
// their refusal texts carry. The Alloy and Logstash ones refuse members
// they do not know: a misspelt option must not enroll a host silently.
struct AlloyEnrollBody {
  std::string hostname;
  std::optional<std::string> instance_id;  // only to re-enroll an instance
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> alloy_version;
  std::optional<std::string> ca_file;  // written into the bootstrap
  bool beyla = false;                  // the host grants the eBPF capabilities

  static constexpr auto describe() {
    using R = AlloyEnrollBody;
    return core::record<R>(
        "EnrollBody", {.strict = true}, core::field("hostname", &R::hostname),
        core::field("instance_id", &R::instance_id), core::field("os", &R::os),
        core::field("arch", &R::arch), core::field("alloy_version", &R::alloy_version),
        core::field("ca_file", &R::ca_file), core::field("beyla", &R::beyla).defaulted());
  }
  friend bool operator==(const AlloyEnrollBody&, const AlloyEnrollBody&) = default;
};

struct LogstashEnrollBody {
  std::string hostname;
  std::optional<std::string> instance_id;  // only to re-enroll an instance
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> logstash_version;
  std::optional<std::string> ca_file;  // the config loader's SSL_CERT_FILE

  static constexpr auto describe() {
    using R = LogstashEnrollBody;
    return core::record<R>("EnrollBody", {.strict = true}, core::field("hostname", &R::hostname),
                           core::field("instance_id", &R::instance_id), core::field("os", &R::os),
                           core::field("arch", &R::arch),
                           core::field("logstash_version", &R::logstash_version),
                           core::field("ca_file", &R::ca_file));
  }
  friend bool operator==(const LogstashEnrollBody&, const LogstashEnrollBody&) = default;
};

// What a pod posts to the connector to be enrolled through it.
struct PodEnrollBody {
  std::string token;  // the pod's projected service-account token, trimmed

  static constexpr auto describe() {
    return core::record<PodEnrollBody>("EnrollBody", {},
                                       core::field("token", &PodEnrollBody::token));
  }
  friend bool operator==(const PodEnrollBody&, const PodEnrollBody&) = default;
};

}  // namespace td::api
