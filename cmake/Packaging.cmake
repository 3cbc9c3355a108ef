# Install rules and the Debian package: the executable, the desktop entry,
# the hicolor icons, the AppStream metadata, the manual page and the Debian
# documents, all where Debian expects them. `cpack` in the build tree makes
# kestrune_<version>_<arch>.deb; packaging/check-package.sh checks it.
include(GNUInstallDirs)

set(KESTRUNE_APP_ID "com.kestrune.Client")
set(KESTRUNE_RELEASE_DATE "2026-12-18")
set(KESTRUNE_RELEASE_RFC2822 "Fri, 18 Dec 2026 12:00:00 +0000")
set(KESTRUNE_RELEASE_RPMDATE "Fri Dec 18 2026")
set(KESTRUNE_PACKAGE_MAINTAINER "Kestrune client developers <client@kestrune.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(KESTRUNE_WINDOWS_EXE "" CACHE FILEPATH
    "A built Windows executable to ship beside kestrune for batch install packs (optional)")

# The packages install under /usr; the manual page names the user guide
# there.
set(KESTRUNE_PACKAGE_PREFIX /usr)
set(KESTRUNE_GUIDE ${KESTRUNE_PACKAGE_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README.md)

set(_pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_out})

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The modules the executable opens on demand (os/modules.h looks in
# ../lib/kestrune from the executable's folder).
set(_modules)
foreach(m kestrune-core kestrune-agent kestrune-net kestrune-window)
  if(TARGET ${m})
    list(APPEND _modules ${m})
  endif()
endforeach()
if(_modules)
  install(TARGETS ${_modules} LIBRARY DESTINATION lib/kestrune)
endif()
# The Windows executable the batch install pack carries is data on this
# system, never run here: it lives with the modules, where the pack export
# looks for it (../lib/kestrune from the running program), not in the PATH.
if(KESTRUNE_WINDOWS_EXE)
  if(NOT EXISTS ${KESTRUNE_WINDOWS_EXE})
    message(FATAL_ERROR "KESTRUNE_WINDOWS_EXE does not exist: ${KESTRUNE_WINDOWS_EXE}")
  endif()
  install(FILES ${KESTRUNE_WINDOWS_EXE} DESTINATION lib/kestrune RENAME kestrune-agent.exe)
endif()

# The desktop entry, its metadata and the icons only come with the window.
set(_icon_pngs)
if(KESTRUNE_WITH_WINDOW)
  install(FILES ${_pkg_src}/${KESTRUNE_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  configure_file(${_pkg_src}/${KESTRUNE_APP_ID}.metainfo.xml.in
                 ${_pkg_out}/${KESTRUNE_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${_pkg_out}/${KESTRUNE_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  # Icons: the drawing is the SVG; the PNG sizes are rendered from it.
  set(_icon_svg ${_pkg_src}/icons/kestrune.svg)
  install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  find_program(KESTRUNE_RSVG_CONVERT rsvg-convert)
  if(KESTRUNE_RSVG_CONVERT)
    foreach(size 16 24 32 48 64 128 256)
      set(_png ${_pkg_out}/icons/${size}x${size}/kestrune.png)
      add_custom_command(OUTPUT ${_png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/icons/${size}x${size}
        COMMAND ${KESTRUNE_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_icon_svg}
        DEPENDS ${_icon_svg} VERBATIM)
      list(APPEND _icon_pngs ${_png})
      install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): "
                    "only the scalable icon is installed")
  endif()
endif()

# Debian keeps manual pages and changelogs compressed, without time stamps.
find_program(KESTRUNE_GZIP gzip REQUIRED)
configure_file(${_pkg_src}/kestrune.1.in ${_pkg_out}/kestrune.1 @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
configure_file(${_pkg_src}/changelog.rpm.in ${_pkg_out}/changelog.rpm @ONLY)
foreach(doc kestrune.1 changelog)
  add_custom_command(OUTPUT ${_pkg_out}/${doc}.gz
    COMMAND ${KESTRUNE_GZIP} -9nc ${_pkg_out}/${doc} > ${_pkg_out}/${doc}.gz
    DEPENDS ${_pkg_out}/${doc} VERBATIM)
endforeach()
add_custom_target(kestrune_packaging_files ALL
  DEPENDS ${_icon_pngs} ${_pkg_out}/kestrune.1.gz ${_pkg_out}/changelog.gz)
install(FILES ${_pkg_out}/kestrune.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/user-guide.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)

# The Debian package; its Depends come from the executable's shared libraries.
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_CONTACT ${KESTRUNE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for lending idle NVIDIA cards to LLM inference")
# One line per Debian description line (at most 80 columns each).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kestrune lets people lend the idle NVIDIA cards of their machines to serve"
  "LLM inference and be paid for it. This client signs in to the account,"
  "shows its earnings, devices and API keys, and installs the machine as a"
  "node. It also has a command line for unattended and batch installs and a"
  "loopback JSON service for other local front ends.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTRUNE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://center.kestrune.com")
# Depends from the staged ELF files' shared libraries; not CPack's
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS, which would add ldconfig calls for the
# private modules (see cmake/deb-depends.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-depends.cmake)
# What the loader cannot see: Qt's platform plugins open the window, the
# Chinese interface needs a CJK font, the installer log's marks (✅) an emoji
# font, the node installer needs sudo or pkexec.
if(KESTRUNE_WITH_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, fonts-noto-color-emoji, sudo, pkexec")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${KESTRUNE_PACKAGE_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)

# The RPM, from the same install rules: kestrune-<version>-1.<arch>.rpm.
# Its Requires come from rpmbuild's ELF dependency generator.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# Not relocatable: the desktop entry, the icons and the manual page only
# work where the desktop and man look for them.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# RPM summaries begin with a capital, Debian's with a small letter.
set(CPACK_RPM_PACKAGE_SUMMARY "Desktop client for lending idle NVIDIA cards to LLM inference")
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL ${CPACK_DEBIAN_PACKAGE_HOMEPAGE})
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_CHANGELOG_FILE ${_pkg_out}/changelog.rpm)
# The modules are opened by path: nothing else may link against them, so
# they provide no library names to the dependency solver.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${KESTRUNE_PACKAGE_MAINTAINER}"
  "%global __provides_exclude_from ^/usr/lib/kestrune/.*$")
# The package owns its own folders only, not those of the file system and
# the icon theme.
set(_rpm_shared_dirs
  /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1
  /usr/share/icons /usr/share/icons/hicolor
  /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND _rpm_shared_dirs /usr/share/icons/hicolor/${size}x${size}
       /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${_rpm_shared_dirs})
include(CPack)
