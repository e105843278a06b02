# VESTOR run as a real process on small boards.
sh_test(vestor_test SOURCES test_vestor.cc PROGRAMS vestor)
# VESTOR stopped, killed, finishing a run cut short, and beside a writing node.
sh_test(vestor_stops_test SOURCES test_vestor_stops.cc PROGRAMS vestor)
# VESTOR on a failing disk: the crash interposer fails the n-th read of a
# file.
sh_test(vestor_read_fault_test SOURCES test_vestor_read_faults.cc LIBS crash_driver PROGRAMS vestor)
