// Snapshot devices under concurrency: an open that meets the table locked
// for a change waits and then finds the replica, a wait for the replica's
// open lock ends on a signal without counting, and many tasks opening and
// releasing at once leave the counts and records exact.
#include "tests/common/driver_fixture.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/syscalls.h"
#include "driver/clone.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

using ztk_test::DriverTest;

// Waits until the thread's task sleeps in schedule(); false if it ended first.
bool wait_until_parked(const kmodel::UserThreadRef &t)
{
	for (;;) {
		struct task_struct *task = t->task();
		if (!task || t->finished())
			return false;
		if (!task->on_rq.load())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
}

class CloneConcurrencyTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(16ull << 20);
		ASSERT_NE(sda_, nullptr);
		cs_.bdev = sda_->bdev(0);
		cs_.dev = sda_->dev(0);
		cs_.hw_sector_size = 4096;
		ASSERT_EQ(blkdev_clone(cs_.dev, &cs_), 1);
		replica_ = get_blkdev_replica(1);
		kmodel::log_clear();
	}
	void TearDown() override
	{
		blkdev_unclone(1);
		free_device_users();
		DriverTest::TearDown();
	}

	// A child process that opens the device and reports fd or -errno.
	kmodel::UserThreadRef start_opener(std::atomic<int> *result)
	{
		return machine().start_process(
			[result] {
				int fd = sys_open("/dev/ztk1", O_RDONLY);
				result->store(fd < 0 ? -errno : fd);
				if (fd >= 0)
					sys_close(fd);
				return 0;
			},
			{.comm = "reader"});
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	struct cow_session cs_ = {};
	struct blkdev_replica *replica_ = nullptr;
};

TEST_F(CloneConcurrencyTest, OpenWaitsWhileTheTableIsBeingChanged)
{
	std::atomic<int> result{1};
	down_write(&rw_mutex);
	auto opener = start_opener(&result);
	ASSERT_TRUE(wait_until_parked(opener));
	EXPECT_EQ(result.load(), 1);
	up_write(&rw_mutex);
	opener->join();
	EXPECT_GE(result.load(), 0);
	EXPECT_FALSE(machine().log_contains("Open without clone"));
	EXPECT_EQ(atomic_read(&replica_->users), 0);
}

TEST_F(CloneConcurrencyTest, SignalEndsTheWaitForTheOpenLockWithoutCounting)
{
	std::atomic<int> result{1};
	mutex_lock(&replica_->open_mutex);
	auto opener = start_opener(&result);
	ASSERT_TRUE(wait_until_parked(opener));
	opener->send_signal(SIGUSR1);
	opener->join();
	mutex_unlock(&replica_->open_mutex);
	EXPECT_EQ(result.load(), -EINTR);
	EXPECT_EQ(atomic_read(&replica_->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr);
}

TEST_F(CloneConcurrencyTest, ConcurrentOpensAndReleasesKeepCountsExact)
{
	constexpr int kProcesses = 8;
	constexpr int kRounds = 200;
	std::atomic<int> failures{0};
	std::vector<kmodel::UserThreadRef> procs;
	for (int p = 0; p < kProcesses; p++)
		procs.push_back(machine().start_process(
			[&failures] {
				for (int i = 0; i < kRounds; i++) {
					int a = sys_open("/dev/ztk1", O_RDONLY);
					int b = sys_open("/dev/ztk1", O_RDONLY);
					if (a < 0 || b < 0)
						failures++;
					sys_close(a);
					sys_close(b);
				}
				return 0;
			},
			{.comm = p % 2 ? "orv-reader" : "dd"}));
	for (auto &p : procs)
		p->join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(atomic_read(&replica_->users), 0);
	EXPECT_EQ(atomic_read(&replica_->users_orv), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(replica_->disk, nullptr);
}

// The release of a handle whose disk was shut down runs while the replica
// is being removed and freed: it waits for the table or finds the slot
// empty, and never lowers the counts of freed memory.
TEST_F(CloneConcurrencyTest, ReleasesRacingTheRemovalOfTheirReplicaTouchNothingFreed)
{
	constexpr int kRounds = 40;
	for (int round = 0; round < kRounds; round++) {
		std::binary_semaphore opened{0}, go{0};
		auto holder = machine().start_process(
			[&] {
				int fd = sys_open("/dev/ztk1", O_RDONLY);
				opened.release();
				go.acquire();
				return fd < 0 ? 1 : sys_close(fd);
			},
			{.comm = "orv-agent"});
		opened.acquire();
		ASSERT_EQ(blkdev_shutdown(1), 0) << "agent opens do not hold the shutdown";
		go.release();
		EXPECT_EQ(blkdev_unclone(1), 0);
		EXPECT_EQ(holder->join(), 0);
		ASSERT_EQ(blkdev_clone(cs_.dev, &cs_), 1);
	}
	replica_ = get_blkdev_replica(1);
	EXPECT_EQ(atomic_read(&replica_->users_orv), 0);
}

} // namespace
