# The window-less Windows build: kestrune-agent.exe, the command line
# (version, status, install, uninstall) over the same core as the Linux
# program, with the Windows twins of the platform parts (*_windows.cpp):
# WinHTTP, CNG, owner-only access lists, CreateProcess.
set(KESTRUNE_WIN_DEFS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

configure_file(build_info.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h @ONLY)

# WinHTTP, CNG and DPAPI (crypt32) are not among the DLLs Windows always
# takes from its own folder: imported the ordinary way, they would be looked for beside the
# program first, before main runs. They are delay-loaded instead, from the
# system folder (os/win_dllsearch.cpp); the import libraries for that are made
# here from the lists of what the program calls (os/sysdll/*.def).
find_program(KESTRUNE_DLLTOOL NAMES ${KESTRUNE_MINGW_PREFIX}-dlltool REQUIRED)
foreach(dll winhttp bcrypt crypt32)
  set(def ${CMAKE_CURRENT_SOURCE_DIR}/os/sysdll/${dll}.def)
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/sysdll/lib${dll}_delay.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sysdll
    COMMAND ${KESTRUNE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
    DEPENDS ${def} VERBATIM)
  add_custom_target(${dll}_delay_lib DEPENDS ${lib})
  add_library(${dll}_delay STATIC IMPORTED)
  set_target_properties(${dll}_delay PROPERTIES IMPORTED_LOCATION ${lib})
  add_dependencies(${dll}_delay ${dll}_delay_lib)
endforeach()

# The seam to the operating system, its Windows twin.
add_library(kestrune_os STATIC os/os.cpp os/tasks.cpp os/base/textfmt.cpp os/base/errno_text.cpp
  os/os_windows.cpp
            os/win_acl.cpp os/win_dllsearch.cpp)
target_include_directories(kestrune_os PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(kestrune_os PUBLIC ${KESTRUNE_WIN_DEFS})
target_link_libraries(kestrune_os PUBLIC fmt::fmt Threads::Threads advapi32 bcrypt_delay delayimp
                      shell32 ole32)

add_library(kestrune_center STATIC
  center/api.cpp
  center/http_common.cpp
  center/http_winhttp.cpp
  center/jsoncodec.cpp
  center/records.cpp
  center/state.cpp
  center/state_windows.cpp
  center/wrenly.cpp
)
target_link_libraries(kestrune_center PUBLIC kestrune_os nlohmann_json::nlohmann_json winhttp_delay
                      delayimp)

add_library(kestrune_install STATIC
  install/child_status.cpp
  install/creds.cpp
  install/creds_windows.cpp
  install/log_follower.cpp
  install/log_texts.cpp
  install/workflow.cpp
  install/sha256_windows.cpp
)
# Runs known across processes, stale credentials files, kept redeem results.
target_sources(kestrune_install PRIVATE
  install/creds_sweep.cpp install/live_run.cpp install/log_follower.cpp install/redeemed.cpp
  install/redeemed_windows.cpp)
target_link_libraries(kestrune_install PUBLIC kestrune_center crypt32_delay delayimp)

# The installers folder inside the executable, as in the Linux build.
file(GLOB KESTRUNE_INSTALLER_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${CMAKE_CURRENT_SOURCE_DIR}/install/installers/*)
string(REPLACE ";" "," KESTRUNE_EMBED_NAMES "${KESTRUNE_INSTALLER_FILES}")
set(KESTRUNE_EMBED_OUT ${CMAKE_CURRENT_BINARY_DIR}/installer_embed.cpp)
add_custom_command(
  OUTPUT ${KESTRUNE_EMBED_OUT}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install/installers
          -DOUT=${KESTRUNE_EMBED_OUT} "-DNAMES=${KESTRUNE_EMBED_NAMES}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install/installer_embed.cmake
  DEPENDS ${KESTRUNE_INSTALLER_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/install/installer_embed.cmake
  COMMENT "Embedding src/install/installers"
  VERBATIM)
target_sources(kestrune_install PRIVATE ${KESTRUNE_EMBED_OUT})

# The version resource (Explorer's details; the pack reads it on Linux).
enable_language(RC)
configure_file(cli/kestrune-agent.rc.in ${CMAKE_CURRENT_BINARY_DIR}/generated/kestrune-agent.rc @ONLY)

add_executable(kestrune-agent
  ${CMAKE_CURRENT_BINARY_DIR}/generated/kestrune-agent.rc
  cli/main_windows.cpp
  cli/cli.cpp
  cli/claim_cmd.cpp
  cli/install_cmd.cpp
  cli/install_cmd_windows.cpp
  cli/json_out.cpp
  cli/no_color.cpp
  agent/agent_absent_windows.cpp
  window/nowindow.cpp
)
target_link_libraries(kestrune-agent PRIVATE kestrune_install)
# agent_absent_windows.cpp stands in for the agent: what the program offers
# (nowindow.cpp) leaves it out.
target_compile_definitions(kestrune-agent PRIVATE KESTRUNE_NO_AGENT)
# One file that runs on its own: the C++ runtime and threads linked in.
target_link_options(kestrune-agent PRIVATE -static -municode $<$<CONFIG:Release>:-s>)
set_target_properties(kestrune-agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Test helpers run under Wine by the Linux build's tests (not shipped).
if(KESTRUNE_WINE_HELPERS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows/helpers ${CMAKE_BINARY_DIR}/helpers)
endif()
