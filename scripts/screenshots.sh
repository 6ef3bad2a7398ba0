#!/usr/bin/env bash
# Renders the root view in the light, dark and pure-black themes at 1000 and
# 500 px wide, the toast card and the title strip, the home frame and
# dashboard at both widths, the account page with its dialogs and sheets, and
# the tools page with the settings, resources, logs, developer and about
# screens it opens, under Xvfb, with the
# GPU-style renderer (so shader effects draw too), into the directory given
# (default /tmp/quarn-screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-/tmp/quarn-screenshots}"
mkdir -p "$out"
cmake --preset default >/dev/null
cmake --build --preset default --target app_tests
# One program holds the app's tests; --package picks those of one package.
tests=build/default/tests
app="$(pwd)/app"
export QUARN_SCREENSHOT_DIR="$(cd "$out" && pwd)"
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/views" --gtest_filter='RootViewTest.RootViewInEachThemeAndWidth:RootViewTest.TheToast*:RootViewTest.TheTitle*'
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/widgets" --gtest_filter='ComponentsTest.*:ScreensTest.*'
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/home" --gtest_filter='HomeViewTest.*'
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/account" --gtest_filter='AccountViewTest.*'
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/views/tools" --gtest_filter='ToolsViewTest.*:ScreensViewTest.*'
# The theme, hot-key and DNS screens alone in their own processes, so that
# they are drawn in the app's own control style.
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/views/tools" --gtest_filter='ToolsViewTest.ThemeAndHotKeyScreensShowTheTablesLabels'
xvfb-run -a -s '-screen 0 1280x1024x24' env QT_QPA_PLATFORM=xcb \
  "$tests/app_tests" --package="$app/views/config" --gtest_filter='ConfigViewTest.DnsPageAndDialogShowTheTablesLabels'
ls "$QUARN_SCREENSHOT_DIR"/*.png
