// The embedded machine and the main job.
#include "agent/embedded.h"
#include "kernel/debug.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/time.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace ztk {

namespace fs = std::filesystem;

namespace {

constexpr const char *kModuleName = "ztkdriver";
constexpr u64 kFirstPartition = 1ull << 20;

// A new filesystem: every block holds its first generation.
int format_volume(kmodel::Workfs *volume)
{
	for (u64 b = 0; b < volume->nr_blocks(); b++)
		if (int err = volume->write_pattern(b, 1, kmodel::WriteMode::buffered))
			return err;
	// The patterns were written buffered, so they are synced before the volume counts as
	// formatted.
	return volume->sync();
}

} // namespace

EmbeddedMachine::~EmbeddedMachine()
{
	std::vector<std::string> ignored;
	shutdown(&ignored);
}

int EmbeddedMachine::boot(const EmbeddedOptions &options, std::string *error)
{
	// Discards reports left from before, so that shutdown() returns only those of this machine.
	kmodel::take_reports();
	machine_ = std::make_unique<kmodel::Machine>(kmodel::MachineOptions{.clock_speed = options.clock_speed});
	if (int err = machine_->load_module(kModuleName)) {
		*error = "cannot load " + std::string(kModuleName) + ": " + errno_text(err);
		return err;
	}
	for (const auto &layout : options.disks)
		if (int err = add_disk(layout, options.fs_block_size, error))
			return err;
	return 0;
}

int EmbeddedMachine::add_disk(const DiskSpec &layout, unsigned fs_block_size, std::string *error)
{
	// Looked up before the disk is added, because a missing image file is what marks the volumes
	// as new. An existing image keeps its contents and is only mounted.
	bool fresh = !fs::exists(layout.image_path);
	kmodel::EmulatedDiskOptions disk{.name = layout.name, .image_path = layout.image_path};
	u64 end = kFirstPartition;
	// Partitions lie end to end after the first 1 MiB. Two of 64 MiB start at 1 MiB and 65 MiB,
	// and the disk is 129 MiB long.
	for (u64 bytes : layout.partitions) {
		disk.partitions.push_back({.start = end, .size = bytes});
		end += bytes;
	}
	disk.size = end;
	int err = 0;
	kmodel::EmulatedDisk *added = kmodel::add_image_disk(*machine_, disk, &err);
	if (!added) {
		*error = "cannot add disk " + layout.name + " on " + layout.image_path + ": " + errno_text(err);
		return err ?: -EIO;
	}
	// Partitions count from 1, so the first on sda is sda1. A bare disk gets no filesystem and no
	// entry in volumes_.
	for (size_t p = 1; p <= layout.partitions.size() && !layout.bare; p++) {
		kmodel::Workfs *volume = kmodel::mount_workfs(*machine_, added->bdev((int)p), {.block_size = fs_block_size});
		std::string name = layout.name + std::to_string(p);
		if (!volume) {
			*error = "cannot mount a filesystem on " + name;
			return -EIO;
		}
		if (fresh && (err = format_volume(volume))) {
			*error = "cannot format " + name + ": " + errno_text(err);
			return err;
		}
		volumes_.push_back({name, volume});
	}
	return 0;
}

// Accepts both "sda1" and "/dev/sda1". The pointer must not be used after shutdown(), which takes
// the machine down; an unknown name gives nullptr.
kmodel::Workfs *EmbeddedMachine::volume(const std::string &name) const
{
	std::string bare = name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
	for (const auto &v : volumes_)
		if (v.name == bare)
			return v.fs;
	return nullptr;
}

kmodel::UserThreadRef EmbeddedMachine::start_agent(std::function<int()> fn)
{
	return machine_->start_process(std::move(fn), kmodel::ProcessOptions{.comm = kAgentComm});
}

int EmbeddedMachine::run_agent(std::function<int()> fn)
{
	return start_agent(std::move(fn))->join();
}

// Safe to repeat, since machine_ is null afterwards; the destructor relies on this. The result is
// 1 if the vector holds anything at the end, so pass an empty one.
int EmbeddedMachine::shutdown(std::vector<std::string> *problems)
{
	if (!machine_)
		return 0;
	if (machine_->module_loaded(kModuleName))
		if (int err = machine_->remove_module(kModuleName))
			problems->push_back("cannot remove " + std::string(kModuleName) + ": " + errno_text(err));
	machine_->shutdown();
	volumes_.clear();
	machine_.reset();
	// Collected after the machine is gone, so that reports raised by the teardown itself are
	// included.
	for (const auto &r : kmodel::take_reports())
		problems->push_back("debug check [" + r.check + "]: " + r.text);
	return problems->empty() ? 0 : 1;
}

