# cmake -DOUT=<file.cpp> -DFILES=<a.sql;b.sql;...> -P embed-migrations.cmake
#
# Writes the C++ source that defines td::store::MIGRATIONS: every
# migration text byte for byte, with its version and name taken from the
# file name <version>_<name>.sql.
set(body "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(stem "${f}" NAME_WE)
  if(NOT stem MATCHES "^([0-9]+)_([a-z0-9_]+)$")
    message(FATAL_ERROR "migration file name must be <version>_<name>.sql: ${f}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char text_${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {${version}u, \"${name}\", std::string_view(text_${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from td-store/schema/*.sql; do not edit.
#include \"td-store/pg/migrations.hpp\"

namespace td::store {
namespace {
${body}
// The last entry only keeps the array non-empty when there is no file.
constexpr Migration list[] = {
${entries}    {0u, \"\", {}},
};
}  // namespace

extern const std::span<const Migration> MIGRATIONS{list, sizeof list / sizeof list[0] - 1};

}  // namespace td::store
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
