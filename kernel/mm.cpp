// The page allocator and vmalloc over page-aligned host memory. Blocks are
// registered by address so that virt_to_page and is_vmalloc_addr can find
// them; live pages and areas are counted for the leak check at shutdown.
#include "kernel/mm.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/kept_pool.h"
#include "kernel/mm_host.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include <bitset>
#include <climits>
#include <malloc.h>
#include <mutex>
#include <shared_mutex>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The host heap keeps freed memory for the next allocations, as the
// kernel's allocators keep theirs on free lists: left to itself it gives a
// thread arena's free top back at a free and unmaps emptied heaps, and the
// next burst of bios and objects maps (mprotect) and faults that memory in
// again, at a cost the kernel does not have. Fixing the trim threshold
// stops the mmap threshold's growth, so it is fixed where it would grow to.
// Sanitizer allocators ignore these settings.
const bool host_heap_kept = [] {
	mallopt(M_TRIM_THRESHOLD, INT_MAX);
	mallopt(M_TOP_PAD, 64 << 20);
	mallopt(M_MMAP_THRESHOLD, 32 << 20);
	return true;
}();

using kmodel::mm::counters;

// Made on first use, so that allocations from other static initialisers work.
struct Registry {
	// vmalloc areas: address -> (asked size, mapped size).
	std::shared_mutex areas_mutex;
	std::map<uintptr_t, std::pair<size_t, size_t>> areas;
};

// Small kmalloc and slab objects: address -> size, in shards by the MiB of
// memory they lie in, so that allocations of different threads do not all
// queue on one lock, as the kernel's per-CPU slabs do not. The MiB number
// is hashed: the host's per-thread arenas start at equally aligned
// addresses, and their first MiBs would otherwise meet in one shard. An
// object is entered in the shard of every MiB it touches, so a query looks
// only at the shards of the MiBs it asks about.
constexpr unsigned OBJECT_SHARD_SHIFT = 20;
constexpr unsigned OBJECT_SHARD_BITS = 8;
constexpr unsigned OBJECT_SHARDS = 1u << OBJECT_SHARD_BITS;

struct alignas(64) ObjectShard {
	std::shared_mutex mutex;
	std::map<uintptr_t, size_t> objects;
	// Page blocks by the address of their memory, in the same shards: every
	// user copy looks here, and behind one lock for all of them the page
	// allocations and frees waited for the lookups to pause.
	std::map<uintptr_t, struct page *> blocks;
};

// Never destroyed, as the registry is not: a machine shut down by an exit
// handler frees its objects after the static destructors may have run.
ObjectShard *object_shards()
{
	static ObjectShard *shards = new ObjectShard[OBJECT_SHARDS];
	return shards;
}

unsigned shard_index(uintptr_t mib) { return (unsigned)((mib * 0x9e3779b97f4a7c15ull) >> (64 - OBJECT_SHARD_BITS)); }

// Calls fn once for each shard that the range a..a+n (n >= 1) touches (all
// of them for a range over more MiBs than there are shards) until it
// returns true; whether one did.
template <typename Fn>
bool for_each_shard(uintptr_t a, size_t n, Fn fn)
{
	uintptr_t first = a >> OBJECT_SHARD_SHIFT, last = (a + n - 1) >> OBJECT_SHARD_SHIFT;
	if (first == last)
		return fn(object_shards()[shard_index(first)]);
	std::bitset<OBJECT_SHARDS> shards;
	if (last < first || last - first >= OBJECT_SHARDS)
		shards.set();
	else
		for (uintptr_t m = first; m <= last; m++)
			shards.set(shard_index(m));
	for (unsigned i = 0; i < OBJECT_SHARDS; i++)
		if (shards.test(i) && fn(object_shards()[i]))
			return true;
	return false;
}

Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

template <typename Map>
typename Map::const_iterator containing(const Map &map, uintptr_t a, size_t (*length)(const typename Map::mapped_type &))
{
	// upper_bound finds the first range that starts past a, so the one before it is tested. For a
	// range at 0x1000 of length 0x2000, 0x2fff matches and 0x3000 does not.
	auto it = map.upper_bound(a);
	if (it == map.begin())
		return map.end();
	--it;
	return a < it->first + length(it->second) ? it : map.end();
}

