// Block maps under contention: tasks setting and clearing bits that share
// pages (with the lock, and as their holders without it) while completions
// set and clear bits in interrupt context; claims racing for the same bits
// while their holders give bits back and pages empty, leave their slots and
// come back in others; lockless reads of a bitmap whose bits are only set;
// concurrent insertions of the same keys into one extent map.
#include "kernel/types.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "driver/chunk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>
#include <vector>

namespace {

constexpr u64 PAGE_BITS = 32768;
constexpr int TASKS = 6;
constexpr int IRQS = 2;
constexpr int OWNERS = TASKS + IRQS;
constexpr u64 REGIONS = 6;
constexpr u64 BITS = REGIONS * PAGE_BITS + 1;
constexpr u64 STRIDE = 61; // bits touched per region, spread over the page

// Bit b belongs to owner b % OWNERS; whether it ends set is fixed by b.
bool ends_set(u64 b) { return b % 3 == 0; }

std::vector<u64> bits_of(int owner)
{
	std::vector<u64> bits;
	for (u64 b = (u64)owner; b < BITS; b += OWNERS * STRIDE)
		bits.push_back(b);
	return bits;
}

TEST(BitmapConcurrencyTest, CountsAndPagesAreRightAfterConcurrentSetsAndClears)
{
	rcu_barrier();
	auto start = kmodel::mem_stats();
	struct sp_bitmap *spbm = nullptr;
	ASSERT_EQ(init_spbm(&spbm, BITS), 0);
	std::atomic<bool> failed{false};

	// A bit's owner clears it under the lock or, every other round, as
	// its holder without the lock.
	auto clear = [&](u64 b, int round) {
		return round % 2 ? spbm_clear_held_bit(spbm, b) : spbm_unset_bit(spbm, b);
	};
	auto task = [&](int owner) {
		auto mine = bits_of(owner);
		// Rounds of set-all then clear-all keep pages coming and going.
		for (int round = 0; round < 40; round++) {
			for (u64 b : mine)
				if (spbm_set_bit(spbm, b) != 1 || spbm_check_bit(spbm, b) != 1)
					failed = true;
			for (u64 b : mine)
				if (clear(b, round) != 1 || spbm_check_bit(spbm, b) != 0)
					failed = true;
		}
		for (u64 b : mine)
			if (ends_set(b) && spbm_set_bit(spbm, b) != 1)
				failed = true;
	};
	auto completion = [&](int owner) {
		auto mine = bits_of(owner);
		for (int round = 0; round < 40; round++) {
			for (u64 b : mine)
				kmodel::run_in_irq([&] {
					if (spbm_set_bit(spbm, b) != 1)
						failed = true;
				});
			for (u64 b : mine)
				kmodel::run_in_irq([&] {
					if (clear(b, round + 1) != 1)
						failed = true;
				});
		}
		for (u64 b : mine)
			if (ends_set(b))
				kmodel::run_in_irq([&] {
					if (spbm_set_bit(spbm, b) != 1)
						failed = true;
				});
	};

	std::vector<std::thread> threads;
	for (int o = 0; o < TASKS; o++)
		threads.emplace_back(task, o);
	for (int o = TASKS; o < OWNERS; o++)
		threads.emplace_back(completion, o);
	for (auto &t : threads)
		t.join();
	EXPECT_FALSE(failed);

	// Every bit as its owner left it, every count the number of set bits,
	// a page only where a bit is set, and no page unaccounted for.
	std::vector<unsigned long> expected_count(spbm->pages, 0);
	for (int o = 0; o < OWNERS; o++)
		for (u64 b : bits_of(o)) {
			ASSERT_EQ(spbm_check_bit(spbm, b), ends_set(b) ? 1 : 0) << b;
			if (ends_set(b))
				expected_count[b / PAGE_BITS]++;
		}
	long installed = 0;
	for (u32 i = 0; i < spbm->pages; i++) {
		struct page *page = spbm_page(spbm, i);
		ASSERT_EQ(page != nullptr, expected_count[i] > 0) << "slot " << i;
		if (!page)
			continue;
		installed++;
		EXPECT_EQ(page_private(page), expected_count[i]) << "slot " << i;
		const u64 *words = (const u64 *)page_address(page);
		unsigned long ones = 0;
		for (size_t w = 0; w < PAGE_SIZE / 8; w++)
			ones += std::popcount(words[w]);
		EXPECT_EQ(ones, expected_count[i]) << "slot " << i;
	}
	rcu_barrier();	// pages that left their slots are freed a grace period late
	EXPECT_EQ(kmodel::mem_stats().pages - start.pages, installed + (spbm->cache ? 1 : 0));
	free_spbm(spbm);
	EXPECT_EQ(kmodel::mem_stats().pages, start.pages);
}

// Claims race for eight bits, one in each of eight pages, while their
// winners give them back at once (in completions without the lock, as
// holders without it, or under it): every give-back empties its page,
// which leaves its slot and comes back, often in another slot, under
// claims that found it in the old one. A bit has at most one holder at a
// time; afterwards no page is left installed. Then all claimers race once
// for every bit and keep what they win: each bit has exactly one winner,
// and each page counts exactly its bit.
TEST(BitmapConcurrencyTest, ClaimsHaveOneWinnerWhilePagesEmptyAndMove)
{
	constexpr int CLAIMERS = 12;
	constexpr long CLAIMS = 40000;	// by each claimer
	constexpr u64 PAGES = 8;	// bit j lies in page j
	rcu_barrier();
	auto start = kmodel::mem_stats();
	struct sp_bitmap *spbm = nullptr;
	ASSERT_EQ(init_spbm(&spbm, PAGES * PAGE_BITS), 0);
	// A different place in each page: a bit set in a page that moved to
	// another slot meanwhile stays set there, and so does its page.
	auto bit_of = [](u64 j) { return j * PAGE_BITS + 5 + 1000 * j; };
	std::atomic<int> holders[PAGES] = {};
	std::atomic<int> winners[PAGES] = {};
	std::atomic<bool> failed{false};
	auto give_back = [&](u64 b, long i) {
		if (i % 3 == 0)
			kmodel::run_in_irq([&] { spbm_clear_held_bit(spbm, b); });
		else if (i % 3 == 1)
			spbm_clear_held_bit(spbm, b);
		else
			spbm_unset_bit(spbm, b);
	};
	auto claim = [&](u64 j) {
		int was_set = -1;
		if (spbm_test_and_set_bit(spbm, bit_of(j), &was_set) != 1 || was_set < 0)
			failed = true;
		return was_set == 0;
	};

	std::vector<std::thread> threads;
	for (int t = 0; t < CLAIMERS; t++)
		threads.emplace_back([&, t] {
			u64 x = 0x9e3779b97f4a7c15ull * (u64)(t + 1);
			for (long i = 0; i < CLAIMS; i++) {
				x ^= x << 13;
				x ^= x >> 7;
				x ^= x << 17;
				u64 j = x % PAGES;
				if (!claim(j))
					continue;
				if (holders[j].exchange(1))
					failed = true;
				holders[j] = 0;
				give_back(bit_of(j), i);
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_FALSE(failed);
	for (u32 i = 0; i < PAGES; i++)
		EXPECT_EQ(spbm_page(spbm, i), nullptr) << "slot " << i;

	threads.clear();
	for (int t = 0; t < CLAIMERS; t++)
		threads.emplace_back([&, t] {
			for (u64 k = 0; k < PAGES; k++) {
				u64 j = (k + (u64)t) % PAGES;
				if (claim(j))
					winners[j]++;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_FALSE(failed);
	for (u64 j = 0; j < PAGES; j++)
		EXPECT_EQ(winners[j], 1) << "bit " << bit_of(j);
	for (u32 i = 0; i < PAGES; i++) {
		struct page *page = spbm_page(spbm, i);
		ASSERT_NE(page, nullptr) << "slot " << i;
		EXPECT_EQ(page_private(page), 1u) << "slot " << i;
		const u64 *words = (const u64 *)page_address(page);
		unsigned long ones = 0;
		for (size_t w = 0; w < PAGE_SIZE / 8; w++)
			ones += std::popcount(words[w]);
		EXPECT_EQ(ones, 1u) << "slot " << i;
	}
	free_spbm(spbm);
	rcu_barrier();
	EXPECT_EQ(kmodel::mem_stats().pages, start.pages);
}

// A bitmap whose bits are only set, read without its lock while
// completions set bits across pages and leaves, some under the lock (which
// installs pages) and some without it, next to each other in one page:
// a bit once seen set stays set, and what its setter wrote before the set
// is seen with it. Afterwards every mark is set once more the other way:
// each page counts each of its bits once.
TEST(BitmapConcurrencyTest, LocklessReadsOfASetOnlyBitmapSeeWhatTheSetterDidBefore)
{
	constexpr int SETTERS = 2, READERS = 4;
	constexpr u64 MARKS = 5000, SPACING = 4099;	// 8 marks a page, over two leaves
	struct sp_bitmap *spbm = nullptr;
	ASSERT_EQ(init_spbm(&spbm, MARKS * SPACING), 0);
	std::vector<u64> payload(MARKS, 0);
	std::atomic<bool> failed{false};
	std::atomic<int> first_sets_done{0};
	auto set = [&](u64 i, bool lockless) {
		kmodel::run_in_irq([&] {
			if ((lockless ? spbm_set_bit_lockless(spbm, i * SPACING) : spbm_set_bit(spbm, i * SPACING)) != 1)
				failed = true;
		});
	};

	std::vector<std::thread> threads;
	for (int s = 0; s < SETTERS; s++)
		threads.emplace_back([&, s] {
			for (u64 i = (u64)s; i < MARKS; i += SETTERS) {
				payload[i] = i + 1;
				set(i, (i / SETTERS) % 2);
			}
			first_sets_done++;
			while (first_sets_done < SETTERS)
				std::this_thread::yield();
			for (u64 i = (u64)(s + 1) % SETTERS; i < MARKS; i += SETTERS)
				set(i, (i / SETTERS) % 2 == 0);
		});
	for (int r = 0; r < READERS; r++)
		threads.emplace_back([&] {
			std::vector<bool> seen(MARKS, false);
			for (int round = 0; round < 50; round++)
				for (u64 i = 0; i < MARKS; i++) {
					int bit = spbm_check_bit_lockless(spbm, i * SPACING);
					if (bit == 1 && payload[i] != i + 1)
						failed = true;
					if (bit != 1 && seen[i])
						failed = true;
					seen[i] = bit == 1;
				}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_FALSE(failed);
	std::vector<unsigned long> marks(spbm->pages, 0);
	for (u64 i = 0; i < MARKS; i++) {
		ASSERT_EQ(spbm_check_bit_lockless(spbm, i * SPACING), 1) << i;
		marks[i * SPACING / PAGE_BITS]++;
	}
	for (u32 p = 0; p < spbm->pages; p++) {
		struct page *page = spbm_page(spbm, p);
		ASSERT_EQ(page != nullptr, marks[p] > 0) << "slot " << p;
		if (page) {
			EXPECT_EQ(page_private(page), marks[p]) << "slot " << p;
		}
	}
	free_spbm(spbm);
}

TEST(ExtentMapConcurrencyTest, EachKeyIsMappedExactlyOnce)
{
	constexpr int THREADS = 6;
	constexpr u64 KEYS = 4000;
	struct extent_map *em = nullptr;
	ASSERT_EQ(extent_init_slabs(), 1);
	ASSERT_EQ(init_extent_map(&em), 1);
	std::atomic<int> added[KEYS] = {};

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			for (u64 k = 0; k < KEYS; k++) {
				u64 key = (t % 2) ? KEYS - 1 - k : k;
				if (extent_add(em, key, key + 1000 * (u64)t))
					added[key]++;
				struct extent_node *en = extent_search(em, key);
				if (!en || en->key != key)
					ADD_FAILURE() << "key " << key << " lost";
			}
		});
	for (auto &th : threads)
		th.join();

	for (u64 k = 0; k < KEYS; k++) {
		ASSERT_EQ(added[k].load(), 1) << k;
		struct extent_node *en = extent_search(em, k);
		ASSERT_NE(en, nullptr);
		EXPECT_EQ((en->value - k) % 1000, 0u);
		EXPECT_LT((en->value - k) / 1000, (u64)THREADS);
	}
	EXPECT_EQ(kmodel::cache_stats("vx_extent_node").live, (long)KEYS);
	free_extent_map(em);
	extent_destory_slabs();
}

} // namespace
