#!/usr/bin/env bash
# Cross-builds monitor.exe for 64-bit Windows with Debian's MinGW-w64 toolchain, into
# build-win/bin/monitor.exe. The MongoDB C driver (Secure Channel TLS, SRV through dnsapi),
# libdeflate, libzstd, libsodium, OpenSSL and prometheus-cpp's core are built for Windows from Debian's own source packages
# into build-win/deps/prefix, once: a rerun reuses them. Boost and fmt are header-only, their headers staged from the Debian
# packages. Installs what is missing (as root or with sudo), including a deb-src entry for apt.
# Extra arguments go to the monitor's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${WIN_BUILD_DIR:-$root/build-win}"
deps="$out/deps"
prefix="$deps/prefix"
jobs="$(nproc)"

say() { printf '[cross-windows] %s\n' "$*"; }
die() { printf '[cross-windows] error: %s\n' "$*" >&2; exit 1; }

source "$root/scripts/lib/apt.sh"

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build make libboost-dev libfmt-dev
  autoconf automake libtool esbuild)
mapfile -t missing < <(missing_packages "${packages[@]}")

# apt-get source needs deb-src entries; add them beside the existing deb ones when there are none.
has_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  need_root "add deb-src entries to apt's sources"
  say "adding deb-src entries for apt (source packages of the driver, libdeflate, libzstd and prometheus-cpp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" | $sudo tee "/etc/apt/sources.list.d/src-$(basename "$f")" >/dev/null
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -q '^deb ' "$f" || continue
    sed -n 's/^deb /deb-src /p' "$f" | $sudo tee "/etc/apt/sources.list.d/src-$(basename "$f")" >/dev/null
  done
  has_deb_src || die "could not add deb-src entries: add one for Debian bookworm to /etc/apt/sources.list.d/"
  apt_update
fi
apt_install "${missing[@]}"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || die "x86_64-w64-mingw32-g++-posix is missing (package g++-mingw-w64-x86-64-posix)"

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$deps/src" "$prefix/include" "$prefix/lib"

