# Precompiled headers: the standard library, Boost.JSON and fmt that most
# files include, plus GoogleTest for the test binaries. Each set is compiled
# once, by a host target whose flags match its users (position-independent
# for the libraries), and reused by every component. Project headers stay
# out, so a change to one of them never rebuilds a precompiled header.
set(TD_PCH_HEADERS
    <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <optional> <set> <span> <string> <string_view> <utility> <variant> <vector>
    <boost/json/object.hpp> <boost/json/value.hpp> <fmt/format.h>)
set(TD_PCH_SOURCE "${CMAKE_BINARY_DIR}/td_pch.cpp")
file(CONFIGURE OUTPUT "${TD_PCH_SOURCE}" CONTENT "// Hosts a precompiled header.\n")
add_library(td_pch_lib OBJECT "${TD_PCH_SOURCE}")
target_link_libraries(td_pch_lib PRIVATE Boost::json fmt::fmt)
set_target_properties(td_pch_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_precompile_headers(td_pch_lib PRIVATE ${TD_PCH_HEADERS})
if(TD_BUILD_TESTS)
  add_library(td_pch_test OBJECT "${TD_PCH_SOURCE}")
  target_link_libraries(td_pch_test PRIVATE Boost::json fmt::fmt GTest::gtest)
  target_precompile_headers(td_pch_test PRIVATE ${TD_PCH_HEADERS} <gtest/gtest.h>)
  set(TD_PCH_TEST_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  target_compile_options(td_pch_test PRIVATE ${TD_PCH_TEST_WARNINGS})
endif()

# td_component(<dir-name>
#   [DEPS <targets...>]          libraries the component links publicly
#   [TEST_DEPS <targets...>]     extra libraries for its test binary
#   [TESTS_NEED_POSTGRES]        its tests use the throwaway PostgreSQL cluster
#   [TESTS_RUN_SERIAL]           its tests run alone (they start several replicas
#                                whose timing a loaded machine disturbs)
#   [EXCLUDE <paths...>])        files or folders (relative to the component
#                                directory) left out of the glob, e.g. the
#                                source of a program's main
#
# Builds every *.cpp of the calling directory (and its subdirectories) except
# *_test.cpp into the static library td_<name> (dashes become underscores),
# and every *_test.cpp into the test binary td_<name>_tests.
function(td_component dir)
  cmake_parse_arguments(TD "TESTS_NEED_POSTGRES;TESTS_RUN_SERIAL" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "-" "_" lib "${dir}")
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${f}")
    set(excluded FALSE)
    foreach(ex IN LISTS TD_EXCLUDE)
      string(REGEX REPLACE "/+$" "" ex "${ex}")
      string(FIND "${rel}/" "${ex}/" at)
      if(at EQUAL 0)
        set(excluded TRUE)
      endif()
    endforeach()
    if(excluded)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    else()
      list(APPEND sources "${f}")
    endif()
  endforeach()
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${lib} PUBLIC ${TD_DEPS})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(${lib} REUSE_FROM td_pch_lib)
  set_property(GLOBAL APPEND PROPERTY TD_ALL_COMPONENTS ${lib})

  if(TD_BUILD_TESTS AND tests)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${TD_TEST_DEPS}
                          td_testing GTest::gmock GTest::gtest_main)
    target_precompile_headers(${lib}_tests REUSE_FROM td_pch_test)
    # GCC 12's known false positives inside std::string (operator+ on
    # literals) surface when the standard headers come from a precompiled
    # header, which loses their system-header exemption for inlined code.
    target_compile_options(${lib}_tests PRIVATE ${TD_PCH_TEST_WARNINGS})
    set(serial "")
    if(TD_TESTS_RUN_SERIAL)
      set(serial RUN_SERIAL TRUE)
    endif()
    if(TD_TESTS_NEED_POSTGRES)
      gtest_discover_tests(${lib}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES FIXTURES_REQUIRED postgres ${serial}
                   )
    else()
      gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