size_t block_length(struct page *const &head) { return PAGE_SIZE << head->order; }
size_t area_length(const std::pair<size_t, size_t> &area) { return area.second; }
size_t object_length(const size_t &size) { return size; }

// A kept page stays entered with no reference: it is no page then.
bool block_in_use(struct page *const &head) { return atomic_read(&head->_refcount) > 0; }
template <typename T>
bool always_in_use(const T &)
{
	return true;
}

// Whether a..a+n meets an entry in use of a map of disjoint ranges.
template <typename Map>
bool overlaps(const Map &map, uintptr_t a, size_t n, size_t (*length)(const typename Map::mapped_type &),
	      bool (*in_use)(const typename Map::mapped_type &) = always_in_use<typename Map::mapped_type>)
{
	auto it = map.lower_bound(a + n);
	while (it != map.begin()) {
		--it;
		if (it->first + length(it->second) <= a)
			return false;
		if (in_use(it->second))
			return true;
	}
	return false;
}

bool injected_failure(std::string_view site, gfp_t gfp)
{
	// __GFP_NOFAIL callers do not expect null, so no failure is injected for them.
	if (gfp & __GFP_NOFAIL)
		return false;
	return kmodel::fault::should_fail(site, gfp);
}

unsigned long total_ram_pages()
{
	static const unsigned long pages = [] {
		long n = sysconf(_SC_PHYS_PAGES);
		// Falls back to 2^20 pages when the host does not tell its memory size.
		return n > 0 ? (unsigned long)n : 1UL << 20;
	}();
	return pages;
}

} // namespace

namespace kmodel::mm {

void register_object(const void *obj, size_t size)
{
	size = std::max<size_t>(size, 1);
	// Fresh memory comes at rising addresses: the hint makes that insertion
	// constant-time, any other takes the usual search.
	for_each_shard((uintptr_t)obj, size, [&](ObjectShard &shard) {
		std::unique_lock<std::shared_mutex> guard(shard.mutex);
		shard.objects.emplace_hint(shard.objects.end(), (uintptr_t)obj, size)->second = size;
		return false;
	});
}

void unregister_object(const void *obj)
{
	uintptr_t a = (uintptr_t)obj;
	ObjectShard &home = object_shards()[shard_index(a >> OBJECT_SHARD_SHIFT)];
	size_t size;
	{
		std::unique_lock<std::shared_mutex> guard(home.mutex);
		auto it = home.objects.find(a);
		if (it == home.objects.end())
			return;
		size = it->second;
		home.objects.erase(it);
	}
	// Only an object that reaches into further MiBs is entered elsewhere.
	if (((a + size - 1) >> OBJECT_SHARD_SHIFT) == (a >> OBJECT_SHARD_SHIFT))
		return;
	for_each_shard(a, size, [&](ObjectShard &shard) {
		if (&shard != &home) {
			std::unique_lock<std::shared_mutex> guard(shard.mutex);
			shard.objects.erase(a);
		}
		return false;
	});
}

} // namespace kmodel::mm

