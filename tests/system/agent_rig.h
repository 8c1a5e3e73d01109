// A machine for system suites and an agent that drives the driver through
// the control device as a backup agent does, judging every answer: a
// command either succeeds, or fails with its command's failure result and
// a driver message; a snapshot reads exactly the filesystem at its freeze
// or its session reports an error; change records cover every change or
// the drain says tracking was lost; source writes always succeed and the
// source keeps what was written. What breaks one of these is a problem.
#pragma once
#include "agent/ztk_agent.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include "kernel/workfs.h"
#include "driver/ztkdriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

void blk_mq_submit_bio(struct bio *bio);
int __get_task_ioprio(struct task_struct *p);

namespace ztk_sys {

constexpr u32 kBlock = 4096;
constexpr int kBufferBytes = 64 * 1024;

// What a run found wrong, and how many commands failed cleanly.
struct Ledger {
	std::mutex lock;
	std::vector<std::string> problems;
	int clean_failures = 0;

	void problem(const std::string &what)
	{
		std::lock_guard<std::mutex> guard(lock);
		problems.push_back(what);
	}
	void failed()
	{
		std::lock_guard<std::mutex> guard(lock);
		clean_failures++;
	}
};

struct RigOptions {
	u64 part_bytes = 2ull << 20;	// each of the two partitions of sda
	bool second_disk = false;	// also sdb with one partition (filesystem 2)
	double clock_speed = 100;	// the driver's second-long waits pass quickly
	u32 fs_block[3] = {kBlock, kBlock, kBlock};	// block size of each filesystem
	bool whole_disk = false;	// one filesystem (0) on the whole of sda instead
};

// A machine (ztkdriver not loaded yet) with disk sda holding two neighbouring
// partitions, each with a workload filesystem filled with patterns (or one
// filesystem on the whole disk, its partitions left unmounted).
class Rig {
public:
	explicit Rig(const RigOptions &opts = {}) : opts_(opts)
	{
		machine_ = std::make_unique<kmodel::Machine>(kmodel::MachineOptions{.clock_speed = opts.clock_speed});
		kmodel::EmulatedDiskOptions d;
		d.name = "sda";
		d.size = (1ull << 20) + 2 * opts.part_bytes + (1ull << 20);
		d.partitions = {{1ull << 20, opts.part_bytes}, {(1ull << 20) + opts.part_bytes, opts.part_bytes}};
		sda_ = kmodel::add_ram_disk(*machine_, d);
		if (opts.second_disk) {
			d.name = "sdb";
			d.size = (1ull << 20) + opts.part_bytes;
			d.partitions = {{1ull << 20, opts.part_bytes}};
			sdb_ = kmodel::add_ram_disk(*machine_, d);
		}
		for (int p = 0; p < filesystems() && sda_; p++) {
			fs_[p] = kmodel::mount_workfs(*machine_, bdev(p), {.block_size = opts.fs_block[p]});
			for (u64 b = 0; fs_[p] && b < fs_[p]->nr_blocks(); b++)
				fs_[p]->write_pattern(b, 1, kmodel::WriteMode::buffered);
			if (fs_[p])
				fs_[p]->sync();
		}
		backing_ = "/tmp/ztk_rig_" + std::to_string(getpid()) + "_";
	}
	~Rig()
	{
		shutdown();
		for (auto &f : backing_files_)
			unlink(f.c_str());
	}
	bool ready() const
	{
		return sda_ && fs_[0] && (opts_.whole_disk || fs_[1]) && (!opts_.second_disk || fs_[2]);
	}
	int filesystems() const { return opts_.whole_disk ? 1 : opts_.second_disk ? 3 : 2; }
	// Filesystems 0 and 1 are on sda1 and sda2, 2 on sdb1; 0 is on sda with whole_disk.
	struct block_device *bdev(int part) const
	{
		return opts_.whole_disk ? sda_->bdev(0) : part < 2 ? sda_->bdev(part + 1) : sdb_->bdev(1);
	}
	std::string name(int part) const
	{
		return opts_.whole_disk ? "sda" : part < 2 ? "sda" + std::to_string(part + 1) : "sdb1";
	}
	// Takes sdb away, as a disk unplugged; its filesystem is no longer checked.
	void remove_sdb()
	{
		kmodel::remove_disk(*machine_, sdb_);
		removed_ = true;
	}
	int load() { return machine_->load_module("ztkdriver"); }
	// Shuts the machine down (its leak checks run) and returns the debug
	// reports filed during the run.
	std::vector<kmodel::DebugReport> shutdown()
	{
		if (!machine_->is_shut_down())
			machine_->shutdown();
		return kmodel::take_reports();
	}

