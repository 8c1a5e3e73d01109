// Block maps: the sparse paged bitmap (geometry, bit layout, page life,
// spare page, failures, cost) and the extent map (lookup, duplicates,
// extreme keys, balance, slab life, failures).
#include "kernel/types.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "driver/chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kmodel::fault::GfpClass;
using kmodel::fault::Rule;
using kmodel::fault::Scoped;

// One 4096-byte page holds 4096 * 8 = 32768 bits, so bit b belongs to slot b / PAGE_BITS, at
// position b % PAGE_BITS in that page.
constexpr u64 PAGE_BITS = 32768;

// Log lines of the test, as the kernel log holds them.
std::vector<std::string> log_lines(int level)
{
	std::vector<std::string> lines;
	// Only an exact level match counts. The tests pass 3, the kernel's error level, so warnings
	// and notices never disturb the expected lists.
	for (auto &r : kmodel::log_records())
		if (r.level == level)
			lines.push_back(r.text);
	return lines;
}

// Every test leaves the allocators as it found them, once what was freed a
// grace period late (bitmap pages that left their slots) is freed.
class MapsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		kmodel::log_clear();
		// Pages retired by an earlier test may still await their grace period. Counted in before_
		// and freed later, they would make this test's totals come out too low.
		rcu_barrier();
		before_ = kmodel::mem_stats();
	}
	void TearDown() override
	{
		// Must run before the counters are read, or retired pages would still count as live.
		// Derived fixtures free their own objects before they call this.
		rcu_barrier();
		auto after = kmodel::mem_stats();
		EXPECT_EQ(after.pages, before_.pages);
		EXPECT_EQ(after.vmalloc_areas, before_.vmalloc_areas);
		EXPECT_EQ(after.kmalloc_objects, before_.kmalloc_objects);
		EXPECT_EQ(after.slab_objects, before_.slab_objects);
	}
	kmodel::MemStats before_;
};

class BitmapTest : public MapsTest {
protected:
	// Returns a bitmap the caller must release with free_spbm. A failed creation is recorded but
	// does not stop the test, and the result is then null.
	struct sp_bitmap *make(u64 bits)
	{
		struct sp_bitmap *spbm = nullptr;
		EXPECT_EQ(init_spbm(&spbm, bits), 0);
		return spbm;
	}
	// Pages in use, after the grace period of those already retired.
	static long live_pages()
	{
		rcu_barrier();
		return kmodel::mem_stats().pages;
	}
	// The tests use this by difference: a reading before a step and one after it tell how many
	// pages the step allocated.
	static long page_allocs() { return kmodel::mem_stats().page_allocs; }
	// The bitmap keeps the number of set bits of a page in the page's private field; at zero the
	// page leaves its slot.
	static unsigned long count_of(struct page *page) { return page_private(page); }
};

// The slot count is bits / PAGE_BITS + 1, not a rounded-up quotient: 32767 bits give 1 slot, 32768
// give 2, and a bitmap of no bits still has 1. No page is installed at creation.
TEST_F(BitmapTest, GeometryFollowsTheSize)
{
	struct Case {
		u64 bits;
		u32 pages;
	} cases[] = {
		{0, 1}, {1, 1}, {PAGE_BITS - 1, 1}, {PAGE_BITS, 2}, {PAGE_BITS + 1, 2}, {2 * PAGE_BITS, 3},
	};
	for (auto &c : cases) {
		struct sp_bitmap *spbm = make(c.bits);
		ASSERT_NE(spbm, nullptr);
		EXPECT_EQ(spbm->pages, c.pages) << c.bits;
		EXPECT_EQ(spbm->div, PAGE_BITS);
		EXPECT_EQ(spbm->bits, c.bits);
		EXPECT_EQ(spbm->cache, nullptr);
		for (u32 i = 0; i < spbm->pages; i++)
			EXPECT_EQ(spbm_page(spbm, i), nullptr);
		free_spbm(spbm);
	}
}

