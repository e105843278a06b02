# PELLAM run as a real process on boards in temporary directories.
sh_test(pellam_test SOURCES test_pellam.cc PROGRAMS pellam)
