#!/usr/bin/env bash
# The ztk tool's default job, run as a user runs it: it must exit 0 and
# print the driver's version and exactly the driver's log of one load,
# one Unload command and the module's removal.
set -u
ztk=$1
out=$("$ztk") || { echo "ztk exited with $?"; printf '%s\n' "$out"; exit 1; }
expected='6.12.0 build 499
ztk: INFO: ztk driver loaded: 6.12.0 499, NR_CPUS: 8192
ztk: INFO: ztk driver has been shutdown.
ztk: INFO: ztk driver has been shutdown.
ztk: INFO: driver unloaded.'
if [ "$out" != "$expected" ]; then
	echo "unexpected output:"
	diff <(printf '%s\n' "$expected") <(printf '%s\n' "$out")
	exit 1
fi