// The limit is the bit count, not the room in the slots: a bitmap of 0 bits has one slot but
// refuses index 0.
TEST_F(BitmapTest, IndicesAtOrPastTheSizeAreRefused)
{
	struct Case {
		u64 bits, bit;
		const char *message;
	} cases[] = {
		{0, 0, "ztk: ERROR: SET BIT OUT OF RANGE 0 >=  0"},
		{PAGE_BITS, PAGE_BITS, "ztk: ERROR: SET BIT OUT OF RANGE 32768 >=  32768"},
		{PAGE_BITS, ~0ull, "ztk: ERROR: SET BIT OUT OF RANGE 18446744073709551615 >=  32768"},
	};
	for (auto &c : cases) {
		struct sp_bitmap *spbm = make(c.bits);
		kmodel::log_clear();
		EXPECT_EQ(spbm_set_bit(spbm, c.bit), -1);
		EXPECT_EQ(spbm_unset_bit(spbm, c.bit), -1);
		EXPECT_EQ(spbm_check_bit(spbm, c.bit), -1);
		EXPECT_EQ(spbm_check_bit_lockless(spbm, c.bit), -1);
		// Four refused calls give four identical lines; the text says SET BIT even for a clear or
		// a check.
		EXPECT_EQ(log_lines(3), std::vector<std::string>(4, c.message));
		for (u32 i = 0; i < spbm->pages; i++)
			EXPECT_EQ(spbm_page(spbm, i), nullptr);
		// A set provides its spare page before it looks at the index.
		EXPECT_NE(spbm->cache, nullptr);
		free_spbm(spbm);
	}
}

TEST_F(BitmapTest, LastValidBitOfAFullPageSizeLivesInTheFirstSlot)
{
	struct sp_bitmap *spbm = make(PAGE_BITS);

	EXPECT_EQ(spbm_set_bit(spbm, PAGE_BITS - 1), 1);
	EXPECT_EQ(spbm_check_bit(spbm, PAGE_BITS - 1), 1);
	ASSERT_NE(spbm_page(spbm, 0), nullptr);
	// The second slot exists by the size rule, yet no valid index reaches it.
	EXPECT_EQ(spbm_page(spbm, 1), nullptr);
	// Bit 32767 is byte 32767 / 8 = 4095 and bit 32767 % 8 = 7 of it, which is 0x80.
	EXPECT_EQ(((u8 *)page_address(spbm_page(spbm, 0)))[4095], 0x80);
	free_spbm(spbm);
}

TEST_F(BitmapTest, BitNIsBitNMod8OfByteNDiv8OfItsPage)
{
	// Chosen around byte and page edges: 0 and 7 share byte 0, 8 opens byte 1, 4097 is bit 1 of
	// byte 512, and the last two fall in the second and third pages.
	const u64 bits[] = {0, 7, 8, 4097, PAGE_BITS - 1, PAGE_BITS + 9, 2 * PAGE_BITS + 15};
	struct sp_bitmap *spbm = make(3 * PAGE_BITS);

	for (u64 b : bits)
		ASSERT_EQ(spbm_set_bit(spbm, b), 1);
	for (u32 p = 0; p < 3; p++) {
		ASSERT_NE(spbm_page(spbm, p), nullptr);
		const u8 *data = (const u8 *)page_address(spbm_page(spbm, p));
		unsigned long expected_count = 0;
		std::vector<u8> expected(PAGE_SIZE, 0);
		for (u64 b : bits) {
			if (b / PAGE_BITS != p)
				continue;
			// The bit within the byte can be taken from b itself, because PAGE_BITS is a multiple
			// of 8.
			expected[(b % PAGE_BITS) / 8] |= (u8)(1u << (b % 8));
			expected_count++;
		}
		// Comparing the whole page also catches a stray bit set anywhere else in it.
		EXPECT_EQ(std::vector<u8>(data, data + PAGE_SIZE), expected) << "page " << p;
		EXPECT_EQ(count_of(spbm_page(spbm, p)), expected_count);
	}
	for (u64 b = 0; b < 3 * PAGE_BITS; b += 1) {
		int set = std::find(std::begin(bits), std::end(bits), b) != std::end(bits);
		// Both checks must agree on each of the 98304 indices. Only a mismatch is recorded, which
		// keeps the loop free of one assertion per bit.
		if (spbm_check_bit(spbm, b) != set || spbm_check_bit_lockless(spbm, b) != set)
			ADD_FAILURE() << "bit " << b;
	}
	free_spbm(spbm);
}

TEST_F(BitmapTest, ClearingAnUntouchedPageAllocatesNothing)
{
	struct sp_bitmap *spbm = make(4 * PAGE_BITS);
	long allocs = page_allocs();

	// Clearing a bit whose page was never installed is a success (1), since the bit already reads
	// as clear; 0 is kept for failures.
	EXPECT_EQ(spbm_unset_bit(spbm, 3 * PAGE_BITS + 5), 1);
	EXPECT_EQ(spbm_check_bit(spbm, 3 * PAGE_BITS + 5), 0);
	EXPECT_EQ(page_allocs(), allocs);
	EXPECT_EQ(spbm_page(spbm, 3), nullptr);
	EXPECT_EQ(spbm->cache, nullptr);
	free_spbm(spbm);
}

