// The service-thread queue: order, counters, and who gets woken when.
#include "kernel/types.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A wait queue entry that counts how often it is woken.
struct WakeCounter {
	wait_queue_entry_t entry;
	int wakes = 0;

	static int count_wake(wait_queue_entry_t *e, unsigned, int, void *)
	{
		container_of(e, WakeCounter, entry)->wakes++;
		return 1;
	}
	// Exclusive, so that a wake of one waiter is told apart from a wake of all.
	void add_to(wait_queue_head_t *wq)
	{
		init_waitqueue_func_entry(&entry, count_wake);
		add_wait_queue_exclusive(wq, &entry);
	}
	void remove_from(wait_queue_head_t *wq) { remove_wait_queue(wq, &entry); }
};

class QueueTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		init_io_thread(&iot_);
		init_io_thread_info(&ti_);
		ti_.io_threads[0] = &iot_;
	}

	// Bios tagged with their position through bi_iter.bi_sector.
	struct bio *make_bios(size_t n)
	{
		bios_.reset(new struct bio[n]());
		for (size_t i = 0; i < n; i++)
			bios_[i].bi_iter.bi_sector = i;
		return bios_.get();
	}

	struct io_thread iot_;
	struct io_thread_info ti_;
	std::unique_ptr<struct bio[]> bios_;
};

TEST_F(QueueTest, CreationStateIsEmptyAndIdle)
{
	EXPECT_EQ(atomic_read(&iot_.bio_list_count), 0);
	EXPECT_EQ(atomic_read(&iot_.started), 0);
	EXPECT_EQ(iot_.thread_pos, 0u);
	EXPECT_TRUE(bio_list_empty(&iot_.bio_list));
	EXPECT_EQ(atomic_read(&ti_.io_threads_started), 0);
	EXPECT_EQ(atomic_read(&ti_.io_threads_stop), 0);
	EXPECT_FALSE(completion_done(&ti_.io_thread_done));
	EXPECT_EQ(dequeue_bio(&ti_), nullptr);
}

TEST_F(QueueTest, BiosQueuedFromInterruptContextComeOutInOrder)
{
	struct bio *bios = make_bios(5);
	WakeCounter a, b;

	a.add_to(&iot_.io_wait);
	b.add_to(&iot_.io_wait);
	for (int i = 0; i < 5; i++) {
		bios[i].bi_next = &bios[(i + 1) % 5]; // stale links must not survive
		kmodel::run_in_irq([&] { queue_bio(&ti_, &bios[i]); });
		EXPECT_EQ(atomic_read(&iot_.bio_list_count), i + 1);
	}
	// Each queued bio wakes exactly one waiter of io_wait, not all of them.
	EXPECT_EQ(a.wakes + b.wakes, 5);
	a.remove_from(&iot_.io_wait);
	b.remove_from(&iot_.io_wait);

	for (int i = 0; i < 5; i++) {
		struct bio *bio = dequeue_bio(&ti_);
		ASSERT_EQ(bio, &bios[i]);
		EXPECT_EQ(bio->bi_next, nullptr);
		EXPECT_EQ(atomic_read(&iot_.bio_list_count), 4 - i);
	}
	EXPECT_EQ(dequeue_bio(&ti_), nullptr);
	EXPECT_EQ(atomic_read(&iot_.bio_list_count), 0);
}

TEST_F(QueueTest, QueueWaitWokenOnlyWhenRemovalLeaves255OrFewer)
{
	const int queued = IO_QUEUE_WAKE_LEVEL + 2; // 257
	struct bio *bios = make_bios(queued);
	WakeCounter a, b;

	for (int i = 0; i < queued; i++)
		queue_bio(&ti_, &bios[i]);
	a.add_to(&iot_.queue_wait);
	b.add_to(&iot_.queue_wait);

	ASSERT_EQ(dequeue_bio(&ti_), &bios[0]); // 256 left
	EXPECT_EQ(a.wakes + b.wakes, 0);
	ASSERT_EQ(dequeue_bio(&ti_), &bios[1]); // 255 left: everyone
	EXPECT_EQ(a.wakes, 1);
	EXPECT_EQ(b.wakes, 1);
	ASSERT_EQ(dequeue_bio(&ti_), &bios[2]); // and on every removal after
	EXPECT_EQ(a.wakes, 2);
	EXPECT_EQ(b.wakes, 2);
	EXPECT_NE(dequeue_bio(&ti_), nullptr);

	// An empty queue wakes nobody: nothing was removed.
	while (dequeue_bio(&ti_))
		;
	int before = a.wakes;
	EXPECT_EQ(dequeue_bio(&ti_), nullptr);
	EXPECT_EQ(a.wakes, before);
	a.remove_from(&iot_.queue_wait);
	b.remove_from(&iot_.queue_wait);
}

TEST_F(QueueTest, StopWakesTheThreadOnlyOnceItEntered)
{
	WakeCounter a, b;

	a.add_to(&iot_.io_wait);
	b.add_to(&iot_.io_wait);
	stop_io_threads(&ti_);
	EXPECT_EQ(atomic_read(&ti_.io_threads_stop), 1);
	EXPECT_EQ(a.wakes + b.wakes, 0);

	atomic_inc(&iot_.started);
	stop_io_threads(&ti_);
	EXPECT_EQ(atomic_read(&ti_.io_threads_stop), 2);
	EXPECT_EQ(a.wakes + b.wakes, 1);
	a.remove_from(&iot_.io_wait);
	b.remove_from(&iot_.io_wait);
}

} // namespace
