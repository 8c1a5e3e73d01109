// Memory allocators: accounting, limits, fault injection, context checks,
// pages and folios, vmalloc, and the leak checks at shutdown.
#include "kernel/mm.h"
#include "kernel/fault.h"
#include "kernel/mm_host.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "tests/common/expect_report.h"
#include <sys/mman.h>
#include <set>
#include <thread>

namespace {

using kmodel::fault::GfpClass;

// The tests watch the allocators through their counters, the kernel log and the filed reports.
// Global counters are compared with a snapshot from earlier in the same test, so what was
// allocated before does not matter. CacheGuard ties a named cache to a scope and fault::Scoped
// does the same for a failure rule; objects of a guarded cache must be freed before the guard
// goes, since destroying a cache with objects left files a report.
struct CacheGuard {
	struct kmem_cache *s;
	CacheGuard(const char *name, unsigned int size, slab_flags_t flags = 0, void (*ctor)(void *) = nullptr)
		: s(kmem_cache_create(name, size, 0, flags, ctor))
	{
	}
	~CacheGuard() { kmem_cache_destroy(s); }
};

int ctor_calls;
// Fills 24 bytes, so it suits caches whose objects are at least that large; the test reads index
// 23, the last byte written.
void count_ctor(void *obj)
{
	ctor_calls++;
	memset(obj, 0x5a, 24);
}

TEST(Slab, CacheCountsObjectsAndAlignsThem)
{
	CacheGuard c("mm_test_obj", 40, SLAB_HWCACHE_ALIGN, count_ctor);
	ASSERT_NE(c.s, nullptr);
	ctor_calls = 0;
	void *a = kmem_cache_alloc(c.s, GFP_KERNEL);
	void *b = kmem_cache_alloc(c.s, GFP_NOIO);
	auto *z = static_cast<unsigned char *>(kmem_cache_zalloc(c.s, GFP_KERNEL));
	ASSERT_TRUE(a && b && z);
	// The zeroing allocation runs the constructor too, which makes three calls, and yet its 40
	// bytes must read as zero: the clearing has to come after the constructor.
	EXPECT_EQ(ctor_calls, 3);
	EXPECT_EQ(static_cast<unsigned char *>(a)[23], 0x5a);
	EXPECT_TRUE(std::all_of(z, z + 40, [](unsigned char x) { return x == 0; }));
	// 40 bytes do not fit twice into half a cache line: a whole line.
	for (void *p : {a, b, (void *)z})
		EXPECT_EQ((uintptr_t)p % 64, 0u);

	kmodel::CacheStats st = kmodel::cache_stats("mm_test_obj");
	EXPECT_TRUE(st.found);
	EXPECT_EQ(st.object_size, 40u);
	EXPECT_EQ(st.align, 64u);
	EXPECT_EQ(st.live, 3);
	EXPECT_EQ(st.allocs, 3);
	long slab_total = kmodel::mem_stats().slab_objects;
	long slab_bytes = kmodel::mem_stats().slab_bytes;

	kmem_cache_free(c.s, a);
	kfree(b);	// kfree takes slab objects too
	st = kmodel::cache_stats("mm_test_obj");
	EXPECT_EQ(st.live, 1);
	EXPECT_EQ(st.frees, 2);
	EXPECT_EQ(kmodel::mem_stats().slab_objects, slab_total - 2);
	// Each object is charged at its aligned size, 64 bytes for a request of 40, so two frees take
	// 128 bytes off the total.
	EXPECT_EQ(kmodel::mem_stats().slab_bytes, slab_bytes - 2 * 64);
	kmem_cache_free(c.s, z);
	EXPECT_FALSE(kmodel::cache_stats("mm_test_nonexistent").found);
}

// An exit handler registered before the allocator's first use (as the
// fuzzer's machine shutdown is) runs after the static destructors of what
// that use made: the allocator must still know the objects made before
// and take new ones. The main thread's task is gone by then, so another
// thread frees and allocates.
void *kept_until_exit;

TEST(SlabDeathTest, AllocationsStillWorkInAnExitHandler)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			atexit([] {
				bool known = false;
				std::thread([&known] {
					known = ksize(kept_until_exit) == 64;
					kfree(kept_until_exit);
					kfree(kmalloc(32, GFP_KERNEL));
				}).join();
				_exit(known ? 3 : 4);
			});
			kept_until_exit = kmalloc(64, GFP_KERNEL);
			exit(0);
		},
		testing::ExitedWithCode(3), "");
}

