# stormhold-upgrade run as a real process, with the real converters beside it,
# on boards in temporary directories.
if(TARGET stormhold-upgrade)
  find_package(nlohmann_json 3 REQUIRED)
  sh_test(upgrade_test SOURCES test_upgrade.cc LIBS nlohmann_json::nlohmann_json
          PROGRAMS quorin vestor pellam)
  # The program's name holds a dash, so its path is passed here by hand.
  add_dependencies(upgrade_test stormhold-upgrade)
  target_compile_definitions(upgrade_test PRIVATE
    UPGRADE_PATH="$<TARGET_FILE:stormhold-upgrade>"
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
endif()
