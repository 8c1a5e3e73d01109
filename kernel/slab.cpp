// kmalloc and slab caches over host memory. Each object carries a header in
// front of it (owner cache, size, a magic word), so that kfree and
// kmem_cache_free can tell what they are given. kmalloc of more than a page
// takes page blocks, as the kernel's large kmalloc does, so that the memory
// is page-aligned and virt_to_page works on it.
#include "kernel/slab.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/kept_pool.h"
#include "kernel/mm_host.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

struct KeptObjects;

struct kmem_cache {
	std::string name;
	std::string fault_site;		// "slab:<name>"
	unsigned int object_size;
	unsigned int size;
	unsigned int align;
	slab_flags_t flags;
	void (*ctor)(void *);
	std::atomic<long> live{0};
	std::atomic<long> allocs{0};
	std::atomic<long> frees{0};
	bool destroyed = false;		// guarded by caches_mutex
	long boot_live = 0;		// guarded by caches_mutex
	KeptObjects *kept = nullptr;	// freed objects for the next allocations
};

namespace kmodel::mm {
// The local static is built on the first call, so the counters are ready even for code that runs
// during static initialization.
Counters &counters()
{
	static Counters c;
	return c;
}
} // namespace kmodel::mm

namespace {

using kmodel::mm::counters;

constexpr uint32_t OBJ_LIVE = 0x6f626a21;	// "obj!"
constexpr uint32_t OBJ_FREED = 0x66726565;	// "free"

// Lies directly below the object, so its address follows from the object pointer alone, whatever
// the alignment.
struct ObjHeader {
	void *raw;			// what the host allocator returned
	struct kmem_cache *cache;	// null for kmalloc
	size_t size;
	uint32_t magic;
	uint32_t pad;
};
// A multiple of 16, so at the minimum alignment of 16 the object follows the header with no gap
// and both are aligned.
static_assert(sizeof(ObjHeader) == 32);

std::mutex caches_mutex;
std::vector<struct kmem_cache *> caches;	// live caches, in creation order

// Large kmalloc allocations: page blocks by address (made on first use).
struct LargeAllocs {
	std::mutex mutex;
	// The value holds the head page and the size asked for, as page blocks have no ObjHeader.
	std::unordered_map<const void *, std::pair<struct page *, size_t>> map;
};
LargeAllocs &large()
{
	static LargeAllocs l;
	return l;
}

ObjHeader *header_of(const void *obj)
{
	return reinterpret_cast<ObjHeader *>(const_cast<char *>(static_cast<const char *>(obj)) - sizeof(ObjHeader));
}

void *alloc_object(size_t size, size_t align, struct kmem_cache *cache)
{
	align = std::max<size_t>(align, 16);
	void *raw = nullptr;
	char *obj;
#if defined(__SANITIZE_ADDRESS__)
	// The object ends where the allocation does, so that the sanitizer
	// catches a write past it.
	size_t hdr_space = (sizeof(ObjHeader) + align - 1) & ~(align - 1);
	if (posix_memalign(&raw, align, hdr_space + size))
		return nullptr;
	obj = static_cast<char *>(raw) + hdr_space;
#else
	// A stricter alignment than malloc's is made by hand from malloc's
	// memory: the host's aligned allocation takes its arena lock and
	// splits a chunk every time, where malloc serves from per-thread caches.
	size_t slack = align - std::min(align, alignof(std::max_align_t));
	raw = malloc(sizeof(ObjHeader) + slack + size);
	if (!raw)
		return nullptr;
	obj = reinterpret_cast<char *>(((uintptr_t)raw + sizeof(ObjHeader) + align - 1) & ~(uintptr_t)(align - 1));
#endif
	ObjHeader *h = header_of(obj);
	*h = {raw, cache, size, OBJ_LIVE, 0};
	kmodel::mm::register_object(obj, size);
	return obj;
}

void free_object(ObjHeader *h)
{
	kmodel::mm::unregister_object(reinterpret_cast<char *>(h) + sizeof(ObjHeader));
	h->magic = OBJ_FREED;
	free(h->raw);
}

// Freed objects of a cache are kept for its next allocations, as a slab
// keeps its free objects: they stay kernel memory and skip the host
// allocator and the registry. Each thread frees into and allocates from
// a slot of its own; batches of objects move between the slots through a
// depot, so that objects freed by one thread serve the allocations of
// another. Sanitizer builds keep nothing, so that a use after free is
// still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t KEPT_BATCH = 0;
#else
constexpr size_t KEPT_BATCH = 64;
#endif
constexpr unsigned KEPT_MAX_OBJECT = 1024;	// larger objects are not kept
constexpr size_t KEPT_MAX_BYTES = 8 << 20;	// in the depot of a cache

} // namespace

