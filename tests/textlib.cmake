# The record fields, text and field primitives, colour codes, file splicing, flags and dates.
sh_test(test_boardfiles  SOURCES test_boardfiles.cc  LIBS sh_boardfiles)
sh_test(test_textprims   SOURCES test_textprims.cc   LIBS sh_textprims)
sh_test(test_colourcodes SOURCES test_colourcodes.cc LIBS sh_colourcodes)
sh_test(test_filesplice  SOURCES test_filesplice.cc  LIBS sh_filesplice)
sh_test(test_flagsdates  SOURCES test_flagsdates.cc  LIBS sh_flagsdates)