// Both clears of a set bit: under the lock, and by the bit's holder without it.
struct BitClear {
	const char *name;
	// Both functions share this signature, so one test body can run over either way of clearing.
	int (*clear)(struct sp_bitmap *spbm, u64 bit);
};
const BitClear bit_clears[] = {{"under the lock", spbm_unset_bit}, {"by its holder", spbm_clear_held_bit}};

TEST_F(BitmapTest, OnlyClearOfTheLastSetBitEmptiesTheSlotIntoTheSpare)
{
	for (const BitClear &c : bit_clears) {
		SCOPED_TRACE(c.name);
		struct sp_bitmap *spbm = make(PAGE_BITS);
		long pages = live_pages();

		ASSERT_EQ(spbm_set_bit(spbm, 10), 1);
		ASSERT_EQ(spbm_set_bit(spbm, 12), 1);
		struct page *page = spbm_page(spbm, 0);
		ASSERT_NE(page, nullptr);
		EXPECT_EQ(spbm_unset_bit(spbm, 11), 1); // a clear bit of the page
		EXPECT_EQ(spbm_page(spbm, 0), page);
		EXPECT_EQ(count_of(page), 2u);
		EXPECT_EQ(c.clear(spbm, 12), 1);
		EXPECT_EQ(spbm_page(spbm, 0), page);
		EXPECT_EQ(count_of(page), 1u);
		// May be null or a page, depending on what the two sets left behind; the check after the
		// last clear covers both cases.
		struct page *spare = spbm->cache;

		EXPECT_EQ(c.clear(spbm, 10), 1);
		EXPECT_EQ(spbm_page(spbm, 0), nullptr);
		EXPECT_EQ(spbm_check_bit(spbm, 10), 0);
		// The emptied page becomes the spare, or is freed when there is one.
		EXPECT_EQ(spbm->cache, spare ? spare : page);
		EXPECT_EQ(live_pages(), pages + 1);

		// The spare is installed again, zeroed, and no allocation is needed.
		long allocs = page_allocs();
		struct page *reused = spbm->cache;
		ASSERT_EQ(spbm_set_bit(spbm, 20), 1);
		EXPECT_EQ(page_allocs(), allocs);
		EXPECT_EQ(spbm_page(spbm, 0), reused);
		// Bit 10 was set in an earlier use of a page, so a spare installed without being zeroed
		// could show it again.
		EXPECT_EQ(spbm_check_bit(spbm, 10), 0);
		EXPECT_EQ(count_of(reused), 1u);
		free_spbm(spbm);
		EXPECT_EQ(live_pages(), pages);
	}
}

TEST_F(BitmapTest, SecondSetKeepsTheCountAndItsSurplusPageBecomesTheSpare)
{
	for (const BitClear &c : bit_clears) {
		SCOPED_TRACE(c.name);
		struct sp_bitmap *spbm = make(PAGE_BITS);
		long pages = live_pages();

		ASSERT_EQ(spbm_set_bit(spbm, 3), 1);
		long allocs = page_allocs();
		// The spare is empty, so this set allocates although the page exists.
		EXPECT_EQ(spbm_set_bit(spbm, 3), 1);
		EXPECT_EQ(page_allocs(), allocs + 1);
		ASSERT_NE(spbm->cache, nullptr);
		EXPECT_NE(spbm->cache, spbm_page(spbm, 0));
		EXPECT_EQ(count_of(spbm_page(spbm, 0)), 1u);
		// One page sits in the slot and the surplus one is the spare.
		EXPECT_EQ(live_pages(), pages + 2);

		// With a spare present, the emptied page is freed, but not while a
		// reader that may have found it in its slot is inside its section.
		struct page *spare = spbm->cache;
		rcu_read_lock();
		EXPECT_EQ(c.clear(spbm, 3), 1);
		EXPECT_EQ(spbm_page(spbm, 0), nullptr);
		EXPECT_EQ(spbm->cache, spare);
		// Reads the counter directly: live_pages() calls rcu_barrier(), which would wait for the
		// read section this very thread holds open.
		EXPECT_EQ(kmodel::mem_stats().pages, pages + 2);
		rcu_read_unlock();
		EXPECT_EQ(live_pages(), pages + 1);
		free_spbm(spbm);
	}
}

