# KESTRUNE_FUZZ: a clang build of the libFuzzer harnesses in tests/fuzz, every
# library instrumented for coverage with ASan and UBSan. The product's tests,
# benchmarks and window are left out of such a build.
option(KESTRUNE_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(NOT KESTRUNE_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (e.g. CXX=clang++-16)")
endif()

# Normal variables win over the options declared after this file.
set(KESTRUNE_TESTS OFF)
set(KESTRUNE_BENCH OFF)
set(KESTRUNE_WITH_WINDOW OFF)
set(KESTRUNE_SANITIZE OFF)

# libstdc++ 12 guards <expected> behind the C++20 value of __cpp_concepts,
# which clang 16 implements but still reports as 201907.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)