struct KeptObjects : kmodel::mm::KeptPool<ObjHeader *> {
	using KeptPool::KeptPool;
};

namespace {

ObjHeader *take_kept(struct kmem_cache *s) { return s->kept ? s->kept->take() : nullptr; }

void release_objects(std::vector<ObjHeader *> &objects)
{
	for (ObjHeader *h : objects)
		free_object(h);
	objects.clear();
}

// A freed object of s into the slot of this thread; a full slot hands a
// batch on to the depot, and what the depot has no room for goes back to
// the host.
void keep_object(struct kmem_cache *s, ObjHeader *h)
{
	h->magic = OBJ_FREED;
	std::vector<ObjHeader *> unkept = s->kept->keep(h);
	if (!unkept.empty())
		release_objects(unkept);
}

void release_kept(struct kmem_cache *s)
{
	if (s->kept)
		s->kept->drain(release_objects);
}

// Reads the header of what the caller says is a live object; null (and
// a report) when it is not one.
ObjHeader *live_header(const void *obj, const char *fn)
{
	ObjHeader *h = header_of(obj);
	if (h->magic != OBJ_LIVE) {
		kmodel::report("bug", "%s: invalid or already freed object %p", fn, obj);
		return nullptr;
	}
	return h;
}

void check_alloc_context(gfp_t flags)
{
	// Checked on every call that may block, even if memory is at hand, so a wrong context shows
	// without memory pressure.
	if (gfpflags_allow_blocking(flags))
		might_sleep();
}

bool injected_failure(std::string_view site, gfp_t flags)
{
	// Callers with __GFP_NOFAIL do not expect null, so no failure is injected for them.
	if (flags & __GFP_NOFAIL)
		return false;
	return kmodel::fault::should_fail(site, flags);
}

// Rounds up to a power of two of pages. With 4096-byte pages, 5000 bytes take order 1, 8192 bytes,
// and the last 3192 are poisoned. The caller does the counting.
void *kmalloc_large(size_t size, gfp_t flags)
{
	unsigned int order = get_order(size);
	struct page *head = kmodel::mm::alloc_block(order, flags & __GFP_ZERO, true);
	if (!head)
		return nullptr;
	void *p = page_address(head);
	// Past the asked size is off limits, as KASAN keeps it.
	ZTK_POISON(static_cast<char *>(p) + size, (PAGE_SIZE << order) - size);
	std::lock_guard<std::mutex> guard(large().mutex);
	large().map[p] = {head, size};
	return p;
}

// Returns false when p is not a large allocation, which tells kfree to try the header instead.
bool kfree_large(const void *p)
{
	// Page blocks start on a page boundary, so other pointers are turned away without taking the
	// lock.
	if ((uintptr_t)p & (PAGE_SIZE - 1))
		return false;
	struct page *head;
	size_t size;
	{
		std::lock_guard<std::mutex> guard(large().mutex);
		auto it = large().map.find(p);
		if (it == large().map.end())
			return false;
		head = it->second.first;
		size = it->second.second;
		// The entry goes before the block is freed; otherwise a new allocation at the same address
		// could have its entry erased.
		large().map.erase(it);
	}
	counters().kmalloc_objects--;
	counters().kmalloc_bytes -= size;
	// The poisoned tail must be opened again before the page allocator gets the whole block back.
	ZTK_UNPOISON(page_address(head), PAGE_SIZE << head->order);
	kmodel::mm::free_block(head);
	return true;
}

size_t ksize_large(const void *p)
{
	std::lock_guard<std::mutex> guard(large().mutex);
	auto it = large().map.find(p);
	// Zero can stand for "not found" because large allocations are bigger than a page.
	return it == large().map.end() ? 0 : it->second.second;
}

// Gives 1 for 0 and 1, and 32 for 24.
unsigned int power_of_two_at_least(unsigned int n)
{
	unsigned int p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

// The kernel's alignment rule: a cache-line for SLAB_HWCACHE_ALIGN, halved
// while the object fits twice, never below the minimum.
unsigned int cache_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	// For a size of 20 the 64-byte line is halved once to 32, as 20 does not fit in 16. A size of
	// 3 gets down to 4 here and is raised to the minimum of 8 below.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = cache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		align = std::max(align, ralign);
	}
	align = std::max<unsigned int>(power_of_two_at_least(std::max(align, 1u)), ARCH_SLAB_MINALIGN);
	return align;
}