	kmodel::Machine &machine() { return *machine_; }
	kmodel::EmulatedDisk *sda() { return sda_; }
	kmodel::EmulatedDisk *sdb() { return sdb_; }
	kmodel::Workfs *fs(int part) { return fs_[part]; }
	dev_t dev(int part) const { return bdev(part)->bd_dev; }
	u64 part_bytes() const { return opts_.part_bytes; }
	std::string backing_base(int n)
	{
		std::string base = backing_ + std::to_string(n);
		std::lock_guard<std::mutex> guard(files_lock_);
		backing_files_.insert(base);
		return base;
	}
	void note_backing_file(const std::string &path)
	{
		std::lock_guard<std::mutex> guard(files_lock_);
		backing_files_.insert(path);
	}

	// The source must hold what the filesystem wrote.
	void check_sources(Ledger &ledger)
	{
		for (int p = 0; p < filesystems() - (removed_ ? 1 : 0); p++) {
			if (fs_[p]->sync())
				ledger.problem("sync of " + name(p) + " failed");
			long long diff = fs_[p]->read_device().first_difference(fs_[p]->snapshot_oracle());
			if (diff != -1)
				ledger.problem(name(p) + " lost the data of block " + std::to_string(diff));
		}
	}

	// The end of a run: the sources are checked, then the machine goes down
	// and every debug report it filed counts as a problem.
	void finish(Ledger &ledger)
	{
		check_sources(ledger);
		for (auto &r : shutdown())
			ledger.problem("debug check [" + r.check + "] " + r.text);
	}

private:
	RigOptions opts_;
	std::unique_ptr<kmodel::Machine> machine_;
	kmodel::EmulatedDisk *sda_ = nullptr;
	kmodel::EmulatedDisk *sdb_ = nullptr;
	bool removed_ = false;
	kmodel::Workfs *fs_[3] = {};
	std::string backing_;
	std::mutex files_lock_;
	std::set<std::string> backing_files_;
};

// A command's answers: what success gives, and what a failure gives.
struct Answers {
	std::vector<int> ok;
	std::vector<int> failed = {-1};
	bool failure_has_message = true;
	bool count_ok = false;		// any result >= 0 is a success
};

// One snapshot session as the agent holds it.
struct Session {
	int id = 0;
	int part = 0;
	int mode = 0;
	std::string backing;		// base name sent with the start
	kmodel::FsImage at_freeze;	// the filesystem at the session's freeze
	std::unique_ptr<kmodel::UserMapping> buffer;
	kmodel::UserThreadRef service;
	bool served = false;		// ThreadWaitTimeout said the thread runs
	bool stopped = false;
};

// Change tracking of one partition as the agent follows it.
struct Tracking {
	bool active = false;
	kmodel::FsImage base;		// the filesystem when tracking began
	std::set<u64> recorded;		// blocks named by records
	bool lost = false;		// a drain said so, or could not tell
};

// The agent, run inside an agent process.
class Agent {
public:
	Agent(Rig &rig, Ledger &ledger) : rig_(rig), ledger_(ledger) {}
	~Agent() { close(); }

	bool open()
	{
		int err = control_.open();
		if (err)
			ledger_.problem("open of the control device: " + std::to_string(err));
		return !err;
	}
	void close()
	{
		for (auto &s : sessions_)
			if (s->service)
				s->service->join();
		control_.close();
	}
	ztk::ControlDevice &control() { return control_; }

