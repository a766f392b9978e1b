/*
 * Exercises the MIB reader from raw text to TOML. Most tests parse two embedded modules together,
 * look objects up by name and compare OIDs, kinds and clauses; others feed tokens, headerless
 * definitions or malformed text straight to the reader. The selection and rendering tests reuse
 * that same parsed set, so changing a definition in a fixture shifts expected values in several
 * tests at once. Each test parses its own set, and no state passes between them.
 */
#include "td-mib/lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace td::mib {
namespace {

using ::testing::ElementsAre;

// A small hand-written module in the shape of the interfaces group.
constexpr std::string_view kIfModule = R"(
TEST-IF-MIB DEFINITIONS ::= BEGIN
IMPORTS
    MODULE-IDENTITY, OBJECT-TYPE, Counter32 FROM SNMPv2-SMI
    DisplayString FROM SNMPv2-TC;

testIfMib MODULE-IDENTITY
    LAST-UPDATED "202401010000Z"
    ORGANIZATION "Example"
    DESCRIPTION  "A test module.  It fakes ifTable OBJECT-TYPE ::= { x 9 } in text."
    ::= { mib-2 9999 }

DisplayString ::= TEXTUAL-CONVENTION
    DISPLAY-HINT "255a"
    STATUS current
    DESCRIPTION "text"
    SYNTAX OCTET STRING (SIZE (0..255))

ifNumber OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "The number of
                 interfaces."   -- trailing comment ifGhost OBJECT-TYPE
    ::= { interfaces 1 }

ifTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF IfEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    ::= { interfaces 2 }

ifEntry OBJECT-TYPE
    SYNTAX      IfEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    INDEX       { ifIndex }
    ::= { ifTable 1 }

ifIndex OBJECT-TYPE
    SYNTAX      InterfaceIndex
    MAX-ACCESS  read-only
    ::= { ifEntry 1 }

ifDescr OBJECT-TYPE
    SYNTAX      DisplayString (SIZE (0..255))
    MAX-ACCESS  read-only
    ::= { ifEntry 2 }

ifSecret OBJECT-TYPE
    SYNTAX      OCTET STRING
    MAX-ACCESS  not-accessible
    ::= { ifEntry 3 }

ifPhysAddress OBJECT-TYPE
    SYNTAX      PhysAddress
    MAX-ACCESS  read-only
    ::= { ifEntry 6 }

ifAdminStatus OBJECT-TYPE
    SYNTAX  INTEGER { up(1), down(2), testing(3) }
    ACCESS  read-write
    ::= { ifEntry 7 }

ifXEntry OBJECT-TYPE
    SYNTAX      IfXEntry
    MAX-ACCESS  not-accessible
    AUGMENTS    { ifEntry }
    ::= { ifXTable 1 }

ifXTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF IfXEntry
    MAX-ACCESS  not-accessible
    ::= { ifMIBObjects 1 }

ifMIBObjects OBJECT IDENTIFIER ::= { testIfMib 1 }

interfaces OBJECT IDENTIFIER ::= { mib-2 2 }

ifUptime OBJECT-TYPE
    SYNTAX      TimeTicks
    UNITS       "seconds"
    MAX-ACCESS  accessible-for-notify
    ::= { ifMIBObjects 2 }

ifAddr OBJECT-TYPE
    SYNTAX      IpAddress
    MAX-ACCESS  read-only
    ::= { ifMIBObjects 3 }

linkDown NOTIFICATION-TYPE
    OBJECTS { ifIndex }
    STATUS current
    ::= { ifMIBObjects 0 4 }

coldStart TRAP-TYPE
    ENTERPRISE snmp
    ::= 3

ifGroup OBJECT-GROUP
    OBJECTS { ifNumber }
    ::= { ifMIBObjects 5 }
END
)";

