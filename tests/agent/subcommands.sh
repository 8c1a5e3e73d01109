#!/usr/bin/env bash
# Every subcommand as a user runs it: a server in the background, two
# backups with a workload in between, apply, verify, status and stop; a
# second server on the same disk refused; failures through ztk with their
# messages and exit codes; the --json form of each parses.
set -u
ztk=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/ztk-subcommands.XXXXXX")
sock=$dir/ztk.sock
server=
cleanup() {
	[ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; [ -f "$dir/serve.out" ] && cat "$dir/serve.out"; exit 1; }
json() { python3 -c 'import json, sys; d = json.load(sys.stdin); assert '"$1"', d' || fail "json: $1"; }
expect() { # expect <exit code> <text in output> <command...>
	local code=$1 text=$2; shift 2
	out=$("$@" 2>&1); local rc=$?
	[ "$rc" = "$code" ] || fail "$* exited with $rc, not $code: $out"
	grep -qF -- "$text" <<<"$out" || fail "$* did not say '$text': $out"
}

expect 2 "A subcommand is required" "$ztk"
expect 2 "--chain is required" "$ztk" backup --device sda1
expect 0 "serve" "$ztk" --help
expect 0 "--backing-dir" "$ztk" serve --help
expect 0 "driver 6.12.0 build 499" "$ztk" version
"$ztk" version --json | json 'd["ok"] and d["driver"] == "6.12.0 build 499"'
expect 1 "no ztk server listens on $sock" "$ztk" status --socket "$sock"

"$ztk" serve --disk "$dir/disk.img:18M" --socket "$sock" --backing-dir "$dir/backing" >"$dir/serve.out" 2>&1 &
server=$!
for _ in $(seq 200); do "$ztk" status --socket "$sock" >/dev/null 2>&1 && break; sleep 0.05; done
expect 0 "sda1" "$ztk" status --socket "$sock"
expect 1 "disk image $dir/disk.img is already served by another ztk server (pid $server, socket $sock)" \
	"$ztk" serve --disk "$dir/disk.img" --socket "$dir/other.sock"

"$ztk" status --socket "$sock" --json | json 'd["ok"] and len(d["sessions"]) == 0 and any(x["name"] == "sda2" for x in d["devices"])'
expect 1 "source device sdq1 does not exist" "$ztk" backup -d sdq1 -c "$dir/chain" --socket "$sock"
expect 1 "is not possible: the chain holds no backup yet" "$ztk" backup -d sda1 -c "$dir/chain" --incremental --socket "$sock"
expect 0 "full backup number 0 of /dev/sda1" "$ztk" backup -d sda1 -c "$dir/chain" --socket "$sock"
"$ztk" workload -d sda1 --writes 200 --socket "$sock" --json | json 'd["ok"] and d["writes"] == 200'
"$ztk" backup -d sda1 -c "$dir/chain" --writes-during 20 --socket "$sock" --json | \
	json 'd["ok"] and d["backup"]["kind"] == "incremental" and 0 < d["backup"]["extents_copied"] < d["backup"]["extents_total"] and d["backup"]["blocks_copied_out"] > 0'
expect 1 "holds backups of sda1, not of sda2" "$ztk" backup -d sda2 -c "$dir/chain" --socket "$sock"

expect 0 "applied 2 backup(s)" "$ztk" apply -c "$dir/chain" -o "$dir/applied.img"
"$ztk" apply -c "$dir/chain" -o "$dir/base.img" --upto 0 --json | json 'd["ok"] and d["backups_applied"] == 1'
cmp "$dir/base.img" "$dir/chain/000000.full.img" || fail "the applied base differs from the full image"
if command -v qemu-img >/dev/null; then
	qemu-img info -f raw "$dir/applied.img" | grep -q "virtual size: 8 MiB" || fail "qemu-img does not see an 8 MiB raw image"
fi
expect 0 "all match their manifests" "$ztk" verify "$dir/chain"
"$ztk" verify "$dir/applied.img" --json | json 'd["ok"] and d["what"] == "image" and d["extents_checked"] == 128'
printf 'X' | dd of="$dir/chain/000001.incr.data" bs=1 seek=100 conv=notrunc 2>/dev/null
expect 1 "does not match its checksum" "$ztk" verify "$dir/chain"

"$ztk" stop --socket "$sock" --json | json 'd["ok"] and d["problems"] == []'
wait "$server"; rc=$?; server=
[ "$rc" = 0 ] || fail "the server exited with $rc"
[ ! -e "$sock" ] || fail "the socket was left behind"
[ ! -e "$dir/disk.img.lock" ] || fail "the disk lock was left behind"
[ -z "$(ls -A "$dir/backing")" ] || fail "backing files were left behind: $(ls "$dir/backing")"

# A backing directory that cannot be written: the backup fails, the server stays sound.
touch "$dir/not-a-dir"
"$ztk" serve --disk "$dir/disk.img" --socket "$sock" --backing-dir "$dir/not-a-dir/sub" >"$dir/serve.out" 2>&1 &
server=$!
for _ in $(seq 200); do "$ztk" status --socket "$sock" >/dev/null 2>&1 && break; sleep 0.05; done
expect 1 "cannot create the backing file $dir/not-a-dir/sub/ztk-sda2.cow_ztk" "$ztk" backup -d sda2 -c "$dir/chain2" --socket "$sock"
"$ztk" status --socket "$sock" --json | json 'len(d["sessions"]) == 0'
# A new server knows nothing of the changes since the chain's last backup.
expect 1 "is not possible: this agent has no change records since 000001.incr.json" \
	"$ztk" backup -d sda1 -c "$dir/chain" --incremental --socket "$sock"
expect 1 "disk image $dir/disk.img exists with" "$ztk" serve --disk "$dir/disk.img:64M" --socket "$dir/third.sock"
expect 0 "its shutdown was clean" "$ztk" stop --socket "$sock"
wait "$server" || fail "the second server exited with $?"
server=
echo "all subcommands behaved"
