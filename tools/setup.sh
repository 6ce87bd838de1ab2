#!/bin/sh
# Installs what the build and the tests need, when something is missing (Debian).
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
command -v tmux >/dev/null 2>&1 || need="$need tmux"
command -v socat >/dev/null 2>&1 || need="$need socat"
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v dosbox >/dev/null 2>&1 || need="$need dosbox"
command -v clang++ >/dev/null 2>&1 || need="$need clang"
[ -f /usr/include/term.h ] || need="$need libncurses-dev"
[ -f /usr/include/vterm.h ] || need="$need libvterm-dev"
if [ -n "$need" ] || [ -n "$SHEAFOUT_FORCE_INSTALL" ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev tmux socat python3 dosbox clang libclang-rt-14-dev binutils libncurses-dev libvterm-dev $need
fi
