/*
 * Answers the list and the detail request for environments from the tenant's head spec tree. Both
 * handlers open a tenant transaction, load the tree, commit once the store is no longer needed and
 * then build JSON from memory. The detail also reads agents inside that transaction to find
 * matching runners. Both build on the same summary object, and each failing step returns its error
 * at once.
 */
#include "td-api/mgmt/targets/environments.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/test.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/runner_load.hpp"

namespace td::api::mgmt::targets {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

HandlerAnswer json_answer(const json::value& value) {
  return http::json_response(200, core::to_json_text(value));
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Gives null for an object of another kind. The pointer reaches into the file, so it is valid only
// as long as the tree that holds the file.
const spec::Environment* as_environment(const spec::SpecObjectFile& file) {
  return std::get_if<spec::Environment>(&file.object.spec);
}

// Keeps the revision and the tree from one read together, so an answer never pairs one with the
// other's successor. The shared pointer keeps the tree alive after the commit.
struct HeadTree {
  std::int64_t revision = 0;
  std::shared_ptr<const spec::SpecTree> tree;
};

// A head without a tree becomes an empty tree, so callers may dereference it unchecked: the list
// is then empty and a single lookup ends in not found.
td::Result<HeadTree, ApiError> head_tree(store::Tx& tx, const TenantAuth& auth) {
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, auth.tenant_id());
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  return HeadTree{head->revision,
                  head->tree ? head->tree : std::make_shared<const spec::SpecTree>()};
}

// Works for kinds whose spec has an optional `environment`; one without it is passed over. The
// sort is needed because the objects are keyed by path, not by name.
template <class Kind>
json::array names_naming(const spec::SpecTree& tree, std::string_view environment) {
  std::vector<std::string> names;
  for (const auto& [path, file] : tree.objects) {
    const auto* object = std::get_if<Kind>(&file->object.spec);
    if (object && object->environment && *object->environment == environment)
      names.push_back(file->object.metadata.name);
  }
  std::ranges::sort(names);
  json::array out;
  for (auto& n : names) out.emplace_back(n);
  return out;
}

// Limits the rows read from the store, before the selector is applied to them.
constexpr std::int64_t RUNNER_ROWS = store::ENVIRONMENT_RUNNER_LIMIT;

}  // namespace

// The file must hold an Environment, as `env` is used without a check; both handlers below test
// this first. Each call walks the whole tree twice, once for suites and once for monitors.
json::object environment_summary_json(const spec::SpecTree& tree, const spec::SpecObjectFile& file,
                                      std::int64_t revision) {
  const auto& meta = file.object.metadata;
  const auto* env = as_environment(file);
  json::array value_names;
  for (const auto& [key, value] : env->values) value_names.emplace_back(key);
  json::object out;
  out["name"] = meta.name;
  out["owner"] = meta.owner;
  out["description"] = text_or_null(meta.description);
  out["path"] = file.path;
  out["revision"] = revision;
  out["selector"] = env->selector ? json::value(core::selector_to_json(*env->selector))
                                  : json::value(nullptr);
  out["value_names"] = std::move(value_names);
  out["suites"] = names_naming<spec::Suite>(tree, meta.name);
  out["monitors"] = names_naming<spec::Monitor>(tree, meta.name);
  return out;
}