namespace {

// Memory of freed large blocks, kept for the next block of the same order
// as the buddy allocator's free lists keep it: a host allocation of that
// size may be a fresh mapping each time, whose first touch and unmapping
// cost far more than a kernel page allocation does. Sanitizer builds keep
// nothing, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t KEPT_PER_ORDER = 0;
#else
constexpr size_t KEPT_PER_ORDER = 8;
#endif
// Smaller blocks go straight back to the host. With 4096-byte pages, orders 3 to 10 are blocks of
// 32 KiB to 4 MiB.
constexpr unsigned int KEPT_MIN_ORDER = 3;
constexpr unsigned int KEPT_MAX_ORDER = 10;

struct KeptBlocks {
	std::mutex mutex;
	std::vector<void *> free[KEPT_MAX_ORDER + 1];
};

KeptBlocks &kept_blocks()
{
	static KeptBlocks *k = new KeptBlocks;	// never destroyed: blocks may be freed during exit
	return *k;
}

// Also bounds the index into KeptBlocks::free, so both users must ask here first.
bool keeps(unsigned int order) { return KEPT_PER_ORDER && order >= KEPT_MIN_ORDER && order <= KEPT_MAX_ORDER; }

// Returns the block freed last, with its old contents; alloc_block clears it if zeroed memory was
// asked for.
void *take_kept(unsigned int order)
{
	if (!keeps(order))
		return nullptr;
	KeptBlocks &k = kept_blocks();
	std::lock_guard<std::mutex> guard(k.mutex);
	if (k.free[order].empty())
		return nullptr;
	void *mem = k.free[order].back();
	k.free[order].pop_back();
	return mem;
}

void release_memory(void *mem, unsigned int order)
{
	if (keeps(order)) {
		KeptBlocks &k = kept_blocks();
		std::lock_guard<std::mutex> guard(k.mutex);
		// Beyond KEPT_PER_ORDER blocks of an order, memory goes back to the host.
		if (k.free[order].size() < KEPT_PER_ORDER) {
			k.free[order].push_back(mem);
			return;
		}
	}
	free(mem);
}

// Single pages are kept, as the kernel's per-CPU page lists keep them, so
// that a page allocation usually costs no host call and no page fault.
// Each thread frees into and allocates from a slot of its own; batches
// move between slots through a depot bounded in bytes, so that what one
// thread frees serves another's allocations. Fresh memory comes in runs
// mapped and touched at once. A kept page stays entered in the memory
// registry with no reference, which lookups take for no page at all.
// What the depot has no room for goes back to the host's memory (the
// mapping stays) and comes back zeroed, for one fault, when the kept
// pages run out. Sanitizer builds keep nothing (keeps_freed_pages).
constexpr size_t PAGE_BATCH = 64;
// Room for the pages a burst of copy-outs holds until they are stored (a
// few hundred MiB), so that the next burst finds them mapped and touched
// instead of faulting every page in again, as a kernel's freed pages stay
// on its free lists.
constexpr size_t PAGE_DEPOT_BYTES = 1UL << 30;
constexpr size_t PAGE_RUN = 512;	// pages mapped at once
// Batches in the depot, while it holds less than its bytes.
constexpr size_t PAGE_DEPOT_BATCHES = (PAGE_DEPOT_BYTES + PAGE_BATCH * PAGE_SIZE - 1) / (PAGE_BATCH * PAGE_SIZE);

struct PagePool {
	kmodel::mm::KeptPool<struct page *> kept{PAGE_BATCH, PAGE_DEPOT_BATCHES};
	std::mutex fresh_mutex;
	std::vector<struct page *> released;	// given back to the host, still mapped
	struct page *run = nullptr;		// the run being handed out
	size_t run_used = PAGE_RUN;
};

PagePool &page_pool()
{
	static PagePool *pool = new PagePool;	// never destroyed: pages may be freed during exit
	return *pool;
}

// A fresh run of pages, mapped, touched and entered in the registry with
// no reference; false when the host has no memory. Under fresh_mutex.
bool map_run(PagePool &pool)
{
	void *mem = mmap(nullptr, PAGE_RUN * PAGE_SIZE, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (mem == MAP_FAILED)
		return false;
	auto *pages = new (std::nothrow) struct page[PAGE_RUN]();
	if (!pages) {
		munmap(mem, PAGE_RUN * PAGE_SIZE);
		return false;
	}
	for (size_t i = 0; i < PAGE_RUN;) {
		uintptr_t a = (uintptr_t)mem + i * PAGE_SIZE;
		ObjectShard &shard = object_shards()[shard_index(a >> OBJECT_SHARD_SHIFT)];
		std::unique_lock<std::shared_mutex> guard(shard.mutex);
		// The pages of one MiB share a shard.
		do {
			struct page *p = &pages[i];
			p->virtual_address = (void *)a;
			p->compound_head = p;
			shard.blocks.emplace_hint(shard.blocks.end(), a, p);
			a += PAGE_SIZE;
		} while (++i < PAGE_RUN && (a & ((1UL << OBJECT_SHARD_SHIFT) - 1)));
	}
	pool.run = pages;
	pool.run_used = 0;
	return true;
}

// Fills an empty slot, the depot being empty too, from the pages given
// back or from fresh memory; false when the host has no memory.
bool refill_slot(std::vector<struct page *> &free)
{
	PagePool &pool = page_pool();
	std::lock_guard<std::mutex> guard(pool.fresh_mutex);
	if (!pool.released.empty()) {
		size_t n = std::min(PAGE_BATCH, pool.released.size());
		free.assign(pool.released.end() - n, pool.released.end());
		pool.released.resize(pool.released.size() - n);
		return true;
	}
	if (pool.run_used == PAGE_RUN && !map_run(pool))
		return false;
	size_t n = std::min(PAGE_BATCH, PAGE_RUN - pool.run_used);
	for (size_t i = 0; i < n; i++)
		free.push_back(&pool.run[pool.run_used++]);
	return true;
}

struct page *take_page() { return page_pool().kept.take(refill_slot); }

// Pages the depot has no room for: their memory goes back to the host,
// a range of neighbours at a time, and the pages wait for a refill.
void release_pages(std::vector<struct page *> &pages)
{
	std::sort(pages.begin(), pages.end(),
		  [](struct page *a, struct page *b) { return a->virtual_address < b->virtual_address; });
	for (size_t i = 0; i < pages.size();) {
		size_t j = i + 1;
		while (j < pages.size() &&
		       (char *)pages[j]->virtual_address == (char *)pages[j - 1]->virtual_address + PAGE_SIZE)
			j++;
		madvise(pages[i]->virtual_address, (j - i) * PAGE_SIZE, MADV_DONTNEED);
		i = j;
	}
	PagePool &pool = page_pool();
	std::lock_guard<std::mutex> guard(pool.fresh_mutex);
	pool.released.insert(pool.released.end(), pages.begin(), pages.end());
}

// A freed page (no reference left) is kept; what the depot has no room
// for is given back.
void keep_page(struct page *p)
{
	std::vector<struct page *> unkept = page_pool().kept.keep(p);
	if (!unkept.empty())
		release_pages(unkept);
}

} // namespace

namespace kmodel::mm {

struct page *alloc_block(unsigned int order, bool zero, bool compound)
{
	if (order == 0 && kmodel::mm::keeps_freed_pages) {
		struct page *p = take_page();
		if (!p)
			return nullptr;
		p->flags = 0;
		p->mapping = nullptr;
		p->index = 0;
		p->private_ = 0;
		p->order = 0;
		if (zero)
			memset(p->virtual_address, 0, PAGE_SIZE);
		atomic_set(&p->_refcount, 1);
		return p;
	}
	size_t n = 1UL << order;
	void *mem = take_kept(order);
	if (!mem && posix_memalign(&mem, PAGE_SIZE, PAGE_SIZE * n))
		return nullptr;
	auto *pages = new (std::nothrow) struct page[n]();
	if (!pages) {
		release_memory(mem, order);
		return nullptr;
	}
	if (zero)
		memset(mem, 0, PAGE_SIZE * n);
	for (size_t i = 0; i < n; i++) {
		struct page *p = &pages[i];
		p->virtual_address = static_cast<char *>(mem) + i * PAGE_SIZE;
		p->compound_head = compound || i == 0 ? &pages[0] : p;
	}
	pages[0].order = order;
	if (compound && order)
		set_bit(PG_head, &pages[0].flags);
	atomic_set(&pages[0]._refcount, 1);
	for_each_shard((uintptr_t)mem, PAGE_SIZE * n, [&](ObjectShard &shard) {
		std::unique_lock<std::shared_mutex> guard(shard.mutex);
		shard.blocks[(uintptr_t)mem] = &pages[0];
		return false;
	});
	return &pages[0];
}

void free_block(struct page *head)
{
	if (head->order == 0 && kmodel::mm::keeps_freed_pages) {
		atomic_set(&head->_refcount, 0);
		keep_page(head);
		return;
	}
	void *mem = head->virtual_address;
	for_each_shard((uintptr_t)mem, PAGE_SIZE << head->order, [&](ObjectShard &shard) {
		std::unique_lock<std::shared_mutex> guard(shard.mutex);
		shard.blocks.erase((uintptr_t)mem);
		return false;
	});
	release_memory(mem, head->order);
	delete[] head;
}

} // namespace kmodel::mm

namespace {

void free_counted_block(struct page *head)
{
	// Done first, because free_block deletes the descriptor that holds the order.
	counters().pages -= 1L << head->order;
	kmodel::mm::free_block(head);
}

} // namespace

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	if (gfpflags_allow_blocking(gfp))
		might_sleep();
	// The shift is capped at 30, so that an absurd order still gives a defined size to pass on.
	if (kmodel::mm::order_too_large(order, gfp, "alloc_pages", PAGE_SIZE << std::min(order, 30u)))
		return nullptr;
	struct page *page = nullptr;
	// An injected failure leaves page null and so takes the same path as a real one, warning
	// included.
	if (!injected_failure("alloc_page", gfp))
		page = kmodel::mm::alloc_block(order, gfp & __GFP_ZERO, gfp & __GFP_COMP);
	if (!page) {
		if (!(gfp & __GFP_NOWARN))
			printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:%#x\n", current->comm, order, gfp);
		return nullptr;
	}
	counters().pages += 1L << order;
	counters().page_allocs++;
	return page;
}

