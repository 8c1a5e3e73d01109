// The whole path as an agent drives it, with writers running on the
// mounted filesystem throughout: register the kernel entry point, start a
// session with change tracking, serve it from an agent thread against a
// real backing file, read the snapshot disk and compare it with the
// filesystem's contents at the snapshot instant, drain the change records
// and check that they cover every block changed since, then stop.
#include "tests/common/driver_fixture.h"
#include "agent/ztk_agent.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "kernel/workfs.h"
#include "driver/ztkdriver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ztk_test::DriverTest;

constexpr u32 BS = 4096;
constexpr u64 PART_BYTES = 8ull << 20;
constexpr int BUFFER_BYTES = 256 * 1024;

class SnapshotSystemTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(32ull << 20, {{1ull << 20, PART_BYTES}});
		ASSERT_NE(sda_, nullptr);
		fs_ = kmodel::mount_workfs(machine(), sda_->bdev(1), {.block_size = BS});
		ASSERT_NE(fs_, nullptr);
		for (u64 b = 0; b < fs_->nr_blocks(); b++)
			ASSERT_EQ(fs_->write_pattern(b, 1, kmodel::WriteMode::buffered), 0);
		ASSERT_EQ(fs_->sync(), 0);
		backing_ = testing::TempDir() + "ztk_system_" + std::to_string(getpid()) + ".img";
		unlink(backing_.c_str());
	}
	void TearDown() override
	{
		stop_writers();
		DriverTest::TearDown();
		unlink((backing_ + ".cow_ztk1").c_str());
	}
	// Writers rewrite random blocks, buffered and direct, until stopped.
	void start_writers(int n)
	{
		for (int w = 0; w < n; w++)
			writers_.emplace_back([this, w] {
				std::mt19937_64 rng(1000 + w);
				for (u64 gen = 2 + w; !stop_.load(); gen += 8) {
					u64 blk = rng() % fs_->nr_blocks();
					auto mode = gen % 3 ? kmodel::WriteMode::buffered : kmodel::WriteMode::direct;
					EXPECT_EQ(fs_->write_pattern(blk, gen, mode), 0);
				}
			});
	}
	void stop_writers()
	{
		stop_ = true;
		for (auto &t : writers_)
			t.join();
		writers_.clear();
	}

	// The agent's steps, each run in the agent process; 0 or the failing step's number.
	int start_snapshot(ztk::ControlDevice &control, int mode, int *id)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(1));
		ssr->minor = (int)MINOR(sda_->dev(1));
		ssr->mode = mode;
		std::snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing_.c_str());
		if (control.ioctl(StartZT2, ssr.get()) || !(ssr->mode & SESSION_STARTED))
			return 3;
		*id = ssr->id;
		return 0;
	}
	// The service thread: a thread of this process inside RunIOThread,
	// waited for with ThreadWaitTimeout.
	kmodel::UserThreadRef serve(ztk::ControlDevice &control, int id, const kmodel::UserMapping &buffer)
	{
		std::string name = backing_ + ".cow_ztk" + std::to_string(id);
		auto service = kmodel::start_thread([id, name, &buffer]() -> int {
			ztk::ControlDevice own;
			if (own.open())
				return -1;
			struct vx_thread_info ti = {.id = 0, .session_id = id, .file_fd = -1, .buffer_size = BUFFER_BYTES,
						    .user_addr = (u64)(unsigned long)buffer.user()};
			ti.file_fd = sys_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (ti.file_fd < 0)
				return -2;
			return own.ioctl(RunIOThread, &ti);
		});
		struct snap_shot_request wait = {};
		wait.id = id;
		EXPECT_EQ(control.ioctl(ThreadWaitTimeout, &wait), 0);
		return service;
	}
	// The whole snapshot disk, with large reads.
	int read_snapshot(int id, kmodel::FsImage *image)
	{
		std::string node = "/dev/ztk" + std::to_string(id);
		int fd = sys_open(node.c_str(), O_RDONLY);
		if (fd < 0)
			return 5;
		image->block_size = BS;
		image->bytes.resize(PART_BYTES);
		kmodel::UserMapping chunk(32, PROT_READ | PROT_WRITE);
		for (u64 off = 0; off < PART_BYTES; off += chunk.size()) {
			if (sys_pread(fd, chunk.user(), chunk.size(), off) != (ssize_t)chunk.size()) {
				sys_close(fd);
				return 6;
			}
			std::memcpy(image->bytes.data() + off, chunk.data(), chunk.size());
		}
		sys_close(fd);
		return 0;
	}
	int stop_snapshot(ztk::ControlDevice &control, int id, kmodel::UserThreadRef service)
	{
		struct snap_shot_request stop = {};
		stop.id = id;
		if (control.ioctl(StopZT, &stop) || stop.active_sessions != 0)
			return 11;
		return service->join() == 0 ? 0 : 12;
	}
	static int register_entry_point(ztk::ControlDevice &control)
	{
		unsigned long entry = (unsigned long)&blk_mq_submit_bio;
		return control.ioctl(SetDefaultRequestFnAbs, &entry) ? 2 : 0;
	}
	// The agent's first steps: the control device, the entry point, the session.
	int open_and_start(ztk::ControlDevice &control, int mode, int *id)
	{
		if (control.open())
			return 1;
		return register_entry_point(control) ?: start_snapshot(control, mode, id);
	}

	// As the agent: a served session, body with its id, then the stop; the
	// filesystem at the freeze too when asked.
	int with_served_session(const std::function<int(int)> &body, kmodel::FsImage *at_freeze = nullptr)
	{
		return run_agent([&]() -> int {
			ztk::ControlDevice control;
			int id = 0;
			if (int step = open_and_start(control, USER_SPACE_FILE, &id))
				return step;
			if (at_freeze)
				*at_freeze = fs_->oracle_at_freeze();
			kmodel::UserMapping buffer(BUFFER_BYTES / PAGE_SIZE, PROT_READ | PROT_WRITE);
			auto service = serve(control, id, buffer);
			return body(id) ?: stop_snapshot(control, id, service);
		});
	}
	// The whole snapshot disk, read while the writers go on.
	int read_served_snapshot(kmodel::FsImage *snapshot, kmodel::FsImage *at_freeze)
	{
		return with_served_session([&](int id) { return read_snapshot(id, snapshot); }, at_freeze);
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	kmodel::Workfs *fs_ = nullptr;
	std::string backing_;
	std::vector<std::thread> writers_;
	std::atomic<bool> stop_{false};
};

