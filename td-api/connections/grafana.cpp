/*
 * Brings one folder of a Grafana instance in line with the rule groups the tenant's spec revisions
 * imply, and checks the settings of such connections before they are saved. A run goes through
 * three phases: one transaction reads the settings, token and wanted groups, then the HTTP
 * exchange runs with no transaction open, then a second transaction records the outcome. The
 * exchange probes the version, lists the folder, posts groups that are new or differ, and deletes
 * leftovers under the owned prefix. Request failures are gathered as text and stored with the run,
 * so they reach the second transaction rather than ending the call.
 */
#include "td-api/connections/grafana.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "td-api/connections/git_config.hpp"
#include "td-api/connections/grafana_rules.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/connections/secret_source_client.hpp"
#include "td-api/error_map.hpp"
#include "td-api/outbound.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/duration.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/spec.hpp"

namespace td::api::connections {

namespace {

// Tested only when choosing what to delete. Groups already stored under another prefix would no
// longer qualify for removal if this value changed.
constexpr std::string_view OWNED_PREFIX = "taldrin:";
// Passed as a piece, so it is cut at each slash into path segments; the folder and group name
// follow it as whole segments.
constexpr std::string_view RULES_PATH = "api/convert/prometheus/config/v1/rules";
// Read together with MIN_MINOR: 12.2 and 13.0 pass, 12.1 and 11.9 do not.
constexpr std::uint64_t MIN_MAJOR = 12;
constexpr std::uint64_t MIN_MINOR = 2;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Borrows all four values for the length of the exchange, so the client, address, token and
// settings must outlive it.
struct Grafana {
  const OutboundClient& client;
  const boost::urls::url& base;
  const core::WipedText& token;
  const std::string& datasource;
};

// One request before it is sent. An empty authorization leaves that header out, and
// standard_headers decides on the Accept header and the two datasource headers together.
struct Request {
  std::string method;
  std::string url;
  core::WipedText authorization;
  bool standard_headers = true;
  std::string body;
};

// Starts each request with the token and the standard headers; callers that need less change the
// returned value before sending it. Text that may hold a slash, such as a folder or group name,
// belongs in whole_segments, because pieces are cut at slashes.
Request build_grafana_request(const Grafana& g, std::string method,
                              std::initializer_list<std::string_view> pieces,
                              std::initializer_list<std::string_view> whole_segments = {}) {
  const boost::urls::url url =
      grafana_request_url(g.base, std::span(pieces.begin(), pieces.size()),
                          std::span(whole_segments.begin(), whole_segments.size()));
  // The header value grows inside WipedText, so joining the prefix and the token makes no plain
  // string here.
  Request r{std::move(method), std::string(url.buffer()), core::WipedText("Bearer "), true, {}};
  r.authorization.append(g.token.view());
  return r;
}

// The answer when 200 to 299 or 404, else the failure text.
td::Result<core::HttpResponse, std::string> send_grafana_request(const Grafana& g, const Request& r,
                                                                 std::string_view label) {
  core::HttpRequest request;
  request.method = r.method;
  request.url = r.url;
  // The health probe blanks its authorization and relies on this test to go out without the token.
  if (!r.authorization.empty())
    request.headers.push_back({"Authorization", r.authorization.view()});
  if (r.standard_headers) {
    request.headers.push_back({"Accept", "application/json"});
    request.headers.push_back({"X-Grafana-Alerting-Datasource-UID", g.datasource});
    request.headers.push_back({"X-Grafana-Alerting-Target-Datasource-UID", g.datasource});
  }
  if (!r.body.empty()) {
    request.headers.push_back({"Content-Type", "application/yaml"});
    request.body = r.body;
  }
  auto answer = g.client.send(request);
  if (!answer) return std::unexpected(fmt::format("{}: {}", label, answer.error().message));
  const int status = answer->status;
  // A 404 is handed back because its meaning depends on the request: an empty folder when listing,
  // a failure when posting, a group already gone when deleting.
  if ((status >= 200 && status <= 299) || status == 404) return std::move(*answer);
  // Stays empty when the body is not a JSON object or has neither text, so the label and status
  // still make a full message. A string under "message" wins over one under "error"; a 500 to a
  // post with message "boom" gives "post: 500: boom".
  std::string detail;
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(answer->body.view(), ec);
  if (!ec && body.is_object()) {
    const auto& o = body.get_object();
    const auto* message = o.if_contains("message");
    const auto* error = o.if_contains("error");
    if (message != nullptr && message->is_string())
      detail = ": " + std::string(message->get_string());
    else if (error != nullptr && error->is_string())
      detail = ": " + std::string(error->get_string());
  }
  if (status == 403)
    return std::unexpected(
        fmt::format("{}: the token may not do this; it needs the Editor role{}", label, detail));
  if (status == 401)
    return std::unexpected(fmt::format("{}: Grafana refused the token{}", label, detail));
  return std::unexpected(fmt::format("{}: {}{}", label, status, detail));
}

// Nothing when Grafana is new enough, else the failure.
std::optional<std::string> probe_version(const Grafana& g) {
  // The health request carries neither token nor datasource headers, so in a run the token is
  // first sent with the folder listing, after the version has been accepted.
  Request health = build_grafana_request(g, "GET", {"api", "health"});
  health.authorization = core::WipedText();
  health.standard_headers = false;
  auto answer = send_grafana_request(g, health, "health");
  if (!answer) return answer.error();
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(answer->body.view(), ec);
  if (ec) return "health: " + ec.message();
  const auto* version = body.is_object() ? body.get_object().if_contains("version") : nullptr;
  if (version == nullptr || !version->is_string()) return "health: Grafana reports no version";
  const std::string_view text = version->get_string();
  // Only the first two numbers count, and both must have been read; anything after them is
  // ignored.
  const auto pieces = parse_version_numbers(text);
  if (pieces.size() < 2 || !pieces[0] || !pieces[1])
    return fmt::format("health: unknown version {}", core::debug_quote(text));
  const std::uint64_t major = *pieces[0];
  const std::uint64_t minor = *pieces[1];
  // The minor number matters only when the major equals the minimum, so 13.0 passes although 0 is
  // below 2.
  if (major < MIN_MAJOR || (major == MIN_MAJOR && minor < MIN_MINOR))
    return fmt::format(
        "Grafana {}.{} is older than {}.{}, the first whose Prometheus conversion API the sync uses",
        major, minor, MIN_MAJOR, MIN_MINOR);
  return std::nullopt;
}

// Fits the free functions below to the driver interface. It holds no state, which lets one
// constant instance serve every caller.
class GrafanaDriver final : public ConnectionDriver {
 public:
  // Returns the settings written back from their parsed form, not the input as it came, so what
  // the caller receives has been through the same reader a run uses.
  ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                               const SettingsPolicy&) const override {
    auto read = read_grafana_config(config);
    if (!read)
      return std::unexpected(
          make_validation_error_with_detail("connection.config", read.error(), {}));
    return write_grafana_config(*read);
  }
  std::optional<std::string_view> label_key_refusal() const override {
    return label_keys_refusal(core::ConnectionKind::grafana);
  }
  ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                             const ConnectionSave& save) const override {
    return check_grafana_connection(tx, auth.tenant_id(), save);
  }
  // The interface allows an empty result, but this kind returns either a run record or an error.
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override {
    auto run = run_grafana_connection(state, tenant_id, connection_id, trigger, started_by);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::optional<store::ConnectionRunRecord>(std::move(*run));
  }
};

