/*
 * Runs small bundle contents through bundle_wasm_module_names and compares the names with the
 * expected list, order included.
 */
#include "td-core/api/catalog_bundles.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::api {
namespace {

TEST(CatalogBundles, ModuleNamesComeFromStringsAndNamedRecords) {
  struct Case {
    const char* contents;
    std::vector<std::string> names;
  };
  // Names are kept as written, so " Spaced " and even "" count, while the key "Name" does not
  // stand in for "name". An object under "wasm_modules" gives nothing and still keeps "wasm" from
  // being read.
  for (const auto& c : std::vector<Case>{
           {R"({"wasm_modules":["geoip",{"name":"redact","size":3}]})", {"geoip", "redact"}},
           {R"({"wasm_modules":[{"size":1},{"name":7},{"name":null},"after"]})", {"after"}},
           {R"({"wasm_modules":[null,true,3,["x"],{"Name":"caps"},"ok"]})", {"ok"}},
           {R"({"wasm_modules":[" Spaced ",""]})", {" Spaced ", ""}},
           {R"({"wasm":["older"]})", {"older"}},
           {R"({"wasm":{"vrl":{"size":1},"parsers":2}})", {"vrl", "parsers"}},
           {R"({"wasm_modules":{"a":1},"wasm":{"b":1}})", {}},
           {R"({"wasm_modules":[],"wasm":["ignored"]})", {}},
           {R"({})", {}},
       })
    EXPECT_EQ(bundle_wasm_module_names(boost::json::parse(c.contents)), c.names) << c.contents;
}

}  // namespace
}  // namespace td::api
