#pragma once
// Connection runs as answers show them, with the stored effect document
// read back as an Effect. The effect is written by the connection
// controllers in exactly this form; a document that does not read (a run
// that has not produced one yet, or an older or damaged one) is shown as
// the empty effect, never as a failure of the list, and logged with the
// run's id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-api/openapi/model.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-store/connections.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

// The effect records live with the connection records; these names stay
// for the code that reads them through the views.
using api::Effect;
using api::HostChange;
using api::LabelChange;
using api::MemberChange;
using api::RecordProblem;
using api::RuleGroupResult;
using api::SecretResult;
using api::TargetChange;
using api::TargetsEffect;

struct ConnectionRun {
  core::Uuid id;
  store::RunTrigger trigger = store::RunTrigger::manual;
  store::RunState state = store::RunState::applied;
  Effect effect;
  std::vector<std::string> exceeded;    // the limits the effect exceeds
  std::optional<std::string> approver;  // held runs: operator or admin
  std::optional<std::string> error;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at{};
  std::optional<ActorRef> decided_by;
  std::optional<core::Timestamp> decided_at;
  std::optional<std::string> target_set;  // target set runs: the Targets object

  friend bool operator==(const ConnectionRun&, const ConnectionRun&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<ConnectionRun>(
        "ConnectionRun", {}, field("id", &ConnectionRun::id),
        field("trigger", &ConnectionRun::trigger), field("state", &ConnectionRun::state),
        field("effect", &ConnectionRun::effect), field("exceeded", &ConnectionRun::exceeded),
        field("approver", &ConnectionRun::approver), field("error", &ConnectionRun::error),
        field("created_by", &ConnectionRun::created_by),
        field("created_at", &ConnectionRun::created_at),
        field("decided_by", &ConnectionRun::decided_by),
        field("decided_at", &ConnectionRun::decided_at),
        field("target_set", &ConnectionRun::target_set));
  }
};

td::Result<Effect, core::ReadError> read_connection_run_effect(const boost::json::value& stored);

// Cannot fail: an effect that does not read becomes the empty effect (and
// is logged).
ConnectionRun build_connection_run_view(const store::ConnectionRunRecord& row,
                                        const ActorMap& actors);

// One actor statement for all rows (none without actors).
td::Result<std::vector<ConnectionRun>, ApiError> load_connection_run_views(
    store::Tx& tx, const std::vector<store::ConnectionRunRecord>& rows);

// Appends the component schemas of the effect: Effect, then the records it
// refers to (HostChange, LabelChange, RecordProblem, MemberChange,
// SecretResult, RuleGroupResult, TargetsEffect, TargetChange).
void add_effect_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::views
