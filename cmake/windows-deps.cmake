# Header-only dependencies of the Windows build, from the host's packages
# (nlohmann-json3-dev, libfmt-dev). Only their two include folders are made
# visible, through links in the build tree, so no other host header can stand
# in for a MinGW one.
find_path(KESTRUNE_HOST_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT KESTRUNE_HOST_INCLUDE OR NOT EXISTS ${KESTRUNE_HOST_INCLUDE}/fmt/format.h)
  message(FATAL_ERROR "nlohmann-json3-dev and libfmt-dev are needed (scripts/deps.sh)")
endif()
set(KESTRUNE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KESTRUNE_HOST_HEADERS})
foreach(lib nlohmann fmt)
  if(NOT EXISTS ${KESTRUNE_HOST_HEADERS}/${lib})
    file(CREATE_LINK ${KESTRUNE_HOST_INCLUDE}/${lib} ${KESTRUNE_HOST_HEADERS}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(kestrune_json INTERFACE)
target_include_directories(kestrune_json SYSTEM INTERFACE ${KESTRUNE_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS kestrune_json)
add_library(kestrune_fmt INTERFACE)
target_include_directories(kestrune_fmt SYSTEM INTERFACE ${KESTRUNE_HOST_HEADERS})
target_compile_definitions(kestrune_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS kestrune_fmt)
