#!/usr/bin/env bash
# Headless Chromium for the report test (Debian's `chromium`). Installed with
# apt-get when running as root and missing; otherwise the report test skips
# and says why. Never fails the build: the browser is a test tool, not a
# dependency of fen-quill.
set -uo pipefail
if command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "browser: chromium is not installed (as root: apt-get install chromium); the report test will skip"
  exit 0
fi
echo "browser: installing chromium for the report test"
if ! (apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1; }); then
  echo "browser: could not install chromium; the report test will skip"
fi
exit 0