	// Sends a command and judges its answer: 1 success, 0 a clean failure, -1 wrong.
	int command(const char *name, unsigned int cmd, unsigned long arg, const Answers &a, int *result = nullptr)
	{
		size_t errors_before = kmodel::log_count("ztk: ERROR: ");
		int ret = control_.ioctl(cmd, arg);
		if (result)
			*result = ret;
		if ((a.count_ok && ret >= 0) || std::find(a.ok.begin(), a.ok.end(), ret) != a.ok.end())
			return 1;
		if (std::find(a.failed.begin(), a.failed.end(), ret) != a.failed.end()) {
			if (!a.failure_has_message || kmodel::log_count("ztk: ERROR: ") > errors_before) {
				ledger_.failed();
				return 0;
			}
			ledger_.problem(std::string(name) + " failed with " + std::to_string(ret) + " and no message");
			return -1;
		}
		ledger_.problem(std::string(name) + " answered " + std::to_string(ret));
		return -1;
	}
	int command(const char *name, unsigned int cmd, void *arg, const Answers &a, int *result = nullptr)
	{
		return command(name, cmd, (unsigned long)arg, a, result);
	}

	void register_functions()
	{
		unsigned long entry = (unsigned long)&blk_mq_submit_bio, prio = (unsigned long)&__get_task_ioprio;
		command("SetDefaultRequestFnAbs", SetDefaultRequestFnAbs, &entry, {.ok = {0}, .failed = {-12, -22}});
		command("SetGetTaskIoprioFn", SetGetTaskIoprioFn, &prio, {.ok = {0}, .failed = {-12, -22}});
	}

	// The small commands, each once.
	void small_commands()
	{
		struct version_info vi = {};
		if (command("GetVersion", GetVersion, &vi, {.ok = {0}}) == 1 && (vi.major != 6 || vi.build != 499))
			ledger_.problem("GetVersion gave " + ztk::version_string(vi));
		command("StartZT", StartZT, 0UL, {.ok = {-255}, .failed = {}});
		auto scf = std::make_unique<struct set_cow_file>();
		command("SetCowFile", SetCowFile, scf.get(), {.ok = {1}, .failed = {}});
		command("ListLokcs", ListLokcs, 0UL, {.ok = {0}, .failed = {}});
	}

