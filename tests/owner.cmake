# Root on a board its owner controls: the test user itself, and every
# program run as root on that user's board.
sh_test(test_owner_support SOURCES test_owner_support.cc)
