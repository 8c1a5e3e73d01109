// Sparse paged bitmaps and extent maps. Both are guarded by a leaf spin
// lock taken with interrupts saved, because bio completions use bitmaps.
// A bitmap's page that leaves its slot while the bitmap is in use is freed
// a grace period late: claims without the lock may still look at it.
#include "kernel/types.h"
#include "kernel/gfp.h"
#include "kernel/mm.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/vmalloc.h"
#include "driver/chunk.h"
#include "driver/log.h"

/* Bitmap pages come from the page allocator without starting I/O. */
#define SPBM_PAGE_GFP (GFP_NOIO | __GFP_HIGH | __GFP_NOWARN)
/* The same page where the caller cannot sleep: a completion handler. */
#define SPBM_PAGE_GFP_ATOMIC (GFP_ATOMIC | __GFP_NOWARN)
/* The page table's slot count is a u32. */
#define SPBM_MAX_SLOTS ((u32)~0U)

static struct kmem_cache *extent_node_slab;

static u32 spbm_leaves(u32 pages)
{
	return (pages + SPBM_SLOTS_PER_LEAF - 1) / SPBM_SLOTS_PER_LEAF;
}

int init_spbm(struct sp_bitmap **_spbm, u64 bits)
{
	struct sp_bitmap *spbm;

	/* A size whose slot count does not fit would index past the table. */
	if (bits / SPBM_BITS_PER_PAGE >= SPBM_MAX_SLOTS)
		goto out;
	spbm = (struct sp_bitmap *)kzalloc(sizeof(*spbm), GFP_KERNEL);
	if (!spbm)
		goto out;
	spbm->pages = (u32)(bits / SPBM_BITS_PER_PAGE + 1);
	spbm->leaves = spbm_leaves(spbm->pages);
	spbm->dir = (struct page ***)vzalloc((unsigned long)spbm->leaves * sizeof(struct page **));
	if (!spbm->dir)
		goto out_free_spbm;
	spin_lock_init(&spbm->lock);
	spbm->bits = bits;
	spbm->div = SPBM_BITS_PER_PAGE;
	spbm->cache = NULL;
	*_spbm = spbm;
	return 0;

out_free_spbm:
	kfree(spbm);
out:
	return 1;
}

/* The owner guarantees that nobody uses the bitmap any more. */
void free_spbm(struct sp_bitmap *spbm)
{
	u32 l, i;

	for (l = 0; l < spbm->leaves; l++) {
		if (!spbm->dir[l])
			continue;
		for (i = 0; i < SPBM_SLOTS_PER_LEAF; i++)
			if (spbm->dir[l][i])
				__free_page(spbm->dir[l][i]);
		kfree(spbm->dir[l]);
	}
	if (spbm->cache)
		__free_page(spbm->cache);
	vfree(spbm->dir);
	kfree(spbm);
}

/* The slot of page pgnr, or null while its leaf does not exist. */
static struct page **spbm_slot(const struct sp_bitmap *spbm, u32 pgnr)
{
	struct page **leaf = spbm->dir[pgnr / SPBM_SLOTS_PER_LEAF];

	return leaf ? &leaf[pgnr % SPBM_SLOTS_PER_LEAF] : NULL;
}

struct page *spbm_page(const struct sp_bitmap *spbm, u32 pgnr)
{
	struct page **slot;

	if (pgnr >= spbm->pages)
		return NULL;
	slot = spbm_slot(spbm, pgnr);
	return slot ? *slot : NULL;
}

static int spbm_bit_in_range(struct sp_bitmap *spbm, u64 bit)
{
	if (bit < spbm->bits)
		return 1;
	LOG_ERROR("SET BIT OUT OF RANGE %llu >=  %llu",
		  (unsigned long long)bit, (unsigned long long)spbm->bits);
	return 0;
}

/*
 * A completion handler sets bits in interrupt context; there the spare
 * page must come without sleeping.
 */
