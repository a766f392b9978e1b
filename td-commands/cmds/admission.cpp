/*
 * Runs the enrollment-token and trust-anchor commands against the server's API and writes the
 * install instructions shown with a new token. The two run functions pick the action by subcommand
 * name and treat whatever is left as a list. Input is checked and files are read before a request
 * goes out, and a failed step returns its error at once, so later steps can rely on earlier
 * results. With ctx.json set, output is JSON; otherwise it is a table or a short message.
 */
#include "td-commands/cmds/admission.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/enroll.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/members.hpp"
#include "td-commands/output.hpp"
#include "td-core/time.hpp"

namespace td::commands {

namespace json = boost::json;

// Builds shell text for one agent kind; mode matters for vector alone. The token itself is not
// part of the text, which refers to it by variable name. agent_url is pasted in as it is, and
// paths are appended to it, so it should come without a trailing slash: create_token strips those
// the server sends.
std::string build_install_snippet(std::string_view agent_kind, std::string_view mode,
                                  std::string_view agent_url) {
  // Asks for the token at a prompt, so that it does not end up in the shell history. -s hides the
  // typing, including the final line break, which is why an echo follows; the export runs if the
  // read succeeded.
  std::string text =
      "read -rsp 'Enrollment token: ' TALDRIN_ENROLLMENT_TOKEN && echo && export "
      "TALDRIN_ENROLLMENT_TOKEN\n";
  // The enrollment each kind's page in docs/agents gives, at the agent
  // listener, by the program that kind's machines have.
  const auto taldctl_enroll = [&](std::string_view what) {
    // sudo normally clears the environment, so the variable has to be named in --preserve-env or
    // the enroll command would not see the token.
    return fmt::format(
        "# enroll (once per machine): {}\n"
        "sudo --preserve-env=TALDRIN_ENROLLMENT_TOKEN taldctl agent enroll {} --agent-url {}\n",
        what, agent_kind, agent_url);
  };
  if (agent_kind == "telegraf") {
    // The URL is used twice, hence the numbered {0}. A retry count of -1 makes telegraf keep
    // trying to load its configuration at startup, and the watch interval makes it look for
    // changes every minute.
    text += fmt::format(
        "# enroll (once per machine):\n"
        "sudo --preserve-env=TALDRIN_ENROLLMENT_TOKEN taldctl agent enroll telegraf --agent-url {0} "
        "--out /etc/telegraf/taldrin.env\n"
        "# service:\n"
        "telegraf --config {0}/agent/v1/telegraf/config --config-url-watch-interval 1m "
        "--config-url-retry-attempts -1\n",
        agent_url);
  } else if (agent_kind == "elastic-agent") {
    // Needs no --preserve-env: the user's own shell puts the token into the argument before sudo
    // starts.
    text += fmt::format(
        "sudo ./elastic-agent install --url={} --enrollment-token=\"$TALDRIN_ENROLLMENT_TOKEN\"\n",
        agent_url);
  } else if (agent_kind == "vector" && mode == "connector") {
    // This branch has to stand before the plain vector one, which would otherwise catch connector
    // mode as well.
    text += fmt::format(
        "# the connector's namespace (docs/connector.md): the token in a Secret that its pods\n"
        "# take as TALDRIN_ENROLLMENT_TOKEN\n"
        "kubectl create secret generic taldrin-connector-enrollment "
        "--from-literal=TALDRIN_ENROLLMENT_TOKEN=\"$TALDRIN_ENROLLMENT_TOKEN\"\n"
        "# the connector (taldrin connector serve) reaches the server at\n"
        "TALDRIN_AGENT_URL={}\n",
        agent_url);
  } else if (agent_kind == "vector") {
    // daemon-reload comes before the restart, because systemd has to read the new drop-in first
    // for the service to start with it.
    text += taldctl_enroll("bootstrap, /etc/default/vector, systemd drop-in") +
            "# service:\nsudo systemctl daemon-reload && sudo systemctl enable vector && sudo "
            "systemctl restart vector\n";
  } else if (agent_kind == "alloy") {
    text += taldctl_enroll("bootstrap, /etc/default/alloy, systemd drop-in") +
            "# service:\nsudo systemctl daemon-reload && sudo systemctl restart alloy\n";
  } else if (agent_kind == "logstash") {
    text += taldctl_enroll("logstash.yml and the service's environment") +
            "# service:\nsudo systemctl restart logstash\n";
  } else {
    // Of the kinds the grammar accepts, taldrin-agent is the one that ends up here. A kind added
    // to agent_kind_values without a branch above would get this text too.
    text += fmt::format(
        "sudo --preserve-env=TALDRIN_ENROLLMENT_TOKEN taldrin-agent run --server-url {}\n",
        agent_url);
  }
  return text;
}

namespace {

constexpr std::string_view TOKENS = "/api/v1/enrollment-tokens";
constexpr std::string_view ANCHORS = "/api/v1/trust-anchors";

// Returns a reference into list, so list must outlive the result; a temporary must not be passed.
// The null is static for the same reason: it has to survive the call when there is no items
// member.
const json::value& items_of(const json::value& list) {
  static const json::value null;
  const json::value* items = fields::member(list, "items");
  return items ? *items : null;
}

// Checks the time and the labels before the request, so bad input creates no token. After the
// request it works out the agent URL, builds the snippet from it and prints both token and
// snippet.
CommandResult<> create_token(const Matches& args, CommandContext& ctx) {
  // The server takes a time only; a duration or a date is refused here
  // with the form that works.
  if (auto expires = args.value("expires"))
    if (auto read = core::read_rfc3339(*expires); !read)
      return usage_error(fmt::format(
          "--expires {} is no RFC 3339 time ({}): give one such as 2030-01-01T00:00:00Z",
          *expires, read.error().message));
  auto labels = parse_key_value_pairs(args.all("labels"));
  if (!labels) return std::unexpected(std::move(labels.error()));
  json::object label_object;
  // Turns the pairs into one JSON object: env=prod and site=fra1 become {"env": "prod", "site":
  // "fra1"}. With no labels the object is sent empty, not as null.
  for (const auto& [key, value] : *labels) label_object[key] = value;
  const std::string kind = args.value("kind").value_or("");
  // Stays null when --max-uses is not given, which keeps that case apart from an explicit 0.
  json::value max_uses = nullptr;
  if (auto text = args.value("max_uses")) {
    // Checked by the grammar: a decimal with an optional sign.
    std::string_view digits = *text;
    // std::from_chars takes a minus sign but no plus sign. Without this step "+5" would fail to
    // convert and value would stay 0; with it the digits are "5" and the value is 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    max_uses = value;
  }
  // Options that were not given are sent as null instead of being left out. Two names change on
  // the way: the argument kind becomes agent_kind, and expires becomes expires_at.
  json::object body{{"name", args.value("name").value_or("")},
                    {"agent_kind", kind},
                    {"labels", std::move(label_object)},
                    {"host_kind", fields::text_or_null(args.value("host_kind"))},
                    {"host_availability", fields::text_or_null(args.value("host_availability"))},
                    {"owner", fields::text_or_null(args.value("owner"))},
                    {"mode", fields::text_or_null(args.value("mode"))},
                    {"requires_approval", args.flag("requires_approval")},
                    {"max_uses", std::move(max_uses)},
                    {"expires_at", fields::text_or_null(args.value("expires"))}};
  auto answer = api_post_json(ctx, std::string(TOKENS), body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The agent listener as the server knows it (`server.agent_url`); from
  // the management URL only when the answer does not say.
  std::string agent_url;
  // An empty agent_url counts as not given. Trailing slashes are removed in a loop, so two of them
  // go as well as one.
  if (auto given = fields::text(*answer, "agent_url"); given && !given->empty()) {
    agent_url = *given;
    while (agent_url.ends_with('/')) agent_url.pop_back();
  } else if (const auto server = ctx.transport->server_url()) {
    agent_url = derive_agent_url(*server);
  }
  const std::string snippet =
      build_install_snippet(kind, args.value("mode").value_or(""), agent_url);
  // In JSON mode the snippet is added to a copy of the answer as install. A null answer is first
  // replaced by an empty object so that there is somewhere to put it; an answer that is neither
  // null nor an object is printed unchanged.
  if (ctx.json) {
    json::value shown = answer->is_null() ? json::value(json::object{}) : *answer;
    if (auto* object = shown.if_object()) (*object)["install"] = snippet;
    return print_json_value(ctx, shown);
  }
  // The token alone on the output stream, so that a redirect keeps it and
  // nothing else; the notice and the snippet beside it on the error stream.
  if (auto written = write_output_line(ctx, fields::text(*answer, "token").value_or("")); !written)
    return written;
  // Comes after the token has been written: if that write fails, the function has already returned
  // its error and does not announce a token that was not shown.
  write_error_line(ctx, fmt::format("enrollment token {} ({}): shown once\n\n{}",
                                    format_field_cell(*answer, "name"),
                                    format_field_cell(*answer, "id"), snippet));
  return {};
}

}  // namespace

// The check for a subcommand must come first, since sub is dereferenced right after it.
CommandResult<> run_enrollment_token_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "create") return create_token(args, ctx);
  if (matches.sub_name == "revoke") {
    // The argument may be a name, but the delete path needs an id, so it is resolved first; a
    // failed lookup ends the command with nothing deleted.
    auto id = find_item_by_name(ctx, TOKENS, "name", args.value("id").value_or(""));
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = api_delete(ctx, fmt::format("{}/{}", TOKENS, *id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Prints the resolved id, not the text typed, so a revocation by name shows which token it
    // hit.
    return print_action_result(ctx, nullptr, fmt::format("revoked enrollment token {}", *id));
  }
  // Reached for any subcommand name not handled above. A new subcommand needs its own branch
  // before this point, or it would print the list.
  auto list = api_get_json(ctx, std::string(TOKENS));
  if (!list) return std::unexpected(std::move(list.error()));
  // JSON output is the whole answer, while the table below is made from its items alone.
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx,
                            print_items_table(items_of(*list), {{"ID", "id"},
                                                                {"NAME", "name"},
                                                                {"AGENT KIND", "agent_kind"},
                                                                {"MODE", "mode"},
                                                                {"PREFIX", "prefix"},
                                                                {"LABELS", "labels"},
                                                                {"USES", "uses"},
                                                                {"MAX", "max_uses"},
                                                                {"APPROVAL", "requires_approval"},
                                                                {"EXPIRES", "expires_at"},
                                                                {"REVOKED", "revoked"}}));
}

CommandResult<> run_trust_anchor_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "create") {
    // Relative paths are taken from ctx.working_dir: with /home/ops, ca.pem becomes
    // /home/ops/ca.pem. An absolute path replaces the directory, as the / operator of
    // std::filesystem::path does.
    auto pem = read_text_file_arg(ctx.working_dir / args.value("ca_cert").value_or(""));
    if (!pem) return std::unexpected(std::move(pem.error()));
    const std::string name = args.value("name").value_or("");
    // Sends the certificate text itself as ca_pem. The text is moved out of pem, so pem must not
    // be read after this call.
    auto answer = api_post_json(
        ctx, std::string(ANCHORS),
        json::object{{"name", name},
                     {"ca_pem", std::move(*pem)},
                     {"crl_url", fields::text_or_null(args.value("crl_url"))},
                     {"host_mapping", fields::text_or_null(args.value("host_mapping"))}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(
        ctx, *answer,
        fmt::format("created trust anchor {} ({})", name, format_field_cell(*answer, "id")));
  }
  if (matches.sub_name == "delete") {
    // As with enrollment tokens, a name or an id is turned into the id that the delete path needs.
    auto id = find_item_by_name(ctx, ANCHORS, "name", args.value("id").value_or(""));
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = api_delete(ctx, fmt::format("{}/{}", ANCHORS, *id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, nullptr, fmt::format("deleted trust anchor {}", *id));
  }
  auto list = api_get_json(ctx, std::string(ANCHORS));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  // Pairs a column heading with the field it is read from. An answer without items reaches the
  // table as null, through items_of.
  return write_output_bytes(ctx,
                            print_items_table(items_of(*list), {{"ID", "id"},
                                                                {"NAME", "name"},
                                                                {"SUBJECT", "subject"},
                                                                {"NOT AFTER", "not_after"},
                                                                {"CRL", "crl_url"},
                                                                {"HOST MAPPING", "host_mapping"}}));
}

}  // namespace td::commands
