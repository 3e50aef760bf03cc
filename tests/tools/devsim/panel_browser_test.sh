#!/bin/sh
# Runs the front panel's browser test with node's test runner, or says what is missing and
# exits 77 (skipped) when node, chromium or playwright-core is not installed.
#   panel_browser_test.sh NODE TEST.js   (DEVSIM, CHROMIUM, PANEL_NODE_MODULES, ARTIFACTS set)
node=$1
test=$2
skip() {
  echo "skipped: $1"
  exit 77
}
[ -x "$node" ] || skip "node is not installed (apt-get install nodejs)"
[ -x "$CHROMIUM" ] || skip "chromium is not installed (apt-get install chromium)"
[ -d "$PANEL_NODE_MODULES/playwright-core" ] || skip "playwright-core is not installed (make deps)"
exec "$node" --test --test-reporter=tap "$test"
