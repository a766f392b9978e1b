#pragma once
// The records of the connection routes: a connection as every answer shows
// it (with its effective limits, owned label keys, newest and held runs
// and, for Git, its export state), the create body, an inventory record
// with the host it matched, the page of a connection's runs, and the
// answer of a dry run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/connections/driver.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/types/connection.hpp"

namespace td::api::mgmt::connections {

using api::connections::GitExport;
using views::ConnectionRun;

// The guard limits a connection's runs are held by, every member filled.
struct LimitsView {
  // Null when it is not finite.
  std::optional<double> agents_changed_percent = 10.0;
  std::uint64_t agents_changed_min = 10;
  std::uint64_t hosts_losing_labels = 50;
  std::uint64_t members_removed = 10;

  friend bool operator==(const LimitsView&, const LimitsView&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<LimitsView>(
        "Limits", {}, field("agents_changed_percent", &LimitsView::agents_changed_percent).always(),
        field("agents_changed_min", &LimitsView::agents_changed_min),
        field("hosts_losing_labels", &LimitsView::hosts_losing_labels),
        field("members_removed", &LimitsView::members_removed));
  }
};

// The effective limits of stored limits: defaults where a member is
// missing or not of its type.
LimitsView build_limits_view(const boost::json::value& stored);

struct ConnectionView {
  core::Uuid id;
  std::string name;
  core::ConnectionKind kind = core::ConnectionKind::inventory;
  boost::json::value config;  // never holds a credential
  bool credential_set = false;
  std::vector<std::string> label_keys;  // ascending
  LimitsView limits;
  bool enabled = true;
  core::Timestamp created_at{};
  core::Timestamp updated_at{};
  std::optional<ConnectionRun> last_run;  // the newest run, whatever its state
  std::optional<ConnectionRun> held_run;  // the newest held run
  std::optional<GitExport> export_state;  // Git connections only

  friend bool operator==(const ConnectionView&, const ConnectionView&) = default;

  static constexpr auto describe() {
    using core::field;
    using V = ConnectionView;
    return core::record<V>(
        "ConnectionView", {}, field("id", &V::id), field("name", &V::name), field("kind", &V::kind),
        field("config", &V::config), field("credential_set", &V::credential_set),
        field("label_keys", &V::label_keys), field("limits", &V::limits),
        field("enabled", &V::enabled), field("created_at", &V::created_at),
        field("updated_at", &V::updated_at), field("last_run", &V::last_run).always(),
        field("held_run", &V::held_run).always(),
        field("export", &V::export_state).defaulted().omit_absent());
  }
};

// POST /api/v1/connections.
struct CreateBody {
  // Refusals never quote what these fields were given.
  static constexpr std::string_view SECRET_FIELDS[] = {"credential"};
  std::string name;
  core::ConnectionKind kind = core::ConnectionKind::inventory;
  boost::json::value config = boost::json::object();
  std::optional<std::string> credential;
  std::vector<std::string> label_keys;
  boost::json::value limits = boost::json::object();

  static constexpr auto describe() {
    using core::field;
    return core::record<CreateBody>(
        "CreateBody", {.strict = true}, field("name", &CreateBody::name),
        field("kind", &CreateBody::kind), field("config", &CreateBody::config).defaulted(),
        field("credential", &CreateBody::credential),
        field("label_keys", &CreateBody::label_keys).defaulted(),
        field("limits", &CreateBody::limits).defaulted());
  }
};

// A record of an inventory's last applied run, with the host it matched.
struct InventoryRecord {
  std::string key;
  std::optional<std::string> name;
  std::map<std::string, std::string> labels;
  std::optional<std::string> owner;
  std::optional<core::Uuid> host_id;
  std::optional<std::string> host;
  std::int64_t agents = 0;
  std::optional<core::Timestamp> last_seen_at;

  friend bool operator==(const InventoryRecord&, const InventoryRecord&) = default;

  static constexpr auto describe() {
    using core::field;
    using R = InventoryRecord;
    return core::record<R>("InventoryRecord", {}, field("key", &R::key), field("name", &R::name),
                           field("labels", &R::labels), field("owner", &R::owner),
                           field("host_id", &R::host_id), field("host", &R::host),
                           field("agents", &R::agents), field("last_seen_at", &R::last_seen_at));
  }
};

// GET /api/v1/connections/{id}/records.
struct RecordsQuery {
  std::optional<bool> missing;

  static constexpr auto describe() {
    return core::record<RecordsQuery>("RecordsQuery", {},
                                      core::field("missing", &RecordsQuery::missing));
  }
};

using ConnectionRunPage = core::api::Page<ConnectionRun>;

// A dry run: the effect, the limits it exceeds and who would decide.
struct RunPreview {
  Effect effect;
  std::vector<std::string> exceeded;
  std::string approver;  // operator or admin

  friend bool operator==(const RunPreview&, const RunPreview&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<RunPreview>("RunPreview", {}, field("effect", &RunPreview::effect),
                                    field("exceeded", &RunPreview::exceeded),
                                    field("approver", &RunPreview::approver));
  }
};

}  // namespace td::api::mgmt::connections

TD_RECORD_EXTERN(td::api::mgmt::connections::ConnectionView)
TD_RECORD_EXTERN(td::api::mgmt::connections::CreateBody)
TD_RECORD_EXTERN(td::api::mgmt::connections::InventoryRecord)
TD_RECORD_EXTERN(td::api::mgmt::connections::RecordsQuery)
TD_RECORD_EXTERN(td::api::mgmt::connections::RunPreview)
TD_RECORD_EXTERN(td::api::mgmt::connections::ConnectionRunPage)
TD_RECORD_EXTERN(td::core::api::ItemList<td::api::mgmt::connections::ConnectionView>)
TD_RECORD_EXTERN(td::core::api::ItemList<td::api::mgmt::connections::InventoryRecord>)
