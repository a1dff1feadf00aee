#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: a
# package already present is not fetched again, and the backports source is
# derived from the machine's own Debian source so no mirror is named here.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get is needed)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Boost 1.81 (header-only) for Asio's coroutine operators and cancellation
# slots; installing it lets apt remove the default 1.74 -dev packages.
BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libssl-dev libargon2-dev libicu-dev libcurl4-openssl-dev nlohmann-json3-dev
  libboost1.81-dev libre2-dev libarchive-dev zlib1g-dev libbrotli-dev brotli
  libidn2-dev libfmt-dev libspdlog-dev libgmime-3.0-dev
  libgrpc++-dev libprotobuf-dev libprotoc-dev protobuf-compiler-grpc grpc-proto
  libmariadb-dev libpq-dev dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-mnemonic publicsuffix
)
TEST_PACKAGES=(
  python3 python3-pytest python3-cryptography python3-argon2 sqlite3
  xvfb xauth dbus dbus-x11 dunst xdotool wmctrl openbox python3-gi
  nginx-light nghttp2-server tinyproxy curl openssl python3-brotli nodejs clang-14 libfuzzer-14-dev
  argon2 swaks wrk chromium python3-grpcio python3-protobuf python3-websockets websocketd python3-aiohttp
  python3-dbusmock python3-oauthlib mariadb-server mariadb-client postgresql-15 gdb binutils-mingw-w64-x86-64
  python3-aiosmtpd linux-perf psl strace
  openssh-server proftpd-core proftpd-mod-crypto python3-pyftpdlib fcgiwrap zip unzip
)
BACKPORTS_PACKAGES=(libsqlcipher-dev libgit2-dev)
# Profilers for the benchmarks in bench/ (--bench); not needed by the tests.
BENCH_PACKAGES=(linux-perf valgrind inotify-tools)

want=("${BUILD_PACKAGES[@]}")
for option in "$@"; do
  case "$option" in
    --tests) want+=("${TEST_PACKAGES[@]}") ;;
    --bench) want+=("${BENCH_PACKAGES[@]}") ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
bp_missing=()
for p in "${BACKPORTS_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || bp_missing+=("$p")
done
# SQLCipher must come from backports: bookworm's own build is too old.
if [ ${#bp_missing[@]} -eq 0 ]; then
  v=$(dpkg-query -W -f='${Version}' libsqlcipher-dev)
  case "$v" in 4.6*|4.7*|4.8*) ;; *) bp_missing+=(libsqlcipher-dev) ;; esac
fi

# The end-to-end tests log in to their own sshd as this unprivileged user
# with keys only: no password ("*", which sshd does not count as a locked
# account the way useradd's "!" is); its empty home, owned by root, is
# where vsftpd's anonymous sessions start.
for option in "$@"; do
  if [ "$option" = "--tests" ]; then
    id zolvet-sftp >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /var/lib/zolvet-sftp --shell /usr/sbin/nologin zolvet-sftp
    install -d -m 0755 -o root -g root /var/lib/zolvet-sftp
    usermod -p '*' -d /var/lib/zolvet-sftp zolvet-sftp
    # The SSH terminal tests need a login shell: a second user, keys only too.
    id zolvet-ssh >/dev/null 2>&1 ||
      useradd --system --create-home --home-dir /var/lib/zolvet-ssh --shell /bin/sh zolvet-ssh
    usermod -p '*' zolvet-ssh
    # vsftpd, a second FTPS peer, conflicts with proftpd as a package: the
    # tests run its binary from the unpacked .deb.
    vsftpd_dir=/opt/zolvet-test/vsftpd
    if [ ! -x "$vsftpd_dir/usr/sbin/vsftpd" ]; then
      deb_dir=$(mktemp -d)
      chmod 755 "$deb_dir"
      (cd "$deb_dir" && apt-get download -q vsftpd)
      mkdir -p "$vsftpd_dir"
      dpkg-deb -x "$deb_dir"/vsftpd_*.deb "$vsftpd_dir"
      rm -rf "$deb_dir"
    fi
  fi
done

# The MCP clients the end-to-end tests drive (npm, pinned by the lock file
# in their folder), installed once the Debian packages (nodejs) are there.
npm_test_peers() {
  for option in "$@"; do
    if [ "$option" = "--tests" ]; then
      # Debian's nodejs comes without npm (a build of node that ships its
      # own npm has it already).
      command -v npm >/dev/null || apt-get install -y -q --no-install-recommends npm
      npm ci --prefix "$(dirname "$0")/../tests/e2e/mcp_clients" --no-audit --no-fund --loglevel=error
    fi
  done
}