TEST_F(BitmapTest, SetAndClearCyclesReuseTheSparePage)
{
	struct sp_bitmap *spbm = make(PAGE_BITS);

	ASSERT_EQ(spbm_set_bit(spbm, 1), 1);
	ASSERT_EQ(spbm_unset_bit(spbm, 1), 1);
	// Taken after one full cycle, when the emptied page has become the spare. From here on the
	// same page moves between spare and slot, so 100 cycles allocate nothing.
	long allocs = page_allocs();
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(spbm_set_bit(spbm, 1), 1);
		ASSERT_EQ(spbm_unset_bit(spbm, 1), 1);
	}
	EXPECT_EQ(page_allocs(), allocs);
	free_spbm(spbm);
}

TEST_F(BitmapTest, FailedPageAllocationChangesNothing)
{
	struct sp_bitmap *spbm = make(2 * PAGE_BITS);

	ASSERT_EQ(spbm_set_bit(spbm, 1), 1); // page 0 in place, no spare
	{
		// Page allocations fail only inside this block. The set before it used up its page, so
		// each set here has to ask for a new spare and fails, even for bit 2, whose page is in
		// place.
		Scoped fail({"alloc_page"});
		kmodel::log_clear();
		EXPECT_EQ(spbm_set_bit(spbm, 2), 0);	       // existing page
		EXPECT_EQ(spbm_set_bit(spbm, PAGE_BITS + 2), 0); // absent page
		EXPECT_EQ(log_lines(3), std::vector<std::string>(2, "ztk: ERROR: SET BIT ALLOC PAGE FAILURE"));
		EXPECT_EQ(fail.failures(), 2);
	}
	EXPECT_EQ(spbm_check_bit(spbm, 1), 1);
	EXPECT_EQ(spbm_check_bit(spbm, 2), 0);
	EXPECT_EQ(spbm_check_bit(spbm, PAGE_BITS + 2), 0);
	EXPECT_EQ(count_of(spbm_page(spbm, 0)), 1u);
	EXPECT_EQ(spbm_page(spbm, 1), nullptr);
	EXPECT_EQ(spbm->cache, nullptr);
	// Still usable afterwards.
	EXPECT_EQ(spbm_set_bit(spbm, PAGE_BITS + 2), 1);
	EXPECT_EQ(spbm_check_bit(spbm, PAGE_BITS + 2), 1);
	free_spbm(spbm);
}

TEST_F(BitmapTest, NoLeafForTheRangeFailsTheSetAsNoPageDoes)
{
	struct sp_bitmap *spbm = make((u64)PAGE_BITS * SPBM_SLOTS_PER_LEAF * 2);
	// With 512 slots to a leaf this is 512 * 32768 + 3 = 16777219, which falls in slot 512, the
	// first slot of the second leaf.
	const u64 second_leaf = (u64)PAGE_BITS * SPBM_SLOTS_PER_LEAF + 3;

	ASSERT_EQ(spbm_set_bit(spbm, 1), 1);
	{
		// Page allocations still work here, so the failure below can come only from the missing
		// leaf.
		Scoped fail({"kmalloc"});
		kmodel::log_clear();
		EXPECT_EQ(spbm_set_bit(spbm, 2), 1) << "the leaf of bit 2 exists";
		EXPECT_EQ(spbm_set_bit(spbm, second_leaf), 0);
		EXPECT_EQ(log_lines(3), std::vector<std::string>{"ztk: ERROR: SET BIT ALLOC PAGE FAILURE"});
		// A single failure shows that the set of bit 2 asked for no new leaf.
		EXPECT_EQ(fail.failures(), 1);
	}
	EXPECT_EQ(spbm_check_bit(spbm, second_leaf), 0);
	EXPECT_EQ(spbm_set_bit(spbm, second_leaf), 1);
	EXPECT_EQ(spbm_check_bit(spbm, second_leaf), 1);
	EXPECT_EQ(spbm_check_bit(spbm, 2), 1);
	free_spbm(spbm);
}

