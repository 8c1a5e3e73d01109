// fio through the whole host chain: ext4 mounted by this machine's kernel
// on a loop device over the bridge's FUSE file of a model RAM disk. The
// same jobs run without a session and with one (its first writes copy
// out), and the snapshot disk is read back through its own FUSE file; the
// figures are ratios against the run without a session. Needs root,
// /dev/fuse, loop devices and fio; says so and exits 0 where they lack.
// Before the kernel headers, whose current macro it would meet.
#include <nlohmann/json.hpp>

#include "agent/backup.h"
#include "agent/session.h"
#include "host/bridge.h"
#include "host/host_chain.h"
#include "kernel/debug.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"


#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using ztk::host::run_command;
using ztk::host::shell_quote;

constexpr u64 P1_START = 1ull << 20;
// The model disk is 1 MiB + 384 MiB + 1 MiB = 386 MiB, and fio's 192 MiB file fills half of the
// partition.
constexpr u64 PART_BYTES = 384ull << 20;
constexpr const char *FIO_SIZE = "192M";

struct FioResult {
	double mib_s = 0;
	double iops = 0;
	bool ok = false;
	std::string output;
};

// Runs one fio job and reads its JSON report. On failure ok stays false and output keeps fio's
// text, which main prints.
FioResult run_fio(const std::string &file, const std::string &rw, const std::string &bs, int depth, int seconds)
{
	std::string cmd = "fio --name=bench --output-format=json --ioengine=libaio --direct=1 --filename=" +
			  shell_quote(file) + " --size=" + FIO_SIZE + " --rw=" + rw + " --bs=" + bs +
			  " --iodepth=" + std::to_string(depth) + " --time_based --runtime=" + std::to_string(seconds) +
			  " --randrepeat=0 --norandommap";
	FioResult r;
	auto out = run_command(cmd);
	r.output = out.output;
	// Parsing starts at the first brace, so text printed ahead of the JSON does no harm.
	auto start = out.output.find('{');
	if (out.status != 0 || start == std::string::npos)
		return r;
	try {
		auto j = nlohmann::json::parse(out.output.substr(start));
		auto &job = j.at("jobs").at(0);
		auto &side = job.at(rw.find("read") != std::string::npos ? "read" : "write");
		// fio gives bw in KiB/s: 204800 becomes 200 MiB/s.
		r.mib_s = side.at("bw").get<double>() / 1024.0;
		r.iops = side.at("iops").get<double>();
		// Set last: a missing key throws before this line and leaves ok false.
		r.ok = job.at("error").get<int>() == 0;
	} catch (const std::exception &) {
	}
	return r;
}

struct Figures {
	FioResult seq_write, rand_write, read;
};

// The order matters with a session: the sequential writes come first and meet blocks not yet
// copied, while the later jobs find many copied already. The read goes to a device file of the
// bridge, past ext4 and the loop device.
Figures measure(const std::string &fs_file, const std::string &read_file, int seconds)
{
	Figures f;
	f.seq_write = run_fio(fs_file, "write", "1M", 8, seconds);
	f.rand_write = run_fio(fs_file, "randwrite", "4k", 32, seconds);
	f.read = run_fio(read_file, "read", "1M", 8, seconds);
	return f;
}