TEST(Slab, KmallocCountsBytesAndObjects)
{
	kmodel::MemStats before = kmodel::mem_stats();
	char *small = static_cast<char *>(kzalloc(100, GFP_KERNEL));
	char *large = static_cast<char *>(kmalloc(3 * PAGE_SIZE + 1, GFP_KERNEL));
	ASSERT_TRUE(small && large);
	EXPECT_TRUE(std::all_of(small, small + 100, [](char x) { return x == 0; }));
	large[3 * PAGE_SIZE] = 1;
	EXPECT_EQ((uintptr_t)large % PAGE_SIZE, 0u);
	EXPECT_EQ(ksize(small), 100u);
	kmodel::MemStats mid = kmodel::mem_stats();
	EXPECT_EQ(mid.kmalloc_objects - before.kmalloc_objects, 2);
	// The bytes requested are counted, not a rounded size: with 4096-byte pages this is 100 +
	// 12289 = 12389.
	EXPECT_EQ(mid.kmalloc_bytes - before.kmalloc_bytes, long(100 + 3 * PAGE_SIZE + 1));
	EXPECT_EQ(mid.pages, before.pages);	// kmalloc memory is not counted as pages

	small = static_cast<char *>(krealloc(small, 200, GFP_KERNEL));
	ASSERT_NE(small, nullptr);
	// Byte 99 is the last one of the old zeroed block, so it must still be 0 after the move to 200
	// bytes.
	EXPECT_EQ(small[99], 0);
	kfree(small);
	kfree(large);
	kfree(nullptr);
	kfree(kmalloc(0, GFP_KERNEL));
	kmodel::MemStats after = kmodel::mem_stats();
	EXPECT_EQ(after.kmalloc_objects, before.kmalloc_objects);
	EXPECT_EQ(after.kmalloc_bytes, before.kmalloc_bytes);
	// The product of the two arguments does not fit in size_t, so the call has to fail instead of
	// allocating a wrapped size.
	EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
}

TEST(Slab, DestroyWithObjectLeftFilesOneSlabLeakReport)
{
	struct kmem_cache *s = kmem_cache_create("mm_test_leaky", 64, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	void *left = kmem_cache_alloc(s, GFP_KERNEL);
	void *freed = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, freed);
	kmem_cache_destroy(s);
	// Taking the reports also empties the list, which lets the later count of 0 show that freeing
	// the left object files nothing new.
	auto reports = kmodel::take_reports();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].check, "slab_leak");
	EXPECT_EQ(reports[0].text, "Objects remaining in mm_test_leaky on __kmem_cache_shutdown(): 1");
	EXPECT_FALSE(kmodel::cache_stats("mm_test_leaky").found);
	// The cache stays for the object left in it.
	kmem_cache_free(s, left);
	EXPECT_EQ(kmodel::report_count(), 0u);
	kmem_cache_destroy(nullptr);
}

TEST(Slab, KmallocAboveTheLimitFailsWithAWarning)
{
	kmodel::log_clear();
	void *max = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
	ASSERT_NE(max, nullptr);
	// Writes the last byte of the largest allowed block, to show that the whole size is usable.
	static_cast<char *>(max)[KMALLOC_MAX_SIZE - 1] = 1;
	kfree(max);
	EXPECT_EQ(kmodel::log_count("WARNING"), 0u);

	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmodel::log_count("WARNING"), 1u);
	EXPECT_EQ(kzalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1), nullptr);
	// Still 1: the two requests with __GFP_NOWARN failed without adding a warning.
	EXPECT_EQ(kmodel::log_count("WARNING"), 1u);

	// kvmalloc goes on to vmalloc for what kmalloc cannot give.
	void *big = kvzalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(big));
	kvfree(big);
}

