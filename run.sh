#!/usr/bin/env bash
# Sets up, builds and runs ztkdriver on a Debian machine.
#   ./run.sh demo           build, then boot an embedded machine and run the ztk main job
#   ./run.sh test           build, then run the whole test suite
#   ./run.sh sanitize       build with ASan+UBSan and run the whole test suite
#   ./run.sh tsan           build with ThreadSanitizer and run the concurrency suites
#   ./run.sh bench          build, then run the benchmarks
#   ./run.sh fuzz [seconds] build the libFuzzer target with clang and fuzz the
#                           control device and snapshot disks (default 60 s;
#                           ZTK_FUZZ_JOBS=n runs n fuzzers on one corpus)
#   ./run.sh fuzzcov [dir]  run a corpus (default build-fuzz/corpus) once on a
#                           coverage build and report the driver's coverage
#   ./run.sh soak           the long forms: the fault sweep over every n-th
#                           call, plain and under ASan, the stress suites for a
#                           million writes and a hundred sessions, plain, under
#                           ASan and under TSan,
#                           then two hours of fuzzing with 6 jobs where clang is
#                           there (ZTK_SOAK_FUZZ_SECONDS, ZTK_FUZZ_JOBS)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

install_missing() {
	local need=()
	command -v cmake >/dev/null || need+=(cmake)
	command -v g++ >/dev/null || need+=(g++)
	command -v make >/dev/null || need+=(make)
	[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
	[ -e /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
	[ -e /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
	[ -e /usr/include/xxhash.h ] || need+=(libxxhash-dev)
	[ -e /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
	command -v pkg-config >/dev/null || need+=(pkg-config)
	command -v python3 >/dev/null || need+=(python3)
	# The host bridge and its suite: FUSE, ext4 on loop devices, fio, qemu-img.
	[ -e /usr/include/fuse3/fuse_lowlevel.h ] || need+=(libfuse3-dev)
	command -v fusermount3 >/dev/null || need+=(fuse3)
	command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
	command -v fio >/dev/null || need+=(fio)
	command -v qemu-img >/dev/null || need+=(qemu-utils)
	[ ${#need[@]} -eq 0 ] && return
	if [ "$(id -u)" = 0 ]; then
		apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
	else
		echo "missing packages: ${need[*]} (run as root to install them)" >&2
		exit 1
	fi
}

build() { # build <dir> [cmake options...]; ZTK_BUILD_TARGET limits it to one target
	local dir=$1; shift
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
	cmake --build "$dir" -j "$jobs" ${ZTK_BUILD_TARGET:+--target "$ZTK_BUILD_TARGET"}
}

# Sanitizer reports need only functions and line tables: -g1 compiles a
# third faster than -g and links binaries half the size.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# fuzz <seconds> <jobs>: the fuzzer on build-fuzz/corpus, seeded from fuzz/corpus.
# Several jobs share the corpus; they leave leak checking to the fuzzer's
# own checks after each input and to the machine's at exit, since a leak
# scan of the whole machine after every input would take most of the time.
fuzz() {
	command -v clang++ >/dev/null || { echo "fuzz needs clang++" >&2; exit 1; }
	CXX=clang++ build build-fuzz -DZTK_FUZZ=ON
	local parallel=()
	mkdir -p build-fuzz/corpus build-fuzz/artifacts
	cp -n fuzz/corpus/* build-fuzz/corpus/
	[ "$2" -gt 1 ] && parallel=(-jobs="$2" -workers="$2" -detect_leaks=0)
	# In build-fuzz, where parallel jobs leave their fuzz-<n>.log.
	(cd build-fuzz && ./fuzz/ztk_fuzzer -max_total_time="$1" -timeout=60 -rss_limit_mb=2560 "${parallel[@]}" \
		-artifact_prefix=artifacts/ -print_final_stats=1 corpus)
}

run_tests() { # run_tests <dir> [ctest options...]
	local dir=$1; shift
	ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

install_missing
case "${1:-test}" in
demo)
	build build
	./build/agent/ztk demo "${@:2}"
	;;
test)
	build build
	run_tests build
	;;
sanitize)
	build build-asan -DZTK_SANITIZE=ON "${sanitizer_flags[@]}"
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
	;;
tsan)
	ZTK_BUILD_TARGET=ztk_concurrency_suites build build-tsan -DZTK_TSAN=ON "${sanitizer_flags[@]}"
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan -L concurrency
	;;
bench)
	build build
	for b in build/bench/*_bench; do "$b"; done
	;;
fuzz)
	fuzz "${2:-60}" "${ZTK_FUZZ_JOBS:-1}"
	;;
fuzzcov)
	command -v clang++ >/dev/null || { echo "fuzzcov needs clang++" >&2; exit 1; }
	corpus=${2:-build-fuzz/corpus}
	CXX=clang++ build build-fuzzcov -DZTK_FUZZ=ON -DZTK_FUZZ_COVERAGE=ON
	rm -f build-fuzzcov/corpus.profraw
	LLVM_PROFILE_FILE=build-fuzzcov/corpus.profraw ./build-fuzzcov/fuzz/ztk_fuzzer -runs=0 -timeout=60 \
		-detect_leaks=0 "$corpus"
	llvm-profdata merge -sparse build-fuzzcov/corpus.profraw -o build-fuzzcov/corpus.profdata
	llvm-cov report ./build-fuzzcov/fuzz/ztk_fuzzer -instr-profile=build-fuzzcov/corpus.profdata driver/
	;;
soak)
	build build
	build build-asan -DZTK_SANITIZE=ON "${sanitizer_flags[@]}"
	build build-tsan -DZTK_TSAN=ON "${sanitizer_flags[@]}"
	export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
	export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
	for dir in build build-asan; do
		ZTK_LONG=1 ./$dir/tests/system_fault_sweep_test
	done
	for dir in build build-asan build-tsan; do
		ZTK_LONG=1 ./$dir/tests/system_snapshot_stress_test
		ZTK_E2E_WRITES=1000000 ZTK_E2E_ACTIONS=500 ZTK_E2E_SESSIONS=100 ./$dir/tests/system_e2e_stress_test
	done
	if command -v clang++ >/dev/null; then
		fuzz "${ZTK_SOAK_FUZZ_SECONDS:-7200}" "${ZTK_FUZZ_JOBS:-6}"
	fi
	;;
*)
	echo "usage: $0 demo|test|sanitize|tsan|bench|fuzz [seconds]|fuzzcov [dir]|soak" >&2
	exit 2
	;;
esac
