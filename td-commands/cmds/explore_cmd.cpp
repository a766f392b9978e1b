/*
 * Turns a Test file and command-line arguments into the fields of a session request. Parameter
 * values are layered, the test's defaults first, then the environment's, then --param, and only
 * the finished set is used to resolve the browser or desktop target. A failed load, lookup or API
 * call returns an error at once, while mistakes in the values are gathered so that one run reports
 * them together. The body is written last, once no problem is left.
 */
#include "td-commands/cmds/explore_cmd.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/tests_cmd.hpp"
#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-spec/objects/values.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Keeps the order of the strings; an empty vector gives an empty array, so callers decide whether
// to leave the member out.
json::array texts(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

// A caller must check both layers of the result: an error means the work could not go on, while a
// plain false means the problems were already printed. In both cases body is unchanged.
CommandResult<bool> explore_target_from_test(const Matches& args, CommandContext& ctx,
                                             json::object& body) {
  const std::string file = args.value("test").value_or("");
  auto loaded = load_test_file(ctx, file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const spec::Test& test = loaded->test;
  // The lowest layer. With a default of a, an environment value of b and --param c, the later
  // writes to the same key leave c.
  json::object values = spec::test_param_defaults(test);
  std::vector<std::string> problems;

  // The Environment's values: the working copy's file, else the head
  // revision's Environment.
  std::map<std::string, json::value> environment_values;
  if (auto name = args.value("environment")) {
    std::string source;
    // The outer result tells whether the lookup worked, the inner one whether a file was found. No
    // file is not an error here; it leads to the API request below.
    auto found = find_environment_file(*loaded, *name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      auto parsed = spec::parse_spec_file((*found)->first, (*found)->second);
      if (!parsed)
        return command_error(
            fmt::format("{}: {}", (*found)->first, joined_messages(parsed.error())));
      if (const auto* env = std::get_if<spec::Environment>(&parsed->object.spec))
        environment_values = env->values;
      source = (*found)->first;
    } else {
      auto answer = api_get_optional(ctx, "/api/v1/environments/" + encode_query_value(*name));
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (!*answer)
        return usage_error(fmt::format(
            "--env {}: no Environment of that name in the working copy or the head revision",
            *name));
      const json::object* record = (*answer)->if_object();
      // A record without an object under "values" yields no environment values and no error.
      if (const json::value* given = record ? record->if_contains("values") : nullptr;
          given && given->is_object())
        for (const auto& [key, value] : given->get_object())
          environment_values[std::string(key)] = value;
      source = fmt::format("environment {} of r{}", *name, format_field_cell(**answer, "revision"));
    }
    if (!spec::test_allows_environment(test, *name))
      problems.push_back(fmt::format("the test does not run with environment {} (its environments: {})",
                                     *name, fmt::join(test.environments, ", ")));
    // Names the test has no parameter for are skipped silently, because the same map may hold
    // secret references, which are read further down.
    for (const auto& [key, value] : environment_values) {
      auto param = test.params.find(key);
      if (param == test.params.end()) continue;
      if (auto checked = spec::check_param_value(param->second, value); !checked)
        problems.push_back(
            fmt::format("parameter {} from {}: {}", key, source, checked.error().message));
      else
        values[key] = value;
    }
  }

  auto given = parse_key_value_pairs(args.all("params"));
  if (!given) return std::unexpected(std::move(given.error()));
  // Command-line order, a later value for a name replacing an earlier one.
  std::vector<std::pair<std::string, std::string>> ordered;
  // Splits the raw texts again to keep their order; the parse above serves to reject bad input. A
  // text without '=' would make eq + 1 wrap to 0, giving the whole text as both key and value. The
  // first '=' splits, so q=a=b sets q to a=b.
  for (const auto& text : args.all("params")) {
    const auto eq = text.find('=');
    const std::string key = text.substr(0, eq);
    std::erase_if(ordered, [&](const auto& p) { return p.first == key; });
    ordered.emplace_back(key, text.substr(eq + 1));
  }
  for (const auto& [key, text] : ordered) {
    // Tested before the parameters so that a secret's name gets this message, which leaves out the
    // text that was given.
    if (test.secrets.contains(key)) {
      problems.push_back(fmt::format(
          "--param {0}: {0} is a secret; configure it in the Test or Environment instead", key));
      continue;
    }
    auto param = test.params.find(key);
    if (param == test.params.end()) {
      problems.push_back(fmt::format("--param {0}: the test has no parameter {0}", key));
      continue;
    }
    auto value = spec::param_value_from_label(param->second, text);
    if (!value) {
      std::string message = value.error().message;
      // Drops a leading "parameter NAME: " from the message, since the line built below already
      // names the parameter.
      if (const std::string lead = fmt::format("parameter {}: ", key); message.starts_with(lead))
        message.erase(0, lead.size());
      problems.push_back(fmt::format("--param {}: {}", key, message));
      continue;
    }
    values[key] = std::move(*value);
  }

  json::object secrets;
  // The environment's entry wins over the test's own reference, and a malformed entry is a
  // problem, not a reason to fall back. A secret with neither is left out without a message.
  for (const auto& [name, secret] : test.secrets) {
    if (auto it = environment_values.find(name); it != environment_values.end()) {
      if (auto ref = spec::secret_ref_of_value(it->second))
        secrets[name] = *ref;
      else
        problems.push_back(fmt::format(
            "secret {} from the environment: expected {{ secretRef = \"<Secret>\" }}", name));
    } else if (secret.secret_ref) {
      secrets[name] = *secret.secret_ref;
    }
  }

  std::optional<spec::Browser> browser;
  std::optional<spec::Desktop> desktop;
  if (test.browser) {
    auto resolved = spec::resolve_test_browser_target(test, values);
    if (!resolved)
      problems.push_back(fmt::format("{}: give it with --param or --env", resolved.error().message));
    else
      browser = std::move(*resolved);
  }
  if (test.desktop) {
    auto resolved = spec::resolve_desktop_target(*test.desktop, values);
    if (!resolved)
      problems.push_back(fmt::format("{}: give it with --param or --env", resolved.error().message));
    else
      desktop = std::move(*resolved);
  }

  if (!problems.empty()) {
    for (const auto& problem : problems) write_error_line(ctx, fmt::format("error: {}: {}", file, problem));
    ctx.exit_status = 3;
    return false;
  }
  if (browser) {
    body["start_url"] = browser->start_url;
    json::array hosts = texts(browser->allow_hosts);
    // Hosts from --allow are added after the test's own and never replace them; duplicates stay.
    for (const auto& host : args.all("allow")) hosts.emplace_back(host);
    body["allow_hosts"] = std::move(hosts);
    json::object settings = module::browser_json(*browser);
    if (const json::value* viewport = settings.if_contains("viewport")) body["viewport"] = *viewport;
    // These three have their own places in the body, so they are removed here and "browser"
    // carries just the remaining settings, if there are any.
    remove_member(settings, "startUrl");
    remove_member(settings, "allowHosts");
    remove_member(settings, "viewport");
    if (!settings.empty()) body["browser"] = std::move(settings);
  }
  if (desktop) {
    body["app"] = desktop->app;
    if (!desktop->args.empty()) body["args"] = texts(desktop->args);
  }
  if (!secrets.empty()) body["secrets"] = std::move(secrets);
  return true;
}

}  // namespace td::commands
