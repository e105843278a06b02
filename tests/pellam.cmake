# PELLAM run as a real process on boards in temporary directories.
sh_test(pellam_test SOURCES test_pellam.cc PROGRAMS pellam)
# Stops, journals, nodes writing during the run, links, look-alikes, the
# command line.
sh_test(pellam_reliability_test SOURCES test_pellam_reliability.cc LIBS pellam_journal
  PROGRAMS pellam pellam_blocks)

# PELLAM built with blocks, writes and carry of a few headers, so that the
# small boards of the tests take every path of a large board: several
# blocks, headers carried from one block to the next, a carry that is full.
pellam_program(pellam_blocks)
target_compile_definitions(pellam_blocks PRIVATE PELLAM_TEST_BLOCKS=1)

# The journal in process: its reading, and a put-back cut short.
sh_test(pellam_journal_test SOURCES test_pellam_journal.cc LIBS pellam_journal)