	// Starts a session on partition part (0 or 1); null when the start failed cleanly.
	Session *start(int part, int mode)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(rig_.dev(part));
		ssr->minor = (int)MINOR(rig_.dev(part));
		ssr->mode = mode;
		std::string base = rig_.backing_base(next_backing_++);
		std::snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", rig_.name(part).c_str());
		std::snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", rig_.name(part).c_str());
		std::snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());
		if (command("StartZT2", StartZT2, ssr.get(), {.ok = {0}}) != 1)
			return nullptr;
		if (!(ssr->mode & SESSION_STARTED) || ssr->id <= 0) {
			ledger_.problem("StartZT2 succeeded without a session");
			return nullptr;
		}
		auto s = std::make_unique<Session>();
		s->id = ssr->id;
		s->part = part;
		s->mode = mode;
		s->backing = base;
		s->at_freeze = rig_.fs(part)->oracle_at_freeze();
		rig_.note_backing_file(base + ".cow_ztk" + std::to_string(s->id));
		if (mode & CHANGE_TRACKING && !tracking_[part].active) {
			tracking_[part].active = true;
			tracking_[part].base = s->at_freeze;
		}
		sessions_.push_back(std::move(s));
		return sessions_.back().get();
	}

	// Sends a service thread into the session and waits until it runs;
	// the thread opens the backing file (or open_backing gives it a descriptor).
	void serve(Session *s, std::function<int()> open_backing = nullptr)
	{
		s->buffer = std::make_unique<kmodel::UserMapping>(kBufferBytes / PAGE_SIZE, PROT_READ | PROT_WRITE);
		std::string name = s->backing + ".cow_ztk" + std::to_string(s->id);
		unsigned long addr = (unsigned long)s->buffer->user();
		int id = s->id;
		Ledger &ledger = ledger_;
		s->service = kmodel::start_thread([id, name, addr, &ledger, open_backing]() -> int {
			ztk::ControlDevice own;
			if (own.open())
				return -1;
			struct vx_thread_info ti = {.id = 0, .session_id = id, .file_fd = -1, .buffer_size = kBufferBytes,
						    .user_addr = addr};
			ti.file_fd = open_backing ? open_backing() : sys_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
			int ret = own.ioctl(RunIOThread, &ti);
			if (ret != 0 && ret != 1)
				ledger.problem("RunIOThread answered " + std::to_string(ret));
			if (ti.file_fd >= 0)
				sys_close(ti.file_fd);
			return ret;
		});
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->id = s->id;
		s->served = command("ThreadWaitTimeout", ThreadWaitTimeout, ssr.get(), {.ok = {0}}) == 1;
	}

	// The session's error text ("" for a sound one), or null when the query failed cleanly.
	std::unique_ptr<std::string> session_error(Session *s)
	{
		auto gs = std::make_unique<struct get_string>();
		gs->id = s->id;
		if (command("GetSessionError", GetSessionError, gs.get(), {.ok = {0}}) != 1)
			return nullptr;
		return std::make_unique<std::string>(gs->string);
	}

	// A snapshot that is not what it should be is fine only when its session says it failed.
	void expect_failed_session(Session *s, const std::string &what)
	{
		auto err = session_error(s);
		if (err && (err->empty() || *err == "NO ERROR"))
			ledger_.problem("ztk" + std::to_string(s->id) + ": " + what + " while the session reports no error" +
					last_driver_error());
	}

	// Reads the whole snapshot disk and compares it with the filesystem at the freeze.
	// Returns the image when it was read whole and exact, else null.
	std::unique_ptr<kmodel::FsImage> check_snapshot(Session *s, size_t read_bytes = 32 * PAGE_SIZE)
	{
		std::string node = "/dev/ztk" + std::to_string(s->id);
		int fd = sys_open(node.c_str(), O_RDONLY);
		if (fd < 0) {
			ledger_.failed();
			return nullptr;
		}
		auto read = std::make_unique<kmodel::FsImage>();
		kmodel::FsImage &image = *read;
		image.block_size = s->at_freeze.block_size;
		image.bytes.resize(s->at_freeze.bytes.size());
		kmodel::UserMapping chunk(read_bytes / PAGE_SIZE, PROT_READ | PROT_WRITE);
		size_t errors_before = kmodel::log_count("ztk: ERROR: ");
		bool read_error = false;
		for (u64 off = 0; off < image.bytes.size() && !read_error; off += chunk.size()) {
			if (sys_pread(fd, chunk.user(), chunk.size(), off) != (ssize_t)chunk.size())
				read_error = true;
			else
				std::memcpy(image.bytes.data() + off, chunk.data(), chunk.size());
		}
		sys_close(fd);
		// A read may fail when the driver says why; the data it gives must be right.
		if (read_error && kmodel::log_count("ztk: ERROR: ") > errors_before) {
			ledger_.failed();
			return nullptr;
		}
		if (read_error) {
			expect_failed_session(s, "a snapshot read failed");
			return nullptr;
		}
		long long diff = image.first_difference(s->at_freeze);
		if (diff != -1) {
			expect_failed_session(s, "the snapshot differs at block " + std::to_string(diff));
			return nullptr;
		}
		return read;
	}

	// Writes to the snapshot disk, a part of one block and a whole other
	// block, and reads both back.
	void write_snapshot(Session *s, u64 blk)
	{
		const u32 bs = s->at_freeze.block_size;
		std::string node = "/dev/ztk" + std::to_string(s->id);
		int fd = sys_open(node.c_str(), O_RDWR);
		if (fd < 0) {
			ledger_.failed();
			return;
		}
		kmodel::UserMapping page(2, PROT_READ | PROT_WRITE);
		std::string expect_part(s->at_freeze.block(blk), s->at_freeze.block(blk) + bs);
		std::memset(expect_part.data() + bs / 8, 'w', bs / 4);
		std::string expect_whole(bs, 'W');
		size_t errors_before = kmodel::log_count("ztk: ERROR: ");
		bool failed = false;
		std::memset(page.data(), 'w', bs / 4);
		failed |= sys_pwrite(fd, page.user(), bs / 4, blk * bs + bs / 8) != bs / 4;
		std::memset(page.data(), 'W', bs);
		failed |= sys_pwrite(fd, page.user(), bs, (blk + 1) * bs) != bs;
		std::string got_part, got_whole;
		if (sys_pread(fd, page.user(), 2 * bs, blk * bs) == 2 * bs) {
			got_part.assign(page.data(), bs);
			got_whole.assign(page.data() + bs, bs);
		} else {
			failed = true;
		}
		sys_close(fd);
		// As a read, the write or its read-back may fail when the driver says why.
		if (failed && kmodel::log_count("ztk: ERROR: ") > errors_before)
			ledger_.failed();
		else if (failed)
			expect_failed_session(s, "a snapshot write or its read-back failed");
		else if (got_part != expect_part || got_whole != expect_whole)
			expect_failed_session(s, "a snapshot write did not read back");
		// The image now holds these writes.
		std::memcpy(s->at_freeze.bytes.data() + blk * bs, expect_part.data(), bs);
		std::memcpy(s->at_freeze.bytes.data() + (blk + 1) * bs, expect_whole.data(), bs);
	}

	// The query commands for one session.
	void queries(Session *s)
	{
		std::vector<struct session_list> list(16);
		command("GetZTList", GetZTList, list.data(), {.ok = {0}});
		struct session_list_request slr = {.size = 16, .sl = list.data()};
		command("GetZTList2", GetZTList2, &slr, {.ok = {0}});
		s32 count = 0;
		command("GetZTListCount", GetZTListCount, &count, {.ok = {0}});
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(rig_.dev(s->part));
		ssr->minor = (int)MINOR(rig_.dev(s->part));
		command("GetZTDev", GetZTDev, ssr.get(), {.ok = {0}});
		auto gs = std::make_unique<struct get_string>();
		gs->id = s->id;
		command("GetDevPath", GetDevPath, gs.get(), {.ok = {0}});
		command("GetBackingFile", GetBackingFile, gs.get(), {.ok = {0}});
		session_error(s);
	}

	// Writes n blocks of a partition, buffered and direct, then syncs.
	void write_source(int part, int n, u64 seed)
	{
		std::mt19937_64 rng(seed);
		kmodel::Workfs *fs = rig_.fs(part);
		for (int i = 0; i < n; i++) {
			auto mode = i % 3 ? kmodel::WriteMode::buffered : kmodel::WriteMode::direct;
			if (int err = fs->write_pattern(rng() % fs->nr_blocks(), generation_++, mode))
				ledger_.problem("a source write failed: " + std::to_string(err));
		}
		if (int err = fs->sync())
			ledger_.problem("sync of the source failed: " + std::to_string(err));
	}

	// Drains every record queued when it began: until a drain comes back
	// short, which took all there was at that moment.
	void drain(bool v2 = true)
	{
		constexpr int kBatch = 512;
		for (int round = 0; round < 100000; round++) {
			command("UnblockChangeRecords", UnblockChangeRecords, 0UL, {.ok = {0}, .failed = {}});
			std::vector<struct change_record_usr_v2> v2s(kBatch);
			std::vector<struct change_record_usr> v1s(kBatch);
			int n = 0, tracking = 0;
			if (v2) {
				struct change_recrod_request_v2 crr = {.size = kBatch, .tracking = 0, .inqueue = 0, .cru = v2s.data()};
				if (command("GetChangedRecordsV2", GetChangedRecordsV2, &crr, {.count_ok = true}, &n) != 1)
					return lose_tracking();
				tracking = crr.tracking;
				for (int i = 0; i < n; i++)
					note_record(v2s[i].major, v2s[i].minor, v2s[i].start_sector, v2s[i].num_sectors);
			} else {
				struct change_recrod_request crr = {.size = kBatch, .tracking = 0, .inqueue = 0, .cru = v1s.data()};
				if (command("GetChangedRecords", GetChangedRecords, &crr, {.count_ok = true}, &n) != 1)
					return lose_tracking();
				tracking = crr.tracking;
				for (int i = 0; i < n; i++)
					note_record(v1s[i].major, v1s[i].minor, v1s[i].start_sector, v1s[i].num_sectors);
			}
			if (!tracking)
				lose_tracking();
			if (n < kBatch)
				return;
		}
		ledger_.problem("the change-record queue never emptied");
	}
	bool tracking_lost(int part) const { return tracking_[part].lost; }

	// Stops a session; false when it stays (a clean failure).
	bool stop(Session *s, bool expect_refusal = false)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->id = s->id;
		int ret = 0;
		int judged = command("StopZT", StopZT, ssr.get(), {.ok = {expect_refusal ? -1 : 0}}, &ret);
		if (expect_refusal)
			return false;
		if (judged != 1)
			return false;
		std::string stored = s->backing + ".cow_ztk" + std::to_string(s->id);
		if (stored != ssr->backing_file)
			ledger_.problem("StopZT named the backing file " + std::string(ssr->backing_file));
		finish(s);
		return true;
	}
	// Gives up on a session whose thread never ran.
	void no_thread_shutdown(Session *s)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->id = s->id;
		if (command("NoThreadShutdown", NoThreadShutdown, ssr.get(), {.ok = {-1}, .failed = {}}) == 1)
			finish(s);
	}
	bool unload(bool expect_refusal = false)
	{
		if (command("Unload", Unload, 0UL, {.ok = {expect_refusal ? -1 : 0}}) != 1 || expect_refusal)
			return false;
		for (auto &s : sessions_)
			finish(s.get());
		return true;
	}

	// Once the faults are gone: everything left is stopped and unloaded,
	// as an agent retrying after errors would.
	void clean_up()
	{
		for (auto &s : sessions_)
			if (!s->stopped)
				stop(s.get());
		unload();
	}

	// Records must name every block changed since tracking began, unless tracking was lost.
	void check_records()
	{
		for (int p = 0; p < rig_.filesystems(); p++) {
			const Tracking &t = tracking_[p];
			if (!t.active || t.lost)
				continue;
			kmodel::FsImage now = rig_.fs(p)->snapshot_oracle();
			for (u64 b = 0; b < now.nr_blocks(); b++)
				if (std::memcmp(now.block(b), t.base.block(b), now.block_size) && !t.recorded.count(b)) {
					ledger_.problem(rig_.name(p) + " block " + std::to_string(b) +
							" changed without a record while tracking was intact");
					break;
				}
		}
	}

	// The driver's last error message, for the report.
	static std::string last_driver_error()
	{
		auto records = kmodel::log_records();
		for (auto it = records.rbegin(); it != records.rend(); ++it)
			if (it->text.rfind("ztk: ERROR: ", 0) == 0)
				return " (last driver error: " + it->text + ")";
		return " (no driver error logged)";
	}

	std::vector<std::unique_ptr<Session>> &sessions() { return sessions_; }
	Ledger &ledger() { return ledger_; }

