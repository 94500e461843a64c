# Debian packages for the project's scripts (sourced, not run): which are missing, and installing
# them as root or through sudo. The caller defines `say` and `die`.

# Prints those of the given packages that are not installed, one per line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Sets `sudo` to what runs a command as root: nothing for root, else sudo. Dies naming what needs
# root ("$*") when neither is at hand.
need_root() {
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root or sudo to $*"
    sudo=sudo
  fi
}

# Refreshes apt's package lists, once per script unless `apt_updated` is cleared.
apt_updated=""
apt_update() {
  [ -n "$apt_updated" ] && return 0
  need_root "update apt's package lists"
  $sudo apt-get update -qq
  apt_updated=1
}

# Installs the given packages quietly; nothing when none are given.
apt_install() {
  (($#)) || return 0
  need_root "install: $*"
  say "installing Debian packages: $*"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