struct folio *folio_alloc(gfp_t gfp, unsigned int order)
{
	// Forces a compound block, so that references through any page of the folio reach its head.
	struct page *page = alloc_pages(gfp | __GFP_COMP, order);
	return page ? page_folio(page) : nullptr;
}

void get_page(struct page *page)
{
	struct page *head = compound_head(page);
	// A result of 1 or less means the count was 0 or below before, so the caller had no reference
	// to build on.
	if (atomic_inc_return(&head->_refcount) <= 1)
		kmodel::report("bug", "get_page: page %p had no reference", (void *)page);
}

// The last reference frees the whole block, whichever page of a compound block it is dropped
// through: for order 2, four pages leave the counter at once.
void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	int left = atomic_dec_return(&head->_refcount);
	if (left == 0)
		free_counted_block(head);
	else if (left < 0)
		kmodel::report("bug", "put_page: page %p is already free", (void *)page);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	if (page->compound_head != page || page->order != order) {
		kmodel::report("bug", "__free_pages: page %p is not the head of an order-%u block", (void *)page, order);
		return;
	}
	// Drops one reference only; if get_page was called meanwhile, the block lives until the
	// matching put_page.
	put_page(page);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	struct page *page = virt_to_page((const void *)addr);
	if (!page) {
		kmodel::report("bug", "free_pages: %#lx is not page-allocator memory", addr);
		return;
	}
	__free_pages(page, order);
}

