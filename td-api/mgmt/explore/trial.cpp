/*
 * Prepares a Test sent in a request, hands it to a runner through the database and answers with
 * what the runner gives back. prepare_try_first works on the request body alone, while
 * prepare_try_second needs a tenant transaction and takes the first part over by move. start_try
 * runs the second part in the same transaction that writes the session, the request and the audit
 * entry, so these appear in one commit. The coroutine then waits for the answer outside that
 * transaction, closes the session on success and on failure, and only then turns the answer into a
 * 200 or an error.
 */
#include "td-api/mgmt/explore/trial.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/script_checked.hpp"
#include "td-api/mgmt/explore/exchange.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-runner/check/answers.hpp"
#include "td-runner/check/check.hpp"
#include "td-runner/check/spec_scripts.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/values.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

// Limits how long the handler waits, not the Test itself: the request still carries the timeout as
// the Test file wrote it.
constexpr std::chrono::seconds TRY_TIMEOUT_CAP{600};
// Added after the cap, so the longest wait is 600 + 90 = 690 s.
constexpr std::chrono::seconds TRY_WAIT_GRACE{90};

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// The severity is fixed to error; callers vary the level, which tells the stage that refused the
// input (syntax, schema or spec).
core::Diagnostic diagnostic(std::string code, std::string message, core::Level level,
                            std::optional<std::string> file = std::nullopt) {
  core::Diagnostic d;
  d.level = level;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  d.file = std::move(file);
  return d;
}

// 422 with the first diagnostic's code ("spec.invalid" without any).
ApiError diagnostics_error(std::vector<core::Diagnostic> diagnostics, std::string detail) {
  // Copied out before the vector is moved into the error below, as a reference into the vector
  // would not outlive that move.
  const std::string code = diagnostics.empty() ? "spec.invalid" : diagnostics.front().code;
  return make_validation_error_with_detail(code, std::move(detail), std::move(diagnostics));
}

// For refusals with exactly one cause: the same code and message appear on the error and on its
// one diagnostic. The diagnostic gets copies, because the message is moved only afterwards.
ApiError single_diagnostic_error(std::string code, std::string message,
                                 std::optional<std::string> file = std::nullopt) {
  auto d = diagnostic(code, message, core::Level::spec, std::move(file));
  return make_validation_error_with_detail(code, std::move(message), {std::move(d)});
}

// The separator goes before each element but the first, so "a" and "b" with ", " give "a, b", and
// an empty list gives an empty text.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string kind_text(const spec::SpecObject& object) {
  return std::string(core::enum_text(object.kind));
}

// Checks each param of the request against the Test's declarations and returns the typed values.
// Refusals are collected instead of ending the loop, so the caller learns of all of them at once;
// a single refusal discards the accepted values too. Without params in the request the result is
// an empty object.
td::Result<json::object, ApiError> check_try_params(const spec::Test& test,
                                                    const std::optional<json::object>& params) {
  json::object kept;
  std::vector<core::Diagnostic> refused;
  if (params) {
    for (const auto& [key, value] : *params) {
      const std::string name(key);
      // Stays empty as long as the param is acceptable. Secrets are looked at first, so a secret's
      // name is reported as not settable rather than as unknown.
      std::optional<core::Diagnostic> d;
      if (test.secrets.contains(name))
        d = diagnostic("test.param_not_settable",
                       name + " is a secret of the test; trial runs get no secret values",
                       core::Level::spec);
      else if (!test.params.contains(name))
        d = diagnostic("test.unknown_param", "the test has no parameter " + name,
                       core::Level::spec);
      // A text is read as the declared type; the value is then held to it.
      std::optional<json::value> typed;
      if (!d) {
        // The lookup cannot throw: with no diagnostic set, the name was found among the declared
        // params just above.
        const spec::Param& declared = test.params.at(name);
        auto read = value.is_string() ? spec::param_value_from_label(declared, value.get_string())
                                      : td::Result<json::value>(value);
        // A failed read is carried over into fit, so the branch below handles both an unreadable
        // text and a value that breaks the declaration. When fit holds, read holds a value as
        // well.
        td::Result<void> fit = read ? spec::check_param_value(declared, *read)
                                    : td::Result<void>(std::unexpected(read.error()));
        if (fit)
          typed = std::move(*read);
        else
          d = diagnostic("test.param_type", fit.error().message, core::Level::spec);
      }
      if (d) {
        // Points at the offending entry of the request, for example "params.user" for the param
        // user.
        d->path = "params." + name;
        refused.push_back(std::move(*d));
        continue;
      }
      // Reached only with typed filled, since a refused param has left through continue. New keys
      // go to the end of the object, which keeps the request's order.
      kept[key] = std::move(*typed);
    }
  }
  if (refused.empty()) return kept;
  // Built before refused is moved away. One refusal shows its own message; three give "3 of the
  // request's params are refused", with the particulars in the diagnostics.
  std::string detail = refused.size() == 1
                           ? refused.front().message
                           : fmt::format("{} of the request's params are refused", refused.size());
  return std::unexpected(diagnostics_error(std::move(refused), std::move(detail)));
}

