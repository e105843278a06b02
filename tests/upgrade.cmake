# stormhold-upgrade run as a real process, with the real converters beside it,
# on boards in temporary directories.
if(TARGET stormhold-upgrade)
  find_package(nlohmann_json 3 REQUIRED)
  sh_test(upgrade_test SOURCES test_upgrade.cc LIBS nlohmann_json::nlohmann_json
          PROGRAMS quorin vestor pellam)
  # The program's name holds a dash, so its path is passed here by hand.
  add_dependencies(upgrade_test stormhold-upgrade)
  target_link_libraries(upgrade_test PRIVATE sh_upgradesupport)
  target_compile_definitions(upgrade_test PRIVATE
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
endif()

# The command's safety: one at a time, stopped anywhere, untrusted input.
if(TARGET stormhold-upgrade)
  add_library(sh_upgradesupport STATIC support/upgrade.cc)
  target_link_libraries(sh_upgradesupport PUBLIC sh_testsupport)
  add_dependencies(sh_upgradesupport stormhold-upgrade quorin vestor pellam)
  # Every test that links it runs the command by this path.
  target_compile_definitions(sh_upgradesupport PUBLIC
    UPGRADE_PATH="$<TARGET_FILE:stormhold-upgrade>")
  target_compile_definitions(sh_upgradesupport PRIVATE
    QUORIN_PATH="$<TARGET_FILE:quorin>"
    VESTOR_PATH="$<TARGET_FILE:vestor>"
    PELLAM_PATH="$<TARGET_FILE:pellam>"
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
  sh_test(upgrade_lock_test SOURCES test_upgrade_lock.cc LIBS sh_upgradesupport)
  sh_test(upgrade_undo_test SOURCES test_upgrade_undo.cc LIBS sh_upgradesupport)
  sh_test(upgrade_manifest_test SOURCES test_upgrade_manifest.cc LIBS sh_upgradesupport nlohmann_json::nlohmann_json)
endif()
if(TARGET stormhold-upgrade)
  sh_test(upgrade_stops_test SOURCES test_upgrade_stops.cc LIBS sh_upgradesupport crash_driver
          PROGRAMS quorin vestor pellam)
endif()
# run --live with node processes posting, and kill -9 anywhere.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_live_test SOURCES test_upgrade_live.cc LIBS sh_upgradesupport
          PROGRAMS quorin vestor pellam)
endif()
if(TARGET stormhold-upgrade)
  sh_test(upgrade_check_test SOURCES test_upgrade_check.cc LIBS sh_upgradesupport pellam_journal
          PROGRAMS vestor quorin pellam)
endif()
# The command as a sysop meets it; its --json checked against the schema.
# Alone, since its terminal tests judge bars and times of a slowed run.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_ux_test SERIAL SOURCES test_upgrade_ux.cc
          LIBS sh_upgradesupport nlohmann_json::nlohmann_json crash_driver
          PROGRAMS quorin vestor pellam)
  add_dependencies(upgrade_ux_test stormhold-upgrade)
  target_compile_definitions(upgrade_ux_test PRIVATE
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board"
    SCHEMA_PATH="${PROJECT_SOURCE_DIR}/upgrade/schema/stormhold-upgrade.schema.json")
endif()
# The command line's conventions and the shell completion shipped with it.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_cli_test SOURCES test_upgrade_cli.cc LIBS sh_upgradesupport crash_driver
          PROGRAMS quorin vestor pellam benchfloor)
  target_compile_definitions(upgrade_cli_test PRIVATE
    COMPLETION_PATH="${PROJECT_SOURCE_DIR}/upgrade/completion/stormhold-upgrade")
endif()
# ESC and SIGTERM in the middle of one large file, through the crash interposer.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_long_stops_test SOURCES test_upgrade_long_stops.cc LIBS sh_upgradesupport crash_driver
          PROGRAMS quorin vestor pellam)
endif()
# A million entries left alone in the board's folders: memory bounded, nothing touched.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_bounded_test SOURCES test_upgrade_bounded.cc LIBS sh_upgradesupport
          PROGRAMS quorin vestor pellam)
  add_dependencies(upgrade_bounded_test stormhold-upgrade)
endif()
# What promises to change nothing, snapshot before and after, byte for byte.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_unchanged_test SOURCES test_unchanged.cc LIBS sh_upgradesupport
          PROGRAMS quorin vestor pellam)
endif()
# The owner's inputs in their edge forms and at and one past their bounds.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_hostile_edges_test SOURCES test_hostile_edges.cc
          LIBS sh_upgradesupport nlohmann_json::nlohmann_json PROGRAMS quorin vestor pellam)
endif()
# The backup's hashes against the sha256sum program, at the pieces' edges.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_sums_test SOURCES test_sums.cc LIBS sh_upgradesupport nlohmann_json::nlohmann_json
          PROGRAMS quorin vestor pellam)
endif()
# verify --json against its text, field by field; a stopped verify.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_json_fields_test SOURCES test_json_fields.cc
          LIBS sh_upgradesupport nlohmann_json::nlohmann_json crash_driver PROGRAMS quorin vestor pellam)
endif()
# The command's own writes cut by a power cut at each of its calls.
if(TARGET stormhold-upgrade)
  sh_test(upgrade_flush_windows_test SOURCES test_flush_windows.cc
          LIBS sh_upgradesupport crash_driver nlohmann_json::nlohmann_json PROGRAMS quorin vestor pellam)
endif()
