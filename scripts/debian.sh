# Sourced by the setup scripts: `install_debian WHO PACKAGE...` installs the
# packages with apt-get when running as root, else names them and fails.
install_debian() {
  local who=$1
  shift
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "$who: installing Debian packages: $*"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "$@" >/dev/null
  else
    echo "$who: fen-quill needs these Debian packages: $*" >&2
    echo "$who: install them with: sudo apt-get install $*" >&2
    exit 1
  fi
}