// Translates the param resolver's codes into the test.* codes of this endpoint, so that a wrong
// type is test.param_type whether check_try_params or the resolver finds it. A code without a
// translation is returned as it came, as a view into the caller's text.
std::string_view resolver_code(std::string_view code) {
  if (code == "param.type") return "test.param_type";
  if (code == "param.missing") return "test.param_missing";
  if (code == "param.browser") return "test.browser";
  if (code == "param.desktop") return "test.desktop";
  if (code == "param.start_url") return "test.start_url";
  if (code == "param.not_settable") return "test.param_not_settable";
  return code;
}

}  // namespace

// Cuts the timeout first and adds the grace second: 120 s gives 210 s, while 900 s is cut to 600 s
// and gives 690 s.
std::chrono::nanoseconds try_wait_bound(const core::Duration& timeout) {
  std::chrono::nanoseconds run = timeout.to_chrono();
  if (run > TRY_TIMEOUT_CAP) run = TRY_TIMEOUT_CAP;
  return run + TRY_WAIT_GRACE;
}

// Does the work that needs no database, so a malformed request is refused before a transaction is
// opened. The order matters: the script, timeout and params checks all read the Test that parsing
// and the kind check have established.
td::Result<TryFirstPart, ApiError> prepare_try_first(const api::TryBody& body) {
  TryFirstPart out;
  // The path takes part in parsing and is the file named in later diagnostics, so a request
  // without one gets a default.
  out.path = body.path.value_or(std::string(DEFAULT_TRY_PATH));
  auto file = spec::parse_spec_file(out.path, body.content);
  if (!file)
    return std::unexpected(
        make_validation_error_with_detail("spec.invalid", "the Test file is invalid", file.error()));
  // A file can parse well and still hold another kind of object; get_if then gives null and the
  // request is refused under test.kind.
  const auto* test = std::get_if<spec::Test>(&file->object.spec);
  if (test == nullptr) {
    const std::string message =
        fmt::format("{} is a {}, not a Test", out.path, kind_text(file->object));
    auto d = diagnostic("test.kind", message, core::Level::spec, out.path);
    return std::unexpected(
        make_validation_error_with_detail("spec.invalid", message, {std::move(d)}));
  }
  // Copied, because test points into file, which ends with this function.
  out.test = *test;
  out.name = file->object.metadata.name;

  // The script check needs the names a script may refer to. Params and secrets go into one list,
  // files into another.
  runner::TestScriptNames names;
  for (const auto& [name, param] : test->params) names.param_names.push_back(name);
  for (const auto& [name, secret] : test->secrets) names.param_names.push_back(name);
  for (const auto& [name, f] : test->files) names.file_names.push_back(name);
  names.desktop = test->desktop.has_value();
  // All findings are gathered before refusing, so a script with several mistakes is answered with
  // all of them.
  std::vector<core::Diagnostic> findings;
  for (const auto& finding : runner::check_test_script_findings(test->script, names))
    findings.push_back(diagnostic(finding.code, "spec.script " + finding.message,
                                  core::Level::schema, out.path));
  if (!findings.empty())
    return std::unexpected(
        make_validation_error_with_detail("spec.invalid", "the script does not pass the check",
                                          std::move(findings)));

  // Refused with a plain 400 and no diagnostics, unlike the validation errors around it.
  auto timeout = core::parse_duration(test->timeout);
  if (!timeout)
    return std::unexpected(make_api_error_with_detail(400, "spec.invalid", timeout.error().message));
  out.timeout = *timeout;

  auto params = check_try_params(*test, body.params);
  if (!params) return std::unexpected(std::move(params.error()));
  out.params = std::move(*params);
  return out;
}

