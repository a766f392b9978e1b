/*
 * Turns a claimed suite case into the job a runner executes: it reads the stored Test, resolves
 * parameters and Secrets, links script modules and fills in the limits. There are three outcomes.
 * An ApiError means the request itself failed, for instance in the store; a CaseJob holding a text
 * says why this case cannot be run; a CaseJob holding a TaldrinAgentCase is the finished job.
 * Secrets are settled before the script is linked, and reads go through the caller's transaction.
 */
#include "td-api/agent/taldrin_agent/case_job.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "td-api/agent/delivery.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/agent/unreviewed.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/duration.hpp"
#include "td-core/encoding.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/values.hpp"
#include "td-store/inventory.hpp"
#include "td-store/spec.hpp"

namespace td::api::agent::taldrin_agent {

namespace json = boost::json;

namespace {

// Serves both as the ceiling for a Test's timeout and as the value used when its text cannot be
// parsed.
constexpr std::uint64_t MAX_TIMEOUT_MS = 600'000;

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

ApiError unauthenticated() {
  return make_api_error(401, "auth.unauthenticated", "missing or invalid credentials");
}

}  // namespace

// A run without a mode, or with one that does not parse, leaves the Test's own mode in force;
// otherwise the two are merged by effective_evidence_mode.
spec::EvidenceMode combine_evidence_mode(spec::EvidenceMode test,
                                         const std::optional<std::string>& run) {
  if (!run) return test;
  auto mode = spec::parse_evidence_mode(*run);
  if (!mode) return test;
  return spec::effective_evidence_mode(test, *mode);
}

TaldrinAgentBounds case_bounds(std::string_view timeout) {
  TaldrinAgentBounds bounds;
  std::uint64_t ms = MAX_TIMEOUT_MS;
  if (auto parsed = core::parse_duration(timeout)) {
    const std::uint64_t seconds = static_cast<std::uint64_t>(parsed->seconds);
    const std::uint64_t millis = static_cast<std::uint64_t>(parsed->nanos) / 1'000'000;
    // Comparing whole seconds first keeps the multiplication from overflowing, and a negative
    // count, huge once unsigned, lands on the ceiling too. For example, 90 seconds and 500,000,000
    // nanos give 90,500 ms, while 600 seconds or more stay at 600,000.
    if (seconds < MAX_TIMEOUT_MS / 1000) ms = std::min(MAX_TIMEOUT_MS, seconds * 1000 + millis);
  }
  bounds.timeout_ms = ms;
  return bounds;
}

td::Result<CaseJob, ApiError> build_case_job(store::Tx& tx, state::AppState& state,
                                             const store::AgentInstance& agent,
                                             bool assurance_high,
                                             const store::SuiteRunCaseRecord& suite_case) {
  using Out = td::Result<CaseJob, ApiError>;
  auto db = [](const store::StoreError& e) -> Out {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  // Returns a successful result that carries a reason instead of a job. Use it for faults of the
  // case's content and db for faults of the store, since callers see the two differently.
  auto message = [](std::string text) -> Out { return CaseJob(std::move(text)); };
  const auto& tenant = agent.tenant_id;
  const std::string& path = suite_case.test_path;

  auto run = store::select_suite_run(tx, tenant, suite_case.run_id);
  if (!run) return db(run.error());
  // A case must have its run and its blob; if either is absent the data is inconsistent, which is
  // reported as an internal error and not as a fault of the Test.
  if (!*run) return std::unexpected(make_internal_error("case without run"));
  auto blob = store::select_spec_blob_by_hash(tx, tenant, suite_case.test_blob);
  if (!blob) return db(blob.error());
  if (!*blob) return std::unexpected(make_internal_error("case blob missing"));

  auto file = spec::parse_spec_file(path, **blob);
  if (!file) return message(fmt::format("{} no longer parses", path));
  // The blob is parsed by its path, so it may turn out to be another kind of object, which has no
  // script to run.
  const auto* test = std::get_if<spec::Test>(&file->object.spec);
  if (test == nullptr) return message(fmt::format("{} is not a Test", path));

  // The case's parameters were resolved when the run started, the
  // Environment's Secrets among them as { secretRef } entries: those come
  // back as the Environment they were taken from.
  json::object given;
  spec::Environment frozen;
  if (const auto* object = suite_case.params.if_object()) {
    for (const auto& [name, value] : *object) {
      // The Test's own declaration decides: a parameter it lists under secrets goes to the rebuilt
      // Environment, and every other one counts as given directly.
      if (test->secrets.contains(std::string(name))) frozen.values.emplace(name, value);
      else given.emplace(name, value);
    }
  }
  auto resolved = spec::resolve_test_run_params(*test, &frozen, given, {});
  if (!resolved) {
    std::vector<std::string> problems;
    for (const auto& d : resolved.error()) problems.push_back(d.message);
    return message(fmt::format("{}: {}", path, join(problems)));
  }

  TaldrinAgentCase job;
  if (!resolved->secrets.empty()) {
    // The host is needed only for its labels, which take part in deciding which Secrets may be
    // delivered, so a case without Secrets skips this lookup.
    auto host = store::find_host_by_id(tx, tenant, agent.host_id);
    if (!host) return db(host.error());
    if (!*host) return std::unexpected(unauthenticated());
    const core::Labels labels = host_label_map(**host);
    // Several aliases may point to one Secret; the set asks for each Secret once and fixes the
    // order in which refusals are looked for.
    std::set<std::string> names;
    for (const auto& [alias, secret] : resolved->secrets) names.insert(secret);
    if (run->value().source == "revision") {
      SecretDeliveryRequest request;
      request.channel = "case";
      request.agent = &agent;
      request.host_labels = labels;
      // The case names its Secrets itself: they need not be in the
      // runner's monitors too.
      for (const auto& name : names) request.requested.emplace(name, 0);
      request.count_requested_as_referenced = true;
      if (suite_case.desktop) request.desktop_names = names;
      request.request_assurance_high = assurance_high;
      auto admitted = resolve_deliverable_secrets(state, tx, request);
      if (!admitted) return std::unexpected(std::move(admitted.error()));
      // One Secret that was not admitted stops the whole case. The set is sorted, so with several
      // refused the message is about the first by name.
      for (const auto& name : names) {
        if (admitted->contains(name)) continue;
        auto head = common::load_head_spec_tree(tx, tenant);
        if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
        return message(secret_delivery_refusal_reason(*head, name, labels, assurance_high, agent,
                                                      suite_case.desktop));
      }
      // The request is made a second time with recording on, and only after every name was
      // admitted, so a case refused above never reaches the recording call.
      request.record = true;
      auto delivered = resolve_deliverable_secrets(state, tx, request);
      if (!delivered) return std::unexpected(std::move(delivered.error()));
      for (const auto& [name, value] : *delivered) job.secrets.emplace(name, value.view());
    } else {
      // Runs whose source is anything but "revision" take this path. A refusal ends the case with
      // its reason, whereas values that are merely missing do not.
      UnreviewedSecretsRequest request;
      request.context = "suite_run_case";
      request.agent = &agent;
      request.host_labels = labels;
      request.names = names;
      request.desktop = suite_case.desktop;
      request.request_assurance_high = assurance_high;
      auto outcome = resolve_unreviewed_secrets(state, tx, request);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (!outcome->refusals.empty()) return message(outcome->refusals.front().second);
      for (const auto& [name, value] : outcome->values) job.secrets.emplace(name, value.view());
      // Fewer values than names, without a refusal, still gives a job; it carries the reason so
      // that the gap is explained.
      if (outcome->values.size() < names.size())
        job.secrets_withheld = std::string(UNREVIEWED_FILTER_REASON);
    }
  }

  std::string script = test->script;
  // The spec tree is loaded only for scripts that use modules; other scripts are sent exactly as
  // written in the Test.
  if (spec::test_script_uses_modules(*test)) {
    auto tree = common::load_spec_tree_at(tx, tenant, run->value().revision_id);
    if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
    std::vector<store::OverlayContentEntry> changes;
    if (const auto* files = run->value().files.if_array()) {
      for (const auto& element : *files) {
        const auto* entry = element.if_object();
        const auto* module_path = entry ? entry->if_contains("path") : nullptr;
        // The run's file list may hold other kinds of files, but only test modules can affect
        // linking, so the rest is skipped.
        if (module_path == nullptr || !module_path->is_string() ||
            !module_path->get_string().starts_with("test-modules/"))
          continue;
        const std::string mpath(module_path->get_string());
        const auto* hash = entry->if_contains("hash");
        if (hash == nullptr || !hash->is_string()) {
          // An entry without a hash has no content to load and is passed to the overlay as a path
          // with no value.
          changes.push_back({mpath, std::nullopt});
          continue;
        }
        auto bytes = core::hex_decode(hash->get_string());
        if (!bytes) return message(fmt::format("invalid module hash for {}", mpath));
        auto content = store::select_spec_blob_by_hash(tx, tenant, *bytes);
        if (!content) return db(content.error());
        if (!*content) return message(fmt::format("module blob missing for {}", mpath));
        if (!spec::parse_spec_file(mpath, **content))
          return message(fmt::format("{} no longer parses", mpath));
        changes.push_back({mpath, std::move(**content)});
      }
    }
    // The overlay has to come before linking: otherwise the script would be linked against the
    // modules of the base revision and miss the run's own changes.
    if (!changes.empty()) common::apply_spec_overlay(*tree, changes);
    auto linked = spec::link_test_script(*tree, *test);
    if (!linked) {
      std::vector<std::string> errors;
      for (const auto& e : linked.error()) errors.push_back(e.text());
      return message(fmt::format("{}: {}", path, join(errors)));
    }
    script = std::move(linked->script);
  }

  job.case_id = suite_case.id;
  // A negative attempt number is sent as 0.
  job.attempt = std::max<std::int32_t>(0, suite_case.attempt);
  job.run = suite_case.run_id;
  job.revision = run->value().revision_id;
  auto& t = job.test;
  t.name = file->object.metadata.name;
  t.timeout = test->timeout;
  if (resolved->browser) t.browser = module::browser_json(*resolved->browser);
  if (resolved->desktop) t.desktop = module::desktop_json(*resolved->desktop);
  // Maps each alias to a Secret name, while job.secrets maps names to values. The runner needs
  // both to get from an alias in the script to its value, so the names must match.
  for (const auto& [alias, secret] : resolved->secrets) t.secrets.emplace(alias, secret);
  t.evidence =
      std::string(core::enum_text(combine_evidence_mode(test->evidence, run->value().evidence)));
  t.script = std::move(script);
  // This is the hash stored with the case; it is not computed from the script as linked here.
  t.script_hash = core::hex_encode(suite_case.script_hash);
  if (!resolved->params.empty()) t.params = resolved->params;
  t.environment = run->value().environment;
  if (!test->files.empty()) {
    json::object files;
    for (const auto& [name, f] : test->files) {
      json::object content;
      // The key itself tells the runner how to read the content, which is passed on without
      // decoding.
      content[f.encoding == spec::TestFile::Encoding::text ? "text" : "base64"] = f.content;
      files[name] = std::move(content);
    }
    t.files = std::move(files);
  }
  job.bounds = case_bounds(test->timeout);
  return CaseJob(std::move(job));
}

}  // namespace td::api::agent::taldrin_agent
