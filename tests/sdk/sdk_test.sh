#!/usr/bin/env bash
# The SDK as a machine builder gets it: installed into a scratch prefix (cmake --install)
# or unpacked from the varkelon and varkelon-dev packages into a scratch root, the two
# examples built against it alone, and then
#   prefix:  the headless example also built with pkg-config alone, every public header
#            compiled alone, the Designer plugin loaded and a Stamp created through it,
#            the headless example run on a private mosquitto and varkelon-plc-sim (with
#            the station simulator) until its stations are in order, and the Qt
#            example's screenshot taken offscreen;
#   package: the Qt example's screenshot, from the programs built against the root.
#   tests/sdk/sdk_test.sh prefix SOURCE_DIR BUILD_DIR
#   tests/sdk/sdk_test.sh package SOURCE_DIR BUILD_DIR PACKAGE_DIR VERSION
set -euo pipefail
mode=${1:?mode}
source_dir=$(cd "${2:?source dir}" && pwd)
build_dir=$(cd "${3:?build dir}" && pwd)
start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/varkelon-sdk.XXXXXX")
. "$source_dir/tools/run-lib.sh"
trap 'run_stop_all; rm -rf "$work"' EXIT

step() { echo "sdk-test [$(($(date +%s) - start)) s]: $*"; }
fail() {
  echo "sdk-test: FAILED: $*" >&2
  exit 1
}
# run_logged LOG CMD...: runs CMD with its output in LOG, shown when it fails.
run_logged() {
  local log=$1
  shift
  if ! "$@" > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$* (whole output in $log)"
  fi
}
# build_project NAME SOURCE PREFIX: configures and builds a project against PREFIX alone
# (no path into the source tree but the project's own); in the background, see wait_builds.
build_pids=()
build_project() {
  local name=$1 source=$2 prefix=$3
  (
    cmake -S "$source" -B "$work/$name" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
      cmake --build "$work/$name" -j2
  ) > "$work/$name.log" 2>&1 &
  build_pids+=("$!:$name")
}
wait_builds() {
  local entry failed=""
  for entry in "${build_pids[@]}"; do
    wait "${entry%%:*}" || failed+=" ${entry#*:}"
  done
  build_pids=()
  for name in $failed; do
    tail -n 40 "$work/$name.log" >&2
  done
  [ -z "$failed" ] || fail "building against the SDK:$failed"
}
# screenshot PROGRAM: the Qt example on the simulation, offscreen; the file must be a PNG.
screenshot() {
  cat > "$work/sim.ini" << INI
[General]
LogfilePath=$work/logs
INI
  mkdir -p "$work/logs"
  run_logged "$work/screenshot.log" env QT_QPA_PLATFORM=offscreen timeout 30 "$1" \
    --settings "$work/sim.ini" --screenshot "$work/window.png"
  [ -s "$work/window.png" ] || fail "no screenshot"
  [ "$(head -c 8 "$work/window.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "the screenshot is no PNG"
  # Kept beside the build's other screenshots, for a look at what an embedder gets.
  mkdir -p "$build_dir/screenshots"
  cp "$work/window.png" "$build_dir/screenshots/sdk_stamp_window_$mode.png"
  step "screenshot: $(stat -c %s "$work/window.png") bytes of PNG"
}

case "$mode" in
  prefix)
    prefix=$work/prefix
    step "installing into $prefix"
    run_logged "$work/install.log" cmake --install "$build_dir" --prefix "$prefix"
    build_project stamp-window "$source_dir/examples/stamp-window" "$prefix"
    build_project headless-line "$source_dir/examples/headless-line" "$prefix"
    build_project check "$source_dir/tests/sdk/check" "$prefix"
    # The headless example once more, with the compiler and pkg-config alone (and the
    # flags of a sanitized build, see CMake's test).
    (
      export PKG_CONFIG_PATH=$prefix/lib/$(gcc -print-multiarch)/pkgconfig
      # shellcheck disable=SC2046,SC2086  # the flags are lists of words
      g++ ${CXXFLAGS:-} -std=c++20 -o "$work/headless-line-pc" \
        "$source_dir/examples/headless-line/main.cpp" \
        $(pkg-config --cflags --libs varkelon-runtime) ${LDFLAGS:-}
    ) > "$work/pkg-config.log" 2>&1 &
    build_pids+=("$!:pkg-config")
    wait_builds
    run_logged "$work/help.log" "$work/headless-line-pc" --help
    # Bad input: one clear message and exit code 2, before anything connects.
    status=0
    "$work/headless-line/headless-line" --station "M 1:x" > "$work/bad.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] && grep -q "^headless-line: --station: " "$work/bad.log" ||
      { cat "$work/bad.log" >&2; fail "a bad --station gave exit code $status"; }
    step "built both examples (the headless one with pkg-config too);" \
      "$(grep -o 'public headers: [0-9]*' "$work/check.log"), each compiled alone"

    plugin=$(find "$prefix" -path '*/plugins/designer/*.so' | head -n 1)
    [ -n "$plugin" ] || fail "no Designer plugin under $prefix"
    run_logged "$work/designer.log" env QT_QPA_PLATFORM=offscreen "$work/check/designer-check" \
      "$plugin"
    step "$(grep "^created" "$work/designer.log")"

    # The line: broker, PLC simulator and the stations' simulator, then the example.
    bin=$prefix/bin
    run_stations=(--station M1:1 --station M1:2)
    run_start_broker "$work"
    run_start_plc_sim "$bin" "$work"
    run_write_line_settings "$work/line.ini" "$work/logs"
    mkdir -p "$work/logs"
    "$bin/varkelon-station-sim" --settings "$work/line.ini" "${run_stations[@]}" \
      > "$work/station-sim.log" 2>&1 &
    run_pids+=("$!")
    "$work/headless-line/headless-line" --settings "$work/line.ini" "${run_stations[@]}" \
      > "$work/headless.log" 2>&1 &
    headless=$!
    run_pids+=("$headless")
    for _ in $(seq 300); do
      grep -q "^all 2 stations in order$" "$work/headless.log" && break
      kill -0 "$headless" 2> /dev/null || break
      sleep 0.1
    done
    if ! grep -q "^all 2 stations in order$" "$work/headless.log"; then
      cat "$work/headless.log" "$work/station-sim.log" >&2
      fail "the headless example's stations were not in order within 30 s"
    fi
    step "headless example: $(grep -c 'status 3' "$work/headless.log") stations in order"
    kill -TERM "$headless"
    status=0
    wait "$headless" || status=$?
    unset 'run_pids[${#run_pids[@]}-1]'
    [ "$status" -eq 0 ] || { cat "$work/headless.log" >&2; fail "it ended with $status on SIGTERM"; }

    screenshot "$work/stamp-window/stamp-window"
    ;;
  package)
    package_dir=${4:?package dir}
    version=${5:?version}
    root=$work/root
    for package in varkelon varkelon-dev; do
      deb=$package_dir/${package}_${version}_amd64.deb
      [ -f "$deb" ] || fail "no $deb"
      run_logged "$work/unpack.log" dpkg-deb -x "$deb" "$root"
    done
    step "unpacked varkelon and varkelon-dev into $root"
    build_project stamp-window "$source_dir/examples/stamp-window" "$root/usr"
    build_project headless-line "$source_dir/examples/headless-line" "$root/usr"
    wait_builds
    step "built both examples against the packages"
    screenshot "$work/stamp-window/stamp-window"
    ;;
  *) fail "unknown mode $mode" ;;
esac
step "passed"
