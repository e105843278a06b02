# VESTOR run as a real process on small boards.
sh_test(vestor_test SOURCES test_vestor.cc PROGRAMS vestor)
# VESTOR stopped, killed, finishing a run cut short, and beside a writing node.
sh_test(vestor_stops_test SOURCES test_vestor_stops.cc PROGRAMS vestor)
