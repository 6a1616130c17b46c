# Debian's ISA-L, the reference the Reed-Solomon benchmark compares against.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
endif()
if(ISAL_FOUND)
  target_link_libraries(transport_bench PRIVATE PkgConfig::ISAL)
  target_compile_definitions(transport_bench PRIVATE PELLARO_HAVE_ISAL=1)
endif()
