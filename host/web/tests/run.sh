#!/usr/bin/env bash
# Browser tests of the studio page: installs the test dependency (npm ci,
# falling back to what is already installed when offline), then runs the
# tests in headless Chromium. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "run.sh: installing chromium" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium >/dev/null ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium >/dev/null; }
  else
    echo "run.sh: chromium is missing (apt-get install chromium)" >&2
    exit 1
  fi
fi

# npm ci starts by deleting node_modules, so it only runs when the locked
# version is not already there (which also keeps offline runs working).
locked=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$locked" != "$installed" ]; then
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error ||
    { echo "run.sh: cannot install playwright-core $locked" >&2; exit 1; }
fi

exec node --test --test-concurrency=1 --test-timeout=180000 studio.test.mjs