// Edge cases for OID values and names: labelled numbers such as org(3), a value made only of
// numbers, a parent defined nowhere, a two-step loop, a self reference and a sub-identifier of
// 4294967296, one more than 32 bits can hold. The names starting with a capital or a digit must
// not become objects.
constexpr std::string_view kEnterprise = R"(
EXAMPLE-MIB DEFINITIONS ::= BEGIN
example OBJECT IDENTIFIER ::= { iso(1) org(3) dod(6) internet(1) private(4) 1 99 }
flat OBJECT IDENTIFIER ::= { 1 3 6 }
orphan OBJECT IDENTIFIER ::= { myRoot 7 }
loopA OBJECT IDENTIFIER ::= { loopB 1 }
loopB OBJECT IDENTIFIER ::= { loopA 1 }
self OBJECT IDENTIFIER ::= { self 1 }
huge OBJECT IDENTIFIER ::= { example 4294967296 }
implied OBJECT-TYPE
    SYNTAX ImpliedEntry
    INDEX { IMPLIED implName }
    ::= { example 2 }
Upper OBJECT IDENTIFIER ::= { example 3 }
9digit OBJECT IDENTIFIER ::= { example 4 }
bits OBJECT-TYPE
    SYNTAX BITS { a(0) }
    DEFVAL { 'ff'H }
    MAX-ACCESS read-only
    ::= { example 5 }
END
)";

// The order of the two files matters: the module list and the unresolved list are compared in the
// order the definitions were read.
MibSet read_fixtures() {
  return parse_mib_files(
      {{"if.mib", std::string(kIfModule)}, {"ex.mib", std::string(kEnterprise)}});
}

// The result refers into the given set, so the set must be a named variable that outlives it;
// passing the temporary from read_fixtures() directly would leave a dangling reference.
const Object& find(const MibSet& set, std::string_view name) {
  for (const auto& o : set.objects)
    if (o.name == name) return o;
  // Static so that a reference can still be returned when the name is absent. ADD_FAILURE records
  // the miss without stopping, and the caller then compares against an empty object instead of
  // crashing.
  static const Object none;
  ADD_FAILURE() << "no object " << name;
  return none;
}

TEST(MibReader, ResolvesKindsAndOids) {
  const auto set = read_fixtures();
  // Module names come from the DEFINITIONS headers, so the file names if.mib and ex.mib don't show
  // up here.
  EXPECT_THAT(set.modules, ElementsAre("TEST-IF-MIB", "EXAMPLE-MIB"));
  struct Case {
    const char* name;
    const char* oid;
    Kind kind;
  };
  // Several entries depend on later definitions: ifXEntry needs ifXTable, which needs
  // ifMIBObjects, and both parents stand further down the text. linkDown has two numbers after its
  // parent, so { ifMIBObjects 0 4 } appends .0.4. The oversized number in huge reads as 0, giving
  // example's OID plus .0. implied is a row even though its parent is a plain node rather than a
  // table.
  const Case cases[] = {
      {"testIfMib", "1.3.6.1.2.1.9999", Kind::node},
      {"interfaces", "1.3.6.1.2.1.2", Kind::node},
      {"ifNumber", "1.3.6.1.2.1.2.1", Kind::scalar},
      {"ifTable", "1.3.6.1.2.1.2.2", Kind::table},
      {"ifEntry", "1.3.6.1.2.1.2.2.1", Kind::row},
      {"ifDescr", "1.3.6.1.2.1.2.2.1.2", Kind::column},
      {"ifXEntry", "1.3.6.1.2.1.9999.1.1.1", Kind::row},
      {"ifMIBObjects", "1.3.6.1.2.1.9999.1", Kind::node},
      {"linkDown", "1.3.6.1.2.1.9999.1.0.4", Kind::notification},
      {"ifGroup", "1.3.6.1.2.1.9999.1.5", Kind::conformance},
      {"example", "1.3.6.1.4.1.99", Kind::node},
      {"flat", "1.3.6", Kind::node},
      {"huge", "1.3.6.1.4.1.99.0", Kind::node},
      {"implied", "1.3.6.1.4.1.99.2", Kind::row},
  };
  for (const auto& c : cases) {
    const auto& o = find(set, c.name);
    EXPECT_EQ(o.oid, c.oid) << c.name;
    EXPECT_EQ(o.kind, c.kind) << c.name;
  }
  // Each name is left out for its own reason: DisplayString is a type assignment, Upper and 9digit
  // don't begin with a lower-case letter, ifGhost stands inside a comment, and coldStart is a
  // TRAP-TYPE whose value is a bare 3 instead of a braced OID.
  for (std::string_view absent : {"DisplayString", "Upper", "9digit", "ifGhost", "coldStart"})
    EXPECT_TRUE(std::none_of(set.objects.begin(), set.objects.end(), [&](const Object& o) {
      return o.name == absent;
    })) << absent;
  std::vector<std::string> unresolved;
  for (const auto& u : set.unresolved)
    unresolved.push_back(u.name + "<" + u.parent + "@" + u.module);
  // Members of a loop are each reported with their direct parent, so loopA names loopB and loopB
  // names loopA. The order is that of the definitions in the text.
  EXPECT_THAT(unresolved, ElementsAre("orphan<myRoot@EXAMPLE-MIB", "loopA<loopB@EXAMPLE-MIB",
                                      "loopB<loopA@EXAMPLE-MIB", "self<self@EXAMPLE-MIB"));
}

