// Request queues as Linux runs them: freezing (entries wait for the thaw,
// the freeze waits for everything inside, the submission loop's reference
// held across a bio-based submit_bio and taken again by
// blk_mq_submit_bio), REQ_NOWAIT on multi-queue queues, and where and how
// bios end: in the submitter, in interrupt context on an unrelated task,
// with the iterator consumed and a chained parent's error kept.
#include <gtest/gtest.h>
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/time.h"
#include "tests/kernel/block_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using blocktest::free_bio_pages;
using blocktest::page_bio;
using blocktest::submit_and_wait;
using kmodel::Completion;

// What a bio's end saw.
struct EndSeen {
	struct completion done;
	std::atomic<pid_t> pid{0};
	std::atomic<bool> in_irq{false};
	unsigned size = ~0u;
	sector_t sector = 0;
	blk_status_t status = BLK_STS_OK;
};

// Runs as the bio's bi_end_io in whatever context ends it, so it only copies what the bio shows at
// that moment and wakes the waiter.
void record_end(struct bio *bio)
{
	EndSeen *seen = (EndSeen *)bio->bi_private;
	seen->pid = current->pid;
	seen->in_irq = in_interrupt() != 0;
	seen->size = bio->bi_iter.bi_size;
	seen->sector = bio->bi_iter.bi_sector;
	seen->status = bio->bi_status;
	// Must stay last: the waiter reads the plain fields as soon as it wakes, and the EndSeen lives
	// on its stack, so nothing here may touch it afterwards.
	complete(&seen->done);
}

// The bio keeps a bare pointer to seen, which must therefore outlive the I/O. The caller owns the
// bio and gives it back with put_watched once it has ended.
struct bio *watched_bio(struct block_device *bdev, blk_opf_t opf, sector_t sector, unsigned pages, EndSeen *seen)
{
	init_completion(&seen->done);
	struct bio *bio = page_bio(bdev, opf, sector, pages);
	bio->bi_private = seen;
	bio->bi_end_io = record_end;
	return bio;
}

void put_watched(struct bio *bio)
{
	free_bio_pages(bio);
	bio_put(bio);
}

bool wait_ms(struct completion *c, unsigned ms)
{
	// The wait returns the jiffies left, and 0 means the time ran out.
	return wait_for_completion_timeout(c, msecs_to_jiffies(ms)) != 0;
}

class QueueTest : public ::testing::Test {
protected:
	kmodel::EmulatedDisk *disk(kmodel::EmulatedDiskOptions opts)
	{
		// Replaces any size the caller gave: 1 MiB is 2048 sectors of 512 bytes, enough for the
		// sectors these tests use.
		opts.size = 1 << 20;
		kmodel::EmulatedDisk *d = kmodel::add_ram_disk(machine, opts);
		EXPECT_NE(d, nullptr);
		return d;
	}
	kmodel::Machine machine;
};

// ---- freezing ----

TEST_F(QueueTest, FrozenQueueHoldsNewBiosUntilTheThawAndEndsNowaitOnesWithAgain)
{
	kmodel::EmulatedDisk *d = disk({.name = "fz"});
	struct request_queue *q = d->disk()->queue;
	// Both bios below meet a queue that is already frozen: the nowait one must end at once, the
	// plain one must wait.
	blk_mq_freeze_queue(q);

	EndSeen nowait;
	struct bio *nb = watched_bio(d->bdev(), REQ_OP_READ | REQ_NOWAIT, 0, 1, &nowait);
	submit_bio(nb);
	ASSERT_TRUE(wait_ms(&nowait.done, 30000));
	EXPECT_EQ(nowait.status, BLK_STS_AGAIN);
	put_watched(nb);

	EndSeen held;
	struct bio *hb = watched_bio(d->bdev(), REQ_OP_WRITE, 8, 1, &held);
	// submit_bio blocks until the thaw, so it needs a task of its own; called here it would never
	// get to the unfreeze below.
	blocktest::Task submitter([&] { submit_bio(hb); });
	// Without this wait the check below could pass merely because the submitter had not run yet.
	ASSERT_TRUE(submitter.wait_until_sleeping());
	EXPECT_FALSE(completion_done(&held.done)) << "waits while frozen";
	blk_mq_unfreeze_queue(q);
	ASSERT_TRUE(wait_ms(&held.done, 30000));
	EXPECT_EQ(held.status, BLK_STS_OK);
	submitter.join();
	put_watched(hb);
}

