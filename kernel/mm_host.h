// Host side of the memory allocators, shared by slab.cpp and mm.cpp.
// Model-internal.
#pragma once
#include "kernel/mm.h"
#include "kernel/spread_count.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZTK_POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define ZTK_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
#else
#define ZTK_POISON(addr, size) ((void)(addr), (void)(size))
#define ZTK_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace kmodel::mm {

// Freed single pages are kept for the next allocations, except in
// sanitizer builds, which give them back so that a use after free is
// caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool keeps_freed_pages = false;
#else
inline constexpr bool keeps_freed_pages = true;
#endif

// Every kmalloc, kfree and page allocation of every thread changes these:
// each on lines of its own per thread.
struct Counters {
	SpreadCount kmalloc_objects;
	SpreadCount kmalloc_bytes;
	SpreadCount kmalloc_allocs;
	SpreadCount pages;
	SpreadCount page_allocs;
	SpreadCount vmalloc_areas;
	SpreadCount vmalloc_bytes;
};
Counters &counters();

// A block of 2^order pages with their struct pages, registered so that
// virt_to_page finds it. No checks, no accounting; null when the host
// has no memory.
struct page *alloc_block(unsigned int order, bool zero, bool compound);
void free_block(struct page *head);

// The page allocator's refusal of an order it cannot give: a warning in
// the log (unless __GFP_NOWARN), as the kernel's WARN does.
bool order_too_large(unsigned int order, gfp_t gfp, const char *what, size_t size);

// Small kmalloc and slab objects by address, so that user copies can
// tell kernel memory from user memory.
void register_object(const void *obj, size_t size);
void unregister_object(const void *obj);

} // namespace kmodel::mm
