# QUORIN: the line reader, the table widening and the table passes
# in-process; the program as a real process, also on odd and live boards.
sh_test(quorin_test
  SOURCES test_quorin.cc test_quorin_textline.cc test_quorin_merge.cc test_quorin_hostile.cc
  LIBS quorin_groupfiles sh_fileaccess
  PROGRAMS quorin)

# Makes a chosen read of a chosen file fail, for the read-fault tests. Built
# without the sanitizers: it is preloaded ahead of their runtime.
add_library(quorin_read_fault SHARED test_quorin_readfault.cc)
set_target_properties(quorin_read_fault PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_compile_options(quorin_read_fault PRIVATE -Wall -Wextra -Wpedantic)
if(STORMHOLD_WERROR)
  target_compile_options(quorin_read_fault PRIVATE -Werror)
endif()
target_link_libraries(quorin_read_fault PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(quorin_test quorin_read_fault)
target_compile_definitions(quorin_test PRIVATE
  QUORIN_READ_FAULT_PATH="$<TARGET_FILE:quorin_read_fault>")