TEST_F(QueueTest, FreezeWaitsForRequestsTheHardwareHolds)
{
	// The 100 ms latency keeps the read in flight when the freeze starts.
	kmodel::EmulatedDisk *d = disk({.name = "fz", .latency_us = 100000});
	EndSeen seen;
	struct bio *bio = watched_bio(d->bdev(), REQ_OP_READ, 0, 1, &seen);
	submit_bio(bio);
	bool frozen = kmodel::freeze_disk_queue(machine, d, [&] {
		EXPECT_TRUE(completion_done(&seen.done)) << "the request ended before the freeze returned";
	});
	EXPECT_TRUE(frozen);
	wait_for_completion(&seen.done);
	put_watched(bio);
}

// A disk's own submit_bio that passes bios to its request queue while the
// loop holds the queue's reference: a freeze that starts in between can
// never drain; its thaw lets the bio through.
std::atomic<int> handler_stage{0};
// Parks the bio between the submission loop and the request queue. handler_stage goes from 0 to 1
// when the handler is entered, and the test sets 2 to let it go on.
void pass_to_queue_late(struct bio *bio)
{
	handler_stage = 1;
	while (handler_stage != 2)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	blk_mq_submit_bio(bio);
}
const struct block_device_operations passing_fops = {.submit_bio = pass_to_queue_late};

TEST_F(QueueTest, SubmissionLoopHoldsTheQueueAcrossSubmitBioAndTheQueueIsEnteredAgain)
{
	kmodel::EmulatedDisk *d = disk({.name = "fz"});
	struct gendisk *gd = d->disk();
	struct request_queue *q = gd->queue;
	const struct block_device_operations *orig = gd->fops;
	// The operations are swapped before the flag is set, and at the end the flag is cleared before
	// they are restored, so the flag is never set over the original table.
	WRITE_ONCE(gd->fops, &passing_fops);
	bdev_set_flag(gd->part0, BD_HAS_SUBMIT_BIO);
	handler_stage = 0;

	EndSeen seen;
	struct bio *bio = watched_bio(d->bdev(), REQ_OP_READ, 0, 1, &seen);
	blocktest::Task submitter([&] { submit_bio(bio); });
	while (handler_stage != 1)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	// The handler is parked before blk_mq_submit_bio, so the one reference counted is the
	// submission loop's.
	EXPECT_EQ(atomic_read(&q->q_usage_counter), 1) << "held across submit_bio";
	// The freeze has to start before stage 2; otherwise the handler could enter the queue first
	// and the read would simply finish.
	blk_freeze_queue_start(q);
	handler_stage = 2;
	// Returns 0 on timeout. The loop keeps its reference until the handler returns, while the
	// handler waits in blk_mq_submit_bio for the thaw, so neither can move until the unfreeze.
	EXPECT_EQ(blk_mq_freeze_queue_wait_timeout(q, msecs_to_jiffies(200)), 0) << "never drains";
	EXPECT_FALSE(completion_done(&seen.done));
	blk_mq_unfreeze_queue(q);
	ASSERT_TRUE(wait_ms(&seen.done, 30000));
	EXPECT_EQ(seen.status, BLK_STS_OK);
	submitter.join();
	put_watched(bio);
	bdev_clear_flag(gd->part0, BD_HAS_SUBMIT_BIO);
	WRITE_ONCE(gd->fops, orig);
}

// ---- REQ_NOWAIT ----

TEST_F(QueueTest, MultiQueueQueuesTakeNowaitAndEndItWithAgainWhenTheHardwareIsBusy)
{
	// With a depth of 1, the first read holds the only tag for 200 ms and the second finds none.
	kmodel::EmulatedDisk *d = disk({.name = "nw", .queue_depth = 1, .latency_us = 200000});
	EXPECT_TRUE(bdev_nowait(d->bdev()));
	// This disk only answers the bdev_nowait check. It is sent no bio, which would hang in
	// pass_to_queue_late.
	struct gendisk *bio_disk = blocktest::add_bio_disk("bb", 242, &passing_fops, 2048);
	EXPECT_FALSE(bdev_nowait(bio_disk->part0)) << "bio-based disks have it only when they ask";

	EndSeen busy, refused;
	struct bio *first = watched_bio(d->bdev(), REQ_OP_READ, 0, 1, &busy);
	submit_bio(first);
	struct bio *second = watched_bio(d->bdev(), REQ_OP_READ | REQ_NOWAIT, 8, 1, &refused);
	submit_bio(second);
	ASSERT_TRUE(wait_ms(&refused.done, 30000));
	EXPECT_EQ(refused.status, BLK_STS_AGAIN);
	// The refusal has to arrive within the first read's 200 ms for this to hold.
	EXPECT_FALSE(completion_done(&busy.done)) << "refused while the only tag was taken";
	wait_for_completion(&busy.done);
	EXPECT_EQ(busy.status, BLK_STS_OK);
	put_watched(first);
	put_watched(second);
	blocktest::remove_bio_disk(bio_disk);
}