static gfp_t spbm_page_gfp(void)
{
	if (in_interrupt() || irqs_disabled() || in_atomic())
		return SPBM_PAGE_GFP_ATOMIC;
	return SPBM_PAGE_GFP;
}

static void spbm_free_page_rcu(struct rcu_head *head)
{
	__free_page(container_of(head, struct page, rcu_head));
}

/* A page that may have been in a slot: freed once no claim without the lock can look at it. */
static void spbm_retire_page(struct page *page)
{
	call_rcu(&page->rcu_head, spbm_free_page_rcu);
}

/*
 * The page's set-bit count lives in its private word. It changes with an
 * atomic add: a set without the lock (spbm_set_bit_lockless) counts its
 * bit beside sets and clears under it. Acquire and release order: a clear
 * under the lock that empties the page follows a holder's clear without
 * it (spbm_clear_held_bit) that gave back a unit before, so whoever finds
 * the page gone also sees what that holder did before its clear.
 */
static void spbm_count_add(struct page *page, long delta)
{
	__atomic_fetch_add(&page->private_, (unsigned long)delta, __ATOMIC_ACQ_REL);
}

/* A bit of a page, read while sets without the lock may change its byte. */
static inline int spbm_page_bit(const u8 *addr, u32 byte, u32 boff)
{
	return (__atomic_load_n(&addr[byte], __ATOMIC_ACQUIRE) >> boff) & 1;
}

/* Where a bit lives: its page slot, the byte in that page and the bit in that byte. */
struct spbm_pos {
	u32 pgnr;
	u32 byte;
	u32 boff;
};

static struct spbm_pos spbm_locate(const struct sp_bitmap *spbm, u64 bit)
{
	u32 poff = (u32)(bit % spbm->div);
	struct spbm_pos pos = {(u32)(bit / spbm->div), poff / 8, poff % 8};
	return pos;
}

/*
 * Called with spbm->lock held: the page leaves slot pgnr if it is still
 * there and no unit of its count is left. It becomes the spare or, when
 * there is one, goes to *unused, for the caller to retire after unlocking.
 * While the lock is held a count of zero stays zero: sets under the lock
 * are the only ones that count a bit in a page with none (claims without
 * it only add to a count that is not zero, and spbm_set_bit_lockless is
 * for bitmaps never cleared), so a page found empty here stays empty once
 * it has left its slot.
 */
static void spbm_remove_if_empty(struct sp_bitmap *spbm, struct page *page, u32 pgnr, struct page **unused)
{
	/* Acquire: the zero may be another's give-back, whose clear comes before the page's end. */
	if (spbm_page(spbm, pgnr) != page || __atomic_load_n(&page->private_, __ATOMIC_ACQUIRE) != 0)
		return;
	__atomic_store_n(spbm_slot(spbm, pgnr), (struct page *)NULL, __ATOMIC_RELEASE);
	if (!spbm->cache)
		spbm->cache = page;
	else
		*unused = page;
}

/*
 * Called with spbm->lock held. *_page is in: a spare page that may be
 * installed; out: null if it was installed, or a page for the caller to
 * free after unlocking.
 */
