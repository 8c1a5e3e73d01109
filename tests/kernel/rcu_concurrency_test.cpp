// Read-copy update: a grace period waits for every reader already inside a
// section and for no later one; readers walking a list while entries are
// replaced and freed after a grace period never see freed memory; sleeping
// inside a read-side section is reported.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "tests/kernel/task_thread.h"
#include "kernel/machine.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr u64 kLive = 0x600dcafe;

struct item {
	u64 magic;
	int value;
	struct list_head list;
};

} // namespace

TEST(RcuConcurrency, AGracePeriodWaitsForTheReadersAlreadyInside)
{
	std::atomic<bool> inside{false}, leave{false}, synced{false};
	TaskThread reader([&] {
		rcu_read_lock();
		inside = true;
		while (!leave)
			std::this_thread::yield();
		rcu_read_unlock();
	});
	while (!inside)
		std::this_thread::yield();
	TaskThread waiter([&] {
		synchronize_rcu();
		synced = true;
	});
	// A reader that comes later does not hold the grace period up.
	TaskThread later([&] {
		rcu_read_lock();
		EXPECT_TRUE(rcu_read_lock_held());
		rcu_read_unlock();
		EXPECT_FALSE(rcu_read_lock_held());
	});
	later.join();
	msleep(20);
	EXPECT_FALSE(synced) << "the reader inside holds the grace period";
	leave = true;
	reader.join();
	waiter.join();
	EXPECT_TRUE(synced);
}

TEST(RcuConcurrency, ReadersNeverSeeAnEntryFreedAfterAGracePeriod)
{
	LIST_HEAD(head);
	constexpr int kItems = 8, kReaders = 4, kReplacements = 400;
	for (int i = 0; i < kItems; i++) {
		auto *it = (struct item *)kmalloc(sizeof(struct item), GFP_KERNEL);
		*it = {kLive, i, {}};
		list_add_tail_rcu(&it->list, &head);
	}
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, short_walks{0}, walks{0};
	std::vector<std::unique_ptr<TaskThread>> readers;
	for (int r = 0; r < kReaders; r++)
		readers.push_back(std::make_unique<TaskThread>([&] {
			while (!stop) {
				struct item *it;
				int seen = 0;
				rcu_read_lock();
				list_for_each_entry_rcu(it, &head, list) {
					if (__atomic_load_n(&it->magic, __ATOMIC_RELAXED) != kLive)
						bad++;
					seen++;
				}
				rcu_read_unlock();
				// Entries replaced behind a slow reader meet it again at the tail.
				if (seen < kItems - 1)
					short_walks++;
				walks++;
			}
		}));
	// The writer replaces the first entry again and again: the new one goes
	// in at the tail, the old one out, and is poisoned and freed only after
	// a grace period. It runs while the readers walk.
	while (walks == 0)
		std::this_thread::yield();
	for (long n = 0, start = walks; n < kReplacements || walks - start < 100; n++) {
		struct item *old = list_first_entry(&head, struct item, list);
		auto *fresh = (struct item *)kmalloc(sizeof(struct item), GFP_KERNEL);
		*fresh = {kLive, old->value, {}};
		list_add_tail_rcu(&fresh->list, &head);
		list_del_rcu(&old->list);
		synchronize_rcu();
		__atomic_store_n(&old->magic, 0, __ATOMIC_RELAXED);
		kfree(old);
	}
	stop = true;
	for (auto &r : readers)
		r->join();
	EXPECT_EQ(bad, 0) << "entries seen after they were freed";
	EXPECT_EQ(short_walks, 0) << "walks that lost their way";
	struct item *it, *next;
	list_for_each_entry_safe(it, next, &head, list)
		kfree(it);
}

// A callback still running when the machine shuts down would otherwise
// run on into the next machine, or into the process's exit.
TEST(RcuConcurrency, AMachineShutdownWaitsForTheCallbacksQueuedBeforeIt)
{
	static std::atomic<bool> go_on, ran;
	static struct rcu_head head;
	go_on = false;
	ran = false;
	kmodel::Machine machine;
	call_rcu(&head, [](struct rcu_head *) {
		while (!go_on)
			std::this_thread::yield();
		ran = true;
	});
	std::thread releaser([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		go_on = true;
	});
	machine.shutdown();
	EXPECT_TRUE(ran) << "the shutdown returned with a callback still running";
	releaser.join();
}

TEST(RcuConcurrency, SleepingInsideAReadSideSectionIsReported)
{
	TaskThread t([] {
		rcu_read_lock();
		msleep(1);
		rcu_read_unlock();
	});
	t.join();
	EXPECT_GE(take_reports_of("might_sleep"), 1u);
}