TEST(FaultInjection, NthAllocationOfANamedCacheFails)
{
	CacheGuard c("mm_test_nth", 32);
	// Two allocations pass, one fails and the rule is then used up. Of indexes 0 to 4 only index 2
	// is null, which leaves 4 live objects.
	kmodel::fault::Scoped rule({.site = "slab:mm_test_nth", .skip = 2, .times = 1});
	std::vector<void *> objs;
	for (int i = 0; i < 5; i++)
		objs.push_back(kmem_cache_alloc(c.s, GFP_KERNEL));
	// Same size as the cache's objects but from kmalloc, so a rule that names the cache must not
	// touch it.
	void *other = kmalloc(32, GFP_KERNEL);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(objs[i] == nullptr, i == 2) << "allocation " << i;
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(rule.failures(), 1);
	EXPECT_EQ(kmodel::cache_stats("mm_test_nth").live, 4);
	// The null at index 2 goes through this loop as well, so kmem_cache_free has to accept null
	// here.
	for (void *p : objs)
		kmem_cache_free(c.s, p);
	kfree(other);
}

// One allocation of each kind with the given flags; true when it succeeded.
struct Allocator {
	const char *name;
	// Passes the result to the matching free function even when it is null, then reports whether
	// there was one. The cache argument matters to the slab entry alone; the others ignore it.
	bool (*alloc_and_free)(struct kmem_cache *s, gfp_t gfp);
};
const Allocator allocators[] = {
	{"kmalloc", [](struct kmem_cache *, gfp_t gfp) { void *p = kmalloc(64, gfp); kfree(p); return p != nullptr; }},
	{"kmalloc large", [](struct kmem_cache *, gfp_t gfp) { void *p = kmalloc(3 * PAGE_SIZE, gfp); kfree(p); return p != nullptr; }},
	{"slab", [](struct kmem_cache *s, gfp_t gfp) { void *p = kmem_cache_alloc(s, gfp); kmem_cache_free(s, p); return p != nullptr; }},
	{"alloc_page", [](struct kmem_cache *, gfp_t gfp) { struct page *p = alloc_page(gfp); __free_page(p); return p != nullptr; }},
	{"__vmalloc", [](struct kmem_cache *, gfp_t gfp) { void *p = __vmalloc(PAGE_SIZE, gfp); vfree(p); return p != nullptr; }},
};

TEST(FaultInjection, AtomicClassRuleFailsOnlyAtomicAllocations)
{
	CacheGuard c("mm_test_atomic", 48);
	for (const Allocator &a : allocators) {
		SCOPED_TRACE(a.name);
		{
			kmodel::fault::Scoped rule({.site = "", .gfp = GfpClass::atomic});
			EXPECT_FALSE(a.alloc_and_free(c.s, GFP_ATOMIC));
			EXPECT_FALSE(a.alloc_and_free(c.s, GFP_NOWAIT));
			EXPECT_TRUE(a.alloc_and_free(c.s, GFP_KERNEL));
			EXPECT_TRUE(a.alloc_and_free(c.s, GFP_NOIO));
			// The request is atomic and so of the class the rule names, but __GFP_NOFAIL exempts
			// it.
			EXPECT_TRUE(a.alloc_and_free(c.s, GFP_ATOMIC | __GFP_NOFAIL));
			// The two failures are GFP_ATOMIC and GFP_NOWAIT; the exempt request is not counted.
			// The rule ends with this scope, before the loop that expects no failures.
			EXPECT_EQ(rule.failures(), 2);
		}
		// Without rules nothing fails.
		for (int i = 0; i < 50; i++)
			ASSERT_TRUE(a.alloc_and_free(c.s, i % 2 ? GFP_ATOMIC : GFP_KERNEL));
	}
}

