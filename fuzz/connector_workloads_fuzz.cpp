// What the connector's apply pass reads from the server and the cluster:
// the first byte chooses the reader.
//   0: a Workload as the server hands it over, built into its objects
//      with every switch on and again with every switch off
//   1: a StatefulSet read back, judged with the hash "h"
//   2: a Route read back
// Properties: every object built is named as its metadata says, by a name
// that can name an object, and carries the connector's ownership marks.

#include <cstddef>
#include <cstdint>

#include <boost/json/value.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-connector/apply.hpp"
#include "td-connector/kube.hpp"
#include "td-connector/workloads.hpp"

namespace {

namespace json = boost::json;
using namespace td::connector;

BuildSettings settings(bool on) {
  BuildSettings build;
  build.ns = "obs";
  build.settings.workload_images = {"registry.example/*", "vector"};
  build.settings.protected_secrets = {"taldrin-connector-cache"};
  build.settings.vector_label = Label{"taldrin.io/connector", "taldrin-connector"};
  build.settings.openshift = on;
  build.settings.pod_monitors = on;
  if (on) {
    build.settings.run_as_user = 1000;
    build.settings.image_pull_secrets = {"pull"};
    build.settings.route_annotations = std::map<std::string, std::string>{{"a", "b"}};
    build.settings.workload_pod_labels = std::map<std::string, std::string>{{"team", "obs"}};
  }
  return build;
}

void check_objects(const std::vector<DesiredObject>& objects) {
  for (const auto& object : objects) {
    const auto* metadata = object.body.if_contains("metadata");
    const auto* name = metadata != nullptr && metadata->is_object()
                           ? metadata->get_object().if_contains("name")
                           : nullptr;
    if (name == nullptr || !name->is_string() || name->get_string() != object.name)
      td::fuzz::property_failed("an object is not named as its metadata says");
    if (!is_object_name(object.name)) td::fuzz::property_failed("an object name that names none");
    if (!belongs_to_workload(json::value(object.body), "w"))
      td::fuzz::property_failed("an object without the ownership marks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  const json::value value = read_json_or_null(text);
  switch (choice % 3) {
    case 0: {
      static const BuildSettings on = settings(true);
      static const BuildSettings off = settings(false);
      for (const auto* build : {&on, &off})
        if (auto built = build_vector_statefulset("w", "h", value, *build)) check_objects(*built);
      break;
    }
    case 1:
      (void)read_statefulset_status(value, "h");
      break;
    case 2:
      (void)read_route_admission_status(value);
      break;
  }
  return 0;
}