// Starts two loads per volume, one buffered and one direct, each with its own seed. Two volumes
// and seed 7 give seeds 7 to 10.
Writers::Writers(const std::vector<Volume> &volumes, u64 seed, unsigned threads_per_mode, u64 hot_blocks)
{
	for (const auto &v : volumes)
		for (auto mode : {kmodel::WriteMode::buffered, kmodel::WriteMode::direct})
			loads_.push_back(std::make_unique<kmodel::Workload>(
				v.fs, kmodel::WorkloadOptions{.threads = threads_per_mode, .mode = mode,
							      .nr_blocks = hot_blocks, .seed = seed++}));
}

void Writers::stop()
{
	for (auto &load : loads_)
		load->stop();
}

u64 Writers::writes() const
{
	u64 n = 0;
	for (const auto &load : loads_)
		n += load->writes_done();
	return n;
}

int Writers::first_error() const
{
	for (const auto &load : loads_)
		if (int err = load->first_error())
			return err;
	return 0;
}

void Writers::wait_for_writes(u64 n) const
{
	// Counts n further writes from now, summed over all loads. A writer's error ends the wait too,
	// so callers check first_error() to tell the cases apart.
	u64 target = writes() + n;
	while (writes() < target && !first_error())
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool DemoResult::passed() const
{
	// A run that made no checks does not count as passed.
	if (checks.empty())
		return false;
	for (const auto &c : checks)
		if (!c.passed)
			return false;
	return true;
}

namespace {

// The image file's bytes equal the filesystem's contents at a freeze.
DemoCheck image_equals(const std::string &name, const std::string &path, const kmodel::FsImage &expected)
{
	DemoCheck check{name, false, ""};
	std::ifstream in(path, std::ios::binary);
	std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	kmodel::FsImage image{expected.block_size, std::move(bytes)};
	long long diff = image.first_difference(expected);
	// The second condition rejects an expected image that was never captured, which an empty or
	// unreadable file would otherwise equal.
	check.passed = diff == -1 && !expected.bytes.empty();
	if (!check.passed)
		check.detail = image.bytes.size() != expected.bytes.size()
				       ? path + " holds " + std::to_string(image.bytes.size()) + " bytes, expected " +
						 std::to_string(expected.bytes.size())
				       : "first differing block " + std::to_string(diff) + " of " + path;
	return check;
}

// Returns an empty string on failure. A given directory is created if needed; otherwise a unique
// one is made in the system's temporary directory.
std::string make_work_dir(const DemoOptions &options, std::string *error)
{
	if (!options.work_dir.empty()) {
		std::error_code ec;
		fs::create_directories(options.work_dir, ec);
		if (ec)
			*error = "cannot create " + options.work_dir + ": " + ec.message();
		return ec ? "" : options.work_dir;
	}
	std::string pattern = (fs::temp_directory_path() / "ztk-demo.XXXXXX").string();
	// mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
	if (!mkdtemp(pattern.data())) {
		*error = "cannot create a work directory under " + fs::temp_directory_path().string() + ": " +
			 std::strerror(errno);
		return "";
	}
	return pattern;
}

} // namespace

// Runs a full and an incremental backup under load, takes the machine down, and compares the files
// with the filesystem's state at each freeze. Failed checks do not change the return value, which
// tells only whether the run completed; callers ask passed().
int run_demo(const DemoOptions &options, DemoResult *result, std::string *error)
{
	*result = {};
	auto started = std::chrono::steady_clock::now();
	result->work_dir = make_work_dir(options, error);
	if (result->work_dir.empty())
		return -EIO;
	const std::string dir = result->work_dir;
	const std::string chain = dir + "/chain";
	const std::string applied = dir + "/applied.img";
	auto step = [&](const std::string &what) {
		if (options.step)
			options.step(what);
	};

	EmbeddedMachine em;
	int err = em.boot({.disks = {{.name = "sda", .image_path = dir + "/sda.img",
				      .partitions = {options.partition_bytes, options.partition_bytes}}}},
			  error);
	kmodel::FsImage at_full, at_incremental;
	bool no_session_left = false;
	std::string job_error;
	if (!err) {
		kmodel::Workfs *sda1 = em.volume("sda1");
		// Like most filesystems', the writes fall on a hot part of each.
		Writers writers(em.volumes(), 7, 1, sda1->nr_blocks() / 8);
		writers.wait_for_writes(200);
		// run_agent() waits for the job to end, so the lambda can capture local variables by
		// reference. The Agent lives inside it and is closed before the shutdown below removes the
		// module.
		err = em.run_agent([&]() -> int {
			Agent agent;
			if (int e = agent.open(&job_error))
				return e;
			for (const auto &w : agent.warnings())
				step("warning: " + w);
			BackupOptions backup{.device = "sda1", .chain_dir = chain, .backing_dir = dir,
					     .progress = options.progress};
			// Taken in on_started, while the latest freeze is the one of this backup's snapshot.
			backup.on_started = [&](Session &) { at_full = sda1->oracle_at_freeze(); };
			step("full backup of /dev/sda1 while writers run");
			u64 before = writers.writes();
			if (int e = agent.backup(backup, &result->full, &job_error))
				return e;
			result->writes_during_full = writers.writes() - before;
			step("writers change more");
			before = writers.writes();
			writers.wait_for_writes(400);
			result->writes_between = writers.writes() - before;
			step("incremental backup of /dev/sda1");
			// Replaced before the second backup so that at_full keeps the first freeze's image.
			backup.on_started = [&](Session &) { at_incremental = sda1->oracle_at_freeze(); };
			if (int e = agent.backup(backup, &result->incremental, &job_error))
				return e;
			// Starts at -1 so that an unset count cannot pass for zero. The test runs here because
			// it needs the agent's control device open.
			int count = -1;
			no_session_left = agent.control().get_zt_list_count(&count) == 0 && count == 0 &&
					  agent.stuck_sessions() == 0;
			return 0;
		});
		writers.stop();
		// A writer's error is reported only if the job itself succeeded, so it does not hide the
		// job's own error.
		if (int werr = writers.first_error(); werr && !err) {
			job_error = "a writer failed: " + errno_text(werr);
			err = werr;
		}
	}
	std::vector<std::string> problems;
	// Comes before the checks, whose last one needs the problems found here, and runs even after a
	// failed job.
	em.shutdown(&problems);
	if (err) {
		*error = job_error.empty() ? *error : job_error;
		return err;
	}

	step("apply the chain");
	Chain loaded;
	// The chain is applied only if it loaded, as ?: goes on only from 0. The 1 selects the second
	// backup, the incremental.
	if (int e = load_chain(chain, &loaded, error) ?: apply_chain(loaded, 1, applied, options.progress,
								      &result->applied, error))
		return e;
	step("verify the chain");
	VerifyReport verified;
	std::string verify_error;
	// Kept instead of returned: a chain that does not verify becomes a failed check, and the
	// remaining checks still run.
	int verify_err = verify_path(chain, options.progress, &verified, &verify_error);

	auto &checks = result->checks;
	checks.push_back(image_equals("full image equals sda1 at the first snapshot",
				      chain + "/" + fs::path(result->full.manifest_path).stem().string() + ".img", at_full));
	checks.push_back({"second backup is an incremental of changed extents only",
			  result->incremental.kind == "incremental" && result->incremental.extents_copied > 0 &&
				  result->incremental.extents_copied < result->incremental.extents_total,
			  result->incremental.kind + ", " + std::to_string(result->incremental.extents_copied) + " of " +
				  std::to_string(result->incremental.extents_total) + " extents"});
	checks.push_back(image_equals("applied image equals sda1 at the second snapshot", applied, at_incremental));
	checks.push_back({"chain verifies against its manifests", verify_err == 0 && verified.ok(),
			  verify_err ? verify_error : verified.ok() ? "" : verified.problems.front()});
	// The backing file's name joins the job's backing_name, "ztk-sda1", with the snapshot id, so
	// both backups' files are looked for.
	checks.push_back({"no session or backing file left",
			  no_session_left && !fs::exists(dir + "/ztk-sda1.cow_ztk" + std::to_string(result->full.snapshot_id)) &&
				  !fs::exists(dir + "/ztk-sda1.cow_ztk" + std::to_string(result->incremental.snapshot_id)),
			  ""});
	checks.push_back({"clean shutdown: no leak, no debug-check report", problems.empty(),
			  problems.empty() ? "" : problems.front()});
	result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	// Removes only a directory made by this run; one named by the caller stays, as does one the
	// caller asked to keep.
	if (!options.keep && options.work_dir.empty())
		fs::remove_all(dir);
	return 0;
}

} // namespace ztk
