// Pages: struct page with its flags, reference count, owner fields and
// memory (page-aligned host memory), the page allocator (fault-injection
// site "alloc_page"), and folios as a view of a page.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/gfp.h"
#include "kernel/rcupdate.h"
#include "kernel/slab.h"
#include "kernel/vmalloc.h"

typedef unsigned long pgoff_t;

struct address_space;

// Page flag bits in the kernel's order.
enum pageflags {
	PG_locked,
	PG_writeback,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_head,
	PG_waiters,
	PG_active,
	PG_workingset,
	PG_owner_priv_1,
	PG_owner_2,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	__NR_PAGEFLAGS,

	PG_swapcache = PG_owner_priv_1,	// the page is in the swap cache
	PG_checked = PG_owner_priv_1,
};

struct page {
	unsigned long flags;		// PG_* bits
	struct address_space *mapping;
	pgoff_t index;
	unsigned long private_;		// the owner's word (page->private; "private" is a C++ keyword)
	atomic_t _refcount;
	struct rcu_head rcu_head;	// for an owner that frees the page a grace period late

	// Model: the block this page belongs to.
	void *virtual_address;		// this page's memory
	struct page *compound_head;	// first page of the block
	unsigned int order;		// order of the block (head page)
};

// A folio is a page seen as the head of its block.
struct folio {
	struct page page;
};

struct page *alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages((gfp), 0)
// Frees the block when this drops the last reference.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)

static inline struct page *compound_head(const struct page *page) { return page->compound_head; }
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(const struct page *page) { return page_ref_count(compound_head(page)); }
void get_page(struct page *page);
void put_page(struct page *page);

static inline void *page_address(const struct page *page) { return page->virtual_address; }
#define lowmem_page_address(page) page_address(page)
// The page that holds addr, for page-allocator memory (null otherwise).
struct page *virt_to_page(const void *addr);
bool virt_addr_valid(const void *addr);

namespace kmodel {
// True when any byte of addr..addr+size lies in memory the kernel
// allocated: kmalloc and slab objects, pages, vmalloc areas.
bool is_kernel_memory(const void *addr, size_t size);
}

static inline void set_page_private(struct page *page, unsigned long data) { page->private_ = data; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }

#define __PAGEFLAG_OPS(uname, lname)                                                                    \
	static inline bool Page##uname(const struct page *page) { return test_bit(PG_##lname, &page->flags); } \
	static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); }           \
	static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); }
__PAGEFLAG_OPS(Locked, locked)
__PAGEFLAG_OPS(Writeback, writeback)
__PAGEFLAG_OPS(Uptodate, uptodate)
__PAGEFLAG_OPS(Dirty, dirty)
__PAGEFLAG_OPS(Private, private)
__PAGEFLAG_OPS(Reserved, reserved)
__PAGEFLAG_OPS(SwapBacked, swapbacked)
#undef __PAGEFLAG_OPS

// Swap cache membership; only swap-backed pages can be in it.
static inline bool PageSwapCache(const struct page *page)
{
	const struct page *head = compound_head(page);
	return test_bit(PG_swapbacked, &head->flags) && test_bit(PG_swapcache, &head->flags);
}
static inline void SetPageSwapCache(struct page *page)
{
	struct page *head = compound_head(page);
	set_bit(PG_swapbacked, &head->flags);
	set_bit(PG_swapcache, &head->flags);
}
static inline void ClearPageSwapCache(struct page *page) { clear_bit(PG_swapcache, &compound_head(page)->flags); }

static inline struct folio *page_folio(const struct page *page)
{
	return reinterpret_cast<struct folio *>(compound_head(page));
}
static inline struct page *folio_page(struct folio *folio, unsigned long n) { return &folio->page + n; }
static inline bool folio_test_swapcache(const struct folio *folio) { return PageSwapCache(&folio->page); }
static inline void folio_set_swapcache(struct folio *folio) { SetPageSwapCache(&folio->page); }
static inline void folio_clear_swapcache(struct folio *folio) { ClearPageSwapCache(&folio->page); }
static inline bool folio_test_dirty(const struct folio *folio) { return PageDirty(&folio->page); }
static inline bool folio_test_writeback(const struct folio *folio) { return PageWriteback(&folio->page); }
static inline bool folio_test_uptodate(const struct folio *folio) { return PageUptodate(&folio->page); }
static inline unsigned int folio_order(const struct folio *folio) { return folio->page.order; }
static inline long folio_nr_pages(const struct folio *folio) { return 1L << folio->page.order; }
static inline size_t folio_size(const struct folio *folio) { return PAGE_SIZE << folio->page.order; }
static inline void *folio_address(const struct folio *folio) { return page_address(&folio->page); }
static inline void folio_get(struct folio *folio) { get_page(&folio->page); }
static inline void folio_put(struct folio *folio) { put_page(&folio->page); }
struct folio *folio_alloc(gfp_t gfp, unsigned int order);

static inline unsigned int get_order(unsigned long size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}