TEST_F(SnapshotSystemTest, SnapshotEqualsTheFilesystemAtItsInstantAndRecordsCoverEveryLaterChange)
{
	start_writers(3);
	kmodel::FsImage snapshot;
	std::vector<struct change_record_usr_v2> changes;
	int result = run_agent([&]() -> int {
		ztk::ControlDevice control;
		int id = 0;
		if (int step = open_and_start(control, CHANGE_TRACKING | USER_SPACE_FILE, &id))
			return step;
		kmodel::UserMapping buffer(BUFFER_BYTES / PAGE_SIZE, PROT_READ | PROT_WRITE);
		auto service = serve(control, id, buffer);
		// Read the whole snapshot disk while the writers go on.
		if (int step = read_snapshot(id, &snapshot))
			return step;

		stop_writers();
		if (fs_->sync())
			return 7;
		// Every change since the snapshot, drained until the queue is empty.
		for (;;) {
			std::vector<struct change_record_usr_v2> slots(512);
			struct change_recrod_request_v2 crr = {.size = 512, .tracking = 0, .inqueue = 0, .cru = slots.data()};
			if (control.ioctl(UnblockChangeRecords, 0UL))
				return 9;
			int n = control.ioctl(GetChangedRecordsV2, &crr);
			if (n < 0 || !crr.tracking)
				return 10;
			changes.insert(changes.end(), slots.begin(), slots.begin() + n);
			if (n == 0 && crr.inqueue == 0)
				break;
		}
		return stop_snapshot(control, id, service);
	});
	ASSERT_EQ(result, 0) << machine().log_text();

	kmodel::FsImage at_freeze = fs_->oracle_at_freeze();
	EXPECT_EQ(fs_->freeze_count(), 1u);
	EXPECT_EQ(snapshot.first_difference(at_freeze), -1) << "the snapshot is the filesystem at its instant";

	// Incremental backup: the records name every block that differs now.
	kmodel::FsImage now = fs_->snapshot_oracle();
	std::set<u64> recorded;
	for (const auto &r : changes) {
		EXPECT_EQ(r.major, (u64)MAJOR(sda_->dev(1)));
		EXPECT_EQ(r.minor, (u64)MINOR(sda_->dev(1)));
		for (u64 s = r.start_sector; s < r.start_sector + r.num_sectors; s++)
			recorded.insert(s * 512 / BS);
	}
	u64 changed = 0;
	for (u64 b = 0; b < now.nr_blocks(); b++) {
		if (std::memcmp(now.block(b), at_freeze.block(b), BS) == 0)
			continue;
		changed++;
		EXPECT_TRUE(recorded.count(b)) << "block " << b << " changed without a record";
	}
	EXPECT_GT(changed, 0u) << "the writers changed blocks after the snapshot";
}

