#!/bin/sh
# Installs the Debian packages of tools/packages.txt that are not installed yet (apt-get,
# as root or through sudo). SHEAFOUT_FORCE_INSTALL=1 installs the whole list all the same.
set -e
list="$(dirname "$0")/packages.txt"
all=$(grep -v '^[[:space:]]*#' "$list" | tr -s '[:space:]' ' ')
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
