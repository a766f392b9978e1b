# Third-party libraries, all from Debian packages (see scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The TOML library's headers only: its implementation is compiled into
# td-core (td-core/toml_library.cpp) with the TOML 1.1 forms on, which
# Debian's shared library is built without, so nothing links that library.
# Every file includes the library through td-core/toml_library.hpp, which
# turns those forms on.
set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_LINK_LIBRARIES ""
                                                   INTERFACE_LINK_OPTIONS "")
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# The script engine: compiling test scripts, later the WebAssembly host.
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
if(TD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# HTTP/2 beside Beast's HTTP/1.1, for the server's listeners.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# gRPC and protobuf descriptors for the connector's client of Vector's API.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
