# Registers every check of the self-check catalogue as its own CTest test.
# The names are read from `harbrook-selfcheck --list` when CTest starts, so the
# list always matches the binary under test; each test runs one check with
# --exact in its own process.
#
# In a cross-build the program runs under CMAKE_CROSSCOMPILING_EMULATOR (the
# Windows build's wine64 loader), whose Windows line ends are dropped.
function(harbrook_add_selfcheck_tests target)
  set(run "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    foreach(part IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND run "\"${part}\" ")
    endforeach()
  endif()
  string(APPEND run "\"$<TARGET_FILE:${target}>\"")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  file(WRITE "${include_file}"
    "execute_process(COMMAND ${run} --list\n"
    "  OUTPUT_VARIABLE names RESULT_VARIABLE rc)\n"
    "if(NOT rc EQUAL 0)\n"
    "  add_test(${target}-list ${run} --list)\n"
    "else()\n"
    "  string(REPLACE \"\\r\" \"\" names \"\${names}\")\n"
    "  string(REPLACE \"\\n\" \";\" names \"\${names}\")\n"
    "  foreach(name IN LISTS names)\n"
    "    if(NOT name STREQUAL \"\")\n"
    "      add_test(\"selfcheck:\${name}\" ${run} --exact \"\${name}\" --test-threads 1)\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}.gen" INPUT "${include_file}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}.gen")
  # The whole program once more, as a user runs it: every check on the pool.
  add_test(NAME selfcheck-all COMMAND ${target})
  # Its checks share the runner's pool of threads.
  set_tests_properties(selfcheck-all PROPERTIES LABELS concurrent)
endfunction()
