# On macOS the libraries come from Homebrew. curl, libarchive and openssl@3
# are "keg-only" there (macOS has its own copies, too old or without headers),
# so Homebrew does not link them into its prefix: their opt/ folders are added
# to the search path here. Set OSTREL_HOMEBREW_PREFIX (or HOMEBREW_PREFIX in
# the environment) when brew is not on PATH.
set(OSTREL_HOMEBREW_PREFIX "$ENV{HOMEBREW_PREFIX}" CACHE PATH "Homebrew's prefix (brew --prefix)")
if(NOT OSTREL_HOMEBREW_PREFIX)
  find_program(OSTREL_BREW brew PATHS /opt/homebrew/bin /usr/local/bin)
  if(OSTREL_BREW)
    execute_process(COMMAND ${OSTREL_BREW} --prefix OUTPUT_VARIABLE brew_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE brew_rc)
    if(brew_rc EQUAL 0 AND IS_DIRECTORY "${brew_prefix}")
      set(OSTREL_HOMEBREW_PREFIX "${brew_prefix}" CACHE PATH "Homebrew's prefix (brew --prefix)" FORCE)
    endif()
  endif()
endif()
if(OSTREL_HOMEBREW_PREFIX)
  message(STATUS "Homebrew prefix: ${OSTREL_HOMEBREW_PREFIX}")
  foreach(keg curl libarchive openssl@3)
    list(APPEND CMAKE_PREFIX_PATH "${OSTREL_HOMEBREW_PREFIX}/opt/${keg}")
  endforeach()
  list(APPEND CMAKE_PREFIX_PATH "${OSTREL_HOMEBREW_PREFIX}")
else()
  message(WARNING "brew not found: install Homebrew and run `brew bundle` in this folder, "
                  "or pass -DOSTREL_HOMEBREW_PREFIX=<brew --prefix>")
endif()
