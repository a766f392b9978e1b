# td_source_revision(<variable>): sets <variable> to the commit the source
# tree is checked out at, and <variable>_SHORT to its first 12 digits;
# zeros outside a git checkout. A commit (or a checkout of another) makes
# the build configure again, so the revision stays current.
function(td_source_revision variable)
  set(revision "0000000000000000000000000000000000000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_rc ERROR_QUIET)
    if(git_rc EQUAL 0 AND git_head MATCHES "^[0-9a-f]+$")
      set(revision "${git_head}")
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(watched HEAD logs/HEAD)
        if(git_dir AND EXISTS "${git_dir}/${watched}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/${watched}")
        endif()
      endforeach()
    endif()
  endif()
  string(SUBSTRING "${revision}" 0 12 short)
  set(${variable} "${revision}" PARENT_SCOPE)
  set(${variable}_SHORT "${short}" PARENT_SCOPE)
endfunction()
