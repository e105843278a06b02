# Directory search and file time stamps; REPLACES run as a real process, and
# its windowed replacement against one pass over a whole content.
sh_test(dirsearch_test SOURCES test_dirsearch.cc LIBS sh_dirsearch)
sh_test(replaces_test SOURCES test_replaces.cc PROGRAMS replaces)
sh_test(replaces_core_test SOURCES test_replaces_core.cc LIBS replaces_core)
# Its writes failed one at a time under the crash interposer (tests/crash).
sh_test(replaces_faults_test SOURCES test_replaces_faults.cc LIBS crash_driver replaces_core
  PROGRAMS replaces)
# ...and its reads failed in turn: the program itself behind a system-call
# table whose k-th read of a file fails.
add_executable(replaces_reader test_replaces_reader.cc ${PROJECT_SOURCE_DIR}/replaces/main.cc)
set_source_files_properties(${PROJECT_SOURCE_DIR}/replaces/main.cc TARGET_DIRECTORY replaces_reader
  PROPERTIES COMPILE_DEFINITIONS main=ReplacesMain)
target_link_libraries(replaces_reader PRIVATE sh_boardowner replaces_core sh_fileaccess sh_textprims sh_dirsearch)
add_dependencies(replaces_faults_test replaces_reader)
target_compile_definitions(replaces_faults_test PRIVATE
  REPLACES_READER_PATH="$<TARGET_FILE:replaces_reader>")