// Completes the trial with what depends on stored data: test modules, the environment and the
// resolved values. It only reads through the transaction; the rows of the trial are written by
// start_try.
td::Result<PreparedTry, ApiError> prepare_try_second(const TenantAuth& auth, store::Tx& tx,
                                                     TryFirstPart first,
                                                     const api::TryBody& body) {
  PreparedTry out;
  // The Test's own script stands unless modules are linked below. The reference taken next points
  // into first, so first has to stay unmoved until the end of the function.
  out.script = first.test.script;
  const spec::Test& test = first.test;

  // The stored tree is loaded only when modules are in play. Module files in the request are
  // enough to enter here, so they are validated even if the script uses none of them.
  if (spec::test_script_uses_modules(test) || !body.module_files.empty()) {
    auto tree = common::load_head_spec_tree(tx, auth.tenant_id());
    if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
    std::vector<store::OverlayContentEntry> overlay;
    for (const auto& module : body.module_files) {
      // Both conditions must hold: a well-formed path under another directory, such as one
      // starting with environments/, is refused as well.
      if (!spec::is_valid_spec_path(module.path) || !module.path.starts_with("test-modules/")) {
        const std::string message = module.path + " is not a path under test-modules/";
        auto d = diagnostic("test.module_file", message, core::Level::syntax);
        return std::unexpected(
            make_validation_error_with_detail("test.module_file", message, {std::move(d)}));
      }
      auto file = spec::parse_spec_file(module.path, module.content);
      if (!file) return std::unexpected(diagnostics_error(file.error(), module.path + " is invalid"));
      if (!std::holds_alternative<spec::TestModule>(file->object.spec)) {
        const std::string message = fmt::format("{} is a {}, not a TestModule", module.path,
                                                kind_text(file->object));
        auto d = diagnostic("test.module_file", message, core::Level::spec, module.path);
        return std::unexpected(
            make_validation_error_with_detail("test.module_file", message, {std::move(d)}));
      }
      overlay.push_back({module.path, module.content});
    }
    // The request's modules are laid over the tree loaded for this call before linking, so the
    // script is linked against them and the stored modules together.
    if (!overlay.empty()) common::apply_spec_overlay(*tree, overlay);
    auto linked = spec::link_test_script(*tree, test);
    if (!linked) {
      std::vector<core::Diagnostic> errors;
      for (const auto& e : linked.error())
        errors.push_back(
            diagnostic(std::string(e.code()), e.text(), core::Level::schema, first.path));
      return std::unexpected(make_validation_error_with_detail(
          "spec.invalid", "the script could not bundle its test modules", std::move(errors)));
    }
    // The script as the runner gets it, its modules included, passes the
    // script check as a Test's own script does.
    std::vector<core::Diagnostic> findings;
    for (const auto& finding : runner::check_test_module(*tree, test))
      findings.push_back(diagnostic("test.script", "spec.script " + finding.message,
                                    core::Level::schema, first.path));
    if (!findings.empty())
      return std::unexpected(make_validation_error_with_detail(
          "spec.invalid", "the script does not pass the check", std::move(findings)));
    // From here on the trial's script is the linked one; it is what gets sent and hashed.
    out.script = std::move(linked->script);
  }

  // An environment file in the request takes precedence over a stored environment. With neither,
  // this stays empty and the values must come from the request and the Test's defaults.
  std::optional<spec::Environment> environment;
  if (body.environment_file) {
    const auto& file_in = *body.environment_file;
    if (!spec::is_valid_spec_path(file_in.path) || !file_in.path.starts_with("environments/"))
      return std::unexpected(single_diagnostic_error(
          "test.environment_file", file_in.path + " is not a path under environments/"));
    auto file = spec::parse_spec_file(file_in.path, file_in.content);
    if (!file) return std::unexpected(diagnostics_error(file.error(), file_in.path + " is invalid"));
    const auto* env = std::get_if<spec::Environment>(&file->object.spec);
    if (env == nullptr)
      return std::unexpected(single_diagnostic_error(
          "test.environment_file",
          fmt::format("{} is a {}, not an Environment", file_in.path, kind_text(file->object)),
          file_in.path));
    const std::string& name = file->object.metadata.name;
    // A name sent beside the file has to agree with the name inside it: a file defining "staging"
    // sent with environment "prod" is refused rather than one of the two being picked.
    if (body.environment && *body.environment != name)
      return std::unexpected(single_diagnostic_error(
          "test.environment_file",
          fmt::format("{} is environment {}, not {}", file_in.path, name, *body.environment),
          file_in.path));
    environment = *env;
    out.environment = name;
  } else if (body.environment) {
    auto tree = common::load_head_spec_tree(tx, auth.tenant_id());
    if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
    const auto* found =
        spec::find_spec_object_body(*tree, core::SpecKind::Environment, *body.environment);
    // Null both when nothing is found and when the object found is not an Environment; both end in
    // the same error.
    const auto* env = found ? std::get_if<spec::Environment>(&found->object.spec) : nullptr;
    if (env == nullptr)
      return std::unexpected(single_diagnostic_error(
          "test.unknown_environment", "environment " + *body.environment + " does not exist"));
    environment = *env;
    out.environment = *body.environment;
  }
  // Applies to environments from either source; a trial without an environment skips this check.
  if (out.environment && !spec::test_allows_environment(test, *out.environment))
    return std::unexpected(single_diagnostic_error(
        "test.environment_not_allowed",
        fmt::format("the test does not run with environment {} (its environments: {})",
                    *out.environment, join(test.environments, ", "))));

  auto resolved = spec::resolve_test_run_params(test, environment ? &*environment : nullptr, {},
                                                first.params);
  if (!resolved) {
    std::vector<core::Diagnostic> found = resolved.error();
    // The explicit string makes a copy before the assignment, which is needed because
    // resolver_code may return a view into d.code itself.
    for (auto& d : found) d.code = std::string(resolver_code(d.code));
    return std::unexpected(diagnostics_error(
        std::move(found),
        out.environment
            ? "the test needs values that the request, environment " + *out.environment +
                  " and its defaults do not give"
            : std::string("the test needs values that the request and its defaults do not give")));
  }
  out.resolved = std::move(*resolved);
  // Moved last, because test and first.params are read up to the resolving step above.
  out.first = std::move(first);
  return out;
}

