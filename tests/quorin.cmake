# QUORIN: the line reader, the table widening and the table passes
# in-process; the program as a real process, also on odd and live boards.
sh_test(quorin_test
  SOURCES test_quorin.cc test_quorin_textline.cc test_quorin_merge.cc test_quorin_hostile.cc
  LIBS quorin_groupfiles sh_fileaccess crash_driver
  PROGRAMS quorin)