void release_cache(struct kmem_cache *s)
{
	release_kept(s);
	delete s->kept;
	delete s;
}

} // namespace

// True means the request must fail; the warning is left out under __GFP_NOWARN.
bool kmodel::mm::order_too_large(unsigned int order, gfp_t gfp, const char *what, size_t size)
{
	if (order <= MAX_PAGE_ORDER)
		return false;
	if (!(gfp & __GFP_NOWARN))
		printk(KERN_WARNING "WARNING: %s: order %u exceeds MAX_PAGE_ORDER (%d), size %zu, gfp_mask %#x, comm: %s pid: %d\n",
		       what, order, MAX_PAGE_ORDER, size, gfp, current->comm, current->pid);
	return true;
}

void *kmalloc(size_t size, gfp_t flags)
{
	check_alloc_context(flags);
	if (size > KMALLOC_MAX_SIZE) {
		// Called for its warning only: the order passed is one above the limit, so the test always
		// holds.
		kmodel::mm::order_too_large(MAX_PAGE_ORDER + 1, flags, "kmalloc", size);
		return nullptr;
	}
	// Comes before the zero-size case, so kmalloc(0) can be made to fail as well.
	if (injected_failure("kmalloc", flags))
		return nullptr;
	if (!size)
		return ZERO_SIZE_PTR;
	void *p;
	if (size > PAGE_SIZE) {
		p = kmalloc_large(size, flags);
	} else {
		p = alloc_object(size, ARCH_KMALLOC_MINALIGN, nullptr);
		if (p && (flags & __GFP_ZERO))
			memset(p, 0, size);
	}
	if (!p)
		return nullptr;
	// Small and large allocations are both counted here, while kfree and kfree_large each take off
	// their own. ZERO_SIZE_PTR is never counted.
	counters().kmalloc_objects++;
	counters().kmalloc_bytes += size;
	counters().kmalloc_allocs++;
	return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	// Without this, n = 2^61 with size 8 would wrap to 0 on a 64-bit host and the caller would get
	// ZERO_SIZE_PTR as if it had succeeded.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}

void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	// Must come before live_header: a page block has no header, and the bytes in front of it
	// belong to something else.
	if (size_t large = ksize_large(objp))
		return large;
	ObjHeader *h = live_header(objp, "ksize");
	if (!h)
		return 0;
	return h->cache ? h->cache->object_size : h->size;
}

// Always moves to a new allocation. When that fails, p is untouched and still belongs to the
// caller.
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *n = kmalloc(new_size, flags);
	if (!n)
		return nullptr;
	if (!ZERO_OR_NULL_PTR(p)) {
		// Growing copies the old size and shrinking the new one: from 100 to 40 bytes, 40 are
		// copied.
		memcpy(n, p, std::min(ksize(p), new_size));
		kfree(p);
	}
	return n;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	// With len 0, p is ZERO_SIZE_PTR and must not be written to.
	if (p && len)
		memcpy(p, src, len);
	return p;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return static_cast<char *>(kmemdup(s, strlen(s) + 1, gfp));
}

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	if (kfree_large(objp))
		return;
	ObjHeader *h = live_header(objp, "kfree");
	if (!h)
		return;
	// Passing the object's own cache satisfies the owner check there and keeps the cache's counts
	// right.
	if (h->cache) {
		kmem_cache_free(h->cache, const_cast<void *>(objp));
		return;
	}
	counters().kmalloc_objects--;
	counters().kmalloc_bytes -= h->size;
	free_object(h);
}

void kfree_sensitive(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	// ksize gives the size asked for, so the wipe stays out of the poisoned tail of a large block.
	// It gives 0 for an object that is not live, and kfree then reports that as well.
	memset(const_cast<void *>(objp), 0, ksize(objp));
	kfree(objp);
}