// Builds the object the runner works from. The browser, the desktop and the environment are
// written as null when the trial has none, so those keys are present in each request.
json::object try_request_test(const PreparedTry& prepared) {
  const spec::Test& test = prepared.first.test;
  json::object t;
  t["name"] = prepared.first.name;
  t["timeout"] = test.timeout;
  if (prepared.resolved.browser)
    t["browser"] = module::browser_json(*prepared.resolved.browser);
  else
    t["browser"] = nullptr;
  if (prepared.resolved.desktop)
    t["desktop"] = module::desktop_json(*prepared.resolved.desktop);
  else
    t["desktop"] = nullptr;
  json::object secrets;
  for (const auto& [alias, secret] : prepared.resolved.secrets) secrets[alias] = secret;
  t["secrets"] = std::move(secrets);
  t["params"] = prepared.resolved.params;
  if (prepared.environment)
    t["environment"] = *prepared.environment;
  else
    t["environment"] = nullptr;
  t["evidence"] = std::string(core::enum_text(test.evidence));
  t["script"] = prepared.script;
  // Taken over the script as sent, linked modules included. start_try copies this same value into
  // the audit entry.
  t["script_hash"] = core::hex_encode(core::sha256(prepared.script));
  // Unlike the nullable keys above, "files" is left out altogether when the Test has none.
  if (!test.files.empty()) {
    json::object files;
    for (const auto& [name, f] : test.files) {
      json::object content;
      // The key tells the runner how to read the content: plain under "text", encoded under
      // "base64".
      content[f.encoding == spec::TestFile::Encoding::text ? "text" : "base64"] = f.content;
      files[name] = std::move(content);
    }
    t["files"] = std::move(files);
  }
  return t;
}