TEST_F(BitmapTest, InterruptContextTakesItsPageWithoutSleeping)
{
	struct sp_bitmap *spbm = make(PAGE_BITS);
	// No set returns -2, so a callback that did not run would be noticed.
	int in_irq_result = -2;

	// Only allocations that may not sleep fail: process context is unaffected.
	Scoped fail({"alloc_page", GfpClass::atomic});
	// This set installs the page it allocated and leaves no spare, which forces the set in
	// interrupt context to allocate for itself.
	EXPECT_EQ(spbm_set_bit(spbm, 1), 1);
	kmodel::log_clear();
	kmodel::run_in_irq([&] { in_irq_result = spbm_set_bit(spbm, 2); });
	EXPECT_EQ(in_irq_result, 0);
	EXPECT_EQ(fail.failures(), 1);
	EXPECT_TRUE(kmodel::log_contains("ztk: ERROR: SET BIT ALLOC PAGE FAILURE"));
	EXPECT_EQ(spbm_check_bit(spbm, 2), 0);

	// With the allocation allowed, the completion's set works (and the
	// test main fails the test if it slept).
	kmodel::fault::clear();
	kmodel::run_in_irq([&] { in_irq_result = spbm_set_bit(spbm, 2); });
	EXPECT_EQ(in_irq_result, 1);
	kmodel::run_in_irq([&] { in_irq_result = spbm_unset_bit(spbm, 1); });
	EXPECT_EQ(in_irq_result, 1);
	EXPECT_EQ(spbm_check_bit(spbm, 2), 1);
	EXPECT_EQ(count_of(spbm_page(spbm, 0)), 1u);
	free_spbm(spbm);
}

TEST_F(BitmapTest, CreationFailureLeavesNothingAllocated)
{
	// Each allocation site fails in turn; the fixture's comparison at the end shows that whatever
	// was obtained before the failure was given back.
	for (const char *site : {"kmalloc", "vmalloc"}) {
		// A marker that is never dereferenced. Finding it unchanged proves that a failed creation
		// does not write the caller's pointer.
		struct sp_bitmap *untouched = reinterpret_cast<struct sp_bitmap *>(0x1234);
		struct sp_bitmap *spbm = untouched;
		Scoped fail({site});
		// Here 1 means failure and 0 success, the reverse of init_extent_map.
		EXPECT_EQ(init_spbm(&spbm, PAGE_BITS), 1) << site;
		EXPECT_EQ(spbm, untouched) << site;
		EXPECT_EQ(fail.failures(), 1) << site;
	}
	// Sizes whose slot count does not fit in 32 bits (it would wrap to a
	// table far too short for the indices) are refused the same way.
	for (u64 bits : {PAGE_BITS * 0xffffffffull, 1ull << 47, ~0ull}) {
		struct sp_bitmap *untouched = reinterpret_cast<struct sp_bitmap *>(0x1234);
		struct sp_bitmap *spbm = untouched;
		EXPECT_EQ(init_spbm(&spbm, bits), 1) << bits;
		EXPECT_EQ(spbm, untouched) << bits;
	}
}

TEST_F(BitmapTest, PageWithoutAnAddressFailsEveryOperation)
{
	struct sp_bitmap *spbm = make(2 * PAGE_BITS);
	ASSERT_EQ(spbm_set_bit(spbm, 5), 1);
	ASSERT_EQ(spbm_set_bit(spbm, 6), 1); // leaves a spare page
	struct page *page = spbm_page(spbm, 0);
	void *memory = page->virtual_address;
	// Simulates a page whose memory can't be addressed. The spare left by the second set means
	// that the next set does not fail for want of a page.
	page->virtual_address = nullptr;
	kmodel::log_clear();

	EXPECT_EQ(spbm_set_bit(spbm, 7), 0);
	EXPECT_EQ(spbm_unset_bit(spbm, 5), 0);
	// A failed check returns 0, the same as for a clear bit; only the log line tells them apart.
	// Sets and clears log two lines each, a check one, five in all.
	EXPECT_EQ(spbm_check_bit(spbm, 5), 0);
	EXPECT_EQ(log_lines(3), (std::vector<std::string>{
					"ztk: ERROR: page_address has failed us!", "ztk: ERROR: SET BIT HAD ERROR!",
					"ztk: ERROR: page_address has failed us!", "ztk: ERROR: SET BIT HAD ERROR!",
					"ztk: ERROR: FAILED TO GET PAGE PTR!"}));

	// Put back before the checks below, which read the bits through this address.
	page->virtual_address = memory;
	EXPECT_EQ(spbm_page(spbm, 0), page);
	EXPECT_EQ(count_of(page), 2u);
	EXPECT_EQ(spbm_check_bit(spbm, 5), 1);
	EXPECT_EQ(spbm_check_bit(spbm, 7), 0);
	free_spbm(spbm);
}

