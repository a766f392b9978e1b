#pragma once
// Tree rules of a Layer's template uses: each use must name a Template of
// the layer's agent kind that its owner may use, give it declared,
// well-typed values, draw target sets and labels only from what exists and
// is projected, and carry the tags the alerting Settings ask for. The
// single-file rules (use names, the form of a targets clause) ran when the
// file was read; these look only across objects.

#include <string>
#include <string_view>
#include <vector>

#include "td-spec/file/validate.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/template.hpp"
#include "td-spec/objects/test_settings.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// The Settings object named "alerting", or empty lists when the tree has
// none.
AlertingSettings find_alerting_settings(const SpecTree& tree);

// A Template or target set is usable by the team that owns it and by the
// teams its usableBy lists; the entry "*" admits every team.
bool object_usable_by(std::string_view owner, const UsableBy& usable_by, std::string_view team);

// Every use of the Layer, in use-name order: the template, its parameter
// values, target-set clauses and label references, the required
// parameters, then the use's tags and alerting rules.
void check_layer_template_uses(TreeRuleContext& ctx, const SpecObjectFile& layer_file);

// One use whose template exists and has the layer's agent kind: tags and
// alert labels the template sets itself, then, for a template with alerts,
// the required, required-any and forbidden tags and the forbidden alert
// labels of the alerting Settings.
void check_use_tags_and_alerting(TreeRuleContext& ctx, const SpecObjectFile& layer_file,
                                 std::string_view use_name, const Use& use,
                                 std::string_view template_name, const TemplateSpec& tmpl,
                                 const AlertingSettings& alerting);

// The Layer's tagsFromLabels must name projected labels of its agent kind.
void check_layer_tags_from_labels(TreeRuleContext& ctx, const SpecObjectFile& layer_file);

}  // namespace td::spec
