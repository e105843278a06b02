# Root on a board its owner controls: the test user itself, and every
# program run as root on that user's board.
sh_test(test_owner_support SOURCES test_owner_support.cc)
# What the owner can get out of a process of theirs: its environment,
# descriptors and terminal, and system calls made inside it through ptrace.
add_executable(owner_injector support/injector.cc)
if(TARGET stormhold-upgrade)
  sh_test(test_owner SOURCES test_owner.cc LIBS sh_boardowner
          PROGRAMS quorin vestor pellam replaces)
  add_dependencies(test_owner stormhold-upgrade owner_injector)
  target_compile_definitions(test_owner PRIVATE
    UPGRADE_PATH="$<TARGET_FILE:stormhold-upgrade>"
    INJECTOR_PATH="$<TARGET_FILE:owner_injector>"
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
endif()
# Each converter run by hand as root on a board reached through a link.
sh_test(test_root_by_hand SOURCES test_root_by_hand.cc PROGRAMS quorin vestor pellam replaces)
target_compile_definitions(test_root_by_hand PRIVATE
  SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
