/*
 * Parses the whole MIB directory installed on the machine as one set and checks the result at
 * three depths. First come the totals: one module per file and no name left without a parent. Then
 * a few known objects must have the right OID and kind, and last the SNMP options are rendered
 * from the same set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "td-mib/lib.hpp"
#include "testing/files.hpp"

namespace td::mib {
namespace {

// The MIB modules Debian ships with its SNMP library (scripts/setup
// installs them): real vendor text, read without a fixture of our own.
constexpr std::string_view kPackagedMibs = "/usr/share/snmp/mibs";

TEST(PackagedMibs, EveryModuleReadsAndResolves) {
  ASSERT_TRUE(std::filesystem::is_directory(kPackagedMibs))
      << kPackagedMibs << " is missing: run scripts/setup";
  std::vector<MibFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(kPackagedMibs))
    files.push_back({entry.path().filename().string(), td::testing::slurp(entry.path())});
  // Directory iteration has no fixed order, so sorting by name gives the parser the same input on
  // each run.
  std::sort(files.begin(), files.end(),
            [](const MibFile& a, const MibFile& b) { return a.name < b.name; });
  ASSERT_FALSE(files.empty());
  const auto set = parse_mib_files(files);
  EXPECT_EQ(set.modules.size(), files.size());
  // Joins the leftovers as module:name<parent, so that a failure shows which parent is missing.
  std::string unresolved;
  for (const auto& u : set.unresolved) unresolved += u.module + ":" + u.name + "<" + u.parent + " ";
  EXPECT_TRUE(set.unresolved.empty()) << unresolved;
  const auto find = [&](std::string_view name) -> const Object* {
    for (const auto& o : set.objects)
      if (o.name == name) return &o;
    return nullptr;
  };
  struct Case {
    const char* name;
    const char* oid;
    Kind kind;
  };
  const Case cases[] = {
      {"ucdavis", "1.3.6.1.4.1.2021", Kind::node},
      {"memTotalReal", "1.3.6.1.4.1.2021.4.5", Kind::scalar},
      {"dskTable", "1.3.6.1.4.1.2021.9", Kind::table},
      {"dskEntry", "1.3.6.1.4.1.2021.9.1", Kind::row},
      {"dskPath", "1.3.6.1.4.1.2021.9.1.2", Kind::column},
      {"netSnmp", "1.3.6.1.4.1.8072", Kind::node},
  };
  for (const auto& c : cases) {
    const auto* o = find(c.name);
    // Stops here on a missing object, because the checks below and the index check after the loop
    // dereference the result.
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_EQ(o->oid, c.oid) << c.name;
    EXPECT_EQ(o->kind, c.kind) << c.name;
  }
  EXPECT_THAT(find("dskEntry")->index, ::testing::ElementsAre("dskIndex"));
  auto options = render_snmp_options(set, {"memory"}, "inputs.snmp");
  ASSERT_TRUE(options.has_value());
  // The table above has memTotalReal at ...2021.4.5; as a scalar it is polled at its instance, so
  // the rendered OID ends in .4.5.0.
  EXPECT_NE(options->find("name = \"memTotalReal\"\noid = \"1.3.6.1.4.1.2021.4.5.0\"\n"),
            std::string::npos)
      << *options;
}

}  // namespace
}  // namespace td::mib