TEST_F(SnapshotSystemTest, SessionsStartedAndStoppedOneAfterAnotherUnderLoadEachShowTheirInstant)
{
	start_writers(3);
	constexpr int ROUNDS = 4;
	std::vector<kmodel::FsImage> snapshots(ROUNDS), at_freeze(ROUNDS);
	int result = run_agent([&]() -> int {
		ztk::ControlDevice control;
		if (control.open())
			return 1;
		if (int step = register_entry_point(control))
			return step;
		kmodel::UserMapping buffer(BUFFER_BYTES / PAGE_SIZE, PROT_READ | PROT_WRITE);
		for (int round = 0; round < ROUNDS; round++) {
			int id = 0;
			if (int step = start_snapshot(control, USER_SPACE_FILE, &id))
				return step;
			at_freeze[round] = fs_->oracle_at_freeze();
			auto service = serve(control, id, buffer);
			if (int step = read_snapshot(id, &snapshots[round]) ?: stop_snapshot(control, id, service))
				return 100 * (round + 1) + step;
		}
		return 0;
	});
	stop_writers();
	ASSERT_EQ(result, 0) << machine().log_text();
	EXPECT_EQ(fs_->freeze_count(), (unsigned long)ROUNDS);
	for (int round = 0; round < ROUNDS; round++)
		EXPECT_EQ(snapshots[round].first_difference(at_freeze[round]), -1) << "round " << round;
	EXPECT_NE(at_freeze[0].first_difference(at_freeze[ROUNDS - 1]), -1) << "the writers changed the filesystem meanwhile";
}

// Queue-limit or scheduler changes on the source disk while it is hooked
// and busy: each freezes its queue, which must drain with bios held in the
// hook and let every one of them through at the thaw.
TEST_F(SnapshotSystemTest, SourceQueueFrozenAndThawedInALoopLosesNoWriteAndKeepsTheImage)
{
	start_writers(3);
	std::atomic<bool> reading_done{false};
	std::atomic<int> freezes{0}, stuck{0};
	std::thread freezer([&] {
		while (!reading_done) {
			if (kmodel::freeze_disk_queue(machine(), sda_, {}, 10000))
				freezes++;
			else
				stuck++;
		}
	});
	// The freezes and the writers go on while the hook comes off: a bio
	// that a freeze held after it saw its device marked reads the disk's
	// table only after the thaw.
	kmodel::FsImage snapshot, at_freeze;
	int result = read_served_snapshot(&snapshot, &at_freeze);
	stop_writers();
	reading_done = true;
	freezer.join();
	ASSERT_EQ(result, 0) << machine().log_text();
	EXPECT_EQ(stuck.load(), 0) << "a freeze never drained";
	EXPECT_GT(freezes.load(), 0);
	EXPECT_EQ(snapshot.first_difference(at_freeze), -1) << "the snapshot is the filesystem at its instant";
	ASSERT_EQ(fs_->sync(), 0);
	EXPECT_EQ(fs_->read_device().first_difference(fs_->snapshot_oracle()), -1) << "every write reached the disk";
}

// The source disk ends its bios in the submitter itself, or in interrupts
// on whatever task runs: the hook, the copies and the forwarded reads work
// in either, and the image stays the filesystem at its instant.
TEST_F(SnapshotSystemTest, SnapshotIsExactWhenTheSourceCompletesInlineOrOnAnyTask)
{
	for (auto mode : {kmodel::Completion::inline_submitter, kmodel::Completion::irq_on_running_task}) {
		SCOPED_TRACE((int)mode);
		sda_->set_completion(mode);
		stop_ = false;
		start_writers(3);
		kmodel::FsImage snapshot, at_freeze;
		int result = read_served_snapshot(&snapshot, &at_freeze);
		stop_writers();
		ASSERT_EQ(result, 0) << machine().log_text();
		EXPECT_EQ(snapshot.first_difference(at_freeze), -1);
		ASSERT_EQ(fs_->sync(), 0);
		EXPECT_EQ(fs_->read_device().first_difference(fs_->snapshot_oracle()), -1);
	}
}

