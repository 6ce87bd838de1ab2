#!/bin/sh
# Installs the Debian packages of the lists given (default: tools/build-packages.txt and
# tools/packages.txt, what the build and the tests need) that are not installed yet
# (apt-get, as root or through sudo). SHEAFOUT_FORCE_INSTALL=1 installs them all the same.
set -e
dir="$(dirname "$0")"
[ $# -gt 0 ] || set -- "$dir/build-packages.txt" "$dir/packages.txt"
all=$(cat "$@" | grep -v '^[[:space:]]*#' | tr -s '[:space:]' ' ')
need=""
for p in $all; do
  case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" in
    *"ok installed") ;;
    *) need="$need $p" ;;
  esac
done
[ -n "$SHEAFOUT_FORCE_INSTALL" ] && need="$all"
[ -z "$need" ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "tools/setup.sh: installing$need" >&2
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends $need
