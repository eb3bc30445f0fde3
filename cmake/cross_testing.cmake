# cross_testing.cmake - how the tests reach the program and the budget probe in a cross build.
#
# QVR_TEST_PROGRAM and QVR_TEST_BUDGET_PROBE are what the tests spawn. Natively, the built files.
# With CMAKE_CROSSCOMPILING_EMULATOR (a foreign CPU run under user-mode QEMU), a small generated
# script next to each, which execs the binary through the emulator: the tests start it with
# posix_spawn, popen or a shell, none of which knows about the emulator, and exec keeps the
# process the one the test signals and watches.
#
# qvr_not_for_cross(NAME REASON): a test that cannot apply to a cross build stays in the suite as
# a ctest test that reports itself skipped, with the reason, and the reason is printed at
# configure time too.
set(QVR_CROSS_TESTING ${CMAKE_CROSSCOMPILING})

# A cross build runs none of its binaries while building: the test binary lists its tests when
# ctest starts, where it can run (through the emulator, if any).
if(QVR_CROSS_TESTING)
  set(QVR_GTEST_DISCOVERY_MODE DISCOVERY_MODE PRE_TEST)
else()
  set(QVR_GTEST_DISCOVERY_MODE "")
endif()

function(qvr_emulated_wrapper target out_var)
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${word}' ")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${out_var} ${script} PARENT_SCOPE)
endfunction()

if(QVR_CROSS_TESTING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Scripts run by this machine's shell (the byte comparison starts the program through them).
  qvr_emulated_wrapper(qvr QVR_EMULATED_PROGRAM)
endif()
if(QVR_CROSS_TESTING AND CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32)
  set(QVR_TEST_PROGRAM ${QVR_EMULATED_PROGRAM})
  qvr_emulated_wrapper(qvr_budget_probe QVR_TEST_BUDGET_PROBE)
  qvr_emulated_wrapper(qvr_process_child QVR_TEST_PROCESS_CHILD)
else()
  # Natively, and on Windows under wine, where the tests themselves run inside the emulator and
  # start the programs as the system there does.
  set(QVR_TEST_PROGRAM $<TARGET_FILE:qvr>)
  set(QVR_TEST_BUDGET_PROBE $<TARGET_FILE:qvr_budget_probe>)
  set(QVR_TEST_PROCESS_CHILD $<TARGET_FILE:qvr_process_child>)
endif()

function(qvr_not_for_cross name reason)
  message(STATUS "qvr: test ${name} skipped in a cross build (${CMAKE_SYSTEM_PROCESSOR}): ${reason}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped in a cross build: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped in a cross build")
endfunction()
