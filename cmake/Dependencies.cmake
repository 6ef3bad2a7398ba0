# Every third-party library of the engine and the shared build stack, found
# once here. Packages link the targets below by name; none calls find_package
# or pkg_check_modules itself. (The Qt modules of the app are found where the
# app is configured.)

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp 0.7 REQUIRED)
find_package(GTest REQUIRED)
# The geodata files are Protocol Buffers messages; protoc also encodes test fixtures.
find_package(Protobuf REQUIRED)
if(QUARN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_package(PkgConfig REQUIRED)
# Imported as PkgConfig::RE2, PkgConfig::PCRE2, PkgConfig::NGHTTP2, PkgConfig::LMDB,
# PkgConfig::SODIUM, PkgConfig::ZSTD, PkgConfig::PSL and PkgConfig::MAXMINDDB.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET GLOBAL lmdb)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET GLOBAL libpsl)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET GLOBAL libmaxminddb)
# The ssh adapter's SSH client (PkgConfig::LIBSSH2) and the Argon2id key
# derivation of the Snell cipher (PkgConfig::ARGON2).
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET GLOBAL libssh2)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET GLOBAL libssh)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET GLOBAL libargon2)
# The user-space TCP/IP stack of the wireguard adapter.
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET GLOBAL lwip)
# The web-UI archives (zip, tar.gz) and the engine's gzip release packages.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
# The snappy blocks of the kcptun carrier's compression (PkgConfig::SNAPPY).
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET GLOBAL snappy)
# Certificates compressed by TLS servers (brotli).
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
# The engine's allocator (PkgConfig::JEMALLOC): it keeps objects of one size
# together, so memory freed after a burst of connections goes back.
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET GLOBAL jemalloc)
# QUIC and HTTP/3 (PkgConfig::NGTCP2, PkgConfig::NGHTTP3): ngtcp2 with its GnuTLS
# crypto back end, used by transport/quic only.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET GLOBAL libnghttp3)
# Go builds the QUIC test peer (core/Korvo.Zentra/testing/quicpeer).
find_program(GO_PROGRAM go)
# The app's global hot keys grab keys through XCB.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET GLOBAL xcb)

# libunistring has no pkg-config file: an imported target of our own.
find_library(UNISTRING_LIBRARY unistring REQUIRED)
add_library(Unistring::Unistring UNKNOWN IMPORTED GLOBAL)
set_target_properties(Unistring::Unistring PROPERTIES IMPORTED_LOCATION "${UNISTRING_LIBRARY}")
