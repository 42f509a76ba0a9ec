# Shared compile settings and the two helpers every folder uses.

set(ORVANE_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")

add_library(orvane_options INTERFACE)
target_compile_options(orvane_options INTERFACE -Wall -Wextra -Wpedantic -Werror
  # g++ 12 reports false positives for std::optional/std::variant moves once
  # optimising; -Wuninitialized still catches the certain cases.
  -Wno-maybe-uninitialized)
target_include_directories(orvane_options INTERFACE "${CMAKE_SOURCE_DIR}")
target_compile_definitions(orvane_options INTERFACE
  ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")

if(ORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, address or thread")
endif()

# orvane_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orvane_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# orvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV VAR=value] [TIMEOUT s])
# One executable per folder; every TEST becomes its own ctest entry.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  # A safety net for a hung test, not a speed check: sanitizer builds on a
  # busy two-core machine are many times slower than a debug build here.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvane_options ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Discovered tests lose list separators in PROPERTIES, so labels go on the
  # folder (one test executable per folder) and ENV holds one VAR=value.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  set_property(GLOBAL APPEND PROPERTY ORVANE_ALL_TESTS ${name})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES ${props})
endfunction()

# orvane_gui_test(<name> <sources>...): the tests of one folder of the window,
# one program on the toolkit's offscreen platform, with the window's test
# support (testing/support/gui) and its main. Nothing when there are none.
function(orvane_gui_test name)
  if(NOT ARGN)
    return()
  endif()
  orvane_test(${name}
    SOURCES ${ARGN}
    DEPS orvane_testing_support_gui orvane_testing_support_gui_main
    LABELS gui
    ENV QT_QPA_PLATFORM=offscreen)
endfunction()
