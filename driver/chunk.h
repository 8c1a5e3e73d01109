// Block maps: the sparse paged bitmap (one bit per block, pages only where
// bits are set) and the extent map (an ordered u64 -> u64 map on a
// red-black tree, used for the backing file's chunk slots).
#pragma once
#include "kernel/types.h"
#include "kernel/spinlock.h"
#include "kernel/rbtree.h"

struct page;

#define SPBM_BITS_PER_PAGE (PAGE_SIZE * 8)

/* Page slots per leaf of the directory: one leaf covers 512 bit pages. */
#define SPBM_SLOTS_PER_LEAF 512u

/*
 * The page table is a directory of leaves, each a table of
 * SPBM_SLOTS_PER_LEAF page slots made when the first bit in its range is
 * set, so that an untouched bitmap costs only its directory.
 */
struct sp_bitmap {
	spinlock_t lock;	// guards changes of dir, the leaves, cache, the bit pages and their counts
	struct page ***dir;	// leaf l: slots l * SPBM_SLOTS_PER_LEAF .., or null
	struct page *cache;	// one spare page for the next installation
	u32 pages;		// page slots: bits / div + 1
	u32 leaves;		// entries of dir
	u32 div;		// bits per page
	u64 bits;		// valid indices are 0 .. bits - 1
};

int init_spbm(struct sp_bitmap **_spbm, u64 bits);
void free_spbm(struct sp_bitmap *spbm);
int spbm_set_bit(struct sp_bitmap *spbm, u64 bit);
int spbm_unset_bit(struct sp_bitmap *spbm, u64 bit);
/*
 * As spbm_set_bit; *was_set tells whether the bit was set before the call.
 * Takes no lock where the bit's page exists and is not being emptied.
 */
int spbm_test_and_set_bit(struct sp_bitmap *spbm, u64 bit, int *was_set);
int spbm_check_bit(struct sp_bitmap *spbm, u64 bit);
/* As spbm_check_bit, without the lock: only for a bitmap whose bits are never cleared while it is in use. */
int spbm_check_bit_lockless(struct sp_bitmap *spbm, u64 bit);
/* As spbm_set_bit, without the lock where the bit's page exists: only for the same bitmaps. */
int spbm_set_bit_lockless(struct sp_bitmap *spbm, u64 bit);
/* As spbm_unset_bit, for the bit's holder (it set the bit, nobody else clears it): without the lock but to free a page. */
int spbm_clear_held_bit(struct sp_bitmap *spbm, u64 bit);
/*
 * Runs of bits, each page of them under one hold of the lock. Set sets the
 * bits of [bit, bit + nr) in order and stops before the first that is set
 * already; *set is how many it set, its result is a set's (1, or 0 after
 * the message of a failed set). Unset clears them all, as spbm_unset_bit.
 * Find gives the first bit of the run whose value is value, bit + nr when
 * there is none, U64_MAX (after the range message) when the run does not
 * lie in the bitmap.
 */
int spbm_test_and_set_run(struct sp_bitmap *spbm, u64 bit, u64 nr, u64 *set);
int spbm_unset_run(struct sp_bitmap *spbm, u64 bit, u64 nr);
u64 spbm_find_bit(struct sp_bitmap *spbm, u64 bit, u64 nr, int value);
/* The page installed in slot pgnr, or null; the caller holds spbm->lock or owns the bitmap. */
struct page *spbm_page(const struct sp_bitmap *spbm, u32 pgnr);

struct extent_map {
	spinlock_t lock;	// guards root
	struct rb_root root;	// extent_nodes ordered by key
};

struct extent_node {
	struct rb_node node;
	u64 key;
	u64 value;
};

int extent_init_slabs(void);
void extent_destory_slabs(void);
int init_extent_map(struct extent_map **_em);
void free_extent_map(struct extent_map *em);
struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value);
struct extent_node *extent_search(struct extent_map *em, u64 key);
