#pragma once
// A tolerant reader of SNMP MIB modules (SMIv1 and SMIv2 text): every named
// object with its numeric OID, kind, syntax, access, units, description and
// index, resolved across all given files and a fixed set of well-known
// roots. It is not a validating ASN.1 compiler: it recognises the macros
// that assign OIDs, takes the clauses it needs from their bodies and skips
// everything else. IMPORTS are ignored, so imported modules must be given
// too. It never fails: what cannot be resolved is listed as such.
//
// From a read set it also picks objects by name and writes the inputs.snmp
// options (fields and tables with numeric OIDs) that poll them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"

namespace td::mib {

enum class Kind { node, scalar, table, row, column, notification, conformance };

std::string_view kind_text(Kind kind);

struct MibToken {
  enum class Type { word, quoted, symbol };
  Type type = Type::word;
  std::string text;

  friend bool operator==(const MibToken&, const MibToken&) = default;
};

struct Object {
  std::string name;
  std::string module;
  std::string oid;  // dotted decimal
  std::vector<std::string> index;
  std::optional<std::string> syntax;
  std::optional<std::string> access;
  std::optional<std::string> units;
  std::optional<std::string> description;
  Kind kind = Kind::node;

  friend bool operator==(const Object&, const Object&) = default;
};

struct Unresolved {
  std::string name;
  std::string module;
  std::string parent;  // empty when the definition names none

  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

struct MibSet {
  std::vector<std::string> modules;  // in the order their headers were met
  std::vector<Object> objects;       // sorted by OID, then name
  std::vector<Unresolved> unresolved;
};

struct MibFile {
  std::string name;  // the module name of definitions before any header
  std::string text;
};

std::vector<MibToken> tokenize_mib(std::string_view text);

MibSet parse_mib_files(const std::vector<MibFile>& files);

// name, module, oid, kind, then syntax, access, units, index, description
// where present.
boost::json::object object_json(const Object& object);

// Either the result or the given names that no object has, in the given
// order.
using UnknownNames = std::vector<std::string>;

// The objects at or below the named ones, in set order; every object when
// no name is given.
td::Result<std::vector<const Object*>, UnknownNames> select_mib_objects(
    const MibSet& set, const std::vector<std::string>& names);

// inputs.snmp options polling the named objects, as spec layer TOML under
// `instance`.
td::Result<std::string, UnknownNames> render_snmp_options(const MibSet& set,
                                                          const std::vector<std::string>& names,
                                                          std::string_view instance);

void write_snmp_field_block(std::string& out, std::string_view header, const Object& object,
                            bool scalar, bool column);

}  // namespace td::mib
