# Fuzz targets (tests/fuzz/<name>.cc, seeds in tests/fuzz/corpus/<name>/).
# Built with clang and libFuzzer when STORMHOLD_FUZZ is on (the `fuzz`
# preset; tests/fuzz/run fuzzes each for a while). In every other build each
# target is linked with a small driver instead, so replaying the seeds is an
# ordinary test there too, sanitizers included. The replays carry the label
# `fuzz`.
add_custom_target(fuzz-targets)
if(NOT STORMHOLD_FUZZ)
  add_library(sh_fuzz_replay STATIC fuzz/replay_main.cc)
endif()

function(sh_fuzz name)
  add_executable(fuzz_${name} fuzz/${name}.cc)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  add_dependencies(fuzz-targets fuzz_${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(STORMHOLD_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_corpus_${name} COMMAND fuzz_${name} -runs=0 ${corpus})
  else()
    target_link_libraries(fuzz_${name} PRIVATE sh_fuzz_replay)
    add_test(NAME fuzz_corpus_${name} COMMAND fuzz_${name} ${corpus})
  endif()
  set_tests_properties(fuzz_corpus_${name} PROPERTIES LABELS fuzz)
endfunction()

if(TARGET quorin_groupfiles)
  sh_fuzz(textline quorin_groupfiles sh_fileaccess)
endif()
sh_fuzz(colourcodes sh_colourcodes)
sh_fuzz(plaintext sh_plaintext)
sh_fuzz(numtext sh_numtext)
sh_fuzz(dates sh_flagsdates sh_numtext)
if(TARGET replaces_core)
  sh_fuzz(replaces replaces_core)
endif()
