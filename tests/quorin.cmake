# QUORIN: the line reader and the table widening in-process, the program as
# a real process.
sh_test(quorin_test
  SOURCES test_quorin.cc test_quorin_textline.cc test_quorin_merge.cc
  LIBS quorin_groupfiles sh_fileaccess
  PROGRAMS quorin)
