# Crash states of real kernel file systems (ext4, xfs, btrfs on loop devices
# over a recording disk served by FUSE), rerun, verified and undone by the
# command. Built where libfuse3 is; the tests skip where root, loop devices,
# FUSE or a file system's tools are missing.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
if(TARGET stormhold-upgrade AND FUSE3_FOUND)
  add_executable(blocklog realfs/blocklog.cc)
  target_link_libraries(blocklog PRIVATE PkgConfig::FUSE3)
  find_package(nlohmann_json 3 REQUIRED)
  sh_test(realfs_test SOURCES realfs/test_realfs.cc LIBS sh_upgradesupport
          nlohmann_json::nlohmann_json)
  add_dependencies(realfs_test blocklog)
  target_compile_definitions(realfs_test PRIVATE BLOCKLOG_PATH="$<TARGET_FILE:blocklog>"
    SAMPLE_BOARD_DIR="${PROJECT_SOURCE_DIR}/examples/board")
endif()
