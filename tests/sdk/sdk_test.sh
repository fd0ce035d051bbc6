#!/usr/bin/env bash
# The SDK as a machine builder gets it: installed into a scratch prefix (cmake --install)
# or unpacked from the varkelon and varkelon-dev packages into a scratch root, the
# examples built against it alone, and then
#   prefix:  every C++ block of docs/embedding.md built (tests/sdk/snippets/extract.py),
#            the headless example also built with pkg-config alone, every public header
#            compiled alone, the Designer plugin loaded and a Stamp created through it,
#            the headless example run on a private mosquitto and varkelon-plc-sim (with
#            the station simulator) until its stations are in order, and the Qt
#            example's screenshot taken offscreen;
#   package: the Qt example's screenshot, from the programs built against the root.
# and, in roots made of this machine with packages taken out and put in
# (tests/sdk/package_root.py):
#   runtime-root: the headless example built with pkg-config where both packages are
#            installed, then started where only the varkelon package is (no -dev
#            package, no pkgconfig folder);
#   core-alone: the shipped core example built with CMake against Varkelon::Core alone
#            and run, where Qt's, nlohmann-json's, libmosquitto's and libmodbus's -dev
#            packages are not installed (and find_package of Qt fails there);
# and
#   subproject: a project that takes this source tree in by add_subdirectory and builds
#            the core example on Varkelon::Core, then runs it.
#   tests/sdk/sdk_test.sh prefix|subproject SOURCE_DIR BUILD_DIR
#   tests/sdk/sdk_test.sh package|runtime-root|core-alone SOURCE_DIR BUILD_DIR PACKAGE_DIR VERSION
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
    build_project core-station "$source_dir/examples/core-station" "$prefix"
    build_project check "$source_dir/tests/sdk/check" "$prefix"
    # Every C++ block of docs/embedding.md, as a reader copies it.
    run_logged "$work/snippets-extract.log" /usr/bin/python3 \
      "$source_dir/tests/sdk/snippets/extract.py" "$source_dir/docs/embedding.md" "$work/snippets"
    build_project snippets "$work/snippets" "$prefix"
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
    step "built the examples (the headless one with pkg-config too);" \
      "$(grep -o 'public headers: [0-9]*' "$work/check.log"), each compiled alone;" \
      "docs/embedding.md: $(cat "$work/snippets-extract.log")"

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
  runtime-root | core-alone)
    package_dir=${4:?package dir}
    version=${5:?version}
    debs=()
    for package in varkelon varkelon-dev; do
      deb=$package_dir/${package}_${version}_amd64.deb
      [ -f "$deb" ] || fail "no $deb"
      debs+=("$deb")
    done
    share=$work/share
    mkdir -p "$share"
    # in_root LOG ARGS... -- COMMAND: COMMAND in a root of package_root.py (exit 77:
    # this machine cannot make one, the test is skipped).
    in_root() {
      local log=$1 status=0
      shift
      /usr/bin/python3 "$source_dir/tests/sdk/package_root.py" --share "$share" "$@" \
        > "$log" 2>&1 || status=$?
      if [ "$status" -eq 77 ]; then
        cat "$log"
        exit 77
      fi
      if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        fail "in the root: exit code $status (whole output in $log)"
      fi
    }
  ;;&
  runtime-root)
    cp "$source_dir/examples/headless-line/main.cpp" "$share/main.cpp"
    in_root "$work/build-root.log" --deb "${debs[0]}" --deb "${debs[1]}" -- \
      'set -e; cd /tmp/share
       g++ ${CXXFLAGS:-} -std=c++20 -o headless-line main.cpp \
         $(pkg-config --cflags --libs varkelon-runtime) ${LDFLAGS:-}
       readelf -d headless-line | grep -E "RUNPATH|RPATH"'
    step "built with pkg-config where varkelon-dev is installed: $(grep -o 'R[UN]*PATH.*' "$work/build-root.log")"
    cat > "$share/line.ini" << 'INI'