TEST(ContextChecks, SleepingAllocationUnderASpinLockIsReported)
{
	DEFINE_SPINLOCK(lock);
	struct Case {
		const char *what;
		std::function<void()> run;
		// The number of might_sleep reports that one run under the lock must file.
		size_t reports;
	} cases[] = {
		{"kmalloc GFP_KERNEL", [] { kfree(kmalloc(16, GFP_KERNEL)); }, 1},
		{"kmalloc GFP_ATOMIC", [] { kfree(kmalloc(16, GFP_ATOMIC)); }, 0},
		{"alloc_page GFP_NOIO", [] { __free_page(alloc_page(GFP_NOIO)); }, 1},
		{"alloc_page GFP_ATOMIC", [] { __free_page(alloc_page(GFP_ATOMIC)); }, 0},
		{"vmalloc", [] { vfree(vmalloc(100)); }, 2},	// vfree may sleep as well
	};
	for (auto &c : cases) {
		spin_lock(&lock);
		c.run();
		spin_unlock(&lock);
		// Reports are taken after each case, so one case's count does not carry over into the
		// next.
		EXPECT_EQ(take_reports_of("might_sleep"), c.reports) << c.what;
	}
	// No lock is held here; interrupt context alone must be enough to trigger the report.
	kmodel::run_in_irq([] { kfree(kmalloc(16, GFP_KERNEL)); });
	EXPECT_EQ(take_reports_of("might_sleep"), 1u);
}

TEST(Pages, ReferenceCountingAddressesAndFlags)
{
	long pages_before = kmodel::mem_stats().pages;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(page, nullptr);
	char *addr = static_cast<char *>(page_address(page));
	EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
	EXPECT_TRUE(std::all_of(addr, addr + PAGE_SIZE, [](char x) { return x == 0; }));
	EXPECT_EQ(virt_to_page(addr + 100), page);
	EXPECT_EQ(page_count(page), 1);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + 1);

	set_page_private(page, 0xfeedUL);
	EXPECT_EQ(page_private(page), 0xfeedUL);
	EXPECT_FALSE(folio_test_swapcache(page_folio(page)));
	SetPageSwapCache(page);
	EXPECT_TRUE(PageSwapCache(page));
	EXPECT_TRUE(folio_test_swapcache(page_folio(page)));
	ClearPageSwapCache(page);
	EXPECT_FALSE(PageSwapCache(page));

	// The extra reference is put back at once, so the page must still be counted as allocated.
	get_page(page);
	put_page(page);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + 1);
	put_page(page);	// the last reference frees it
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);
	// The old address is used for the lookup alone and not read, since its page has been freed.
	EXPECT_EQ(virt_to_page(addr), nullptr);
}

TEST(Pages, HigherOrderBlocksAndFolios)
{
	long pages_before = kmodel::mem_stats().pages;
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_NE(head, nullptr);
	// Order 2 means 2^2 = 4 pages, all counted from the one call.
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + 4);
	char *addr = static_cast<char *>(page_address(head));
	// An address 7 bytes into the third page must map to that page's own struct, head + 2, and not
	// to the head.
	struct page *third = virt_to_page(addr + 2 * PAGE_SIZE + 7);
	EXPECT_EQ(third, head + 2);
	EXPECT_EQ(page_address(third), addr + 2 * PAGE_SIZE);
	struct folio *folio = page_folio(third);
	EXPECT_EQ(folio_page(folio, 0), head);
	EXPECT_EQ(folio_nr_pages(folio), 4);
	SetPageSwapCache(head);
	// The flag was set on the head but is read through a tail page, so it has to belong to the
	// block as a whole.
	EXPECT_TRUE(PageSwapCache(third));
	addr[4 * PAGE_SIZE - 1] = 1;
	// The order must match the one given to alloc_pages, so that all 4 pages come off the count.
	__free_pages(head, 2);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);

	unsigned long va = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(va, 0u);
	EXPECT_EQ(((char *)va)[PAGE_SIZE - 1], 0);
	free_page(va);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);
}

