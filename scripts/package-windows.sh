#!/usr/bin/env bash
# Builds the Windows release archive: cross-builds monitor.exe (scripts/cross-windows.sh) and packs
# dist/monitor-VERSION-windows-x64.zip with monitor.exe, README.txt and the licence texts of every
# library linked into it. VERSION is the project's version in CMakeLists.txt. Prints the archive's
# path on its last line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${WIN_BUILD_DIR:-$root/build-win}"
dist="${DIST_DIR:-$root/dist}"

say() { printf '[package-windows] %s\n' "$*" >&2; }
die() { printf '[package-windows] error: %s\n' "$*" >&2; exit 1; }
source "$root/scripts/lib/apt.sh"

mapfile -t missing < <(missing_packages zip)
apt_install "${missing[@]}"

"$root/scripts/cross-windows.sh" >&2

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")"
[ -n "$version" ] || die "no project version in $out/CMakeCache.txt"
name="monitor-$version-windows-x64"
stage="$(mktemp -d "${TMPDIR:-/tmp}/monitor-package.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir/licenses"

cp "$out/bin/monitor.exe" "$dir/"
# Text files with Windows line ends, for every editor there.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
sed "s/@VERSION@/$version/g" "$root/scripts/windows/README.txt.in" >"$stage/README.txt"
crlf "$stage/README.txt" "$dir/README.txt"

# Licence texts: from the sources the static libraries were built from, or Debian's copyright
# files of the packages whose code is compiled in (header-only libraries, the MinGW-w64 runtime,
# GCC's runtime libraries).
driver_src="$(ls -d "$out"/deps/src/mongo-c-driver-1.23.1* | head -1)"
deflate_src="$(ls -d "$out"/deps/src/libdeflate-1.14* | head -1)"
zstd_src="$(ls -d "$out"/deps/src/libzstd-1.5.4* | head -1)"
prometheus_src="$(ls -d "$out"/deps/src/prometheus-cpp-1.0.1* | head -1)"
sodium_src="$(ls -d "$out"/deps/src/libsodium-1.0.18* | head -1)"
openssl_src="$(ls -d "$out"/deps/src/openssl-3.0* | head -1)"
for d in "$driver_src" "$deflate_src" "$zstd_src" "$prometheus_src" "$sodium_src" "$openssl_src"; do
  [ -d "$d" ] || die "the dependency sources are missing under $out/deps/src"
done
licence() {  # licence NAME SOURCE-FILE
  [ -s "$2" ] || die "licence text $2 is missing"
  crlf "$2" "$dir/licenses/$1.txt"
}
licence mongo-c-driver-and-libbson "$driver_src/COPYING"
licence mongo-c-driver-third-party-notices "$driver_src/THIRD_PARTY_NOTICES"
licence libdeflate "$deflate_src/COPYING"
# zstd is offered under BSD or GPLv2; it is used under the BSD licence.
licence zstd "$zstd_src/LICENSE"
licence prometheus-cpp "$prometheus_src/LICENSE"
licence libsodium "$sodium_src/LICENSE"
licence openssl "$openssl_src/LICENSE.txt"
licence fmt /usr/share/doc/libfmt-dev/copyright
licence zlib /usr/share/doc/libz-mingw-w64-dev/copyright
licence mingw-w64-runtime-and-winpthreads /usr/share/doc/mingw-w64-x86-64-dev/copyright
licence gcc-runtime-libstdc++-libgcc /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
# Boost (Beast, Asio): its one licence, from Debian's copyright file of the headers. Its text is the indented paragraph that follows the stand-alone "License: BSL-1.0" line.
awk 'prev == "License: BSL-1.0" && /^ Boost Software License/ {on = 1} on && /^[^ ]/ {exit}
     on {sub(/^ /, ""); if ($0 == ".") $0 = ""; print} {prev = $0}' \
  /usr/share/doc/libboost1.74-dev/copyright >"$stage/boost.txt"
grep -q "Boost Software License - Version 1.0" "$stage/boost.txt" || die "Boost's licence text not found"
licence boost "$stage/boost.txt"

mkdir -p "$dist"
rm -f "$dist/$name.zip"
(cd "$stage" && zip -q -r -X "$dist/$name.zip" "$name")
say "built $dist/$name.zip"
echo "$dist/$name.zip"
