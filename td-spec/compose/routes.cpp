// Where an agent's data goes: the routes its layers attach, the attachment
// that sends its metrics to a published pipeline input, and the checks of
// both after the merge.

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"
#include "td-spec/compose/outputs.hpp"
#include "td-spec/compose/state.hpp"

namespace td::spec::compose_detail {

namespace {

// Both attach_attachments and check_attachment_contract take the key from here, so the check finds
// the instance that the attachment created. Outside Alloy, an attachment named m gets
// "outputs.http.m".
std::string attachment_component_key(core::AgentKind kind, std::string_view name) {
  if (kind == core::AgentKind::alloy) return remote_write_component_id(name);
  return "outputs.http." + std::string(name);
}

// Builds the output's options from the published input. Alloy nests the address and login under
// endpoint, the other form keeps them at the top level. In both, the password is a { secretRef =
// ... } table and not a value, so the options never hold the secret itself.
boost::json::object attachment_output(core::AgentKind kind, const PublishedInput& input,
                                      const std::vector<std::string>& measurements) {
  boost::json::object password;
  password["secretRef"] = input.password.secret_ref;
  boost::json::object out;
  if (kind == core::AgentKind::alloy) {
    boost::json::object basic_auth;
    basic_auth["username"] = input.username;
    basic_auth["password"] = std::move(password);
    boost::json::object endpoint;
    endpoint["url"] = input.url;
    endpoint["basic_auth"] = std::move(basic_auth);
    out["endpoint"] = std::move(endpoint);
  } else {
    // Each key set in this branch is also listed in is_protected_path. A key added here that a
    // layer must not change has to be added there too.
    out["url"] = input.url;
    out["method"] = "POST";
    out["data_format"] = "prometheusremotewrite";
    out["username"] = input.username;
    out["password"] = std::move(password);
    boost::json::object headers;
    // Prometheus remote write sends snappy-compressed protobuf, and these headers tell the
    // receiver so.
    headers["Content-Type"] = "application/x-protobuf";
    headers["Content-Encoding"] = "snappy";
    headers["X-Prometheus-Remote-Write-Version"] = "0.1.0";
    out["headers"] = std::move(headers);
  }
  // Without measurements the key is left out, not written as an empty list. It is not a protected
  // path, so a layer may set it without breaking the contract.
  if (!measurements.empty()) {
    boost::json::array namepass;
    for (const auto& m : measurements) namepass.emplace_back(m);
    out["namepass"] = std::move(namepass);
  }
  return out;
}

// The paths of the attachment's output that its published input decides.
bool is_protected_path(core::AgentKind kind, const OptionPath& path) {
  // Only the first two steps count, so endpoint.basic_auth.username is protected through
  // basic_auth. The bare path endpoint is not, and neither is any other setting below it.
  if (kind == core::AgentKind::alloy) {
    return path.size() >= 2 && path[0] == "endpoint" &&
           (path[1] == "url" || path[1] == "basic_auth" || path[1] == "headers");
  }
  // Guards path[0] below. Deeper paths match by their first step, so headers.Content-Type is
  // protected as part of headers.
  if (path.empty()) return false;
  const auto& first = path[0];
  return first == "url" || first == "method" || first == "data_format" || first == "username" ||
         first == "password" || first == "headers";
}

}  // namespace

// Works in two passes: the first resolves the route names of all layers and reports the bad ones,
// the second applies each good route once. A bad name does not stop the others, so one call
// reports them all.
void attach_routes(ComposeState& state) {
  const auto kind = state.context.agent_kind;
  // Keyed by name, so a route that several layers attach is applied once, and the second pass runs
  // in name order whatever the layer order. The keys are views of the names in the layer specs.
  std::map<std::string_view, const SpecObjectFile*> attached;
  for (const auto& layer : state.layers) {
    for (const auto& name : layer.spec->routes) {
      const auto* file = find_spec_object_body(state.tree, core::SpecKind::Route, name);
      // Null both when no such object is found and when its body is not a route; both are reported
      // as unknown.
      const auto* route = file != nullptr ? std::get_if<RouteSpec>(&file->object.spec) : nullptr;
      if (route == nullptr) {
        state.report(core::Level::spec, "spec.unknown_route",
                     fmt::format("layer {} attaches unknown route {}", layer.name(), name),
                     &layer.path());
        continue;
      }
      // Reported as the tree's validation reports it, and not applied.
      if (route->agent_kind != kind) {
        state.report(core::Level::spec, "spec.kind_mismatch",
                     fmt::format("route {} is not of agent kind {}", core::debug_quote(name),
                                 core::enum_text(kind)),
                     &layer.path());
        continue;
      }
      attached.emplace(name, file);
    }
  }

  for (const auto& [name, file] : attached) {
    // Cannot throw: the first pass only lets in files whose spec holds a RouteSpec.
    const auto& route = std::get<RouteSpec>(file->object.spec);
    state.config.routes.emplace(std::string(name),
                                AppliedRoute{file->object.metadata.name, file->path,
                                             file->object.metadata.owner, route.output});
    // A route whose output gives no component id is still listed in config.routes but adds no
    // contribution.
    if (auto key = output_component_id(kind, name, route.output)) {
      // Made before the options are looked at, so an output without an options table still
      // contributes its component.
      auto& definition = state.owned_definitions.emplace_back();
      if (const auto* options = route.output.if_contains("options");
          options != nullptr && options->is_object()) {
        definition.options = options->get_object();
      }
      state.add_contribution(
          *key,
          std::make_shared<const Origin>(make_origin("Route", name, file->path, std::nullopt)),
          &definition);
    }
    // Reads the whole output, not just its options table, so secrets named outside options are
    // collected too.
    if (kind == core::AgentKind::elastic_agent) {
      collect_object_secret_refs(route.output, state.config.secrets);
    }
  }
}

// Finds the attachments that make this agent send to a pipeline. Kind, enabled flag and selector
// are tested first, and a mismatch is skipped without a report. Only then is the published input
// looked up, so a broken reference is reported just for agents the attachment selects.
void attach_attachments(ComposeState& state) {
  const auto kind = state.context.agent_kind;
  for (const auto& [path, file] : state.tree.objects) {
    if (file->object.kind != core::SpecKind::Attachment) continue;
    const auto* attachment = std::get_if<Attachment>(&file->object.spec);
    if (attachment == nullptr || attachment->agent_kind != kind || !attachment->enabled ||
        !core::selector_matches_labels(attachment->selector, state.context.labels)) {
      continue;
    }
    const auto& name = file->object.metadata.name;
    const auto* pipeline_file =
        find_spec_object_body(state.tree, core::SpecKind::Pipeline, attachment->pipeline);
    const auto* pipeline =
        pipeline_file != nullptr ? std::get_if<Pipeline>(&pipeline_file->object.spec) : nullptr;
    // Stays null when the pipeline is missing and when it does not publish this input, so one
    // report covers both.
    const PublishedInput* input = nullptr;
    if (pipeline != nullptr) {
      if (auto it = pipeline->inputs.find(attachment->input); it != pipeline->inputs.end())
        input = &it->second;
    }
    if (input == nullptr) {
      state.report(core::Level::spec, "attachment.unknown_input",
                   fmt::format("attachment {}: pipeline {} publishes no input {}", name,
                               attachment->pipeline, attachment->input),
                   &file->path);
      continue;
    }
    // Both sides must agree: the attachment's selector picks the agent, and the input's senders
    // must accept it. A refusal here is a normal mismatch, not an error.
    if (!core::selector_matches_labels(input->senders, state.context.labels)) continue;

    auto& definition = state.owned_definitions.emplace_back();
    definition.options = attachment_output(kind, *input, attachment->measurements);
    state.add_contribution(
        attachment_component_key(kind, name),
        std::make_shared<const Origin>(make_origin("Attachment", name, file->path, std::nullopt)),
        &definition);
    // Added only after both selectors match, so the count below covers real senders and not mere
    // candidates.
    state.attachments_found.push_back(
        AppliedAttachment{name, file->path, attachment->pipeline, attachment->input});
  }
  // Two matches, say a and b, give one report that names both. It has no file because no single
  // attachment is at fault. The first in tree order still becomes config.attachment.
  if (state.attachments_found.size() >= 2) {
    std::vector<std::string> names;
    for (const auto& found : state.attachments_found) names.push_back(found.name);
    state.report(
        core::Level::spec, "attachment.several",
        fmt::format("attachments {} all send from this agent; one may", fmt::join(names, ", ")),
        nullptr);
  }
  if (!state.attachments_found.empty()) state.config.attachment = state.attachments_found.front();
}

// Checks that each merged input knows where to send. It needs the final options and the complete
// route list, so it must run after attach_routes and the merge.
void check_elastic_outputs(ComposeState& state) {
  const auto& routes = state.config.routes;
  for (const auto& [key, instance] : state.config.instances) {
    if (!key.starts_with("inputs.")) continue;
    auto outputs = validate_use_outputs(instance.options);
    if (!outputs) {
      state.report(core::Level::spec, "elastic.use_output",
                   fmt::format("input {}: {}", key, outputs.error().message), nullptr);
      continue;
    }
    // The first star opens the result, the second the optional list in it. A missing list and an
    // empty one both fall through to the count check.
    if (*outputs && !(*outputs)->empty()) {
      for (const auto& name : **outputs) {
        if (routes.contains(name)) continue;
        state.report(
            core::Level::spec, "elastic.use_output",
            fmt::format("input {} uses output {}, which no applying layer attaches", key, name),
            nullptr);
      }
      continue;
    }
    // An input that names no output is clear only when exactly one route is attached. Zero routes
    // and two routes are both reported.
    if (routes.size() != 1) {
      state.report(
          core::Level::spec, "elastic.use_output",
          fmt::format("input {} needs use_output: {} routes are attached", key, routes.size()),
          nullptr);
    }
  }
}

// Needs config.attachment to be set and the merge to be done, since it reads who set each path
// from the merged provenance.
void check_attachment_contract(ComposeState& state) {
  const auto kind = state.context.agent_kind;
  const auto& attachment = *state.config.attachment;
  auto it = state.config.instances.find(attachment_component_key(kind, attachment.name));
  if (it == state.config.instances.end()) return;
  // Has to equal the text that make_origin gives for the kind "Attachment" and this name, or the
  // attachment's own entries would count as foreign.
  const std::string own = "Attachment/" + attachment.name;
  for (const auto& [path, entries] : it->second.provenance) {
    if (!is_protected_path(kind, path)) continue;
    for (const auto& entry : entries) {
      if (entry.origin->object == own) continue;
      state.report(core::Level::schema, "attachment.contract",
                   fmt::format("{} sets {} of attachment {}, which its published input decides",
                               entry.origin->object, format_option_path(path), attachment.name),
                   nullptr);
      // One report per path is enough, naming the first foreign origin. Other protected paths of
      // the same output are still checked.
      break;
    }
  }
}

}  // namespace td::spec::compose_detail