double ratio(double a, double b)
{
	// A baseline of 0, as after a failed run, gives 0 instead of a division by zero.
	return b > 0 ? a / b : 0;
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = 3;
	for (int i = 1; i < argc; i++)
		if (std::string(argv[i]).rfind("--seconds=", 0) == 0)
			seconds = std::max(1, std::stoi(argv[i] + 10));
	std::string missing = ztk::host::chain_unavailable();
	if (missing.empty() && run_command("command -v fio").status != 0)
		missing = "fio is not installed";
	if (!missing.empty()) {
		std::printf("host chain bench skipped: %s\n", missing.c_str());
		return 0;
	}

	std::string work = "/tmp/ztk-host-bench-" + std::to_string(getpid());
	for (const char *d : {"/fuse", "/host"})
		std::filesystem::create_directories(work + d);
	int failures = 0;
	Figures plain, with_session;
	{
		// The inner scope ends the filesystem, the bridge and then the machine, in that order,
		// before the work directory is deleted.
		kmodel::Machine machine;
		if (machine.load_module("ztkdriver")) {
			std::fprintf(stderr, "cannot load ztkdriver\n");
			return 1;
		}
		kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(
			machine, {.name = "sda", .size = P1_START + PART_BYTES + (1 << 20), .partitions = {{P1_START, PART_BYTES}}});
		ztk::host::Bridge bridge;
		ztk::host::HostFilesystem fs;
		std::string error;
		// Each step needs the one before it. A nonzero result is a failure and ends the chain,
		// leaving that step's text in error.
		if (!sda || bridge.mount({.mountpoint = work + "/fuse"}, &error) ||
		    bridge.export_device("sda1", sda->bdev(1), 4096, &error) ||
		    fs.attach(bridge.path_of("sda1"), false, &error) || fs.format_ext4(&error) ||
		    fs.mount(work + "/host", "noatime", &error) || bridge.set_host_mount("sda1", work + "/host", &error)) {
			std::fprintf(stderr, "cannot set the chain up: %s\n", error.c_str());
			failures++;
		}
		std::string fs_file = work + "/host/fio.dat";
		if (!failures) {
			run_fio(fs_file, "write", "1M", 8, 1);	// lays the file out
			plain = measure(fs_file, bridge.path_of("sda1"), seconds);
		}
		// The session is started and its disk exported from one process, because the driver admits
		// only the starting task and its descendants to a snapshot disk. The return value numbers
		// the failed step: 1 open, 2 start, 3 export, 4 withdraw, 5 stop.
		auto agent = machine.start_process([&]() -> int {
			// A failed setup is counted already; 0 keeps it from being counted twice.
			if (failures)
				return 0;
			ztk::Agent a;
			if (a.open(&error))
				return 1;
			ztk::Session s(a.control());
			if (s.start({.device = "sda1", .backing_dir = work, .change_tracking = false}, &error))
				return 2;
			if (bridge.export_snapshot(s.id(), &error))
				return 3;
			with_session = measure(fs_file, bridge.path_of("ztk" + std::to_string(s.id())), seconds);
			// Withdrawn before the stop: the driver's shutdown answers -EBUSY while processes
			// other than the agent hold the disk open.
			if (bridge.withdraw("ztk" + std::to_string(s.id()), &error))
				return 4;
			return s.stop(&error) ? 5 : 0;
		}, {.comm = "orv-agent"});
		if (int rc = agent->join()) {
			std::fprintf(stderr, "session step %d failed: %s\n", rc, error.c_str());
			failures++;
		}
		// Taken down from the top: the filesystem rests on the bridge's file, and the bridge on
		// the machine's disk.
		fs.take_down(nullptr);
		bridge.shutdown(nullptr);
		machine.shutdown();
		if (!kmodel::take_reports().empty())
			failures++;
	}
	std::filesystem::remove_all(work);
	// Runs that never took place fail here too, since ok starts false. One message is enough, so
	// the loop ends at the first.
	for (const FioResult *r : {&plain.seq_write, &plain.rand_write, &plain.read, &with_session.seq_write,
				   &with_session.rand_write, &with_session.read})
		if (!r->ok) {
			std::fprintf(stderr, "a fio run failed:\n%s\n", r->output.c_str());
			failures++;
			break;
		}

	std::printf("host chain: fio on ext4 over loop (direct I/O) over the bridge's FUSE file of a model RAM disk, %d s per job\n",
		    seconds);
	std::printf("%-44s %14s %14s %10s\n", "", "no session", "with session", "ratio");
	std::printf("%-44s %10.0f MiB/s %8.0f MiB/s %9.2fx\n", "1 MiB sequential writes (depth 8)", plain.seq_write.mib_s,
		    with_session.seq_write.mib_s, ratio(with_session.seq_write.mib_s, plain.seq_write.mib_s));
	std::printf("%-44s %11.0f IOPS %9.0f IOPS %9.2fx\n", "4 KiB random writes (depth 32)", plain.rand_write.iops,
		    with_session.rand_write.iops, ratio(with_session.rand_write.iops, plain.rand_write.iops));
	// Unlike the rows above, this ratio compares two different files: the live partition and the
	// snapshot disk.
	std::printf("%-44s %10.0f MiB/s %8.0f MiB/s %9.2fx\n", "1 MiB reads: device file vs snapshot file", plain.read.mib_s,
		    with_session.read.mib_s, ratio(with_session.read.mib_s, plain.read.mib_s));
	return failures ? 1 : 0;
}