struct page *virt_to_page(const void *addr)
{
	uintptr_t a = (uintptr_t)addr;
	ObjectShard &shard = object_shards()[shard_index(a >> OBJECT_SHARD_SHIFT)];
	std::shared_lock<std::shared_mutex> guard(shard.mutex);
	auto it = containing(shard.blocks, a, block_length);
	if (it == shard.blocks.end() || !block_in_use(it->second))
		return nullptr;
	return it->second + (a - it->first) / PAGE_SIZE;
}

bool virt_addr_valid(const void *addr) { return virt_to_page(addr) != nullptr; }

bool kmodel::is_kernel_memory(const void *addr, size_t size)
{
	uintptr_t a = (uintptr_t)addr;
	size_t n = std::max<size_t>(size, 1);
	Registry &r = registry();
	if (for_each_shard(a, n, [&](ObjectShard &shard) {
		    std::shared_lock<std::shared_mutex> guard(shard.mutex);
		    return overlaps(shard.objects, a, n, object_length) || overlaps(shard.blocks, a, n, block_length, block_in_use);
	    }))
		return true;
	std::shared_lock<std::shared_mutex> guard(r.areas_mutex);
	return overlaps(r.areas, a, n, area_length);
}

// vmalloc

void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		might_sleep();
	// A size of 0 is refused with the same warning as one larger than the machine's memory.
	if (!size || (size >> PAGE_SHIFT) > total_ram_pages()) {
		if (!(gfp_mask & __GFP_NOWARN))
			printk(KERN_WARNING "%s: vmalloc error: size %lu, exceeds total pages, mode:%#x\n", current->comm,
			       size, gfp_mask);
		return nullptr;
	}
	if (injected_failure("vmalloc", gfp_mask))
		return nullptr;
	// Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192, and the 3192 bytes
	// behind the asked size are poisoned below.
	size_t mapped = (size + PAGE_SIZE - 1) & PAGE_MASK;
	void *mem = nullptr;
	if (posix_memalign(&mem, PAGE_SIZE, mapped)) {
		if (!(gfp_mask & __GFP_NOWARN))
			printk(KERN_WARNING "%s: vmalloc error: size %lu, failed to allocate pages, mode:%#x\n",
			       current->comm, size, gfp_mask);
		return nullptr;
	}
	if (gfp_mask & __GFP_ZERO)
		memset(mem, 0, size);
	ZTK_POISON(static_cast<char *>(mem) + size, mapped - size);
	{
		std::unique_lock<std::shared_mutex> guard(registry().areas_mutex);
		// Both sizes are needed by vfree: the asked one for the byte counter, the mapped one to
		// unpoison the area.
		registry().areas[(uintptr_t)mem] = {size, mapped};
	}
	counters().vmalloc_areas++;
	counters().vmalloc_bytes += size;
	return mem;
}

