# A Release build is what a package ships: the distribution's usual
# hardening (fortified libc calls, stack protector, read-only relocations,
# immediate binding). Only for optimised builds, since fortification needs
# optimisation, and never with the sanitizers, which bring their own checks.
if(NOT STORMHOLD_SANITIZE)
  set(_release $<CONFIG:Release>)
  add_compile_options($<${_release}:-U_FORTIFY_SOURCE>
                      $<${_release}:-D_FORTIFY_SOURCE=2>
                      $<${_release}:-fstack-protector-strong>)
  add_link_options($<${_release}:LINKER:-z,relro> $<${_release}:LINKER:-z,now>)
  unset(_release)
endif()
