# PELLAM run as a real process on boards in temporary directories.
sh_test(pellam_test SOURCES test_pellam.cc PROGRAMS pellam)
# Stops, journals, nodes writing during the run, links, look-alikes, the
# command line.
sh_test(pellam_reliability_test SOURCES test_pellam_reliability.cc PROGRAMS pellam)
