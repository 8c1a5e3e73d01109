#!/usr/bin/env bash
# The main job as a user runs it (./run.sh demo runs `ztk demo`): it must
# exit 0, print the table's rows and every check as passed, and its --json
# form must be one object whose checks are all true.
set -u
ztk=$1
out=$("$ztk" demo) || { echo "ztk demo exited with $?"; printf '%s\n' "$out"; exit 1; }
fail() { echo "$1"; printf '%s\n' "$out"; exit 1; }
for row in "bytes read" "blocks copied out" "extents in backup" "freeze window" "throughput"; do
	grep -q "^  $row  " <<<"$out" || fail "no table row: $row"
done
checks=(
	"full image equals sda1 at the first snapshot"
	"second backup is an incremental of changed extents only"
	"applied image equals sda1 at the second snapshot"
	"chain verifies against its manifests"
	"no session or backing file left"
	"clean shutdown: no leak, no debug-check report"
)
for check in "${checks[@]}"; do
	grep -qxF "check: $check: passed" <<<"$out" || fail "check not passed: $check"
done
[ "$(grep -c '^check: ' <<<"$out")" = ${#checks[@]} ] || fail "unexpected checks"
grep -q "^result: all ${#checks[@]} checks passed in " <<<"$out" || fail "no result line"

out=$("$ztk" demo --json) || fail "ztk demo --json exited with $?"
python3 - "$out" <<'PY' || exit 1
import json, sys
d = json.loads(sys.argv[1])
assert d["ok"] is True, d
assert len(d["checks"]) == 6 and all(v is True for v in d["checks"].values()), d["checks"]
for kind in ("full", "incremental"):
    for key in ("bytes_read", "blocks_copied_out", "extents_copied", "extents_total", "freeze_window_ns", "mib_per_second"):
        assert key in d[kind], (kind, key)
assert d["full"]["kind"] == "full" and d["incremental"]["kind"] == "incremental"
assert 0 < d["incremental"]["extents_copied"] < d["incremental"]["extents_total"]
PY