# libssh2 1.11.1 from Debian 13's source package, built against this
# machine's OpenSSL 3 and zlib into its own prefix; the build links it with a
# RUNPATH there (cmake/Dependencies.cmake). Debian 12's 1.10 lacks rsa-sha2
# signatures. The source entry is derived from the machine's own Debian
# source, like the backports one, and carries sources only: no Debian 13
# binary package can be installed through it.
LIBSSH2_VERSION=1.11.1
LIBSSH2_PREFIX=/opt/zolvet/libssh2
LIBSSH2_BUILD_DEPS=(build-essential cmake dpkg-dev libssl-dev zlib1g-dev)
libssh2_built() {
  [ -f "$LIBSSH2_PREFIX/lib/libssh2.so.1" ] &&
    grep -q "^#define LIBSSH2_VERSION *\"$LIBSSH2_VERSION\"" "$LIBSSH2_PREFIX/include/libssh2.h" 2>/dev/null
}
# Writes an apt source derived from the machine's own Debian bookworm source
# (same URIs and key): its deb822 stanza edited by the sed script $2 into the
# file $1, or, where the machine has a one-line sources.list, that line edited
# by $4 into the file $3.
derive_debian_source() {
  local sources_out=$1 stanza_edit=$2 list_out=$3 line_edit=$4 src="" f line
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Suites:.*\bbookworm\b' "$f"; then src="$f"; break; fi
  done
  if [ -n "$src" ]; then
    awk 'BEGIN{RS=""; ORS="\n\n"} /Suites:[^\n]*bookworm([ \n]|$)/ && !/security/ {print; exit}' "$src" |
      sed -E "$stanza_edit" >"$sources_out"
  elif [ -f /etc/apt/sources.list ]; then
    line=$(grep -E '^deb [^ ]+ bookworm main' /etc/apt/sources.list | head -n 1)
    [ -n "$line" ] || { echo "install-deps: no Debian bookworm source found" >&2; exit 1; }
    echo "$line" | sed -E "$line_edit" >"$list_out"
  else
    echo "install-deps: no Debian apt source found" >&2
    exit 1
  fi
}
trixie_src_file=/etc/apt/sources.list.d/zolvet-trixie-src.sources
add_trixie_source() {
  [ -f "$trixie_src_file" ] || [ -f /etc/apt/sources.list.d/zolvet-trixie-src.list ] && return 0
  derive_debian_source "$trixie_src_file" \
    's/^Types:.*/Types: deb-src/;s/^Suites:.*/Suites: trixie/;s/^Components:.*/Components: main/' \
    /etc/apt/sources.list.d/zolvet-trixie-src.list 's/^deb /deb-src /;s/ bookworm main.*/ trixie main/'
}
build_libssh2() {
  libssh2_built && return 0
  local p dir work
  local need=()
  for p in "${LIBSSH2_BUILD_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  add_trixie_source
  apt-get update -q
  if [ ${#need[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
  work=$(mktemp -d)
  chmod 755 "$work"
  # apt-get source checks the .dsc and the tarballs against the signed
  # index; dpkg-source then unpacks them with Debian's patches applied.
  (cd "$work" && apt-get source -q libssh2/trixie)
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "libssh2-$LIBSSH2_VERSION*" | head -n 1)
  [ -n "$dir" ] || { echo "install-deps: libssh2 $LIBSSH2_VERSION source not unpacked" >&2; exit 1; }
  cmake -S "$dir" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$LIBSSH2_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DCRYPTO_BACKEND=OpenSSL \
    -DENABLE_ZLIB_COMPRESSION=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/build" -j "$(nproc)"
  rm -rf "$LIBSSH2_PREFIX"
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  libssh2_built || { echo "install-deps: libssh2 $LIBSSH2_VERSION did not install" >&2; exit 1; }
}

if [ ${#missing[@]} -eq 0 ] && [ ${#bp_missing[@]} -eq 0 ]; then
  build_libssh2
  npm_test_peers "$@"
  exit 0
fi

# bookworm-backports: copy the machine's own Debian source stanza (same URIs
# and key), changing only the suite.
bp_file=/etc/apt/sources.list.d/zolvet-backports.sources
if [ ! -f "$bp_file" ]; then
  derive_debian_source "$bp_file" 's/^Suites:.*/Suites: bookworm-backports/' \
    /etc/apt/sources.list.d/zolvet-backports.list 's/ bookworm main.*/ bookworm-backports main/'
fi

apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#bp_missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends -t bookworm-backports "${bp_missing[@]}"
fi
build_libssh2
npm_test_peers "$@"
