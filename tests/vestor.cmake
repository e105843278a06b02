# VESTOR run as a real process on small boards.
sh_test(vestor_test SOURCES test_vestor.cc PROGRAMS vestor)
# VESTOR stopped, killed, finishing a run cut short, and beside a writing node.
sh_test(vestor_stops_test SOURCES test_vestor_stops.cc PROGRAMS vestor)
# VESTOR on a failing disk: a preloaded library fails the n-th read of a
# file. Built without the sanitizers, since it is loaded ahead of their
# runtime.
add_library(vestor_read_fault SHARED test_vestor_read_fault_preload.cc)
set_target_properties(vestor_read_fault PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_compile_options(vestor_read_fault PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(vestor_read_fault PRIVATE ${CMAKE_DL_LIBS})
sh_test(vestor_read_fault_test SOURCES test_vestor_read_faults.cc PROGRAMS vestor)
add_dependencies(vestor_read_fault_test vestor_read_fault)
target_compile_definitions(vestor_read_fault_test PRIVATE
  VESTOR_READ_FAULT_PATH="$<TARGET_FILE:vestor_read_fault>")