// A freed page is no page and no kernel memory, whether the allocator
// keeps it or not; a kept one serves the next allocation of the thread,
// zeroed when asked, and counts as allocated only while it is.
TEST(Pages, AFreedPageIsGoneUntilItServesTheNextAllocation)
{
	long pages_before = kmodel::mem_stats().pages;
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	char *addr = static_cast<char *>(page_address(page));
	memset(addr, 0xab, PAGE_SIZE);
	set_page_private(page, 7);
	SetPageDirty(page);
	__free_page(page);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);
	if (kmodel::mm::keeps_freed_pages) {
		EXPECT_EQ(virt_to_page(addr), nullptr);
		EXPECT_FALSE(kmodel::is_kernel_memory(addr + 5, 10));
	}

	struct page *again = alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(again, nullptr);
	if (kmodel::mm::keeps_freed_pages) {
		EXPECT_EQ(again, page);
	}
	char *mem = static_cast<char *>(page_address(again));
	EXPECT_TRUE(std::all_of(mem, mem + PAGE_SIZE, [](char x) { return x == 0; }));
	EXPECT_EQ(page_private(again), 0u);
	EXPECT_FALSE(PageDirty(again));
	EXPECT_EQ(page_count(again), 1);
	EXPECT_EQ(virt_to_page(mem + 100), again);
	EXPECT_TRUE(kmodel::is_kernel_memory(mem + PAGE_SIZE - 1, 1));
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + 1);
	__free_page(again);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);
}

// Pages freed by one thread serve the allocations of another, as the
// copies a writer allocates are freed by the thread that stores them.
TEST(Pages, PagesFreedByOneThreadServeAnother)
{
	if (!kmodel::mm::keeps_freed_pages)
		GTEST_SKIP() << "this build keeps no freed pages";
	constexpr int N = 1024;
	std::vector<struct page *> pages(N);
	for (auto &p : pages)
		ASSERT_NE(p = alloc_page(GFP_NOIO), nullptr);
	std::set<struct page *> freed(pages.begin(), pages.end());
	std::thread([&] {
		for (auto *p : pages)
			__free_page(p);
	}).join();
	int reused = 0;
	for (auto &p : pages) {
		ASSERT_NE(p = alloc_page(GFP_NOIO), nullptr);
		reused += freed.count(p);
	}
	// All but what the freeing thread's slot and this one's held before.
	EXPECT_GE(reused, N - 4 * 64);
	for (auto *p : pages)
		__free_page(p);
}

// Far more pages freed than the allocator keeps: what it gives back to the
// host leaves the pages still in use as they were, and comes back usable.
TEST(Pages, PagesBeyondWhatIsKeptGoBackAndComeBackUsable)
{
	constexpr size_t N = (96u << 20) / PAGE_SIZE;
	long pages_before = kmodel::mem_stats().pages;
	auto stamp = [](struct page *p, size_t i) {
		auto *w = static_cast<size_t *>(page_address(p));
		w[0] = i;
		w[PAGE_SIZE / sizeof(size_t) - 1] = ~i;
	};
	auto stamped = [](struct page *p, size_t i) {
		auto *w = static_cast<size_t *>(page_address(p));
		return w[0] == i && w[PAGE_SIZE / sizeof(size_t) - 1] == ~i;
	};
	std::vector<struct page *> pages(N);
	for (size_t i = 0; i < N; i++) {
		ASSERT_NE(pages[i] = alloc_page(GFP_KERNEL), nullptr);
		stamp(pages[i], i);
	}
	// Every seventh page stays, among neighbours that go.
	std::vector<size_t> kept;
	for (size_t i = 0; i < N; i++) {
		if (i % 7)
			__free_page(pages[i]);
		else
			kept.push_back(i);
	}
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + (long)kept.size());
	size_t intact = 0;
	for (size_t i : kept)
		intact += stamped(pages[i], i);
	EXPECT_EQ(intact, kept.size());

	std::vector<struct page *> again(N);
	size_t zeroed = 0;
	for (size_t i = 0; i < N; i++) {
		ASSERT_NE(again[i] = alloc_page(GFP_KERNEL | __GFP_ZERO), nullptr);
		const char *mem = static_cast<const char *>(page_address(again[i]));
		zeroed += std::all_of(mem, mem + PAGE_SIZE, [](char x) { return x == 0; });
		stamp(again[i], i);
	}
	EXPECT_EQ(zeroed, N);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before + (long)(kept.size() + N));
	intact = 0;
	for (size_t i = 0; i < N; i++)
		intact += stamped(again[i], i);
	for (size_t i : kept)
		intact += stamped(pages[i], i);
	EXPECT_EQ(intact, N + kept.size());
	for (struct page *p : again)
		__free_page(p);
	for (size_t i : kept)
		__free_page(pages[i]);
	EXPECT_EQ(kmodel::mem_stats().pages, pages_before);
}

