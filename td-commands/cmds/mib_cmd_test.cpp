/*
 * Runs the mib command line against one small MIB written into a temporary directory and checks
 * the exit status, the output and the error text. Each test builds its own directory and fake
 * context, so no file or captured stream is shared between tests. The cases cover the table, the
 * JSON form with the snmp options, and the statuses for a wrong argument and for a file that
 * cannot be read.
 */
#include "td-commands/cmds/mib_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using td::testing::run_command_line;
using ::testing::HasSubstr;

// acmeUptime resolves through acme to enterprises, 1.3.6.1.4.1, which makes its OID
// 1.3.6.1.4.1.4242.1. acmeLost hangs from a name that is defined nowhere and gives the unresolved
// case.
constexpr std::string_view kMib = R"(ACME-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises, OBJECT-TYPE, Integer32 FROM SNMPv2-SMI;

acme OBJECT IDENTIFIER ::= { enterprises 4242 }

acmeUptime OBJECT-TYPE
    SYNTAX      Integer32
    UNITS       "seconds"
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Time since start."
    ::= { acme 1 }

acmeLost OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Under a parent no file defines."
    ::= { acmeNowhere 1 }
END
)";

// The working directory is the temporary one, so a bare file name on a command line is found
// there.
struct MibRun {
  FakeCommandContext f;
  td::testing::TempDir dir{"td-mib"};
  MibRun() {
    f.ctx.working_dir = dir.path();
    td::testing::spit(dir.path() / "ACME-MIB.txt", kMib);
  }
};

TEST(MibCommand, ListsNumericOidsAndWarnsOfUnresolvedNames) {
  MibRun m;
  ASSERT_EQ(run_command_line(m.f, "mib ACME-MIB.txt"), 0) << *m.f.err;
  EXPECT_THAT(*m.f.out, HasSubstr("NAME "));
  EXPECT_THAT(*m.f.out, HasSubstr("1.3.6.1.4.1.4242.1"));
  EXPECT_THAT(*m.f.out, HasSubstr("seconds"));
  // Compared whole, so a second warning would fail the test; the status above is still 0, because
  // an unresolved name does not fail the command.
  EXPECT_EQ(*m.f.err,
            "unresolved: acmeLost (ACME-MIB) is under acmeNowhere, which no given file defines\n");
  EXPECT_TRUE(m.f.api->requests.empty());
}

TEST(MibCommand, ObjectsJsonAndTelegrafOptions) {
  MibRun m;
  ASSERT_EQ(run_command_line(m.f, "-o json mib --object acme --telegraf ACME-MIB.txt"), 0)
      << *m.f.err;
  const auto out = boost::json::parse(*m.f.out);
  EXPECT_EQ(out.at("modules"), boost::json::parse(R"(["ACME-MIB"])"));
  const auto& objects = out.at("objects").as_array();
  // Asking for acme brings the node itself and acmeUptime beneath it; acmeLost has no place under
  // it.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].at("oid"), "1.3.6.1.4.1.4242");
  // acme is a plain OBJECT IDENTIFIER without a SYNTAX clause, so its syntax is null, while its
  // index is an empty array.
  EXPECT_TRUE(objects[0].at("syntax").is_null());
  EXPECT_EQ(objects[0].at("index"), boost::json::array());
  EXPECT_THAT(std::string(out.at("telegraf").as_string()),
              HasSubstr("[[spec.instances.\"inputs.snmp\".options.field]]"));

  m.f.out->clear();
  // One unknown name stops the whole listing, even though acmeUptime exists; wrong arguments give
  // status 2, an unreadable file 1.
  EXPECT_EQ(run_command_line(m.f, "mib --object acmeUptime --object nothere ACME-MIB.txt"), 2);
  EXPECT_THAT(*m.f.err, HasSubstr("unknown object(s): nothere\n"));
  EXPECT_TRUE(m.f.out->empty());
  EXPECT_EQ(run_command_line(m.f, "mib --telegraf ACME-MIB.txt"), 2);
  EXPECT_THAT(*m.f.err, HasSubstr("--telegraf needs --object NAME"));
  // A file that does not read reports the system's own error for it.
  std::filesystem::create_directory(m.dir.path() / "folder.txt");
  const struct {
    std::string line;
    std::string error;
  } unreadable[] = {
      {"mib missing.txt", "missing.txt: No such file or directory"},
      {"mib folder.txt", "folder.txt: Is a directory"},
  };
  for (const auto& k : unreadable) {
    m.f.err->clear();
    EXPECT_EQ(run_command_line(m.f, k.line), 1) << k.line;
    EXPECT_THAT(*m.f.err, HasSubstr(k.error)) << k.line;
  }
}

}  // namespace
}  // namespace td::commands