TEST_F(BitmapTest, SixteenTebibyteDeviceCostsOnlyItsDirectoryUntilBitsAreSet)
{
	// 16 TiB at 4 KiB blocks: 2^32 blocks, plus the one past the end.
	const u64 bits = (1ull << 32) + 1;
	const u32 slots = (u32)(bits / PAGE_BITS + 1); // 131073
	// Rounded up: (131073 + 511) / 512 = 257, the last leaf serving a single slot.
	const u32 leaves = (slots + SPBM_SLOTS_PER_LEAF - 1) / SPBM_SLOTS_PER_LEAF; // 257
	const long leaf_bytes = (long)(SPBM_SLOTS_PER_LEAF * sizeof(struct page *));
	auto start = kmodel::mem_stats();

	struct sp_bitmap *spbm = make(bits);
	auto made = kmodel::mem_stats();
	EXPECT_EQ(spbm->pages, 131073u);
	EXPECT_EQ(spbm->leaves, leaves);
	EXPECT_EQ(made.vmalloc_areas - start.vmalloc_areas, 1);
	EXPECT_EQ(made.vmalloc_bytes - start.vmalloc_bytes, (long)(leaves * sizeof(struct page **))); // 2 KiB
	EXPECT_EQ(made.kmalloc_objects - start.kmalloc_objects, 1);
	EXPECT_EQ(made.kmalloc_bytes - start.kmalloc_bytes, (long)sizeof(struct sp_bitmap));
	EXPECT_EQ(made.pages, start.pages);
	EXPECT_EQ(spbm_unset_bit(spbm, 1ull << 31), 1);
	EXPECT_EQ(kmodel::mem_stats().kmalloc_bytes, made.kmalloc_bytes) << "a clear makes no leaf";

	// One page per region in use, and one leaf per 512 regions around them.
	const u64 in_use[] = {0, 1, 1ull << 31, bits - 1};
	for (u64 b : in_use)
		ASSERT_EQ(spbm_set_bit(spbm, b), 1);
	// No spare is left over: the set of bit 1 brings a surplus page, which the set of bit 2^31
	// then installs.
	EXPECT_EQ(kmodel::mem_stats().pages - start.pages, 3);
	EXPECT_EQ(kmodel::mem_stats().kmalloc_bytes - made.kmalloc_bytes, 3 * leaf_bytes);
	EXPECT_NE(spbm_page(spbm, slots - 1), nullptr);
	for (u64 b : in_use)
		EXPECT_EQ(spbm_check_bit(spbm, b), 1) << b;
	EXPECT_EQ(spbm_check_bit(spbm, (1ull << 31) + 1), 0);
	for (u64 b : in_use)
		ASSERT_EQ(spbm_unset_bit(spbm, b), 1);
	EXPECT_EQ(live_pages() - start.pages, 1); // the spare
	free_spbm(spbm);
}