const GrafanaDriver grafana_driver;

}  // namespace

const ConnectionDriver& grafana_connection_driver() { return grafana_driver; }

// Whole segments are appended in the order given, so a caller naming a group must put the folder
// before it.
boost::urls::url grafana_request_url(const boost::urls::url_view& base,
                                     std::span<const std::string_view> pieces,
                                     std::span<const std::string_view> whole_segments) {
  boost::urls::url url = outbound_endpoint_url(base, pieces);
  for (const std::string_view text : whole_segments) url = append_one_segment(url, text);
  return url;
}

// Two connections on one folder would both write and delete within the same set of prefixed
// groups, which is why url and folder together must be unique among the tenant's Grafana
// connections. Either one alone may repeat.
ApiResult<void> check_grafana_connection(store::Tx& tx, const core::Uuid& tenant_id,
                                         const ConnectionSave& save) {
  if (!save.has_credential)
    return std::unexpected(make_validation_error_with_detail(
        "connection.credential",
        "a grafana connection needs a service account token with the Editor role", {}));
  auto config = read_grafana_config(save.config);
  if (!config)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", config.error(), {}));
  auto connections = store::list_connections(tx, tenant_id);
  if (!connections) return std::unexpected(db(connections.error()));
  for (const auto& other : *connections) {
    // The connection being saved is skipped, otherwise an update that keeps its url and folder
    // would clash with its own stored row.
    if (other.id == save.connection_id || other.kind != core::ConnectionKind::grafana) continue;
    auto theirs = read_grafana_config(other.config);
    // Stored settings that no longer read cannot be compared, and they do not block this save.
    if (!theirs) continue;
    if (theirs->url == config->url && theirs->folder == config->folder)
      return std::unexpected(make_validation_error_with_detail(
          "connection.config",
          fmt::format("connection {} already syncs into folder {} of this Grafana", other.name,
                      core::debug_quote(config->folder)),
          {}));
  }
  return {};
}

