# VESTOR run as a real process on small boards.
sh_test(vestor_test SOURCES test_vestor.cc PROGRAMS vestor)