// A large snapshot read is cut into pieces; one piece that the source
// disk fails makes the whole read fail, whichever piece ends last.
TEST_F(SnapshotSystemTest, SnapshotReadWithAFailingPieceFails)
{
	// Unchanged blocks are read from the source: fail one in the middle of a chunk.
	sda_->add_io_error({.sector = (1ull << 20) / 512 + 8 * 5, .nr_sectors = 8, .dir = kmodel::IoDir::read});
	ssize_t got = 0;
	int err = 0;
	int result = with_served_session([&](int id) -> int {
		int fd = sys_open(("/dev/ztk" + std::to_string(id)).c_str(), O_RDONLY | O_DIRECT);
		if (fd < 0)
			return 5;
		kmodel::UserMapping chunk(32, PROT_READ | PROT_WRITE);
		got = sys_pread(fd, chunk.user(), chunk.size(), 0);
		err = errno;
		sys_close(fd);
		return 0;
	});
	ASSERT_EQ(result, 0) << machine().log_text();
	EXPECT_EQ(got, -1);
	EXPECT_EQ(err, EIO);
}

} // namespace

namespace {

// Writers and snapshot reads race for the same few blocks: every read of
// the snapshot disk, forwarded to the source or served from the backing
// file, shows the block as it was at the snapshot instant.
TEST_F(SnapshotSystemTest, ReadsRacingWritesForTheSameFewBlocksShowOnlyTheInstant)
{
	constexpr u64 HOT_BLOCKS = 16;
	constexpr int READS = 1500;
	std::atomic<bool> stop{false};
	std::vector<std::thread> writers;
	kmodel::FsImage at_freeze;
	long mismatches = 0, reads = 0;
	int result = run_agent([&]() -> int {
		ztk::ControlDevice control;
		int id = 0;
		if (int step = open_and_start(control, USER_SPACE_FILE, &id))
			return step;
		at_freeze = fs_->oracle_at_freeze();
		for (int w = 0; w < 4; w++)
			writers.emplace_back([this, w, &stop] {
				std::mt19937_64 rng(7 + w);
				for (u64 gen = 100 + w; !stop.load(); gen += 4)
					EXPECT_EQ(fs_->write_pattern(rng() % HOT_BLOCKS, gen, kmodel::WriteMode::direct), 0);
			});
		kmodel::UserMapping buffer(BUFFER_BYTES / PAGE_SIZE, PROT_READ | PROT_WRITE);
		auto service = serve(control, id, buffer);
		int fd = sys_open(("/dev/ztk" + std::to_string(id)).c_str(), O_RDONLY);
		if (fd < 0)
			return 5;
		kmodel::UserMapping chunk(4, PROT_READ | PROT_WRITE);
		std::mt19937_64 rng(99);
		for (int i = 0; i < READS; i++) {
			// One to four blocks, so that runs of unchanged and copied blocks meet.
			u64 first = rng() % HOT_BLOCKS, n = 1 + rng() % std::min<u64>(4, HOT_BLOCKS - first);
			if (sys_pread(fd, chunk.user(), n * BS, (off_t)(first * BS)) != (ssize_t)(n * BS)) {
				sys_close(fd);
				return 6;
			}
			for (u64 b = 0; b < n; b++)
				if (std::memcmp(chunk.data() + b * BS, at_freeze.block(first + b), BS) != 0)
					mismatches++;
			reads++;
		}
		sys_close(fd);
		stop = true;
		for (auto &t : writers)
			t.join();
		writers.clear();
		return stop_snapshot(control, id, service);
	});
	stop = true;
	for (auto &t : writers)
		t.join();
	ASSERT_EQ(result, 0) << machine().log_text();
	EXPECT_EQ(reads, READS);
	EXPECT_EQ(mismatches, 0) << "snapshot blocks that showed a later write";
	EXPECT_NE(fs_->snapshot_oracle().first_difference(at_freeze), -1) << "the writers changed the hot blocks";
}

} // namespace
