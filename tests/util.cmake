# The text utilities, plain and aligned text, and number, hex and date text.
sh_test(test_textutil  SOURCES test_textutil.cc  LIBS sh_textutil)
sh_test(test_plaintext SOURCES test_plaintext.cc LIBS sh_plaintext)
sh_test(test_numtext   SOURCES test_numtext.cc   LIBS sh_numtext)