TEST(MibReader, ReadsTheClausesItNeeds) {
  const auto set = read_fixtures();
  const auto& number = find(set, "ifNumber");
  // The line break and the indentation inside the quoted text collapse to one space.
  EXPECT_EQ(number.description, "The number of interfaces.");
  EXPECT_EQ(number.access, "read-only");
  EXPECT_EQ(number.syntax, "Integer32");
  EXPECT_EQ(number.module, "TEST-IF-MIB");
  // Syntax is compared as normalised text, so spacing around parentheses, braces and commas is
  // part of the expected result.
  EXPECT_EQ(find(set, "ifDescr").syntax, "DisplayString (SIZE (0..255))");
  EXPECT_EQ(find(set, "ifAdminStatus").syntax, "INTEGER { up(1), down(2), testing(3) }");
  // This object uses the SMIv1 clause ACCESS; the others use MAX-ACCESS, and both fill the same
  // field.
  EXPECT_EQ(find(set, "ifAdminStatus").access, "read-write");
  EXPECT_EQ(find(set, "ifUptime").units, "seconds");
  EXPECT_EQ(find(set, "bits").syntax, "BITS { a(0) }");
  EXPECT_THAT(find(set, "ifEntry").index, ElementsAre("ifIndex"));
  // ifXEntry has no INDEX of its own; it takes ifIndex from ifEntry, the row it AUGMENTS.
  EXPECT_THAT(find(set, "ifXEntry").index, ElementsAre("ifIndex"));
  // The IMPLIED keyword is dropped, and only the index object's name is kept.
  EXPECT_THAT(find(set, "implied").index, ElementsAre("implName"));
  EXPECT_EQ(find(set, "ifTable").syntax, "SEQUENCE OF IfEntry");
  // The macro-like words inside this string must stay description text and not define an ifTable
  // under x.
  EXPECT_EQ(find(set, "testIfMib").description,
            "A test module. It fakes ifTable OBJECT-TYPE ::= { x 9 } in text.");
}

TEST(MibReader, SortsByOidAcrossFiles) {
  // With no header in either text, the file name serves as the module name. The parents system and
  // interfaces are defined in neither file and come from the well-known roots.
  const auto set = parse_mib_files({
      {"b", "b OBJECT IDENTIFIER ::= { interfaces }\nz OBJECT IDENTIFIER ::= { system 1 }\n"},
      {"a",
       "a OBJECT IDENTIFIER ::= { system }\nc OBJECT IDENTIFIER ::= { interfaces 10 }\n"
       "d OBJECT IDENTIFIER ::= { interfaces 9 }\n"},
  });
  std::vector<std::string> order;
  for (const auto& o : set.objects) order.push_back(o.name + "=" + o.oid + "@" + o.module);
  // Sub-identifiers compare as numbers: 9 sorts before 10, where a plain string comparison would
  // put 10 first. A value holding only a parent, as in a and b, gives that parent's own OID.
  EXPECT_THAT(order, ElementsAre("a=1.3.6.1.2.1.1@a", "z=1.3.6.1.2.1.1.1@b", "b=1.3.6.1.2.1.2@b",
                                 "d=1.3.6.1.2.1.2.9@a", "c=1.3.6.1.2.1.2.10@a"));
  EXPECT_TRUE(set.modules.empty());
}

