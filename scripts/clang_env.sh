#!/usr/bin/env bash
# The clang toolchain of `make fuzz` and `make test-sanitize`: clang 19 with
# libFuzzer and the sanitizer runtimes, from Debian. (Debian's clang 14 cannot
# build the core: its libstdc++ <expected> needs the concepts of clang 16 on.)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian.sh
missing=()
command -v clang++-19 >/dev/null 2>&1 || missing+=(clang-19)
[ -f /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ] || missing+=(libclang-rt-19-dev)
install_debian clang_env "${missing[@]}"
