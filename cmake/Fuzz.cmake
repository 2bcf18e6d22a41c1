# The libFuzzer build (-DOSTREL_FUZZ=ON, in a build directory of its own; see
# tests/fuzz/README.md). Everything is compiled with coverage and the address
# and undefined-behaviour sanitizers; the targets link libFuzzer's main.
if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only when the compiler announces C++20
  # concepts in full (__cpp_concepts >= 202002L). Clang 16 implements what
  # <expected> uses (constrained special members) but still announces the
  # older value; clang 14 does not implement them at all.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "OSTREL_FUZZ needs clang 16 or later for std::expected with libstdc++")
  endif()
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  # The same for the configure-time check that <expected> is there.
  string(APPEND CMAKE_REQUIRED_FLAGS " -D__cpp_concepts=202002L -Wno-macro-redefined")
endif()