static int __spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, struct page **_page, int *was_set)
{
	struct spbm_pos pos;
	struct page **slot;
	struct page *page;
	u8 *addr;

	if (!spbm_bit_in_range(spbm, bit))
		return -1;
	pos = spbm_locate(spbm, bit);

	slot = spbm_slot(spbm, pos.pgnr);
	if (!slot)
		return set ? 0 : 1;	/* a set has provided the leaf before */
	page = *slot;
	if (!page) {
		if (!set)
			return 1;
		page = *_page;
		addr = (u8 *)page_address(page);
		if (!addr)
			goto out_no_address;
		*_page = NULL;
		memset(addr, 0, PAGE_SIZE);
		page->index = pos.pgnr;	/* where a claim that pinned it finds it */
		__atomic_store_n(slot, page, __ATOMIC_RELEASE);
	} else {
		addr = (u8 *)page_address(page);
		if (!addr)
			goto out_no_address;
	}

	/*
	 * The atomic operation's old value decides: a set without the lock may
	 * have set the bit meanwhile. A set reads what a clear without the lock
	 * (spbm_clear_held_bit) left with acquire order: a claim that finds the
	 * bit clear sees what its holder did before giving it back.
	 */
	if (set) {
		if (__atomic_fetch_or(&addr[pos.byte], (u8)(1u << pos.boff), __ATOMIC_ACQ_REL) & (1u << pos.boff)) {
			if (was_set)
				*was_set = 1;
		} else {
			spbm_count_add(page, 1);
		}
		return 1;
	}
	if (!(__atomic_fetch_and(&addr[pos.byte], (u8)~(1u << pos.boff), __ATOMIC_RELEASE) & (1u << pos.boff)))
		return 1;
	if (was_set)
		*was_set = 1;
	spbm_count_add(page, -1);
	spbm_remove_if_empty(spbm, page, pos.pgnr, _page);
	return 1;

out_no_address:
	LOG_ERROR("page_address has failed us!");
	return 0;
}

/*
 * Called with spbm->lock held (its saved state in *flags) before a set:
 * makes sure that the leaf of the bit's page exists, allocating it with the
 * lock released and looking again afterwards. 0 when no leaf could be had.
 */
static int spbm_provide_leaf(struct sp_bitmap *spbm, u64 bit, unsigned long *flags)
{
	struct page **leaf;
	u32 l;

	if (bit >= spbm->bits)
		return 1;	/* the set reports the range itself */
	l = (u32)(bit / spbm->div) / SPBM_SLOTS_PER_LEAF;
	if (spbm->dir[l])
		return 1;
	spin_unlock_irqrestore(&spbm->lock, *flags);
	leaf = (struct page **)kzalloc(SPBM_SLOTS_PER_LEAF * sizeof(*leaf), spbm_page_gfp());
	spin_lock_irqsave(&spbm->lock, *flags);
	if (!leaf)
		return 0;
	if (spbm->dir[l])
		kfree(leaf);
	else
		__atomic_store_n(&spbm->dir[l], leaf, __ATOMIC_RELEASE);
	return 1;
}

/*
 * Takes spbm->lock (its saved state in *flags) for a change of bits from
 * bit on: a set first takes the spare page (allocating one with the lock
 * released when there is none) and makes sure that the bit's leaf exists.
 * 0 after the allocation failure's message; the lock is then held unless
 * the page could not be had.
 */
static int spbm_lock_for_change(struct sp_bitmap *spbm, int set, u64 bit, struct page **spare, unsigned long *flags)
{
	spin_lock_irqsave(&spbm->lock, *flags);
	if (!set)
		return 1;
	if (spbm->cache) {
		*spare = spbm->cache;
		spbm->cache = NULL;
	} else {
		spin_unlock_irqrestore(&spbm->lock, *flags);
		*spare = alloc_page(spbm_page_gfp());
		if (!*spare) {
			LOG_ERROR("SET BIT ALLOC PAGE FAILURE");
			return -1;
		}
		spin_lock_irqsave(&spbm->lock, *flags);
	}
	if (!spbm_provide_leaf(spbm, bit, flags)) {
		LOG_ERROR("SET BIT ALLOC PAGE FAILURE");
		return 0;
	}
	return 1;
}

/* Releases spbm->lock after a change: the spare page becomes the cache or is retired. */
static void spbm_unlock_after_change(struct sp_bitmap *spbm, struct page *spare, unsigned long flags)
{
	if (spbm->cache) {
		spin_unlock_irqrestore(&spbm->lock, flags);
		if (spare)
			spbm_retire_page(spare);
	} else {
		spbm->cache = spare;
		spin_unlock_irqrestore(&spbm->lock, flags);
	}
}

