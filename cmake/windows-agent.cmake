# The Windows command-line build (kestrune-agent.exe) that the batch install
# pack carries, cross-built with MinGW-w64 inside this build tree and copied
# beside the Linux program, where the pack export looks for it; installed
# in lib/kestrune with the modules (unless KESTRUNE_WINDOWS_EXE names another
# one to ship, see Packaging.cmake).
find_program(KESTRUNE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
option(KESTRUNE_WINDOWS_AGENT "Also cross-build kestrune-agent.exe for the batch install pack" ON)
if(NOT KESTRUNE_WINDOWS_AGENT)
  return()
endif()
if(NOT KESTRUNE_MINGW_CXX)
  message(WARNING "g++-mingw-w64-x86-64-posix is missing (scripts/deps.sh): no kestrune-agent.exe, "
                  "and the batch install pack cannot be exported from this build")
  return()
endif()

include(ExternalProject)
set(KESTRUNE_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(kestrune_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KESTRUNE_WINDOWS_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DKESTRUNE_WITH_WINDOW=OFF -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
    -DKESTRUNE_WERROR=${KESTRUNE_WERROR}
    -DKESTRUNE_WINE_HELPERS=${KESTRUNE_TESTS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTRUNE_WINDOWS_DIR}/kestrune-agent.exe
                  $<TARGET_FILE_DIR:kestrune>/kestrune-agent.exe
  BUILD_BYPRODUCTS ${KESTRUNE_WINDOWS_DIR}/kestrune-agent.exe)
# Wherever kestrune is built, the Windows build is beside it (the pack and the
# package need it).
add_dependencies(kestrune kestrune_windows)
if(NOT KESTRUNE_WINDOWS_EXE)
  install(FILES ${KESTRUNE_WINDOWS_DIR}/kestrune-agent.exe DESTINATION lib/kestrune)
endif()