TEST(MibReader, TokensAndHostileTexts) {
  std::vector<std::string> words;
  // Quoted tokens get a Q: prefix so that they can't be mistaken for words with the same text.
  for (const auto& t : tokenize_mib("a-b--c\nd ::= {x(1)} 'ff'H .. . : -5 \"q\" e\xC3\xA9--x--f"))
    words.push_back(std::string(t.type == MibToken::Type::quoted ? "Q:" : "") + t.text);
  // A comment ends at the line end or at the next --, whichever comes first, so c vanishes but f
  // after --x-- survives. A hyphen inside a-b belongs to the word, while the one before 5 is
  // dropped, as are the lone dot and colon. The literal 'ff'H shrinks to '' without its content or
  // suffix, and bytes above 127 stay in words.
  EXPECT_THAT(words, ElementsAre("a-b", "d", "::=", "{", "x", "(", "1", ")", "}", "''", "..", "5",
                                 "Q:q", "e\xC3\xA9", "f"));
  const std::string hostile[] = {
      "",
      "a OBJECT-TYPE SYNTAX INTEGER",           // no ::= ends the file
      "IMPORTS a FROM b",                       // no ; ends the file
      "a OBJECT IDENTIFIER ::= {",              // value to the end
      "a OBJECT IDENTIFIER ::= { b ( x ) 3 }",  // odd parentheses give nothing
      "\"unterminated",
      "'unterminated",
      "-- comment without end",
      std::string(100000, '{'),
      "x OBJECT IDENTIFIER ::= { \xff\xfe 1 }",
  };
  for (const auto& text : hostile) {
    // The only demand is that parsing returns; what it yields for these texts is not compared.
    auto set = parse_mib_files({{"h", text}});
    (void)set;
  }
  auto odd = parse_mib_files({{"h", "a OBJECT IDENTIFIER ::= { b ( x ) 3 }"}});
  ASSERT_EQ(odd.objects.size(), 1u);
  // Neither b nor its non-numeric label adds anything, so the OID is just the remaining 3.
  EXPECT_EQ(odd.objects[0].oid, "3");
  std::string chain;
  // Definitions are written child first, from n200 down to n1, with n0 last, so resolving n200
  // means following 200 parents. Names near n0 resolve and the far end doesn't; the exact limit is
  // deliberately left unchecked.
  for (int i = 199; i >= 0; --i)
    chain +=
        "n" + std::to_string(i + 1) + " OBJECT IDENTIFIER ::= { n" + std::to_string(i) + " 1 }\n";
  chain += "n0 OBJECT IDENTIFIER ::= { iso 3 }\n";
  auto deep = parse_mib_files({{"deep", chain}});
  EXPECT_FALSE(deep.objects.empty());
  EXPECT_FALSE(deep.unresolved.empty());  // chains longer than the depth limit stay unresolved
}

TEST(MibObjects, SelectsAtOrBelowAndReportsUnknownNames) {
  const auto set = read_fixtures();
  auto below = select_mib_objects(set, {"ifEntry"});
  ASSERT_TRUE(below.has_value());
  std::vector<std::string> names;
  for (const auto* o : *below) names.push_back(o->name);
  EXPECT_THAT(names, ElementsAre("ifEntry", "ifIndex", "ifDescr", "ifSecret", "ifPhysAddress",
                                 "ifAdminStatus"));
  // No names selects everything here, whereas render_snmp_options writes nothing for an empty
  // list.
  EXPECT_EQ(select_mib_objects(set, {})->size(), set.objects.size());
  auto unknown = select_mib_objects(set, {"nope", "ifTable", "nope"});
  ASSERT_FALSE(unknown.has_value());
  // Known names are left out of the error, and a repeated unknown name is reported as often as it
  // was given.
  EXPECT_THAT(unknown.error(), ElementsAre("nope", "nope"));
  EXPECT_FALSE(render_snmp_options(set, {"x"}, "inputs.snmp").has_value());
}

