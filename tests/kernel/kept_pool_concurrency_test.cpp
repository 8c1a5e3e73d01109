// The pool behind kept pages and slab objects, with more threads at once
// than any fixed number of slots, in waves that end and start while items
// sit in their slots: every item kept comes back exactly once, from a
// take, from a keep that had no room for it, or from the drain; and
// threads alive at once hold slots of their own.
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include "kernel/kept_pool.h"

TEST(KeptPoolConcurrency, EveryKeptItemComesBackExactlyOnce)
{
	constexpr int kThreads = 48, kWaves = 3, kOwn = 40, kRounds = 300;
	// Small batches and depot, so that batches move and keeps overflow.
	kmodel::mm::KeptPool<int *> pool(4, 8);
	std::vector<int> items(kWaves * kThreads * kOwn);
	std::vector<std::vector<int *>> hands(kWaves * kThreads);
	for (size_t i = 0; i < items.size(); i++)
		hands[i / kOwn].push_back(&items[i]);

	for (int wave = 0; wave < kWaves; wave++) {
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++) {
			std::vector<int *> &hand = hands[wave * kThreads + t];
			threads.emplace_back([&hand, &pool, t] {
				for (int r = 0; r < kRounds; r++) {
					// Keep some, then take as many back (another
					// thread's, often).
					size_t n = 1 + (size_t)(r + t) % 8;
					for (size_t i = 0; i < n && !hand.empty(); i++) {
						int *item = hand.back();
						hand.pop_back();
						for (int *back : pool.keep(item))
							hand.push_back(back);
					}
					for (size_t i = 0; i < n; i++)
						if (int *item = pool.take())
							hand.push_back(item);
				}
				// Leave some in the slot for the next wave.
				for (int i = 0; i < 3 && !hand.empty(); i++) {
					int *item = hand.back();
					hand.pop_back();
					for (int *back : pool.keep(item))
						hand.push_back(back);
				}
			});
		}
		for (std::thread &th : threads)
			th.join();
	}

	std::vector<int> seen(items.size(), 0);
	for (auto &hand : hands)
		for (int *item : hand)
			seen[item - items.data()]++;
	pool.drain([&](std::vector<int *> &batch) {
		for (int *item : batch)
			seen[item - items.data()]++;
	});
	EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), (long)items.size());
	EXPECT_EQ(pool.take(), nullptr) << "the drain keeps nothing";
}

// Threads alive at once never share a slot, as CPUs never share their
// lists; a thread that comes after others ended takes a number they gave
// back instead of a new one.
TEST(KeptPoolConcurrency, LiveThreadsHoldSlotsOfTheirOwn)
{
	constexpr int kThreads = 40;
	std::vector<unsigned> numbers(kThreads);
	std::atomic<int> arrived{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			numbers[t] = kmodel::mm::kept_slot_number();
			arrived++;
			while (arrived.load() < kThreads)
				std::this_thread::yield();
		});
	for (std::thread &th : threads)
		th.join();
	std::set<unsigned> distinct(numbers.begin(), numbers.end());
	EXPECT_EQ(distinct.size(), (size_t)kThreads);
	EXPECT_EQ(distinct.count(0), 0u) << "slot 0 is the shared one";
	unsigned later = 0;
	std::thread([&] { later = kmodel::mm::kept_slot_number(); }).join();
	EXPECT_LE(later, *distinct.rbegin());
}
