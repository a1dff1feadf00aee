# Libraries the subsystems link. All come from Debian packages installed by
# scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# libssh2 1.11: Debian 12 ships 1.10 (no rsa-sha2 signatures), so
# scripts/install-deps.sh builds Debian 13's source package into its own
# prefix. Every program linking it finds it there through a RUNPATH; libcurl
# and libgit2 then share the copy already loaded (same soname and ABI). The
# target keeps the name the areas link.
set(ZOLVET_LIBSSH2_PREFIX /opt/zolvet/libssh2 CACHE PATH "Prefix of the libssh2 1.11 built by scripts/install-deps.sh")
find_library(ZOLVET_LIBSSH2_LIBRARY NAMES ssh2 PATHS ${ZOLVET_LIBSSH2_PREFIX}/lib NO_DEFAULT_PATH)
find_path(ZOLVET_LIBSSH2_INCLUDE_DIR libssh2.h PATHS ${ZOLVET_LIBSSH2_PREFIX}/include NO_DEFAULT_PATH)
if(NOT ZOLVET_LIBSSH2_LIBRARY OR NOT ZOLVET_LIBSSH2_INCLUDE_DIR)
  message(FATAL_ERROR "libssh2 1.11 not found under ${ZOLVET_LIBSSH2_PREFIX}: run scripts/install-deps.sh")
endif()
file(STRINGS ${ZOLVET_LIBSSH2_INCLUDE_DIR}/libssh2.h zolvet_libssh2_version_line REGEX "^#define LIBSSH2_VERSION +\"")
string(REGEX REPLACE ".*\"([0-9.]+).*" "\\1" ZOLVET_LIBSSH2_VERSION "${zolvet_libssh2_version_line}")
if(ZOLVET_LIBSSH2_VERSION VERSION_LESS 1.11)
  message(FATAL_ERROR "libssh2 under ${ZOLVET_LIBSSH2_PREFIX} is ${ZOLVET_LIBSSH2_VERSION}, 1.11 or later is needed: run scripts/install-deps.sh")
endif()
add_library(PkgConfig::LIBSSH2 SHARED IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBSSH2 PROPERTIES
  IMPORTED_LOCATION ${ZOLVET_LIBSSH2_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZOLVET_LIBSSH2_INCLUDE_DIR}
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${ZOLVET_LIBSSH2_PREFIX}/lib;LINKER:--enable-new-dtags")
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
if(ZOLVET_TESTS)
  find_package(GTest REQUIRED)
endif()