static int _spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, int *was_set)
{
	struct page *spare = NULL;
	unsigned long flags;
	int ret;

	ret = spbm_lock_for_change(spbm, set, bit, &spare, &flags);
	if (ret < 0)
		return 0;
	if (ret) {
		ret = __spbm_set_bit(spbm, set, bit, &spare, was_set);
		if (ret == 0)
			LOG_ERROR("SET BIT HAD ERROR!");
	}
	spbm_unlock_after_change(spbm, spare, flags);
	return ret;
}

/* The bits of [bit, bit + nr) that lie in bit's page. */
static u64 spbm_run_in_page(const struct sp_bitmap *spbm, u64 bit, u64 nr)
{
	u64 left = spbm->div - bit % spbm->div;

	return nr < left ? nr : left;
}

/*
 * Sets (set 1) or clears the bits of [bit, bit + n) of one page under one
 * hold of the lock; a set stops before the first bit that was set already.
 * The bits changed go to *done; the result is a set's.
 */
static int spbm_change_in_page(struct sp_bitmap *spbm, int set, u64 bit, u64 n, u64 *done)
{
	struct page *spare = NULL;
	unsigned long flags;
	int ret, was_set = 0;
	u64 i;

	*done = 0;
	ret = spbm_lock_for_change(spbm, set, bit, &spare, &flags);
	if (ret < 0)
		return 0;
	for (i = 0; ret && i < n; i++) {
		ret = __spbm_set_bit(spbm, set, bit + i, &spare, &was_set);
		if (ret == 0)
			LOG_ERROR("SET BIT HAD ERROR!");
		if (ret != 1 || (set && was_set))
			break;
		*done = i + 1;
	}
	spbm_unlock_after_change(spbm, spare, flags);
	return ret;
}

int spbm_test_and_set_run(struct sp_bitmap *spbm, u64 bit, u64 nr, u64 *set)
{
	int ret = 1;

	*set = 0;
	while (*set < nr) {
		u64 n = spbm_run_in_page(spbm, bit + *set, nr - *set), done;

		ret = spbm_change_in_page(spbm, 1, bit + *set, n, &done);
		*set += done;
		if (ret != 1 || done < n)
			break;
	}
	return ret;
}

int spbm_unset_run(struct sp_bitmap *spbm, u64 bit, u64 nr)
{
	u64 at = 0;
	int ret = 1;

	while (at < nr) {
		u64 n = spbm_run_in_page(spbm, bit + at, nr - at), done;

		ret = spbm_change_in_page(spbm, 0, bit + at, n, &done);
		if (ret != 1)
			break;
		at += n;
	}
	return ret;
}

u64 spbm_find_bit(struct sp_bitmap *spbm, u64 bit, u64 nr, int value)
{
	u64 at = 0;

	if (!spbm_bit_in_range(spbm, bit) || (nr && !spbm_bit_in_range(spbm, bit + nr - 1)))
		return U64_MAX;
	while (at < nr) {
		u64 n = spbm_run_in_page(spbm, bit + at, nr - at), i;
		struct spbm_pos pos = spbm_locate(spbm, bit + at);
		unsigned long flags;
		struct page *page;
		const u8 *addr = NULL;

		spin_lock_irqsave(&spbm->lock, flags);
		page = spbm_page(spbm, pos.pgnr);
		if (page)
			addr = (const u8 *)page_address(page);
		for (i = 0; i < n; i++) {
			u32 poff = pos.byte * 8 + pos.boff + (u32)i;
			int is_set = addr ? spbm_page_bit(addr, poff / 8, poff % 8) : 0;

			if (is_set == value)
				break;
		}
		spin_unlock_irqrestore(&spbm->lock, flags);
		if (i < n)
			return bit + at + i;
		at += n;
	}
	return bit + nr;
}

int spbm_set_bit(struct sp_bitmap *spbm, u64 bit)
{
	return _spbm_set_bit(spbm, 1, bit, NULL);
}

