# Directory search and file time stamps; REPLACES run as a real process, and
# its windowed replacement against one pass over a whole content.
sh_test(dirsearch_test SOURCES test_dirsearch.cc LIBS sh_dirsearch)
sh_test(replaces_test SOURCES test_replaces.cc PROGRAMS replaces)
sh_test(replaces_core_test SOURCES test_replaces_core.cc LIBS replaces_core)
# Its writes and its reads failed one at a time under the crash interposer
# (tests/crash).
sh_test(replaces_faults_test SOURCES test_replaces_faults.cc LIBS crash_driver replaces_core
  PROGRAMS replaces)