// A page freed twice is reported while it is kept; a page used after its
// free is caught by AddressSanitizer, which is why its builds keep none.
TEST(PagesDeathTest, FreedPagesAreCaughtWhenUsedAgain)
{
	if (kmodel::mm::keeps_freed_pages) {
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		__free_page(page);
		__free_page(page);
		auto reports = kmodel::take_reports();
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_EQ(reports[0].check, "bug");
		EXPECT_NE(reports[0].text.find("is already free"), std::string::npos) << reports[0].text;
		struct page *next = alloc_page(GFP_KERNEL);
		EXPECT_EQ(page_count(next), 1);
		__free_page(next);
		EXPECT_EQ(kmodel::report_count(), 0u);
	}
#if defined(__SANITIZE_ADDRESS__)
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			struct page *page = alloc_page(GFP_KERNEL);
			char *addr = static_cast<char *>(page_address(page));
			__free_page(page);
			addr[100] = 1;
		},
		"use-after-free");
#endif
}

TEST(Vmalloc, AreasAreZeroedCountedAndRecognised)
{
	kmodel::MemStats before = kmodel::mem_stats();
	char *v = static_cast<char *>(vzalloc(3 * PAGE_SIZE + 10));
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(std::all_of(v, v + 3 * PAGE_SIZE + 10, [](char x) { return x == 0; }));
	EXPECT_TRUE(is_vmalloc_addr(v + PAGE_SIZE));
	void *k = kmalloc(10, GFP_KERNEL);
	EXPECT_FALSE(is_vmalloc_addr(k));
	// kvfree gets a kmalloc block here and a vmalloc area below, so it has to tell the two apart
	// by address.
	kvfree(k);
	kmodel::MemStats mid = kmodel::mem_stats();
	EXPECT_EQ(mid.vmalloc_areas, before.vmalloc_areas + 1);
	// The area is charged as requested: 3 * 4096 + 10 = 12298 bytes, not rounded up to four pages.
	EXPECT_EQ(mid.vmalloc_bytes, before.vmalloc_bytes + long(3 * PAGE_SIZE + 10));
	kvfree(v);
	EXPECT_EQ(kmodel::mem_stats().vmalloc_areas, before.vmalloc_areas);
	EXPECT_EQ(vmalloc(0), nullptr);
	kmodel::log_clear();
	vfree(nullptr);
}

// Objects are looked up by the ranges a user copy asks about: any range
// that meets an object finds it, whichever MiBs of memory the object and
// the range reach over, and none does once the object is gone. The
// addresses lie in a reservation of this test, so no real object meets
// them.
// A range of memory and whether it meets kernel memory while its object lives.
struct MemoryRange {
	const char *name;
	const char *addr;
	size_t size;
	bool meets;
};

// Each range meets kernel memory as the case says while allocated, and
// none does once freed.
template <size_t N> void expect_kernel_memory(const MemoryRange (&cases)[N], bool allocated)
{
	for (const MemoryRange &c : cases) {
		SCOPED_TRACE(std::string(allocated ? "" : "after the free: ") + c.name);
		EXPECT_EQ(kmodel::is_kernel_memory(c.addr, c.size), allocated && c.meets);
	}
}

TEST(KernelMemory, EveryRangeThatMeetsAnObjectFindsIt)
{
	constexpr size_t MiB = 1 << 20;
	const size_t reserved = 640 * MiB;
	void *area = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(area, MAP_FAILED);
	uintptr_t base = ((uintptr_t)area + MiB - 1) & ~(MiB - 1);
	char *across = (char *)(base + 8 * MiB - 40);	// 100 bytes over a MiB boundary
	char *far = (char *)(base + 600 * MiB + 4096);	// more MiBs away than the registry has shards
	kmodel::mm::register_object(across, 100);
	kmodel::mm::register_object(far, 64);
	const MemoryRange cases[] = {
		{"first byte", across, 1, true},
		{"last byte, in the next MiB", across + 99, 1, true},
		{"from MiBs before up to the first byte", across - 5 * MiB, 5 * MiB + 1, true},
		{"from MiBs before up to just before it", across - 5 * MiB, 5 * MiB, false},
		{"just past the end", across + 100, 1, false},
		{"from past the end over hundreds of MiBs to the far one", across + 100, 600 * MiB, true},
		{"from past the end over hundreds of MiBs, short of the far one", across + 100,
		 (size_t)(far - across) - 100, false},
		{"the far one's last byte", far + 63, 1, true},
	};
	expect_kernel_memory(cases, true);
	kmodel::mm::unregister_object(across);
	kmodel::mm::unregister_object(far);
	expect_kernel_memory(cases, false);
	munmap(area, reserved);
}

