# CPack pre-build script: the Debian package's Depends from the shared
# libraries of every ELF file CPack staged, as dpkg-shlibdeps gives them.
#
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS does the same, but whenever it
# sees a shared object under /usr/lib/<dir> it also writes a postinst and a
# postrm that run ldconfig (lintian: maintscript-calls-ldconfig). The modules
# in /usr/lib/kestrune are opened by path and are not in the loader's search
# path, so ldconfig (or its trigger) has nothing to do for them; computing the
# Depends here leaves the package without maintainer scripts.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(_shlibdeps dpkg-shlibdeps)
if(NOT _shlibdeps)
  message(FATAL_ERROR "deb-depends: dpkg-shlibdeps not found (Debian package dpkg-dev)")
endif()

set(_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${_staged}/*")
set(_elf)
foreach(f IN LISTS _files)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" _magic LIMIT 4 HEX)
  if(_magic STREQUAL "7f454c46")
    list(APPEND _elf "${f}")
  endif()
endforeach()
if(NOT _elf)
  message(FATAL_ERROR "deb-depends: no ELF file staged in ${_staged}")
endif()

# dpkg-shlibdeps wants a debian/control beside it; this one lives outside
# the staged tree, so nothing of it reaches the package.
set(_work "${CPACK_TOPLEVEL_DIRECTORY}/deb-depends")
file(REMOVE_RECURSE "${_work}")
file(WRITE "${_work}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${_shlibdeps} -O ${_elf}
  WORKING_DIRECTORY "${_work}"
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${_work}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "deb-depends: dpkg-shlibdeps failed (${_rc}): ${_err}")
endif()
if(NOT _out MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "deb-depends: dpkg-shlibdeps printed no Depends: ${_out}")
endif()
set(_auto "${CMAKE_MATCH_1}")

if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${_auto}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_auto}")
endif()