// Runs of bits: set stops before the first bit held already, unset and
// find go across pages and over pages never installed.
TEST_F(BitmapTest, RunsOfBitsCrossPagesAndStopWhereTheyMust)
{
	struct sp_bitmap *spbm = make(3 * PAGE_BITS);
	const u64 edge = PAGE_BITS - 3;	// the run crosses into the second page
	u64 set = 0;
	// The obstacle is bit 32771, the fourth bit of the second page, while the run starts at 32765.
	ASSERT_EQ(spbm_set_bit(spbm, edge + 6), 1);
	EXPECT_EQ(spbm_test_and_set_run(spbm, edge, 10, &set), 1);
	EXPECT_EQ(set, 6u) << "stops before the bit that was set";
	for (u64 b = edge; b < edge + 7; b++)
		EXPECT_EQ(spbm_check_bit(spbm, b), 1) << b;
	EXPECT_EQ(spbm_check_bit(spbm, edge + 7), 0);
	// The first page holds 32765 to 32767, three bits; the second holds 32768 to 32770 from the
	// run plus the earlier 32771, four bits.
	EXPECT_EQ(count_of(spbm_page(spbm, 0)), 3u);
	EXPECT_EQ(count_of(spbm_page(spbm, 1)), 4u);
	// A run that meets a held bit at once is still a success; the caller learns from the count
	// that it got nothing.
	EXPECT_EQ(spbm_test_and_set_run(spbm, edge + 6, 4, &set), 1);
	EXPECT_EQ(set, 0u);

	struct Find {
		u64 bit, nr;
		int value;
		// The index of the first bit with that value, or bit + nr when the range has none.
		u64 expect;
	} finds[] = {
		{0, edge + 2, 1, edge},			// in the first page
		{edge + 7, PAGE_BITS, 1, edge + 7 + PAGE_BITS},	// past the end of the run: none
		{edge, 10, 0, edge + 7},
		{2 * PAGE_BITS, 100, 0, 2 * PAGE_BITS},	// a page never installed reads as clear
		{2 * PAGE_BITS, 100, 1, 2 * PAGE_BITS + 100},
	};
	for (auto &f : finds)
		EXPECT_EQ(spbm_find_bit(spbm, f.bit, f.nr, f.value), f.expect) << f.bit << "+" << f.nr;
	// The range covers 98303 and 98304, and the second is past the end. The whole call is refused
	// with U64_MAX, which can't be confused with a found index or with bit + nr.
	EXPECT_EQ(spbm_find_bit(spbm, 3 * PAGE_BITS - 1, 2, 1), U64_MAX);
	EXPECT_EQ(log_lines(3), std::vector<std::string>{"ztk: ERROR: SET BIT OUT OF RANGE 98304 >=  98304"});

	// Clears 32766 to 98301: the rest of the first page, all of the second and part of the third,
	// which was never installed. Only bit 32765 remains.
	EXPECT_EQ(spbm_unset_run(spbm, edge + 1, 2 * PAGE_BITS), 1);
	EXPECT_EQ(spbm_check_bit(spbm, edge), 1);
	EXPECT_EQ(spbm_page(spbm, 1), nullptr) << "its last bit cleared, the page left its slot";
	EXPECT_EQ(spbm_unset_run(spbm, edge, 1), 1);
	EXPECT_EQ(spbm_page(spbm, 0), nullptr);
	free_spbm(spbm);
}

class ExtentMapTest : public MapsTest {
protected:
	void SetUp() override
	{
		// The base takes its snapshot first, so the slab and the map made here count as this
		// test's own and must be gone at the end.
		MapsTest::SetUp();
		ASSERT_EQ(extent_init_slabs(), 1);
		ASSERT_EQ(init_extent_map(&em_), 1);
	}
	void TearDown() override
	{
		// Null when a test has freed the map itself or when setup stopped early.
		if (em_)
			free_extent_map(em_);
		// The order matters: the map's nodes go back to the slab before it is destroyed, and the
		// base compares the counters last.
		extent_destory_slabs();
		MapsTest::TearDown();
	}
	static int height(struct rb_node *n)
	{
		// Counts nodes on the longest path down: 0 for an empty tree, 1 for a lone root.
		return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
	}
	struct extent_map *em_ = nullptr;
};

TEST_F(ExtentMapTest, NodesComeFromTheirOwnReclaimableSlab)
{
	auto cache = kmodel::cache_stats("vx_extent_node");
	ASSERT_TRUE(cache.found);
	EXPECT_EQ(cache.object_size, sizeof(struct extent_node));
	EXPECT_TRUE(cache.flags & SLAB_RECLAIM_ACCOUNT);
	ASSERT_NE(extent_add(em_, 1, 2), nullptr);
	EXPECT_EQ(kmodel::cache_stats("vx_extent_node").live, 1);
}

TEST_F(ExtentMapTest, LookupIsExactOverTheWholeKeyRange)
{
	const u64 top = ~0ull;
	struct {
		u64 key, value;
	} mapped[] = {{0, 100}, {5, 101}, {10, 102}, {1ull << 63, 103}, {top, 104}};

	EXPECT_EQ(extent_search(em_, 0), nullptr); // empty map
	for (auto &m : mapped) {
		struct extent_node *en = extent_add(em_, m.key, m.value);
		ASSERT_NE(en, nullptr);
		EXPECT_EQ(en->key, m.key);
		EXPECT_EQ(en->value, m.value);
	}
	for (auto &m : mapped) {
		struct extent_node *en = extent_search(em_, m.key);
		ASSERT_NE(en, nullptr) << m.key;
		EXPECT_EQ(en->value, m.value);
	}
	// Direct neighbours of mapped keys, such as 4 and 6 around 5, so a lookup that settled for the
	// nearest node would fail.
	const u64 absent_keys[] = {1, 4, 6, 11, (1ull << 63) - 1, (1ull << 63) + 1, top - 1};
	for (u64 absent : absent_keys)
		EXPECT_EQ(extent_search(em_, absent), nullptr) << absent;
}