[General]
LogfilePath=/tmp/share/logs
[Mqtt]
Host=127.0.0.1
Port=1
[Modbus]
Host=127.0.0.1
Port=1
TagMap=tags.csv
INI
    mkdir -p "$share/logs"
    # Only the runtime package: every -dev package out, and the pkgconfig folder (here
    # also a debugger's .pc lies in it; on a line computer only -dev packages make it).
    in_root "$work/run-root.log" --drop '.*-dev' --hide "/usr/lib/$(gcc -print-multiarch)/pkgconfig" \
      --deb "${debs[0]}" -- \
      'set -e; cd /tmp/share
       if [ -e /usr/include/varkelon ] || [ -e /usr/lib/$(uname -m)-linux-gnu/pkgconfig ]; then
         echo "the root holds the SDK or a pkgconfig folder"; exit 1; fi
       ./headless-line --help > /dev/null
       varkelon-host --station M1:1 --write-tag-map tags.csv
       status=0
       timeout --preserve-status -s TERM 3 ./headless-line --settings line.ini --station M1:1 > run.log 2>&1 || status=$?
       cat run.log
       [ "$status" -eq 0 ] && grep -q "^M1:1: status " run.log'
    step "started where only varkelon is installed: $(grep -m 1 '^M1:1: status' "$work/run-root.log")"
    ;;
  core-alone)
    cat > "$share/core.ini" << 'INI'
[General]
LogfilePath=/tmp/share/logs
INI
    mkdir -p "$share/logs" "$share/qt-probe"
    # The control of the root: a project that asks for Qt must not configure there.
    cat > "$share/qt-probe/CMakeLists.txt" << 'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(qt_probe LANGUAGES CXX)
find_package(Qt6 REQUIRED COMPONENTS Core)
CMAKE
    in_root "$work/core-root.log" \
      --drop '(lib)?qt6.*-dev(-tools)?|nlohmann-json3-dev|libmosquitto-dev|libmodbus-dev' \
      --deb "${debs[0]}" --deb "${debs[1]}" -- \
      'set -e; cd /tmp/share
       if cmake -S qt-probe -B qt-probe/build > qt-probe.log 2>&1; then
         echo "Qt is found in the root"; exit 1; fi
       if [ -e /usr/include/mosquitto.h ] || [ -e /usr/include/modbus ] || [ -e /usr/include/nlohmann ]; then
         echo "a backend library'"'"'s headers are in the root"; exit 1; fi
       examples=/usr/share/doc/varkelon-dev/examples
       cmake -S $examples/core-station -B core -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > core-configure.log
       cmake --build core > core-build.log
       core/core-station --ticks 5 --interval-ms 0 --settings core.ini | tee core.log
       grep -q "^status code 3$" core.log && [ "$(tail -n 1 core.log)" = "status code 0" ]
       # The whole SDK asks for what it needs, by package.
       if cmake -S $examples/headless-line -B whole > whole.log 2>&1; then
         echo "the headless example configured without Qt"; exit 1; fi
       tr -s " \n" "  " < whole.log | grep -q "install the Debian packages [a-z0-9 -]*qt6-base-dev" ||
         { cat whole.log; exit 1; }'
    step "core example built and run on Varkelon::Core where Qt's -dev packages are not:" \
      "$(grep -c '^status code' "$share/core.log") status writes, the last 0"
    ;;
  subproject)
    out=$work/outer
    run_logged "$work/outer-configure.log" cmake -S "$source_dir/tests/sdk/subproject" -B "$out" \
      -DVARKELON_SOURCE="$source_dir" -DCMAKE_BUILD_TYPE=Release
    run_logged "$work/outer-build.log" cmake --build "$out" -j2
    printf '[General]\nLogfilePath=%s\n' "$work/logs" > "$work/core.ini"
    mkdir -p "$work/logs"
    run_logged "$work/outer-run.log" "$out/core-station" --ticks 5 --interval-ms 0 \
      --settings "$work/core.ini"
    grep -q "^status code 3$" "$work/outer-run.log" || { cat "$work/outer-run.log" >&2; fail "not in order"; }
    [ -d "$out/varkelon/bin/lang" ] || fail "no language files beside the core"
    step "built and ran the core example in a project that takes Varkelon in by add_subdirectory"
    ;;
  *) fail "unknown mode $mode" ;;
esac
step "passed"
