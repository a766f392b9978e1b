#pragma once
// Tree rules of the deployment side: layer routes and precedence ties,
// rollout and approval policies, placement labels and workload routes,
// pipelines and attachments, secret references and Elastic Agent outputs in
// settings tables, usage selectors and route names, rollout stages and the
// file names of Settings objects.
//
// Each function appends its findings through the context, on the file given;
// conflict rules claim their keys in the context's tables, so objects must
// be visited in path order.

#include "td-spec/file/validate.hpp"
#include "td-spec/objects/envelope.hpp"

namespace td::spec {

// The layer's routes must exist, be of its agent kind and open to its owner.
void check_layer_routes(TreeRuleContext& ctx, const SpecObjectFile& file, const LayerSpec& layer);
// No two layers may set one instance at one precedence for one selector and
// agent kind.
void check_layer_precedence_ties(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const LayerSpec& layer);

// At most one rollout policy per agent kind.
void check_rollout_policy_kinds(TreeRuleContext& ctx, const SpecObjectFile& file,
                                const RolloutPolicy& policy);
// The last stage takes every agent, stage names are unique, windows are valid.
void check_rollout_stages(TreeRuleContext& ctx, const SpecObjectFile& file,
                          const RolloutPolicy& policy);
// An external reference pattern needs requireExternalRef and must compile.
void check_approval_policy(TreeRuleContext& ctx, const SpecObjectFile& file,
                           const ApprovalPolicy& policy);

// The placement's label: not built in, not placed twice, not in `among`.
void check_placement_labels(TreeRuleContext& ctx, const SpecObjectFile& file,
                            const Placement& placement);
// No two workloads claim one route name or host on one connector.
void check_workload_routes(TreeRuleContext& ctx, const SpecObjectFile& file,
                           const Workload& workload);

// The pipeline's layer, its sources, their single publication and passwords.
void check_pipeline_references(TreeRuleContext& ctx, const SpecObjectFile& file,
                               const Pipeline& pipeline);
// The attachment's name, pipeline and input, and whether its team may use it.
void check_attachment_references(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const Attachment& attachment);

// Secret references and Elastic Agent outputs in the settings tables of a
// route (its output), a layer (instance options, then use values) and a
// template (instance options, then parameter defaults).
void check_route_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const RouteSpec& route);
void check_layer_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const LayerSpec& layer);
void check_template_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                    const TemplateSpec& tmpl);

// A usage selector should pick an operating system, and no two usage
// objects may share a selector.
void check_usage_selector(TreeRuleContext& ctx, const SpecObjectFile& file, const Usage& usage);
// Route names of the kinds that name an instance after the route have no dots.
void check_route_name(TreeRuleContext& ctx, const SpecObjectFile& file, const RouteSpec& route);

// A Settings object lives in the file named after it (a warning).
void check_settings_file_name(TreeRuleContext& ctx, const SpecObjectFile& file);

}  // namespace td::spec
