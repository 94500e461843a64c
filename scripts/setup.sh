#!/usr/bin/env bash
# Installs what building, running and testing the monitor needs, and only what is missing.
# Safe to run again. Needs root or sudo for the system packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }
source "$root/scripts/lib/apt.sh"

packages=(
  g++ cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libboost-dev libfmt-dev libdeflate-dev libzstd-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  chromium esbuild
  libsodium-dev libssl-dev
  dnsmasq-base iproute2 openssl
  prometheus
  openjdk-17-jdk-headless maven
)
mapfile -t missing < <(missing_packages "${packages[@]}")
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
apt_install "${missing[@]}"

# The Java test database (tools/javadb) is built by Maven from Maven Central with Java 17.
command -v mvn >/dev/null || die "mvn is missing after installing maven"
java_major="$(java -version 2>&1 | sed -nE '1s/.*version "([0-9]+).*/\1/p')"
[ "${java_major:-0}" -ge 17 ] || die "Java 17 or newer is needed for the Java test database, found ${java_major:-none}"

# The FerretDB test database is a Go program; its server library needs Go 1.24 or newer.
command -v go >/dev/null || die "Go 1.24 or newer is needed to build the test database (tools/testdb); install it and run again"
go_minor="$(go env GOVERSION | sed -E 's/^go1\.([0-9]+).*/\1/')"
[ "${go_minor:-0}" -ge 24 ] || die "Go 1.24 or newer is needed, found $(go env GOVERSION)"

if [ ! -d "$root/tests/browser/node_modules" ] || [ "$root/tests/browser/package-lock.json" -nt "$root/tests/browser/node_modules" ]; then
  say "installing the browser tests' npm packages"
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error) && touch "$root/tests/browser/node_modules"
fi
say "ready"
