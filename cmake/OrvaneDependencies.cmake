# Packaged libraries (Debian 12) and the fetched DuckDB engine. Every imported
# target is declared here once; folders only link them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)

pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
if(NOT APPLE)
  # macOS uses the Security framework for the keychain instead.
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
pkg_check_modules(PROFILER IMPORTED_TARGET libprofiler)

# DuckDB: the shared library that scripts/setup fetches into .deps/duckdb.
# No header ships with it; pkg/platform/duckdb declares the C API it calls.
set(ORVANE_DUCKDB_DIR "${CMAKE_SOURCE_DIR}/.deps/duckdb" CACHE PATH "Folder holding lib/libduckdb.so")
if(EXISTS "${ORVANE_DUCKDB_DIR}/lib/libduckdb.so")
  add_library(orvane_duckdb_lib SHARED IMPORTED GLOBAL)
  set_target_properties(orvane_duckdb_lib PROPERTIES IMPORTED_LOCATION "${ORVANE_DUCKDB_DIR}/lib/libduckdb.so"
    IMPORTED_NO_SONAME TRUE)
  # Programs find the library beside the fetched copy without LD_LIBRARY_PATH.
  set(CMAKE_BUILD_RPATH "${ORVANE_DUCKDB_DIR}/lib")
else()
  message(FATAL_ERROR "DuckDB library missing: run scripts/setup")
endif()
