# Directory search and file time stamps; REPLACES run as a real process.
sh_test(dirsearch_test SOURCES test_dirsearch.cc LIBS sh_dirsearch)
sh_test(replaces_test SOURCES test_replaces.cc PROGRAMS replaces)
