# Damaged boards (odd files where inputs belong, links where converters
# write, case twins, leftovers that cannot be erased, huge inputs, read-only
# boards, records of odd sizes), built by a generator for every run.
add_library(damaged_boards STATIC damaged/generator.cc)
target_link_libraries(damaged_boards PUBLIC crash_boards)

sh_test(damaged_test SOURCES test_damaged.cc LIBS damaged_boards
  PROGRAMS quorin vestor pellam replaces)