# Unpacks Debian's source package $1 (with Debian's patches applied) into $deps/src/$1-VERSION and
# prints that directory. The version must start with $2: the newest such version apt knows that
# can be downloaded (a mirror may serve the security archive's binaries but not its sources).
fetch_source() {
  local pkg="$1" want="$2" version dir
  local versions=()
  mapfile -t versions < <(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -V -r -u)
  [ "${#versions[@]}" -gt 0 ] || die "apt has no source package $pkg (is there a deb-src entry for bookworm?)"
  for version in "${versions[@]}"; do
    case "$version" in "$want"*) ;; *) continue ;; esac
    dir="$deps/src/$pkg-$version"
    if [ -f "$dir/.unpacked" ]; then
      printf '%s\n' "$dir"
      return
    fi
    say "fetching Debian's source package $pkg $version" >&2
    rm -rf "$dir" "$deps/src/dl-$pkg"
    mkdir -p "$deps/src/dl-$pkg"
    if ! (cd "$deps/src/dl-$pkg" && apt-get source -qq --download-only "$pkg=$version" >/dev/null 2>&1); then
      say "apt-get source $pkg=$version failed; trying an older version" >&2
      continue
    fi
    dpkg-source --no-check -x "$deps/src/dl-$pkg"/*.dsc "$dir" >/dev/null || die "unpacking $pkg failed"
    rm -rf "$deps/src/dl-$pkg"
    touch "$dir/.unpacked"
    printf '%s\n' "$dir"
    return
  done
  rm -rf "$deps/src/dl-$pkg"
  die "no source package $pkg $want* could be downloaded (apt knows: ${versions[*]})"
}

# Configures, builds and installs the CMake project in $2 for Windows (Release, into $prefix), with
# the configure flags that follow; its build directory and logs are $deps/$1-build and
# $deps/$1-{configure,build}.log.
build_dependency() {
  local name="$1" src="$2"
  shift 2
  rm -rf "$deps/$name-build"
  cmake -S "$src" -B "$deps/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMONITOR_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$deps/$name-configure.log" 2>&1 ||
    die "configuring $name failed; see $deps/$name-configure.log"
  cmake --build "$deps/$name-build" -j "$jobs" >"$deps/$name-build.log" 2>&1 ||
    die "building $name failed; see $deps/$name-build.log"
  cmake --install "$deps/$name-build" >/dev/null
}

# The MongoDB C driver, static, with Windows' own TLS (Secure Channel) and DNS (dnsapi, for SRV
# and TXT records); zlib wire compression from Debian's MinGW zlib, since Debian's source package
# leaves out the driver's bundled copy. Its sources spell some Windows headers in mixed case, which MinGW-w64's
# lower-case headers on a case-sensitive file system do not match: small forwarding headers do.
driver_stamp="$prefix/.mongo-c-driver-1.23.1-winssl-1"
if [ ! -f "$driver_stamp" ]; then
  src="$(fetch_source mongo-c-driver 1.23.1)"
  shim="$deps/header-case"
  mkdir -p "$shim"
  for h in Windows WinDNS Mstcpip; do
    lower="$(tr '[:upper:]' '[:lower:]' <<<"$h")"
    printf '#pragma once\n#include <%s.h>\n' "$lower" >"$shim/$h.h"
  done
  # MinGW-w64's C runtime declares C11's aligned_alloc but has none: take the driver's own
  # fallback there, as its Visual C++ builds do.
  sed -i 's/^#if __STDC_VERSION__ >= 201112L$/#if __STDC_VERSION__ >= 201112L \&\& !defined(_WIN32)/' \
    "$src/src/libbson/src/bson/bson-memory.c"
  grep -q '201112L && !defined(_WIN32)' "$src/src/libbson/src/bson/bson-memory.c" ||
    die "the driver's bson-memory.c is not as expected"
  # Windows libraries named in mixed case, for the same reason.
  sed -i 's/Bcrypt\.lib/bcrypt.lib/; s/Shlwapi\.lib/shlwapi.lib/' "$src/src/libmongoc/CMakeLists.txt"
  sed -i 's/RESOLV_LIBRARIES Dnsapi)/RESOLV_LIBRARIES dnsapi)/' "$src/build/cmake/FindResSearch.cmake"
  say "building the MongoDB C driver 1.23.1 for Windows (a few minutes on two cores)"
  build_dependency mongo-c-driver "$src" \
    -DCMAKE_C_FLAGS="-I$shim -D_WIN32_WINNT=0x0A00 -w" \
    -DENABLE_STATIC=ON -DENABLE_SHARED=OFF -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_SSL=WINDOWS -DENABLE_SRV=ON -DENABLE_SASL=OFF \
    -DENABLE_ZLIB=SYSTEM -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DENABLE_SNAPPY=OFF -DENABLE_ZSTD=OFF -DENABLE_ICU=OFF -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF \
    -DENABLE_MONGODB_AWS_AUTH=OFF -DENABLE_SHM_COUNTERS=OFF -DENABLE_UNINSTALL=OFF \
    -DENABLE_AUTOMATIC_INIT_AND_CLEANUP=OFF -DENABLE_MAN_PAGES=OFF -DENABLE_HTML_DOCS=OFF \
    -DENABLE_BSON=ON -DMONGO_USE_LLD=OFF -DBUILD_VERSION=1.23.1
  touch "$driver_stamp"
fi

# libdeflate, static, from its own Makefile (which knows MinGW).
deflate_stamp="$prefix/.libdeflate-1.14-1"
if [ ! -f "$deflate_stamp" ]; then
  src="$(fetch_source libdeflate 1.14)"
  say "building libdeflate 1.14 for Windows"
  make -C "$src" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
    libdeflatestatic.lib >"$deps/libdeflate-build.log" 2>&1 ||
    die "building libdeflate failed; see $deps/libdeflate-build.log"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefix/include/"
  touch "$deflate_stamp"
fi

# libzstd, static, single-threaded, from Debian's source package: the compressor only is needed,
# for the zstd replies browsers that offer zstd get.
zstd_stamp="$prefix/.libzstd-1.5.4-1"
if [ ! -f "$zstd_stamp" ]; then
  src="$(fetch_source libzstd 1.5.4)"
  say "building libzstd 1.5.4 for Windows"
  build_dependency libzstd "$src/build/cmake" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
  touch "$zstd_stamp"
fi

# prometheus-cpp's core (registry and text serialiser), static, from Debian's source package;
# the parts that serve or push metrics over HTTP (and need more libraries) are left out.
prometheus_stamp="$prefix/.prometheus-cpp-1.0.1-core-1"
if [ ! -f "$prometheus_stamp" ]; then
  src="$(fetch_source prometheus-cpp 1.0.1)"
  say "building prometheus-cpp 1.0.1 (core) for Windows"
  build_dependency prometheus-cpp "$src" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
    -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF
  touch "$prometheus_stamp"
fi

# libsodium (Argon2id password hashes and constant-time compares for sign-in), static, from
# Debian's source package (whose configure script autoreconf makes); SODIUM_STATIC is set by the monitor's
# build on Windows. Stack protection is left to the monitor's own flags (MinGW's needs libssp).
sodium_stamp="$prefix/.libsodium-1.0.18-1"
if [ ! -f "$sodium_stamp" ]; then
  src="$(fetch_source libsodium 1.0.18)"
  say "building libsodium 1.0.18 for Windows"
  rm -rf "$deps/libsodium-build"
  mkdir -p "$deps/libsodium-build"
  if [ ! -x "$src/configure" ]; then
    (cd "$src" && autoreconf -fi >"$deps/libsodium-autoreconf.log" 2>&1) ||
      die "making libsodium's configure script failed; see $deps/libsodium-autoreconf.log"
  fi
  (cd "$deps/libsodium-build" &&
    "$src/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
      --disable-ssp --disable-dependency-tracking CC=x86_64-w64-mingw32-gcc-posix \
      >"$deps/libsodium-configure.log" 2>&1) ||
    die "configuring libsodium failed; see $deps/libsodium-configure.log"
  make -C "$deps/libsodium-build" -j "$jobs" install >"$deps/libsodium-build.log" 2>&1 ||
    die "building libsodium failed; see $deps/libsodium-build.log"
  touch "$sodium_stamp"
fi

# OpenSSL (HTTPS through Beast's ssl_stream), static libraries only, from Debian's source package.
# Without assembly: the handshakes of a dashboard's few clients do not need its speed, and the C
# build has no tool beyond the compiler.
openssl_stamp="$prefix/.openssl-3.0-1"
if [ ! -f "$openssl_stamp" ]; then
  src="$(fetch_source openssl 3.0)"
  say "building OpenSSL 3.0 for Windows (libraries only; several minutes on two cores)"
  rm -rf "$deps/openssl-build"
  mkdir -p "$deps/openssl-build"
  (cd "$deps/openssl-build" &&
    perl "$src/Configure" mingw64 no-shared no-asm no-tests no-module \
      --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib \
      >"$deps/openssl-configure.log" 2>&1) ||
    die "configuring OpenSSL failed; see $deps/openssl-configure.log"
  make -C "$deps/openssl-build" -j "$jobs" build_libs >"$deps/openssl-build.log" 2>&1 ||
    die "building OpenSSL failed; see $deps/openssl-build.log"
  make -C "$deps/openssl-build" install_dev >>"$deps/openssl-build.log" 2>&1 ||
    die "installing OpenSSL failed; see $deps/openssl-build.log"
  touch "$openssl_stamp"
fi

# Header-only libraries, staged so that the build machine's /usr/include stays off the Windows
# include path: Boost (Beast, Asio) and fmt (FMT_HEADER_ONLY, with a package file of its own).
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/fmt "$prefix/include/fmt"
fmt_version="$(dpkg-query -W -f='${Version}' libfmt-dev | sed -E 's/^([0-9.]+).*/\1/')"
mkdir -p "$prefix/lib/cmake/fmt"
cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<'EOF'
# fmt, header-only (staged from Debian's libfmt-dev by scripts/cross-windows.sh).
get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
endif()
EOF
cat >"$prefix/lib/cmake/fmt/fmt-config-version.cmake" <<EOF
set(PACKAGE_VERSION "$fmt_version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF

# Configured afresh when a dependency was (re)built since, so that its find step sees it.
if [ ! -f "$out/build.ninja" ] || [ "$#" -gt 0 ] ||
  [ -n "$(find "$prefix" -maxdepth 1 -name '.*' -type f -newer "$out/CMakeCache.txt")" ]; then
  say "configuring $out (preset mingw)"
  # The preset names the toolchain and the options, with the dependencies under build-win/; a build
  # directory elsewhere (WIN_BUILD_DIR) has its own.
  elsewhere=()
  if [ "$out" != "$root/build-win" ]; then
    elsewhere=(-DMONITOR_WIN_PREFIX="$prefix" -DBoost_INCLUDE_DIR="$prefix/include" -DOPENSSL_ROOT_DIR="$prefix")
  fi
  cmake -S "$root" --preset mingw -B "$out" "${elsewhere[@]}" "$@" >/dev/null
fi
say "building monitor.exe (and the cmd.exe stand-in of the Windows tests)"
cmake --build "$out" --target monitor cmd_standin
say "built $out/bin/monitor.exe"