static int spbm_claim_lockless(struct sp_bitmap *spbm, u64 bit, int *was_set);

int spbm_test_and_set_bit(struct sp_bitmap *spbm, u64 bit, int *was_set)
{
	*was_set = 0;
	if (spbm_claim_lockless(spbm, bit, was_set))
		return 1;
	return _spbm_set_bit(spbm, 1, bit, was_set);
}

int spbm_unset_bit(struct sp_bitmap *spbm, u64 bit)
{
	return _spbm_set_bit(spbm, 0, bit, NULL);
}

/*
 * The slot of the bit's page as a look without the lock sees it: the
 * leaves stay until the bitmap is freed, and only the slot's value is
 * read, not the page it names, which may go meanwhile.
 */
static struct page *spbm_slot_lockless(struct sp_bitmap *spbm, u32 pgnr)
{
	struct page **leaf = __atomic_load_n(&spbm->dir[pgnr / SPBM_SLOTS_PER_LEAF], __ATOMIC_ACQUIRE);

	return leaf ? __atomic_load_n(&leaf[pgnr % SPBM_SLOTS_PER_LEAF], __ATOMIC_ACQUIRE) : NULL;
}

int spbm_check_bit(struct sp_bitmap *spbm, u64 bit)
{
	struct spbm_pos pos;
	unsigned long flags;
	struct page *page;
	u8 *addr;
	int ret = 0;

	if (!spbm_bit_in_range(spbm, bit))
		return -1;
	pos = spbm_locate(spbm, bit);

	/*
	 * No page for the bit: every bit of it is clear, whatever the look
	 * under the lock would have found a moment later. The slot is read
	 * after everything the caller did before, so that a caller that set a
	 * bit of another bitmap under that one's lock and then looks here still
	 * meets a racing setter of this bit, which sets this one first and then
	 * looks at the other under its lock: one of the two sees the other.
	 */
	if (!spbm_slot_lockless(spbm, pos.pgnr))
		return 0;
	spin_lock_irqsave(&spbm->lock, flags);
	page = spbm_page(spbm, pos.pgnr);
	if (page) {
		addr = (u8 *)page_address(page);
		if (addr)
			ret = spbm_page_bit(addr, pos.byte, pos.boff);
		else
			LOG_ERROR("FAILED TO GET PAGE PTR!");
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	return ret;
}

/*
 * Leaves and bit pages are published with release stores and bits change
 * with atomic operations, so that a bitmap whose bits are never cleared
 * while it is in use (none of its pages ever goes) can be read without
 * its lock: a set bit stays set, and what its setter did before is seen.
 */
int spbm_check_bit_lockless(struct sp_bitmap *spbm, u64 bit)
{
	struct spbm_pos pos;
	struct page *page;
	u8 *addr;

	if (!spbm_bit_in_range(spbm, bit))
		return -1;
	pos = spbm_locate(spbm, bit);
	page = spbm_slot_lockless(spbm, pos.pgnr);
	if (!page)
		return 0;
	addr = (u8 *)page_address(page);
	if (!addr)
		return spbm_check_bit(spbm, bit);
	return spbm_page_bit(addr, pos.byte, pos.boff);
}

/*
 * The byte of an in-range bit whose page is in its slot, as a look
 * without the lock sees it; null for a bit out of range or without a page,
 * which the caller's locked path then handles (with its range message).
 */
static u8 *spbm_byte_lockless(struct sp_bitmap *spbm, u64 bit, struct spbm_pos *pos, struct page **page)
{
	if (bit >= spbm->bits)
		return NULL;
	*pos = spbm_locate(spbm, bit);
	*page = spbm_slot_lockless(spbm, pos->pgnr);
	return *page ? (u8 *)page_address(*page) : NULL;
}

/*
 * For the same bitmaps: where the bit's page exists, its bit is set with
 * one atomic or and counted with an atomic add, without the lock, which
 * then guards only the installation of pages and leaves. Nothing else
 * differs from a set under the lock: the bit and the count change
 * atomically beside such sets, and a page of a bitmap never cleared
 * stays in its slot once it is there. The release order of the or lets
 * whoever sees the bit see what the setter did before.
 */
int spbm_set_bit_lockless(struct sp_bitmap *spbm, u64 bit)
{
	struct spbm_pos pos;
	struct page *page;
	u8 *addr;

	addr = spbm_byte_lockless(spbm, bit, &pos, &page);
	if (!addr)
		return spbm_set_bit(spbm, bit);
	if (!(__atomic_fetch_or(&addr[pos.byte], (u8)(1u << pos.boff), __ATOMIC_RELEASE) & (1u << pos.boff)))
		spbm_count_add(page, 1);
	return 1;
}

/*
 * Gives back a unit of the count of a page in slot pgnr, held by a bit's
 * holder or a claim's pin; the last one removes the page under the lock,
 * as a clear under it does, if the page is still there with no unit.
 */
static void spbm_put_unit(struct sp_bitmap *spbm, struct page *page, u32 pgnr)
{
	struct page *unused = NULL;
	unsigned long flags;

	if (__atomic_sub_fetch(&page->private_, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	spin_lock_irqsave(&spbm->lock, flags);
	spbm_remove_if_empty(spbm, page, pgnr, &unused);
	spin_unlock_irqrestore(&spbm->lock, flags);
	if (unused)
		spbm_retire_page(unused);
}

/*
 * The bit's holder gives it back: it set the bit and nobody else clears
 * it. That bit's unit of the page's count keeps the page in its slot until
 * it is given back, so the bit is cleared and its unit given back with
 * atomic operations, without the lock. The one that gives back a page's
 * last unit removes the page under the lock (spbm_put_unit), if the page
 * is still there and no set counted a bit in it meanwhile. The clear has
 * release order: whoever finds the bit clear sees what the holder did
 * before.
 */
int spbm_clear_held_bit(struct sp_bitmap *spbm, u64 bit)
{
	struct spbm_pos pos;
	struct page *page;
	u8 *addr;

	addr = spbm_byte_lockless(spbm, bit, &pos, &page);
	if (!addr)
		return spbm_unset_bit(spbm, bit);
	if (!(__atomic_fetch_and(&addr[pos.byte], (u8)~(1u << pos.boff), __ATOMIC_RELEASE) & (1u << pos.boff)))
		return 1;
	spbm_put_unit(spbm, page, pos.pgnr);
	return 1;
}

/*
 * A unit of the count of a page in slot pgnr for a claim without the
 * lock, unless the page is being emptied (its count is zero: the claim
 * then takes the lock). While the unit is held the page stays in its slot.
 */
static bool spbm_pin_page(struct page *page)
{
	unsigned long count = __atomic_load_n(&page->private_, __ATOMIC_RELAXED);

	do {
		if (!count)
			return false;
	} while (!__atomic_compare_exchange_n(&page->private_, &count, count + 1, true, __ATOMIC_ACQ_REL,
					      __ATOMIC_RELAXED));
	return true;
}

/*
 * The claim's test-and-set without the lock, where the bit's page exists:
 * 1 when done (*was_set tells the outcome), 0 when the caller must take
 * the lock. The page is read from its slot in a read-side section, which
 * keeps its memory (pages that leave their slots are retired a grace
 * period late), and pinned with a unit of its count, which keeps it in a
 * slot. The slot is read again after the pin: in between, the page may
 * have been emptied, become the spare and been installed for other bits.
 * Then the bit is set with one atomic or: if it was clear, the pin is the
 * new bit's unit, as a set under the lock would have counted it; if it was
 * set already, the pin is given back as a holder's clear gives its unit
 * back. The or has acquire order, so that a claim that finds the bit clear
 * sees what its last holder did before giving it back.
 */
static int spbm_claim_lockless(struct sp_bitmap *spbm, u64 bit, int *was_set)
{
	struct spbm_pos pos;
	struct page *page;
	u8 *addr, mask;
	int done = 0;

	rcu_read_lock();
	addr = spbm_byte_lockless(spbm, bit, &pos, &page);
	if (!addr || !spbm_pin_page(page))
		goto out;
	if (spbm_slot_lockless(spbm, pos.pgnr) != page) {
		spbm_put_unit(spbm, page, (u32)page->index);
		goto out;
	}
	mask = (u8)(1u << pos.boff);
	if (__atomic_fetch_or(&addr[pos.byte], mask, __ATOMIC_ACQ_REL) & mask) {
		*was_set = 1;
		spbm_put_unit(spbm, page, pos.pgnr);
	}
	done = 1;
out:
	rcu_read_unlock();
	return done;
}

int extent_init_slabs(void)
{
	extent_node_slab = kmem_cache_create("vx_extent_node", sizeof(struct extent_node), 0,
					     SLAB_RECLAIM_ACCOUNT, NULL);
	if (!extent_node_slab) {
		LOG_ERROR("Failed to create extent_node slab!");
		return 0;
	}
	return 1;
}

void extent_destory_slabs(void)
{
	if (extent_node_slab)
		kmem_cache_destroy(extent_node_slab);
	extent_node_slab = NULL;
}

int init_extent_map(struct extent_map **_em)
{
	struct extent_map *em;

	em = (struct extent_map *)kmalloc(sizeof(*em), GFP_KERNEL);
	if (!em)
		return 0;
	spin_lock_init(&em->lock);
	em->root = RB_ROOT;
	*_em = em;
	return 1;
}

/* The owner guarantees that nobody uses the map any more. */
void free_extent_map(struct extent_map *em)
{
	struct rb_node *first;

	while ((first = rb_first(&em->root))) {
		rb_erase(first, &em->root);
		kmem_cache_free(extent_node_slab, rb_entry(first, struct extent_node, node));
	}
	kfree(em);
}

/* Tree insertion: 0 when linked, 1 for a key that is mapped already. */
static inline int _extent_insert(struct rb_root *root, struct extent_node *en)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;
	struct extent_node *cur;

	while (*link) {
		parent = *link;
		cur = rb_entry(parent, struct extent_node, node);
		if (en->key < cur->key)
			link = &parent->rb_left;
		else if (en->key > cur->key)
			link = &parent->rb_right;
		else
			return 1;
	}
	rb_link_node(&en->node, parent, link);
	rb_insert_color(&en->node, root);
	return 0;
}

static inline int extent_insert(struct extent_map *em, struct extent_node *en)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&em->lock, flags);
	ret = _extent_insert(&em->root, en);
	spin_unlock_irqrestore(&em->lock, flags);
	return ret;
}

static inline struct extent_node *_extent_search(struct rb_root *root, u64 key)
{
	struct rb_node *n = root->rb_node;
	struct extent_node *cur;

	while (n) {
		cur = rb_entry(n, struct extent_node, node);
		if (key < cur->key)
			n = n->rb_left;
		else if (key > cur->key)
			n = n->rb_right;
		else
			return cur;
	}
	return NULL;
}

/* Process context: the node allocation may sleep. */
struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value)
{
	struct extent_node *en;

	en = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
	if (!en) {
		LOG_ERROR("Failed to allocate extent size: %ld", (long)sizeof(struct extent_node));
		return NULL;
	}
	en->key = key;
	en->value = value;
	if (extent_insert(em, en)) {
		kmem_cache_free(extent_node_slab, en);
		return NULL;
	}
	return en;
}

struct extent_node *extent_search(struct extent_map *em, u64 key)
{
	struct extent_node *en;
	unsigned long flags;

	spin_lock_irqsave(&em->lock, flags);
	en = _extent_search(&em->root, key);
	spin_unlock_irqrestore(&em->lock, flags);
	return en;
}
