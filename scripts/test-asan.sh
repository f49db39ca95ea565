#!/usr/bin/env bash
# The test suite against extensions built with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Builds a separate, instrumented copy of the package into build/asan-site (the venv's own
# install is left alone), then runs pytest with that copy first on the path and the gcc ASan
# runtime preloaded. The interpreter is not instrumented, so leak detection is off; the
# reliability tests count references and objects instead. PYTHONMALLOC=malloc sends every
# Python object through malloc, so ASan sees each one's lifetime (pymalloc would hide a
# use after free inside its arenas).
# scripts/asan-suppressions.txt leaves out what the runtime reports about its own buffers.
#
#   bash scripts/test-asan.sh                 # the whole suite
#   bash scripts/test-asan.sh tests/test_reliability_leaks.py -x
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
SITE=build/asan-site
CXX=${CXX:-g++}

echo "== building the sanitized extensions into $SITE"
rm -rf "$SITE"
"$PY" -m pip install -q --no-deps --no-build-isolation --target "$SITE" \
  -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VELMORA_SANITIZE=ON .

ASAN_RUNTIME=$("$CXX" -print-file-name=libasan.so)
# The C++ runtime loaded up front too: ASan resolves its exception-throw interceptor at
# start-up, and the extensions throw C++ exceptions internally.
CXX_RUNTIME=$("$CXX" -print-file-name=libstdc++.so)
for lib in "$ASAN_RUNTIME" "$CXX_RUNTIME"; do
  [ -f "$lib" ] || { echo "runtime not found: $lib"; exit 1; }
done
for so in "$SITE"/velmora/*.so; do
  ldd "$so" | grep libasan >/dev/null || { echo "$so is not linked against ASan"; exit 1; }
done

# Reports go to files as well: pytest captures the stderr of a test that aborts.
LOGS=build/asan-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"

export PYTHONPATH="$PWD/$SITE${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$ASAN_RUNTIME $CXX_RUNTIME"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$PWD/$LOGS/asan:suppressions=$PWD/scripts/asan-suppressions.txt${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$LOGS/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc

# The suite must run against the instrumented copy, not the venv's.
"$PY" - <<'PYEOF'
import velmora.blockwise_velmora as bw, velmora.clean_velmora as cv
for m in (bw, cv):
    assert "/build/asan-site/" in m.__file__, m.__file__
    print("using", m.__file__)
PYEOF

echo "== pytest under ASan and UBSan"
if [ $# -eq 0 ]; then set -- tests; fi
status=0
"$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?

# Tests marked as expected failures crash on purpose; their reports land here too.
reports=$(find "$LOGS" -type f | sort)
if [ -n "$reports" ]; then
  echo "== sanitizer reports ($(echo "$reports" | wc -l)), first lines of each:"
  for r in $reports; do
    echo "-- $r"
    grep -m3 -E "ERROR|runtime error|SUMMARY|CHECK failed" "$r" || head -3 "$r"
  done
else
  echo "== no sanitizer reports"
fi
exit $status