void *kvmalloc(size_t size, gfp_t flags)
{
	if (size > INT_MAX) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: kvmalloc: size %zu exceeds INT_MAX, comm: %s pid: %d\n", size,
			       current->comm, current->pid);
		return nullptr;
	}
	gfp_t kmalloc_flags = flags;
	// A failure here is not final, since vmalloc may still serve the request, so kmalloc should
	// neither warn nor try hard.
	if (size > PAGE_SIZE)
		kmalloc_flags |= __GFP_NOWARN | __GFP_NORETRY;
	if (size <= KMALLOC_MAX_SIZE) {
		void *p = kmalloc(size, kmalloc_flags);
		// Up to a page, kmalloc's answer is final, even null.
		if (p || size <= PAGE_SIZE)
			return p;
	}
	// vmalloc cannot serve callers that may not sleep.
	if (!gfpflags_allow_blocking(flags))
		return nullptr;
	// Takes the caller's own flags, without the additions made for the kmalloc attempt.
	return __vmalloc(size, flags);
}

void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }

void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}

void *kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int, unsigned int,
					      void (*ctor)(void *))
{
	might_sleep();
	if (!name || !size || size > INT_MAX) {
		kmodel::report("warn", "kmem_cache_create(%s) failed with error -22: bad size %u",
			       name ? name : "(null)", size);
		return nullptr;
	}
	// The cache itself comes from the cache of caches.
	if (injected_failure("slab:kmem_cache", GFP_KERNEL))
		goto fail;
	{
		auto *s = new (std::nothrow) kmem_cache;
		if (!s)
			goto fail;
		s->name = name;
		s->fault_site = std::string("slab:") + name;
		s->object_size = size;
		s->align = cache_alignment(flags, align, size);
		s->size = (size + s->align - 1) & ~(s->align - 1);
		s->flags = flags;
		s->ctor = ctor;
		if (KEPT_BATCH && s->size <= KEPT_MAX_OBJECT)
			s->kept = new (std::nothrow) KeptObjects(
				KEPT_BATCH, std::max<size_t>(1, KEPT_MAX_BYTES / ((s->size + sizeof(ObjHeader)) *
									   std::max<size_t>(KEPT_BATCH, 1))));
		std::lock_guard<std::mutex> guard(caches_mutex);
		caches.push_back(s);
		return s;
	}
fail:
	if (flags & SLAB_PANIC)
		kmodel::report("bug", "kmem_cache_create: Failed to create slab '%s'", name);
	return nullptr;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	might_sleep();
	std::unique_lock<std::mutex> guard(caches_mutex);
	if (s->destroyed) {
		guard.unlock();
		kmodel::report("bug", "kmem_cache_destroy %s: cache destroyed twice", s->name.c_str());
		return;
	}
	// Once off the list, the cache no longer appears in the statistics or the shutdown check, even
	// if it is kept for leftover objects.
	caches.erase(std::remove(caches.begin(), caches.end(), s), caches.end());
	s->destroyed = true;
	long left = s->live.load();
	if (left) {
		// The kernel keeps a cache that still has objects; so do we, and
		// it goes when its last object is freed.
		guard.unlock();
		kmodel::report("slab_leak", "Objects remaining in %s on __kmem_cache_shutdown(): %ld",
			       s->name.c_str(), left);
		return;
	}
	guard.unlock();
	release_cache(s);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	check_alloc_context(flags);
	if (s->destroyed) {
		kmodel::report("bug", "kmem_cache_alloc: cache %s used after kmem_cache_destroy", s->name.c_str());
		return nullptr;
	}
	if (injected_failure(s->fault_site, flags))
		return nullptr;
	void *p;
	if (ObjHeader *h = take_kept(s)) {
		h->magic = OBJ_LIVE;
		p = reinterpret_cast<char *>(h) + sizeof(ObjHeader);
	} else {
		p = alloc_object(s->object_size, s->align, s);
	}
	if (!p)
		return nullptr;
	if (s->ctor)
		s->ctor(p);
	if (flags & __GFP_ZERO)
		memset(p, 0, s->object_size);
	s->live++;
	s->allocs++;
	return p;
}