void *vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_ZERO); }

void *vmalloc_array(size_t n, size_t size)
{
	size_t bytes;
	// A wrapped product would yield a buffer far smaller than the caller expects, so overflow
	// returns null.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return vmalloc(bytes);
}

void *vcalloc(size_t n, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return vzalloc(bytes);
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	// Outside interrupts vfree may sleep (the kernel defers it inside them).
	if (!in_interrupt())
		might_sleep();
	size_t size, mapped;
	{
		std::unique_lock<std::shared_mutex> guard(registry().areas_mutex);
		// Matches only the exact start of an area, so a pointer into its middle or one already
		// freed is reported and nothing is freed.
		auto it = registry().areas.find((uintptr_t)addr);
		if (it == registry().areas.end()) {
			guard.unlock();
			kmodel::report("bug", "Trying to vfree() nonexistent vm area (%p)", addr);
			return;
		}
		size = it->second.first;
		mapped = it->second.second;
		// Erased before free, as in free_block, since the address may be handed out again right
		// away.
		registry().areas.erase(it);
	}
	counters().vmalloc_areas--;
	counters().vmalloc_bytes -= size;
	// The padding has to be accessible again before the host allocator takes the memory back.
	ZTK_UNPOISON(const_cast<void *>(addr), mapped);
	free(const_cast<void *>(addr));
}

// True for any address in the mapped length, including the padding after the asked size.
bool is_vmalloc_addr(const void *addr)
{
	std::shared_lock<std::shared_mutex> guard(registry().areas_mutex);
	return containing(registry().areas, (uintptr_t)addr, area_length) != registry().areas.end();
}

namespace {

struct Baseline {
	long pages = 0;
	long vmalloc_areas = 0;
	long vmalloc_bytes = 0;
} baseline;

// What was allocated before boot, for instance by static initialisers, is not counted as a leak of
// this machine.
void pages_at_boot()
{
	baseline.pages = counters().pages.load();
	baseline.vmalloc_areas = counters().vmalloc_areas.load();
	baseline.vmalloc_bytes = counters().vmalloc_bytes.load();
}

void pages_at_shutdown()
{
	long pages = counters().pages.load() - baseline.pages;
	long areas_left = counters().vmalloc_areas.load() - baseline.vmalloc_areas;
	long bytes = counters().vmalloc_bytes.load() - baseline.vmalloc_bytes;
	// The difference is negative when memory from before boot was freed meanwhile, so only a
	// surplus is reported.
	if (pages > 0)
		kmodel::report("leak", "page allocator: %ld pages still allocated at shutdown", pages);
	if (areas_left > 0)
		kmodel::report("leak", "vmalloc: %ld areas (%ld bytes) still allocated at shutdown", areas_left, bytes);
}

// The initialiser registers the pair during static initialisation, before main can boot a machine.
const bool pages_check_registered =
	kmodel::register_lifecycle_check({"pages", pages_at_boot, pages_at_shutdown});

} // namespace
