// The kmalloc family and slab caches. Every allocation can be made to fail
// through fault injection (sites "kmalloc" and "slab:<cache name>"), a
// sleeping allocation checks its context, and live objects are counted per
// cache and in total so that leaks show at cache destruction and shutdown.
#pragma once
#include "kernel/types.h"
#include "kernel/gfp.h"

typedef unsigned int slab_flags_t;

// Slab flag bits in the kernel's order (a configuration with FAILSLAB,
// MEMCG and KFENCE, without DEBUG_OBJECTS and generic KASAN).
enum _slab_flag_bits {
	_SLAB_CONSISTENCY_CHECKS,
	_SLAB_RED_ZONE,
	_SLAB_POISON,
	_SLAB_KMALLOC,
	_SLAB_HWCACHE_ALIGN,
	_SLAB_CACHE_DMA,
	_SLAB_CACHE_DMA32,
	_SLAB_STORE_USER,
	_SLAB_PANIC,
	_SLAB_TYPESAFE_BY_RCU,
	_SLAB_TRACE,
	_SLAB_NOLEAKTRACE,
	_SLAB_NO_MERGE,
	_SLAB_FAILSLAB,
	_SLAB_ACCOUNT,
	_SLAB_NO_USER_FLAGS,
	_SLAB_SKIP_KFENCE,
	_SLAB_RECLAIM_ACCOUNT,
	_SLAB_OBJECT_POISON,
	_SLAB_CMPXCHG_DOUBLE,
	_SLAB_FLAGS_LAST_BIT
};
#define __SLAB_FLAG_BIT(nr) ((slab_flags_t)(1U << (nr)))
#define SLAB_CONSISTENCY_CHECKS __SLAB_FLAG_BIT(_SLAB_CONSISTENCY_CHECKS)
#define SLAB_RED_ZONE __SLAB_FLAG_BIT(_SLAB_RED_ZONE)
#define SLAB_POISON __SLAB_FLAG_BIT(_SLAB_POISON)
#define SLAB_KMALLOC __SLAB_FLAG_BIT(_SLAB_KMALLOC)
#define SLAB_HWCACHE_ALIGN __SLAB_FLAG_BIT(_SLAB_HWCACHE_ALIGN)
#define SLAB_CACHE_DMA __SLAB_FLAG_BIT(_SLAB_CACHE_DMA)
#define SLAB_CACHE_DMA32 __SLAB_FLAG_BIT(_SLAB_CACHE_DMA32)
#define SLAB_STORE_USER __SLAB_FLAG_BIT(_SLAB_STORE_USER)
#define SLAB_PANIC __SLAB_FLAG_BIT(_SLAB_PANIC)
#define SLAB_TYPESAFE_BY_RCU __SLAB_FLAG_BIT(_SLAB_TYPESAFE_BY_RCU)
#define SLAB_TRACE __SLAB_FLAG_BIT(_SLAB_TRACE)
#define SLAB_NOLEAKTRACE __SLAB_FLAG_BIT(_SLAB_NOLEAKTRACE)
#define SLAB_NO_MERGE __SLAB_FLAG_BIT(_SLAB_NO_MERGE)
#define SLAB_FAILSLAB __SLAB_FLAG_BIT(_SLAB_FAILSLAB)
#define SLAB_ACCOUNT __SLAB_FLAG_BIT(_SLAB_ACCOUNT)
#define SLAB_NO_USER_FLAGS __SLAB_FLAG_BIT(_SLAB_NO_USER_FLAGS)
#define SLAB_SKIP_KFENCE __SLAB_FLAG_BIT(_SLAB_SKIP_KFENCE)
#define SLAB_RECLAIM_ACCOUNT __SLAB_FLAG_BIT(_SLAB_RECLAIM_ACCOUNT)
#define SLAB_TEMPORARY SLAB_RECLAIM_ACCOUNT
#define SLAB_MEM_SPREAD 0U

// The largest kmalloc: what the page allocator gives in one block
// (order MAX_PAGE_ORDER, 10).
#define MAX_PAGE_ORDER 10
#define KMALLOC_SHIFT_MAX (MAX_PAGE_ORDER + PAGE_SHIFT)
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_MAX)
#define ARCH_KMALLOC_MINALIGN 8
#define ARCH_SLAB_MINALIGN 8
#define L1_CACHE_BYTES 64
#define cache_line_size() L1_CACHE_BYTES
#define SMP_CACHE_BYTES L1_CACHE_BYTES
#define ____cacheline_aligned __attribute__((__aligned__(SMP_CACHE_BYTES)))

// What kmalloc(0) returns: not null, but never to be dereferenced.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

void *kmalloc(size_t size, gfp_t flags) __attribute__((malloc));
void *kzalloc(size_t size, gfp_t flags) __attribute__((malloc));
void *kmalloc_array(size_t n, size_t size, gfp_t flags) __attribute__((malloc));
void *kcalloc(size_t n, size_t size, gfp_t flags) __attribute__((malloc));
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
void kfree(const void *objp);
void kfree_sensitive(const void *objp);
size_t ksize(const void *objp);
static inline void *kmalloc_node(size_t size, gfp_t flags, int) { return kmalloc(size, flags); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int) { return kzalloc(size, flags); }

// kmalloc, falling back to vmalloc for sizes kmalloc will not give
// (sleeping GFP only); kvfree frees either.
void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void *kvmalloc_array(size_t n, size_t size, gfp_t flags);
void *kvcalloc(size_t n, size_t size, gfp_t flags);
void kvfree(const void *addr);

struct kmem_cache;

// Null on failure. The cache itself comes from the cache of caches, so
// fault site "slab:kmem_cache" makes creation fail. May sleep.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *));
// A cache for struct s, named after it.
#define KMEM_CACHE(__struct, __flags) \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), NULL)
// Destroys a cache (null is fine). Objects still allocated are a bug: they
// are reported and the cache stays behind for them.
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags) __attribute__((malloc));
void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) __attribute__((malloc));
void kmem_cache_free(struct kmem_cache *s, void *objp);
unsigned int kmem_cache_size(struct kmem_cache *s);
const char *kmem_cache_name(struct kmem_cache *s);

namespace kmodel {

// Totals of the memory allocators since the process started.
struct MemStats {
	long kmalloc_objects;		// live kmalloc allocations
	long kmalloc_bytes;		// bytes they asked for
	long kmalloc_allocs;		// kmalloc allocations made so far
	long slab_objects;		// live objects over all caches
	long slab_bytes;		// their sizes with alignment
	long slab_caches;		// caches not destroyed
	long pages;			// live pages (an order-n block counts 2^n)
	long page_allocs;		// page blocks allocated so far
	long vmalloc_areas;		// live vmalloc areas
	long vmalloc_bytes;		// bytes they asked for
};
MemStats mem_stats();

struct CacheStats {
	bool found;			// false: no live cache by that name
	std::string name;
	unsigned int object_size;	// size asked for
	unsigned int size;		// size with alignment
	unsigned int align;
	slab_flags_t flags;
	long live;			// objects allocated and not freed
	long allocs;			// allocations made so far
	long frees;
};
// The first live cache of that name.
CacheStats cache_stats(std::string_view name);
std::vector<CacheStats> all_cache_stats();

} // namespace kmodel
