# Manual pages: man/<program>.1.scd is turned into a roff page by scdoc at
# build time and installed compressed (gzip -9n: no name or time stamp in
# the header, so the same page gives the same bytes on every build).
find_program(STORMHOLD_SCDOC scdoc)
find_program(STORMHOLD_GZIP gzip)
if(NOT STORMHOLD_SCDOC OR NOT STORMHOLD_GZIP)
  message(FATAL_ERROR
    "The manual pages need scdoc and gzip (apt-get install scdoc gzip); "
    "or configure with -DSTORMHOLD_MAN_PAGES=OFF")
endif()

function(stormhold_man_pages)
  set(pages)
  foreach(program ${ARGN})
    set(source ${PROJECT_SOURCE_DIR}/man/${program}.1.scd)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${program} has no manual page: ${source} is missing")
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9n -c \"$2\" > \"$2.gz\""
              ${STORMHOLD_SCDOC} ${source} ${page} ${STORMHOLD_GZIP}
      DEPENDS ${source}
      COMMENT "Writing the manual page ${program}(1)"
      VERBATIM)
    list(APPEND pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${pages})
endfunction()
