# Packaged libraries (Debian 12) and the fetched DuckDB engine.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 QUIET)

pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