TEST_F(ExtentMapTest, DuplicateKeyIsRefusedAndKeepsTheOldValue)
{
	struct extent_node *first = extent_add(em_, 7, 1);
	ASSERT_NE(first, nullptr);
	kmodel::log_clear();
	// Null stands for a duplicate as well as for a failed allocation; only the latter writes to
	// the log, so the log must stay empty here.
	EXPECT_EQ(extent_add(em_, 7, 2), nullptr);
	EXPECT_EQ(extent_search(em_, 7), first);
	EXPECT_EQ(first->value, 1u);
	// The refused insertion leaves no extra node behind in the slab.
	EXPECT_EQ(kmodel::cache_stats("vx_extent_node").live, 1);
	EXPECT_TRUE(kmodel::log_records().empty());
}

TEST_F(ExtentMapTest, IncreasingKeysKeepTheTreeBalanced)
{
	const u64 n = 20000;
	for (u64 k = 0; k < n; k++)
		ASSERT_NE(extent_add(em_, k, k * 3), nullptr);
	// Increasing keys would turn an unbalanced tree into a chain of 20000 nodes. The red-black
	// bound is 2 * log2(20001), about 28.6, so at most 28 levels.
	EXPECT_LE(height(em_->root.rb_node), 2 * std::log2((double)n + 1));
	u64 expect = 0;
	// An in-order walk must meet 0, 1, 2 and so on without a gap; the counter ending at n shows
	// that no node is missing.
	for (struct rb_node *p = rb_first(&em_->root); p; p = rb_next(p), expect++)
		ASSERT_EQ(rb_entry(p, struct extent_node, node)->key, expect);
	EXPECT_EQ(expect, n);
	for (u64 k = 0; k < n; k++) {
		struct extent_node *en = extent_search(em_, k);
		ASSERT_NE(en, nullptr);
		ASSERT_EQ(en->value, k * 3);
	}
}

TEST_F(ExtentMapTest, NodeAllocationFailureIsReportedAndChangesNothing)
{
	ASSERT_NE(extent_add(em_, 1, 1), nullptr);
	{
		// Fails only allocations from this one slab, after key 1 has its node.
		Scoped fail({"slab:vx_extent_node"});
		kmodel::log_clear();
		EXPECT_EQ(extent_add(em_, 2, 2), nullptr);
		EXPECT_EQ(fail.failures(), 1);
	}
	EXPECT_EQ(log_lines(3), std::vector<std::string>{"ztk: ERROR: Failed to allocate extent size: " +
							  std::to_string(sizeof(struct extent_node))});
	EXPECT_EQ(extent_search(em_, 2), nullptr);
	EXPECT_NE(extent_search(em_, 1), nullptr);
}

TEST_F(ExtentMapTest, MapRecordFailureIsSilent)
{
	struct extent_map *other = reinterpret_cast<struct extent_map *>(0x1234);
	// The fixture's own map exists already, so this affects only the second one.
	Scoped fail({"kmalloc"});
	kmodel::log_clear();
	EXPECT_EQ(init_extent_map(&other), 0);
	EXPECT_EQ(other, reinterpret_cast<struct extent_map *>(0x1234));
	EXPECT_TRUE(kmodel::log_records().empty());
}

TEST_F(ExtentMapTest, SlabsDestroyedTwiceIsHarmlessAndCreationFailureIsReported)
{
	free_extent_map(em_);
	// Keeps TearDown from freeing the map a second time.
	em_ = nullptr;
	extent_destory_slabs();
	EXPECT_FALSE(kmodel::cache_stats("vx_extent_node").found);
	extent_destory_slabs();
	EXPECT_FALSE(kmodel::cache_stats("vx_extent_node").found);
	{
		Scoped fail({"slab:kmem_cache"});
		kmodel::log_clear();
		EXPECT_EQ(extent_init_slabs(), 0);
		EXPECT_EQ(log_lines(3), std::vector<std::string>{"ztk: ERROR: Failed to create extent_node slab!"});
	}
	EXPECT_FALSE(kmodel::cache_stats("vx_extent_node").found);
	// TearDown destroys the (absent) slab once more.
}

} // namespace