TEST(MibObjects, WritesSnmpOptions) {
  const auto set = read_fixtures();
  const std::string field = "[[spec.instances.\"inputs.snmp\".options.field]]\n";
  const std::string table = "[[spec.instances.\"inputs.snmp\".options.table]]\n";
  const std::string column = "[[spec.instances.\"inputs.snmp\".options.table.field]]\n";
  const std::string if_table =
      table + "name = \"ifTable\"\noid = \"1.3.6.1.2.1.2.2\"\nindex_as_tag = true\n\n";
  const std::string index =
      column + "name = \"ifIndex\"\noid = \"1.3.6.1.2.1.2.2.1.1\"\n# InterfaceIndex\n\n";
  const std::string descr = column +
                            "name = \"ifDescr\"\noid = \"1.3.6.1.2.1.2.2.1.2\"\nis_tag = true\n"
                            "# DisplayString (SIZE (0..255))\n\n";
  const std::string phys = column +
                           "name = \"ifPhysAddress\"\noid = \"1.3.6.1.2.1.2.2.1.6\"\nconversion = "
                           "\"hwaddr\"\n# PhysAddress\n\n";
  const std::string admin = column +
                            "name = \"ifAdminStatus\"\noid = \"1.3.6.1.2.1.2.2.1.7\"\n# INTEGER { "
                            "up(1), down(2), testing(3) }\n\n";
  // A scalar is polled at its single instance, so its OID 1.3.6.1.2.1.2.1 gains a trailing .0;
  // table columns keep their plain OID.
  const std::string number =
      field + "name = \"ifNumber\"\noid = \"1.3.6.1.2.1.2.1.0\"\n# Integer32\n\n";
  const std::string uptime = field +
                             "name = \"ifUptime\"\noid = \"1.3.6.1.2.1.9999.1.2.0\"\n# TimeTicks; "
                             "units: seconds\n\n";
  const std::string addr = field +
                           "name = \"ifAddr\"\noid = \"1.3.6.1.2.1.9999.1.3.0\"\nconversion = "
                           "\"ipaddr\"\n# IpAddress\n\n";
  const std::string x_table = table +
                              "name = \"ifXTable\"\noid = \"1.3.6.1.2.1.9999.1.1\"\nindex_as_tag = "
                              "true\n\n";
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  };
  // Fields come before tables, even where the table's OID is lower, as with ifMIBObjects. Naming
  // one column writes its table with that column alone. Order counts when both are given: ifTable
  // then ifDescr narrows to the column, the reverse restores all columns. ifSecret is left out as
  // not-accessible. ifUptime, accessible-for-notify, is written when named itself but not when
  // reached through ifMIBObjects. Repeated names give one block, and tables follow set order, not
  // the order of the names.
  const Case cases[] = {
      {{"interfaces"}, number + if_table + index + descr + phys + admin},
      {{"ifDescr"}, if_table + descr},
      {{"ifDescr", "ifTable"}, if_table + index + descr + phys + admin},
      {{"ifTable", "ifDescr"}, if_table + descr},
      {{"ifEntry"}, if_table + index + descr + phys + admin},
      {{"ifNumber", "ifNumber"}, number},
      {{"ifUptime"}, uptime},
      {{"ifMIBObjects"}, addr + x_table},
      {{"linkDown", "ifGroup"}, ""},
      {{}, ""},
      {{"ifTable", "ifXTable"}, if_table + index + descr + phys + admin + x_table},
      {{"ifXTable", "ifTable"}, if_table + index + descr + phys + admin + x_table},
  };
  for (const auto& c : cases) {
    auto text = render_snmp_options(set, c.names, "inputs.snmp");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected) << ::testing::PrintToString(c.names);
  }
  // The instance name becomes one quoted TOML key, so its dots don't split it and its own quotes
  // must be escaped.
  auto quoted = render_snmp_options(set, {"ifNumber"}, "inputs.snmp.\"x\"");
  EXPECT_TRUE(quoted->starts_with("[[spec.instances.\"inputs.snmp.\\\"x\\\"\".options.field]]\n"));
  std::string bare;
  Object plain;
  plain.name = "p";
  plain.oid = "1.2";
  // Without syntax or units the block has no trailing # line, and a column lacking a syntax gets
  // neither is_tag nor a conversion.
  write_snmp_field_block(bare, "[h]", plain, false, true);
  EXPECT_EQ(bare, "[h]\nname = \"p\"\noid = \"1.2\"\n\n");
}

}  // namespace
}  // namespace td::mib