// A block of pages reaches over MiBs of memory: every page of it maps back
// to the block and every range that meets it is kernel memory, from
// whichever MiB it is asked; after the free none is. (The bytes just before
// the block are the host allocator's, never the kernel's.)
TEST(KernelMemory, EveryRangeThatMeetsABlockFindsIt)
{
	constexpr size_t MiB = 1 << 20;
	constexpr unsigned order = 9;	// 2 MiB: over at least one MiB boundary
	const size_t len = PAGE_SIZE << order;
	struct page *head = alloc_pages(GFP_KERNEL, order);
	ASSERT_NE(head, nullptr);
	char *mem = (char *)page_address(head);
	const MemoryRange cases[] = {
		{"first byte", mem, 1, true},
		{"last byte, MiBs on", mem + len - 1, 1, true},
		{"a page from its second MiB on", mem + MiB + 5, PAGE_SIZE, true},
		{"from just before it over all its MiBs", mem - 16, len + 32, true},
		{"the bytes just before it", mem - 16, 16, false},
	};
	EXPECT_EQ(virt_to_page(mem + len - 1), head + (len / PAGE_SIZE - 1));
	EXPECT_EQ(virt_to_page(mem + MiB + 5), head + MiB / PAGE_SIZE);
	expect_kernel_memory(cases, true);
	__free_pages(head, order);
	EXPECT_EQ(virt_to_page(mem + len - 1), nullptr);
	EXPECT_EQ(virt_to_page(mem), nullptr);
	expect_kernel_memory(cases, false);
}

TEST(LeakChecks, ShutdownNamesWhatWasLeftSinceBoot)
{
	struct kmem_cache *s = kmem_cache_create("mm_test_boot", 24, 0, 0, nullptr);
	void *before_boot = kmalloc(8, GFP_KERNEL);
	// Sets the baseline. The cache s and the 8-byte block exist already, so neither may be
	// reported later, while an object taken from s after this point is.
	kmodel::run_boot_checks();

	void *k = kmalloc(100, GFP_KERNEL);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	void *v = vmalloc(PAGE_SIZE);
	struct kmem_cache *late = kmem_cache_create("mm_test_late", 24, 0, 0, nullptr);
	kmodel::run_shutdown_checks();

	std::vector<std::string> leaks;
	for (auto &r : kmodel::take_reports()) {
		EXPECT_EQ(r.check, "leak") << r.text;
		leaks.push_back(r.text);
	}
	// Sorted so that the comparison does not depend on the order in which the checks file their
	// reports; the expected list must stay in sorted order too.
	std::sort(leaks.begin(), leaks.end());
	std::vector<std::string> expected = {
		"kmalloc: 1 objects (100 bytes) still allocated at shutdown",
		"page allocator: 1 pages still allocated at shutdown",
		"slab cache mm_test_boot: 1 objects still allocated at shutdown",
		"slab cache mm_test_late was not destroyed",
		"vmalloc: 1 areas (4096 bytes) still allocated at shutdown",
	};
	EXPECT_EQ(leaks, expected);

	kfree(k);
	kmem_cache_free(s, obj);
	__free_page(page);
	vfree(v);
	kmem_cache_destroy(late);
	// A second run after the cleanup finds nothing, although before_boot and s are still there:
	// they belong to the baseline.
	kmodel::run_shutdown_checks();
	EXPECT_EQ(kmodel::report_count(), 0u);
	kfree(before_boot);
	kmem_cache_destroy(s);
}

} // namespace