private:
	void finish(Session *s)
	{
		if (s->stopped)
			return;
		s->stopped = true;
		if (s->service) {
			s->service->join();
			s->service.reset();
		}
	}
	void lose_tracking()
	{
		for (auto &t : tracking_)
			t.lost = true;
		if (on_tracking_lost)
			on_tracking_lost();
	}
	void note_record(u64 major, u64 minor, u64 start, u64 count)
	{
		for (int p = 0; p < rig_.filesystems(); p++) {
			if (major != MAJOR(rig_.dev(p)) || minor != MINOR(rig_.dev(p)))
				continue;
			u32 bs = rig_.fs(p)->block_size();
			for (u64 s = start; s < start + count; s++) {
				tracking_[p].recorded.insert(s * 512 / bs);
				if (on_record)
					on_record(p, s * 512 / bs);
			}
		}
	}

public:
	// Sees every block a drained record names, and each loss of tracking.
	std::function<void(int part, u64 blk)> on_record;
	std::function<void()> on_tracking_lost;

private:

	Rig &rig_;
	Ledger &ledger_;
	ztk::ControlDevice control_;
	std::vector<std::unique_ptr<Session>> sessions_;
	Tracking tracking_[3];
	int next_backing_ = 1;
	u64 generation_ = 2;
};

} // namespace ztk_sys