// ---- completion ----

TEST_F(QueueTest, InlineCompletionEndsInTheSubmitterWithTheIteratorConsumed)
{
	kmodel::EmulatedDisk *d = disk({.name = "in", .completion = Completion::inline_submitter});
	EndSeen seen;
	struct bio *bio = watched_bio(d->bdev(), REQ_OP_READ, 16, 2, &seen);
	submit_bio(bio);
	// Checked without waiting, since an inline completion must already have run on this task.
	EXPECT_TRUE(completion_done(&seen.done)) << "ended before submit_bio returned";
	EXPECT_EQ(seen.pid.load(), current->pid);
	EXPECT_FALSE(seen.in_irq.load());
	EXPECT_EQ(seen.size, 0u);
	// The iterator has moved past both pages: with 4096-byte pages, 16 + 2 * 4096 / 512 = 32.
	EXPECT_EQ(seen.sector, 16u + 2 * PAGE_SIZE / 512);
	put_watched(bio);
}

TEST_F(QueueTest, InterruptOnTheRunningTaskEndsInIrqOnAnUnrelatedTask)
{
	kmodel::EmulatedDisk *d = disk({.name = "ir", .completion = Completion::irq_on_running_task});
	kmodel::EmulatedDisk *other = disk({.name = "ot"});
	// The tasks that may end a bio when the interrupt does not land on the busy task.
	std::vector<pid_t> hw = d->completion_pids();
	// A task that keeps submitting to another disk, holding no lock.
	std::atomic<bool> stop{false};
	std::atomic<pid_t> busy_pid{0};
	// Gives the interrupts a running task to land on, since the test's own task sleeps while it
	// waits for each bio.
	blocktest::Task busy([&] {
		busy_pid = current->pid;
		while (!stop) {
			struct bio *b = page_bio(other->bdev(), REQ_OP_READ, 0, 1);
			submit_and_wait(b);
			free_bio_pages(b);
			bio_put(b);
		}
	});
	int on_busy = 0;
	for (int i = 0; i < 50; i++) {
		EndSeen seen;
		struct bio *bio = watched_bio(d->bdev(), REQ_OP_WRITE, 8 * i, 1, &seen);
		submit_bio(bio);
		wait_for_completion(&seen.done);
		EXPECT_TRUE(seen.in_irq.load());
		EXPECT_NE(seen.pid.load(), current->pid);
		EXPECT_EQ(seen.size, 0u);
		if (seen.pid == busy_pid)
			on_busy++;
		else
			EXPECT_NE(std::find(hw.begin(), hw.end(), seen.pid.load()), hw.end());
		put_watched(bio);
	}
	stop = true;
	// The lambda uses locals of this test by reference, so the task must be gone before they are.
	busy.join();
	EXPECT_GT(on_busy, 0) << "some interrupts hit the task that was running";
}

TEST_F(QueueTest, ChainedParentKeepsAChildsErrorWhenItsOwnPartSucceeds)
{
	for (Completion mode : {Completion::irq_thread, Completion::inline_submitter}) {
		SCOPED_TRACE((int)mode);
		// Both rounds add their disk to the same machine, hence the two names.
		kmodel::EmulatedDisk *d = disk({.name = mode == Completion::irq_thread ? "ca" : "cb", .completion = mode});
		// Only sectors 0 to 7 fail, which is the part split off below; the parent's own sectors 8
		// to 15 succeed.
		d->add_io_error({.sector = 0, .nr_sectors = 8, .dir = kmodel::IoDir::read});
		EndSeen seen;
		struct bio *parent = watched_bio(d->bdev(), REQ_OP_READ, 0, 2, &seen);
		struct bio *front = bio_split(parent, 8, GFP_NOIO, &fs_bio_set);
		ASSERT_NE(front, nullptr);
		// The parent now ends only when both parts have, so record_end runs once and sees the
		// combined status.
		bio_chain(front, parent);
		submit_bio(front);
		// The child's error reaches the parent before the parent's own part goes.
		for (int i = 0; i < 30000 && READ_ONCE(parent->bi_status) == BLK_STS_OK; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		// If the poll above runs out after about 30 s, the test still goes on, and the status
		// check below decides.
		submit_bio(parent);
		ASSERT_TRUE(wait_ms(&seen.done, 30000));
		EXPECT_EQ(seen.status, BLK_STS_IOERR);
		EXPECT_EQ(seen.size, 0u);
		put_watched(parent);
	}
}

} // namespace