HandlerAnswer list_environments(TenantAuth& auth, const EnvironmentListQuery& query,
                                const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto cursor = common::decode_page_cursor(page.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto head = head_tree(*tx, auth);
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  // A missing or blank `q` gives an empty needle, which filters nothing. " Shop " becomes "shop"
  // and finds a description such as "Web SHOP checks", which is lowered too.
  const std::string needle = query.q ? core::to_lower(core::trim_white_space(*query.q)) : "";
  std::vector<const spec::SpecObjectFile*> selected;
  for (const auto& [path, file] : head->tree->objects) {
    if (!as_environment(*file)) continue;
    const auto& meta = file->object.metadata;
    if (!needle.empty() && meta.name.find(needle) == std::string::npos &&
        !(meta.description && core::to_lower(*meta.description).find(needle) != std::string::npos))
      continue;
    if (query.owner && meta.owner != *query.owner) continue;
    // Strictly greater, so the name in the cursor is not sent twice: after "qa" the page goes on
    // with "staging". This holds only while the sort below uses the same plain string order.
    if (*cursor && !(meta.name > **cursor)) continue;
    selected.push_back(file.get());
  }
  std::ranges::sort(selected, {}, [](const auto* f) -> const std::string& {
    return f->object.metadata.name;
  });
  const std::size_t size = core::api::page_size(page);
  // Keeps one entry beyond the page to show that more follow: with a size of 2 and 5 matches, 3 go
  // on to the cut.
  if (selected.size() > size + 1) selected.resize(size + 1);
  auto cut = common::finish_page_with_cursor(
      std::move(selected), size, [](const auto* f) { return f->object.metadata.name; });
  json::array items;
  // Summaries are built after the cut, since each one walks the tree.
  for (const auto* file : cut.items)
    items.push_back(environment_summary_json(*head->tree, *file, head->revision));
  return json_answer(
      json::object{{"items", std::move(items)}, {"next_cursor", text_or_null(cut.next_cursor)}});
}

HandlerAnswer get_environment(TenantAuth& auth, std::string_view name) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto head = head_tree(*tx, auth);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto& tree = *head->tree;
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Environment, name);
  const auto* env = file ? as_environment(*file) : nullptr;
  // An unknown name and an object that is not an Environment end in the same error.
  if (!env) return std::unexpected(make_not_found_error("environment"));

  store::AgentQuery query;
  query.where("h.tenant_id = {}", auth.tenant_id());
  // Fixed SQL of the store's own.
  for (auto& condition : store::environment_runner_conditions())
    query.where_assembled(std::move(condition));
  auto rows = db(store::list_agent_page_default_sort(*tx, query, RUNNER_ROWS));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  std::vector<store::EnvironmentRunnerRow> candidates;
  candidates.reserve(rows->size());
  // Moves the strings out of the rows, so `rows` must not be read after this loop.
  for (auto& row : *rows)
    candidates.push_back({row.agent.id, std::move(row.agent.facts), std::move(row.host_name),
                          std::move(row.host_labels)});
  // A null selector stands for an environment without one, which takes all online runners.
  const auto runners =
      store::collect_environment_runners(candidates, env->selector ? &*env->selector : nullptr);
  json::array runners_json;
  for (const auto& r : runners) {
    json::object labels;
    for (const auto& [k, v] : r.labels) labels[k] = v;
    json::object item{{"agent_id", r.agent_id.to_string()}, {"host", r.host},
                      {"labels", std::move(labels)}};
    if (r.browser) item["browser"] = core::to_json_value(*r.browser);
    runners_json.push_back(std::move(item));
  }

  std::vector<std::string> tests;
  // Without values no test can match, so the check just saves the walk. A test is listed once,
  // however many of the names it declares as parameter or secret.
  if (!env->values.empty()) {
    for (const auto& [path, object] : tree.objects) {
      const auto* test = std::get_if<spec::Test>(&object->object.spec);
      if (!test) continue;
      const bool uses = std::ranges::any_of(env->values, [&](const auto& entry) {
        return test->params.contains(entry.first) || test->secrets.contains(entry.first);
      });
      if (uses) tests.push_back(object->object.metadata.name);
    }
  }
  std::ranges::sort(tests);
  json::array tests_json;
  for (auto& t : tests) tests_json.emplace_back(t);
  json::object values;
  // Copied as the spec holds them; no secret is looked up here, so a reference stays a reference.
  for (const auto& [key, value] : env->values) values[key] = value;

  auto out = environment_summary_json(tree, *file, head->revision);
  out["values"] = std::move(values);
  out["runners"] = std::move(runners_json);
  out["tests"] = std::move(tests_json);
  return json_answer(out);
}

}  // namespace td::api::mgmt::targets
