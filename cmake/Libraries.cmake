# Every library with the lowest version the code needs, so that an older one
# stops the configure step with a message naming it. Where a lower bound
# comes from an API, the comment names it; the others are the oldest
# releases the project is built and tested with (Debian 12's).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# CURLOPT_PROTOCOLS_STR arrived in 7.85.0 (CURLOPT_PREREQFUNCTION in 7.80.0).
find_package(CURL 7.85 REQUIRED)
if(APPLE)
  # macOS's own libcurl (7.79 on macOS 12) is older than 7.85, whatever
  # version the SDK's headers announce: the program must use Homebrew's.
  get_target_property(curl_includes CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT curl_includes OR curl_includes MATCHES "\\.sdk/|^/usr/include")
    message(FATAL_ERROR "libcurl: found macOS's own (${curl_includes}), which is older than "
                        "7.85 on macOS 12. Install Homebrew's: brew install curl")
  endif()
endif()

# archive_write_open2 arrived in 3.6.0.
find_package(LibArchive 3.6 REQUIRED)
# ZSTD_compressStream2 and the ZSTD_c_* parameters are stable from 1.4.0.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd>=1.4.0)
# lzma_crc64, the CRC-64 that COS reports for what it stored, is in every 5.x.
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma>=5.0)
# uv_fs_event, uv_signal and uv_timer are all in libuv 1.0.
pkg_check_modules(UV REQUIRED IMPORTED_TARGET libuv>=1.0.0)
# HMAC, SHA1, SHA256 and EVP_Digest; 3.0 is the oldest release still maintained.
find_package(OpenSSL 3.0 REQUIRED)
find_package(pugixml 1.13 REQUIRED)
find_package(tomlplusplus 3.3 REQUIRED)
# What src/core links for toml++. The fuzz build compiles it from its headers
# (header-only mode) with the fuzzer's instrumentation and AddressSanitizer,
# so that libFuzzer sees inside the parser; every other build links the
# system's library.
add_library(ostrel_toml INTERFACE)
if(OSTREL_FUZZ)
  get_target_property(OSTREL_TOML_INCLUDES tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(ostrel_toml SYSTEM INTERFACE ${OSTREL_TOML_INCLUDES})
  target_compile_definitions(ostrel_toml INTERFACE TOML_HEADER_ONLY=1)
else()
  target_link_libraries(ostrel_toml INTERFACE tomlplusplus::tomlplusplus)
endif()
# Abseil's package accepts only its exact version when one is asked for, so
# the lower bound is checked here.
find_package(absl REQUIRED)
if(absl_VERSION VERSION_LESS 20220623)
  message(FATAL_ERROR "Abseil ${absl_VERSION} is too old: 20220623 or later is needed")
endif()

# C++23's <expected>, which every failure in the program travels in:
# libstdc++ 12 (g++ 12), libc++ 16 (Xcode 15).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <expected>
int main() {
  std::expected<int, int> e = std::unexpected(1);
  return e ? *e : e.error() - 1;
}]] OSTREL_HAVE_EXPECTED)
if(NOT OSTREL_HAVE_EXPECTED)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} has no C++23 "
                      "<expected>: use g++ 12 or later, clang with libc++ 16 or later, "
                      "or on macOS Xcode 15 or later")
endif()
