#!/usr/bin/env bash
# The README's session with `ztk serve --export`, as a user runs it: ext4
# made and mounted by this machine on the exported file, a full and an
# incremental backup named by the host mountpoint, apply, verify, e2fsck
# and a read-only mount of the restored image. Then the server is ended
# by a signal while the host still has the filesystem mounted: its exit
# path must unmount it, detach the loop device and unmount FUSE.
# Exit 77 (skipped) where root, FUSE or loop devices are missing.
set -euo pipefail
ztk=$1

skip() { echo "host export session skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "not running as root"
[ -w /dev/fuse ] || skip "/dev/fuse is not usable"
[ -e /dev/loop-control ] || skip "no loop devices"
for tool in losetup mkfs.ext4 e2fsck findmnt; do command -v $tool >/dev/null || skip "$tool is not installed"; done

w=$(mktemp -d /tmp/ztk-export.XXXXXX)
serve=
cleanup() {
	mountpoint -q "$w/restored" && umount "$w/restored"
	[ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null
	rm -rf "$w"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; [ -f "$w/serve.log" ] && cat "$w/serve.log"; exit 1; }

mkdir -p "$w/export" "$w/mnt" "$w/restored"
"$ztk" serve --disk "$w/disk.img:96M" --partitions 1 --export "$w/export" --socket "$w/ztk.sock" >"$w/serve.log" 2>&1 &
serve=$!
for _ in $(seq 300); do "$ztk" status --socket "$w/ztk.sock" >/dev/null 2>&1 && break; sleep 0.1; done
[ -f "$w/export/sda1" ] || fail "sda1 was not exported"

loop=$(losetup --direct-io=on --find --show "$w/export/sda1")
mkfs.ext4 -q -E nodiscard "$loop"
mount "$loop" "$w/mnt"
mkdir "$w/mnt/dir"
for i in 1 2 3; do head -c $((i * 700000)) /dev/urandom >"$w/mnt/dir/file$i"; done
"$ztk" backup --socket "$w/ztk.sock" -d "$w/mnt" -c "$w/chain" | tee "$w/full.txt"
grep -q "^full backup" "$w/full.txt" || fail "the first backup is not full"

head -c 300000 /dev/urandom | dd of="$w/mnt/dir/file2" bs=4096 seek=10 conv=notrunc status=none
echo changed >"$w/mnt/new-file"
rm "$w/mnt/dir/file1"
"$ztk" backup --socket "$w/ztk.sock" -d "$w/mnt" -c "$w/chain" | tee "$w/incr.txt"
grep -q "^incremental backup" "$w/incr.txt" || fail "the second backup is not incremental"

"$ztk" apply -c "$w/chain" -o "$w/restored.img"
"$ztk" verify "$w/chain"
e2fsck -fn "$w/restored.img" || fail "e2fsck found problems in the restored image"
mount -o ro,noload,loop "$w/restored.img" "$w/restored"
diff -r "$w/mnt" "$w/restored" || fail "the restored tree differs from the filesystem"
umount "$w/restored"

# The exit path on a signal, with the host filesystem still mounted.
kill -TERM "$serve"
wait "$serve" || fail "the server's shutdown was not clean"
serve=
findmnt -n "$w/mnt" >/dev/null && fail "the host filesystem is still mounted"
findmnt -n "$w/export" >/dev/null && fail "FUSE is still mounted"
losetup -j "$w/export/sda1" | grep -q . && fail "the loop device is still attached"
grep -q "unmounted $w/mnt" "$w/serve.log" || fail "the server did not say it unmounted the host filesystem"
echo "host export session: ok"
