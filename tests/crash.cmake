# Crash and fault tests: every converter stopped at each state-changing
# call (as kill -9 and as a power cut), its writes failed at each write, and
# signals at seeded points; then run again and compared with an
# uninterrupted run, byte for byte.

# The interposer is preloaded into the programs under test. It is built
# without the sanitizers: it runs before their runtime is set up, and an
# instrumented library preloaded ahead of that runtime is refused.
add_library(crash_interposer SHARED crash/interpose.cc)
set_target_properties(crash_interposer PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_compile_options(crash_interposer PRIVATE -Wall -Wextra -Wpedantic -fno-exceptions)
if(STORMHOLD_WERROR)
  target_compile_options(crash_interposer PRIVATE -Werror)
endif()
target_link_libraries(crash_interposer PRIVATE ${CMAKE_DL_LIBS})

# A tiny program with known calls, for testing the interposer itself.
add_executable(crash_writer crash/writer.cc)
# Another node, changing a file under a lock while a converter runs.
add_executable(crash_node crash/node.cc)

add_library(crash_driver STATIC crash/driver.cc crash/findings.cc)
target_link_libraries(crash_driver PUBLIC sh_testsupport)
add_dependencies(crash_driver crash_interposer)
target_compile_definitions(crash_driver PUBLIC
  CRASH_INTERPOSER_PATH="$<TARGET_FILE:crash_interposer>")
if(STORMHOLD_SANITIZE)
  target_compile_definitions(crash_driver PUBLIC CRASH_SANITIZED=1)
endif()

sh_test(crash_harness_test SOURCES test_crash_harness.cc LIBS crash_driver
  PROGRAMS crash_writer)

add_library(crash_boards STATIC crash/boards.cc)
target_link_libraries(crash_boards PUBLIC crash_driver)

sh_test(crash_test SOURCES test_crash.cc LIBS crash_driver crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)
sh_test(crash_fault_test SOURCES test_crash_faults.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)
sh_test(crash_signal_test SOURCES test_crash_signals.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)
sh_test(crash_call_test SOURCES test_crash_calls.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)
sh_test(crash_slip_test SOURCES test_crash_slips.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks crash_node)
# Every stop point of PELLAM and VESTOR with other nodes posting between the
# stop and the rerun: every post on the board once, the rest as uninterrupted.
sh_test(crash_company_test SOURCES test_crash_company.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)

# The harness's model of cuts and full disks held against a file system.
add_executable(crash_mover crash/mover.cc)
sh_test(crash_semantics_test SOURCES test_crash_semantics.cc LIBS crash_driver
  PROGRAMS crash_mover)
# PELLAM's put-back inspected the moment it is done, before the split appends.
sh_test(crash_after_recovery_test SOURCES test_after_recovery.cc LIBS crash_boards
  PROGRAMS quorin vestor pellam replaces pellam_blocks)
