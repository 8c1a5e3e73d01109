// The last fput of a file: a user task releases it on the way back to user
// space, a kernel thread or an interrupt leaves it to a worker, and
// __fput_sync releases at once; bdev_fput gives a claim up at once.
#include "kernel/types.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Each test drops a counted file through a different put path, then reads from one global record
// how often its release ran and in which task and context. record_release writes that record from
// whichever thread does the release, so its fields are atomic. SetUp zeroes the count alone, which
// leaves the other fields describing the latest release. Code that needs a user task runs as a
// process lambda and hands its findings back through captured locals or its exit value, which the
// test checks after join().
struct Release {
	std::atomic<int> count{0};
	std::atomic<pid_t> pid{0};
	std::atomic<bool> by_kthread{false};
	std::atomic<bool> in_irq{false};
};
Release released;

int record_release(struct inode *, struct file *)
{
	released.pid = current->pid;
	released.by_kthread = (current->flags & PF_KTHREAD) != 0;
	released.in_irq = in_interrupt() != 0;
	// The count goes up last, so a thread that polls it and sees the new value also sees the pid
	// and flags of that same release.
	released.count++;
	return 0;
}

const struct file_operations counted_fops = {.release = record_release};

struct file *counted_file()
{
	return kmodel::new_file(&counted_fops, nullptr, O_RDWR, nullptr);
}

// An ioctl that drops the last reference of the file it is given.
std::atomic<int> releases_inside_call{-1};
// The file to drop travels as the integer argument of the ioctl. The count is sampled while the
// call is still running, so a 0 there means fput has deferred the release.
long drop_in_ioctl(struct file *, unsigned int, unsigned long arg)
{
	fput((struct file *)arg);
	releases_inside_call = released.count.load();
	return 0;
}
const struct file_operations ioctl_fops = {.unlocked_ioctl = drop_in_ioctl};

class FputTest : public ::testing::Test {
protected:
	void SetUp() override { released.count = 0; }
	kmodel::Machine machine;
};

TEST_F(FputTest, UserTaskReleasesAtTheReturnOfItsSystemCall)
{
	pid_t caller = 0;
	int after_call = -1;
	auto process = machine.start_process([&] {
		caller = current->pid;
		int fd = kmodel::fd_install(kmodel::new_file(&ioctl_fops, nullptr, O_RDWR, nullptr));
		int ret = sys_ioctl(fd, 1, (unsigned long)counted_file());
		// Sampled before sys_close, so that a release on the way out of that second call could not
		// be taken for one at the end of the ioctl.
		after_call = released.count.load();
		sys_close(fd);
		return ret;
	});
	ASSERT_EQ(process->join(), 0);
	EXPECT_EQ(releases_inside_call.load(), 0) << "not inside the call";
	EXPECT_EQ(after_call, 1) << "before the call returns to user space";
	EXPECT_EQ(released.pid.load(), caller);
	EXPECT_FALSE(released.by_kthread.load());
}

TEST_F(FputTest, UserTaskOutsideACallReleasesAtItsExit)
{
	int before_exit = -1;
	auto process = machine.start_process([&] {
		// No system call surrounds this fput, so the task has no return to user space before it
		// ends and the count still reads 0 on the next line.
		fput(counted_file());
		before_exit = released.count.load();
		return 0;
	});
	ASSERT_EQ(process->join(), 0);
	EXPECT_EQ(before_exit, 0);
	EXPECT_EQ(released.count.load(), 1);
}

TEST_F(FputTest, KernelThreadsAndInterruptsLeaveTheReleaseToAWorker)
{
	// This thread is a kernel thread.
	ASSERT_TRUE(current->flags & PF_KTHREAD);
	fput(counted_file());
	// The worker runs on its own schedule, so the test polls for up to 30000 sleeps of 1 ms, at
	// least 30 seconds, before the check fails.
	for (int i = 0; i < 30000 && released.count == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(released.count.load(), 1);
	EXPECT_NE(released.pid.load(), current->pid);
	EXPECT_TRUE(released.by_kthread.load());
	EXPECT_FALSE(released.in_irq.load());

	auto process = machine.start_process([&] {
		struct file *f = counted_file();
		kmodel::run_in_irq([f] { fput(f); });
		return 0;
	});
	ASSERT_EQ(process->join(), 0);
	flush_delayed_fput();
	// The count is not reset between the two halves: one release from the kernel thread plus one
	// from the interrupt gives 2.
	EXPECT_EQ(released.count.load(), 2);
	EXPECT_TRUE(released.by_kthread.load());
	EXPECT_FALSE(released.in_irq.load());
}

TEST_F(FputTest, SyncReleaseIsImmediateInTheCaller)
{
	auto process = machine.start_process([&] {
		struct file *f = counted_file();
		// The file starts with one reference and this makes two, so the first __fput_sync must
		// release nothing and the second must release at once.
		get_file(f);
		__fput_sync(f);
		if (released.count != 0)
			return 1;
		__fput_sync(f);
		return released.count == 1 && released.pid == current->pid ? 0 : 2;
	});
	EXPECT_EQ(process->join(), 0);
}

TEST_F(FputTest, BdevFputGivesTheClaimUpAtOnceAndReleasesLater)
{
	kmodel::EmulatedDiskOptions opts;
	opts.size = 1 << 20;
	kmodel::EmulatedDisk *disk = kmodel::add_ram_disk(machine, opts);
	ASSERT_NE(disk, nullptr);
	int first = 0, second = 0;
	int openers_after_fput = -1;
	auto process = machine.start_process([&] {
		struct file *held = bdev_file_open_by_dev(disk->dev(), BLK_OPEN_READ, &first, nullptr);
		if (IS_ERR(held))
			return 1;
		bdev_fput(held);
		openers_after_fput = atomic_read(&disk->bdev()->bd_openers);
		// The addresses of first and second serve as two different holders. This open can succeed
		// beside the still counted first opener because bdev_fput has already dropped the first
		// holder's claim.
		struct file *other = bdev_file_open_by_dev(disk->dev(), BLK_OPEN_READ, &second, nullptr);
		if (IS_ERR(other))
			return 2;
		__fput_sync(other);
		return 0;
	});
	EXPECT_EQ(process->join(), 0);
	EXPECT_EQ(openers_after_fput, 1) << "the release waits for the way back to user space";
	// The second file left at its __fput_sync and the first when the process exited, so no opener
	// remains after the join.
	EXPECT_EQ(atomic_read(&disk->bdev()->bd_openers), 0);
}

} // namespace
