# The bundled sample board and its generator.
sh_test(test_sample_board SOURCES test_sample_board.cc PROGRAMS makeboard)
target_compile_definitions(test_sample_board PRIVATE
  SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
