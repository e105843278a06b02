# The DOS services on POSIX and the file access primitives above them.
sh_test(platform_test   SOURCES test_platform.cc   LIBS sh_platform)
sh_test(fileaccess_test SOURCES test_fileaccess.cc LIBS sh_fileaccess)
sh_test(dirfiles_test   SOURCES test_dirfiles.cc   LIBS sh_platform)
# The converters' scaffolding in lib.
sh_test(converter_test  SOURCES test_converter.cc  LIBS sh_converter)