namespace {

// What the handler still needs once the transaction is over: the ids to wait on and close, the
// runner to name in the answer, and the longest wait.
struct Started {
  core::Uuid session;
  core::Uuid request;
  core::Uuid runner;
  std::string runner_name;
  std::chrono::nanoseconds bound{};
};

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// Does everything up to the commit, in one transaction. Each failure returns before the commit at
// the end, so a refused trial does not get that far.
td::Result<Started, ApiError> start_try(TenantAuth& auth, TryFirstPart first,
                                        const api::TryBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto prepared = prepare_try_second(auth, *tx, std::move(first), body);
  // Nothing is started on a pass whose checks are still to be made.
  if (runner::script_checks_pending()) return std::unexpected(make_overloaded_error());
  // Looked at after the pending test on purpose: a refusal from a pass with checks still open is
  // answered as overloaded, not as a verdict on the Test.
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto runner = choose_explore_runner(auth, *tx, body.runner, prepared->resolved.desktop.has_value());
  if (!runner) return std::unexpected(std::move(runner.error()));

  store::NewExploreSession session;
  // A caller may choose the session id itself; if it is taken, the creation below leads to a 409.
  session.id = body.session.value_or(core::Uuid::v7());
  session.runner_id = runner->row.agent.id;
  session.kind = std::string(store::EXPLORE_KIND_TRY);
  session.created_by = auth.principal.id();
  // The allowed hosts come from the browser when there is one and from the desktop otherwise,
  // whereas the app is set whenever a desktop is resolved.
  if (const auto& b = prepared->resolved.browser) {
    session.start_url = b->start_url;
    session.allow_hosts = b->allow_hosts;
  } else if (const auto& d = prepared->resolved.desktop) {
    session.allow_hosts = d->allow_hosts;
  }
  if (prepared->resolved.desktop) session.app = prepared->resolved.desktop->app;
  auto created = store::create_explore_session(*tx, auth.tenant_id(), session);
  if (!created) return std::unexpected(db_error(created.error()));
  if (!*created)
    return std::unexpected(make_api_error(
        409, "explore.session_exists", "the request's session id is taken; send another (or none)"));

  json::object request;
  request["test"] = try_request_test(*prepared);
  // Written in the same transaction as the session, so neither is committed without the other.
  auto request_id = store::insert_explore_request(*tx, auth.tenant_id(), session.id,
                                                  session.runner_id, store::EXPLORE_OP_TRY, request);
  if (!request_id) return std::unexpected(db_error(request_id.error()));

  json::object details;
  details["runner"] = session.runner_id.to_string();
  details["test"] = prepared->first.name;
  details["start_url"] = session.start_url;
  if (session.app)
    details["app"] = *session.app;
  else
    details["app"] = nullptr;
  details["allow_hosts"] = texts(session.allow_hosts);
  if (prepared->environment)
    details["environment"] = *prepared->environment;
  else
    details["environment"] = nullptr;
  details["params"] = prepared->resolved.params;
  // Reads back the hash that try_request_test always sets, so the audit entry names exactly the
  // script that was sent.
  details["script_sha256"] = request.at("test").as_object().at("script_hash");
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "explore.try",
                                                     "explore_session", session.id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // The id and names are copied out here because prepared and runner end with this function.
  return Started{session.id, *request_id, session.runner_id, runner->row.host_name,
                 try_wait_bound(prepared->first.timeout)};
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> try_test_handler(TenantAuth auth, api::TryBody body) {
  // The script checks wait for a worker off every shared thread.
  const core::WorkFlow flow = script_check_flow(auth);
  // Two results are nested: the outer one fails when the script checks found no room, the inner
  // one when the trial was refused. The lambda may capture by reference because auth and body live
  // in the coroutine's frame and the frame waits for it. It only reads body and moves nothing but
  // its own locals.
  auto checked = co_await state::run_blocking_with_script_checks(
      *auth.state->blocking, auth.state->script_checks, flow,
      [&]() -> td::Result<Started, ApiError> {
        auto first = prepare_try_first(body);
        if (!first) return std::unexpected(std::move(first.error()));
        return start_try(auth, std::move(*first), body);
      });
  if (!checked) co_return std::unexpected(script_checks_busy_error());
  auto& started = *checked;
  if (!started) co_return std::unexpected(std::move(started.error()));

  auto answer = co_await await_runner_answer(auth, started->request, started->bound);
  // Closing comes before any look at the answer, so a failed or timed-out wait does not leave the
  // session open. The session counts as done as soon as an answer arrived, even one that reports
  // an error.
  auto closed = co_await state::run_blocking(*auth.state->blocking, [&] {
    return close_session_alone(auth, started->session,
                               answer ? store::EXPLORE_CLOSE_DONE : store::EXPLORE_CLOSE_FAILED);
  });
  // A failure to close is reported first and hides the answer, a good one included.
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto refused = runner_answer_error(*answer)) co_return std::unexpected(std::move(*refused));
  // A null answer leaves this empty, and the response then holds only the runner.
  json::object result;
  if (answer->is_object())
    result = answer->as_object();
  else if (!answer->is_null())
    co_return std::unexpected(make_api_error(
        502, "explore.runner_error", "the exploration runner answered neither an object nor null"));
  json::object runner;
  runner["id"] = started->runner.to_string();
  runner["name"] = started->runner_name;
  // Set last, so it replaces a "runner" key the runner's own answer may carry.
  result["runner"] = std::move(runner);
  co_return http::json_response(200, core::to_json_text(result));
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::explore