// With an interval of 300 seconds, a count of 0 or 1 gives 300, 2 gives 600, 3 gives 1200, 4 gives
// 2400, and 5 gives 4800, cut to 3600.
std::int64_t grafana_retry_delay_seconds(std::string_view interval, std::int64_t failures_before) {
  std::int64_t base = 900;
  // The interval is limited at both ends before doubling: 10 seconds counts as 60, and a day
  // counts as 3600.
  if (auto parsed = core::parse_duration(interval))
    base = static_cast<std::int64_t>(std::clamp<std::uint64_t>(parsed->seconds, 60, 3600));
  // The upper limit keeps the shift at six or less, so a long row of failures cannot overflow it;
  // the largest product is 3600 times 64, or 230400, before the final cut.
  const std::int64_t n = std::clamp<std::int64_t>(failures_before, 1, 7);
  return std::min<std::int64_t>(base << (n - 1), 3600);
}

// Errors up to the first commit return at once and leave neither a run record nor a new schedule.
// Once the exchange has begun, its failures become the recorded run's error, and only database
// errors are returned to the caller.
ApiResult<store::ConnectionRunRecord> run_grafana_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger_text, const std::optional<core::Uuid>& actor) {
  // Trigger text that matches no known value is recorded as a scheduled run instead of failing.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  GrafanaConfig config;
  core::WipedText token;
  std::vector<spec::RuleGroup> wanted;
  {
    // Everything the exchange needs is moved out of this block, since the transaction ends with
    // it.
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return std::unexpected(db(tx.error()));
    auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
    if (!found) return std::unexpected(db(found.error()));
    if (!*found) return std::unexpected(make_api_error(404, "not_found", "connection not found"));
    auto read = read_grafana_config((*found)->config);
    if (!read)
      return std::unexpected(
          make_validation_error_with_detail("connection.config", read.error(), {}));
    config = std::move(*read);
    auto credential = open_connection_credential(state, *tx, **found, tenant_id);
    if (!credential) return std::unexpected(std::move(credential.error()));
    if (!*credential)
      return std::unexpected(make_validation_error_with_detail(
          "connection.credential", "a grafana connection needs a token", {}));
    // The token is copied into WipedText first and the plain string wiped straight after; the
    // reverse order would copy wiped bytes.
    token = core::WipedText(**credential);
    core::wipe_memory((*credential)->data(), (*credential)->size());

    auto head = store::select_head_revision_id(*tx, tenant_id);
    if (!head) return std::unexpected(db(head.error()));
    auto in_use = store::select_revisions_in_use(*tx, tenant_id);
    if (!in_use) return std::unexpected(db(in_use.error()));
    // The ordered set drops duplicates, so a head that is also in use is loaded once, and it
    // yields revisions in ascending order, which the choice of alerting settings depends on.
    std::set<std::int64_t> revisions(in_use->begin(), in_use->end());
    if (*head) revisions.insert(**head);
    std::vector<render::SharedSpecTree> trees;
    for (std::int64_t r : revisions) {
      if (r < 1) continue;
      auto tree =
          render::get_spec_tree_at_revision(render::process_spec_tree_cache(), *tx, tenant_id, r);
      if (!tree) return std::unexpected(problem_from_service_error(ServiceError(tree.error())));
      trees.push_back(std::move(*tree));
    }
    // The last tree belongs to the highest revision. With revisions 3 and 5 in use and head 7, the
    // groups come from all three trees but the alerting labels from 7 alone. With no tree, default
    // settings apply.
    const spec::AlertingSettings alerting =
        trees.empty() ? spec::AlertingSettings{} : find_alerting_settings(*trees.back());
    wanted = build_rule_groups(trees, alerting.labels);
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  }

  Effect effect;
  // Counts all wanted groups, including those that turn out to match already and so get no result
  // entry.
  effect.rule_groups = wanted.size();
  std::optional<std::string> error;
  // The exchange sits in a lambda so that an early return leaves only the exchange: the token wipe
  // and the recording of the run below still happen.
  [&] {
    // Every answer outside 200 to 299 and 404 is the request's failure: a
    // redirect is never followed, so no other request's answer stands for
    // a write's.
    OutboundOptions options;
    options.timeout = std::chrono::seconds(30);
    options.ca_pem = config.ca_pem;
    options.follow_redirects = false;
    auto checked = check_egress_allowed(state.config.egress.deny, settings_request_url(config.url),
                                        std::move(options));
    if (!checked) {
      error = checked.error().detail.value_or(checked.error().title);
      return;
    }
    const Grafana g{checked->client, checked->url, token, config.datasource};
    // Runs before the listing because a 404 there is read as an empty folder, which would hide
    // that Grafana is too old behind one failed post per group.
    if (auto old = probe_version(g)) {
      error = std::move(*old);
      return;
    }
    const std::string_view list_label = "list the folder's groups";
    auto listed = send_grafana_request(
        g, build_grafana_request(g, "GET", {RULES_PATH}, {config.folder}), list_label);
    if (!listed) {
      error = std::move(listed.error());
      return;
    }
    std::map<std::string, boost::json::value> held;
    // On a 404 nothing is held, so every wanted group is planned as created and nothing is
    // deleted.
    if (listed->status != 404) {
      boost::system::error_code ec;
      const boost::json::value body = boost::json::parse(listed->body.view(), ec);
      // An unreadable listing stops the run before any write, because without it neither matches
      // nor leftovers can be told.
      if (ec) {
        error = fmt::format("{}: {}", list_label, ec.message());
        return;
      }
      // The answer is an object keyed by folder; if this folder's key is missing or is not an
      // array, the folder counts as empty.
      if (const auto* folders = body.if_object())
        if (const auto* groups = folders->if_contains(config.folder); groups && groups->is_array())
          held = key_folder_groups(groups->get_array());
    }
    std::set<std::string> wanted_names;
    for (const auto& group : wanted) {
      wanted_names.insert(group.name);
      const auto it = held.find(group.name);
      // A matching group costs no request and adds no result, so a repeated run over unchanged
      // rules reports nothing changed.
      if (it != held.end() && rule_group_matches(group, it->second)) continue;
      const char* planned = it != held.end() ? "updated" : "created";
      Request post = build_grafana_request(g, "POST", {RULES_PATH}, {config.folder});
      post.body = rule_group_text(group);
      auto sent = send_grafana_request(g, post, "post");
      // A failed post is noted and the loop goes on, so one bad group does not hold back the
      // others.
      if (!sent)
        effect.rule_group_results.push_back({group.name, "failed", std::move(sent.error())});
      else if (sent->status == 404)
        effect.rule_group_results.push_back(
            {group.name, "failed", "post: Grafana has no Prometheus conversion API"});
      else
        effect.rule_group_results.push_back({group.name, planned, std::nullopt});
    }
    // Leftovers go only after the posts. A wanted group whose post failed is still in
    // wanted_names, so the version Grafana holds is kept.
    for (const auto& [name, group] : held) {
      if (!std::string_view(name).starts_with(OWNED_PREFIX) || wanted_names.contains(name))
        continue;
      Request removal = build_grafana_request(g, "DELETE", {RULES_PATH}, {config.folder, name});
      removal.standard_headers = false;
      auto sent = send_grafana_request(g, removal, "delete");
      // A 404 lands in the other branch and counts as deleted, since the group is gone either way.
      if (!sent)
        effect.rule_group_results.push_back({name, "failed", std::move(sent.error())});
      else
        effect.rule_group_results.push_back({name, "deleted", std::nullopt});
    }
    // Any single failure marks the whole run as failed, even though the other groups' changes
    // stand.
    const auto failed =
        std::count_if(effect.rule_group_results.begin(), effect.rule_group_results.end(),
                      [](const RuleGroupResult& r) { return r.state == "failed"; });
    if (failed > 0)
      error = fmt::format("{} of the rule groups failed; the run's results name them", failed);
  }();
  // Reached on every path out of the lambda, so the token is gone before the second transaction
  // opens.
  token.wipe();

  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  // Only a failed run sets its next time here, and it does so in the transaction that records the
  // run, so both are kept or neither is.
  if (error) {
    auto failures = store::count_recent_failed_connection_runs(*tx, tenant_id, connection_id);
    if (!failures) return std::unexpected(db(failures.error()));
    const std::int64_t delay = grafana_retry_delay_seconds(config.interval, *failures);
    if (auto scheduled = store::schedule_next_connection_run(*tx, tenant_id, connection_id,
                                                             static_cast<double>(delay));
        !scheduled)
      return std::unexpected(db(scheduled.error()));
  }
  // Created, updated and deleted groups count as changed. With 12 wanted groups, one updated, one
  // deleted and one failed, the summary says 12 and 2.
  const auto changed =
      std::count_if(effect.rule_group_results.begin(), effect.rule_group_results.end(),
                    [](const RuleGroupResult& r) { return r.state != "failed"; });
  boost::json::object summary;
  summary["rule_groups"] = effect.rule_groups;
  summary["changed"] = changed;
  auto run = finish_connection_run(*tx, tenant_id, connection_id, trigger, effect, error,
                                   std::nullopt, actor, summary, system_run_audit(connection_id));
  if (!run) return std::unexpected(db(run.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return std::move(*run);
}

}  // namespace td::api::connections