void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
	if (!objp)
		return;
	ObjHeader *h = live_header(objp, "kmem_cache_free");
	if (!h)
		return;
	if (h->cache != s) {
		kmodel::report("bug", "kmem_cache_free(%s): object %p belongs to %s", s ? s->name.c_str() : "(null)",
			       objp, h->cache ? h->cache->name.c_str() : "kmalloc");
		if (!h->cache) {
			kfree(objp);
			return;
		}
		s = h->cache;
	}
	// A destroyed cache that waits for its last objects keeps none.
	if (s->kept && !s->destroyed)
		keep_object(s, h);
	else
		free_object(h);
	s->frees++;
	if (--s->live == 0) {
		std::unique_lock<std::mutex> guard(caches_mutex);
		if (s->destroyed) {
			guard.unlock();
			release_cache(s);
		}
	}
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }
const char *kmem_cache_name(struct kmem_cache *s) { return s->name.c_str(); }

namespace kmodel {

namespace {

CacheStats stats_of(const struct kmem_cache *s)
{
	// Filled by position, so the order must match the fields of CacheStats; the leading true is
	// found.
	return {true, s->name, s->object_size, s->size, s->align, s->flags,
		s->live.load(), s->allocs.load(), s->frees.load()};
}

struct Baseline {
	long kmalloc_objects = 0;
	long kmalloc_bytes = 0;
	std::set<const struct kmem_cache *> caches;	// live at boot
} baseline;

// Whatever is live now is the starting level and will not count as a leak.
void slab_at_boot()
{
	baseline.kmalloc_objects = mm::counters().kmalloc_objects.load();
	baseline.kmalloc_bytes = mm::counters().kmalloc_bytes.load();
	std::lock_guard<std::mutex> guard(caches_mutex);
	baseline.caches.clear();
	for (auto *s : caches) {
		s->boot_live = s->live.load();
		baseline.caches.insert(s);
	}
}

void slab_at_shutdown()
{
	long objects = mm::counters().kmalloc_objects.load() - baseline.kmalloc_objects;
	long bytes = mm::counters().kmalloc_bytes.load() - baseline.kmalloc_bytes;
	if (objects > 0)
		report("leak", "kmalloc: %ld objects (%ld bytes) still allocated at shutdown", objects, bytes);
	std::lock_guard<std::mutex> guard(caches_mutex);
	for (auto *s : caches) {
		// Caches from boot may stay and only their growth counts: 5 objects at boot and 7 now
		// reports 2. Later caches must be empty and destroyed.
		bool from_boot = baseline.caches.count(s);
		long left = s->live.load() - (from_boot ? s->boot_live : 0);
		if (left > 0)
			report("leak", "slab cache %s: %ld objects still allocated at shutdown", s->name.c_str(), left);
		if (!from_boot)
			report("leak", "slab cache %s was not destroyed", s->name.c_str());
	}
}

// The initializer is there for its effect: it registers both checks during static initialization.
const bool slab_check_registered = register_lifecycle_check({"slab", slab_at_boot, slab_at_shutdown});

} // namespace

// The counters are read one by one, so the totals may not match a single moment while other
// threads allocate.
MemStats mem_stats()
{
	auto &c = mm::counters();
	MemStats m{};
	m.kmalloc_objects = c.kmalloc_objects.load();
	m.kmalloc_bytes = c.kmalloc_bytes.load();
	m.kmalloc_allocs = c.kmalloc_allocs.load();
	m.pages = c.pages.load();
	m.page_allocs = c.page_allocs.load();
	m.vmalloc_areas = c.vmalloc_areas.load();
	m.vmalloc_bytes = c.vmalloc_bytes.load();
	std::lock_guard<std::mutex> guard(caches_mutex);
	m.slab_caches = (long)caches.size();
	for (auto *s : caches) {
		long live = s->live.load();
		m.slab_objects += live;
		// Uses the aligned size: 3 objects of 20 bytes at align 32 count as 96.
		m.slab_bytes += live * s->size;
	}
	return m;
}

// Names need not be unique; the earliest created cache wins. If there is none, the result has the
// name asked for, found false and zero counts.
CacheStats cache_stats(std::string_view name)
{
	std::lock_guard<std::mutex> guard(caches_mutex);
	for (auto *s : caches)
		if (s->name == name)
			return stats_of(s);
	CacheStats none{};
	none.name = std::string(name);
	return none;
}

std::vector<CacheStats> all_cache_stats()
{
	std::lock_guard<std::mutex> guard(caches_mutex);
	std::vector<CacheStats> out;
	for (auto *s : caches)
		out.push_back(stats_of(s));
	return out;
}

} // namespace kmodel
