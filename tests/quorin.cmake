# QUORIN: the line reader in-process, the program as a real process.
sh_test(quorin_test
  SOURCES test_quorin.cc test_quorin_textline.cc
  LIBS quorin_groupfiles sh_fileaccess
  PROGRAMS quorin)
