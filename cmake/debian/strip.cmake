# Run by CPack on the staged files before they are packed: removes what
# Debian's own packaging tools remove from programs and static libraries
# (the compiler's .comment and .note sections, and from an archive its
# debugging data), which CPack's own stripping leaves in.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
file(GLOB_RECURSE archives LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.a")
foreach(file ${programs})
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note
                          --strip-unneeded ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(file ${archives})
  execute_process(COMMAND strip --strip-debug --remove-section=.comment
                          --remove-section=.note --enable-deterministic-archives ${file}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
