// Bios: allocation from bio sets, vectors, cloning and splitting, chaining
// and completion, block cgroup association, and live-bio accounting.
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/kallsyms.h"
#include "kernel/kept_pool.h"
#include "kernel/spread_count.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/time.h"

namespace kmodel {

// Freed bios of a set are kept for its next allocations, as the kernel's
// bios come from a slab cache with per-CPU lists: what one thread frees
// (a completion on a hardware queue, a service thread) serves another's
// allocations without the host allocator's arena locks. Sanitizer builds
// keep nothing, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool keeps_freed_bios = false;
#else
constexpr bool keeps_freed_bios = true;
#endif
constexpr size_t KEPT_BIO_BATCH = 64;
constexpr size_t KEPT_BIO_BYTES = 4 << 20;	// in the depot of a set

// A bio set's reserve: pool_size bios that allocations that may sleep can
// fall back on when the allocator fails them, and the tasks waiting for
// one to come back.
struct BioPool {
	std::mutex lock;
	// Reserved bios not handed out; changed under lock.
	std::atomic<unsigned int> reserve_free{0};
	std::vector<struct task_struct *> waiters;
	SpreadCount live;			// bios of this set not yet freed
	struct bio_set *bs = nullptr;
	size_t bytes = 0;			// front pad, bio and inline vectors
	mm::KeptPool<void *> kept;

	explicit BioPool(size_t bytes)
		: bytes(bytes), kept(KEPT_BIO_BATCH, std::max<size_t>(1, KEPT_BIO_BYTES / (bytes * KEPT_BIO_BATCH)))
	{
	}

	// Rescuer: bios punted off a blocked submitter's bio_list.
	std::mutex rescue_lock;
	// Signalled under rescue_lock when bios are queued or rescuer_stop is set.
	std::condition_variable rescue_cv;
	std::vector<struct bio *> rescue_list;
	std::thread rescuer;
	bool rescuer_stop = false;
};

namespace {

SpreadCount live_bios;
std::atomic<long> live_biosets{0};

const bool lifecycle_registered = register_lifecycle_check({
	.name = "bio",
	.at_boot = [] {
		live_bios.reset();
		live_biosets = 0;
	},
	.at_shutdown = [] {
		if (long n = live_bios.load())
			report("leak", "%ld bio(s) still live at shutdown", n);
		if (long n = live_biosets.load())
			report("leak", "%ld bio set(s) not exited at shutdown", n);
	},
});

// Takes the longest-waiting task off the list, so one returned slot wakes one task. The wake-up
// comes after the lock is dropped, since the woken task takes the same lock in wait_for_pool.
void wake_pool_waiter(BioPool *pool)
{
	struct task_struct *t = nullptr;
	{
		std::lock_guard<std::mutex> guard(pool->lock);
		if (!pool->waiters.empty()) {
			t = pool->waiters.front();
			pool->waiters.erase(pool->waiters.begin());
		}
	}
	if (t)
		wake_up_process(t);
}

// Gives a freed bio's slot back to the reserve when it is short. A full
// reserve is seen without the lock, as mempool_free sees it: a free racing
// with a take of the reserve is then ordered before the take.
void pool_release(BioPool *pool)
{
	if (pool->reserve_free.load() >= pool->bs->pool_size)
		return;
	bool refilled = false;
	{
		std::lock_guard<std::mutex> guard(pool->lock);
		if (pool->reserve_free < pool->bs->pool_size) {
			pool->reserve_free++;
			refilled = true;
		}
	}
	if (refilled)
		wake_pool_waiter(pool);
}

bool pool_take_reserve(BioPool *pool)
{
	std::lock_guard<std::mutex> guard(pool->lock);
	if (!pool->reserve_free)
		return false;
	pool->reserve_free--;
	return true;
}

void rescuer_main(BioPool *pool)
{
	struct task_struct *task = create_process_task(nullptr, {.comm = "bioset", .kernel_thread = true});
	{
		// The inner scope ends the binding and releases the lock before the task reference is
		// dropped.
		TaskBinding binding(task);
		std::unique_lock<std::mutex> guard(pool->rescue_lock);
		for (;;) {
			pool->rescue_cv.wait(guard, [&] { return pool->rescuer_stop || !pool->rescue_list.empty(); });
			// The wait ends with an empty list only when a stop was asked for, so bios queued
			// before the stop are still submitted.
			if (pool->rescue_list.empty())
				break;
			std::vector<struct bio *> bios;
			// Takes the whole batch and submits it without rescue_lock, so that
			// punt_bios_to_rescuer can queue more in the meantime.
			bios.swap(pool->rescue_list);
			guard.unlock();
			for (struct bio *bio : bios)
				submit_bio_noacct(bio);
			guard.lock();
		}
	}
	put_task_struct(task);
}

// Takes this set's bios off the current task's pending lists and has the
// rescuer submit them, so that a submitter waiting for the set's reserve
// does not wait on bios that only it could send down.
void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, nopunt;
	bio_list_init(&punt);
	// Both pending lists are split in two; bios of other sets go back in their old order.
	for (int i = 0; i < 2; i++) {
		bio_list_init(&nopunt);
		while (struct bio *bio = bio_list_pop(&current->bio_list[i]))
			bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
		current->bio_list[i] = nopunt;
	}
	if (bio_list_empty(&punt))
		return;
	BioPool *pool = bs->pool;
	std::lock_guard<std::mutex> guard(pool->rescue_lock);
	while (struct bio *bio = bio_list_pop(&punt))
		pool->rescue_list.push_back(bio);
	// The thread starts with the first punt, and doing so under rescue_lock keeps it to one thread
	// per pool.
	if (!pool->rescuer.joinable())
		pool->rescuer = std::thread(rescuer_main, pool);
	pool->rescue_cv.notify_one();
}

// Waits (uninterruptibly, as mempool_alloc does) until the reserve may
// have a bio again; rechecks at least every 5 seconds of model time.
void wait_for_pool(BioPool *pool)
{
	struct task_struct *self = current;
	{
		// Testing the reserve and joining the waiters under one lock means a slot returned in
		// between cannot be missed.
		std::lock_guard<std::mutex> guard(pool->lock);
		if (pool->reserve_free)
			return;
		// Set before the task can be found in waiters, so a wake-up that arrives before the sleep
		// below is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		pool->waiters.push_back(self);
	}
	io_schedule_timeout(5 * HZ);
	std::lock_guard<std::mutex> guard(pool->lock);
	// A task that wake_pool_waiter woke is already off the list; one that timed out is still on
	// it. Either way the slot is not promised, and the caller tries again.
	auto it = std::find(pool->waiters.begin(), pool->waiters.end(), self);
	if (it != pool->waiters.end())
		pool->waiters.erase(it);
}

// Zeroed memory for one bio of the set: a kept one, else the host's.
void *bio_memory(BioPool *pool)
{
	if (keeps_freed_bios) {
		if (void *p = pool->kept.take()) {
			memset(p, 0, pool->bytes);
			return p;
		}
	}
	return calloc(1, pool->bytes);
}

// One attempt of the allocator behind the pool.
void *alloc_bio_memory(struct bio_set *bs, gfp_t gfp)
{
	if (fault::should_fail("bio_alloc", gfp))
		return nullptr;
	return bio_memory(bs->pool);
}

void *alloc_from_pool(struct bio_set *bs, gfp_t gfp)
{
	BioPool *pool = bs->pool;
	for (;;) {
		if (void *p = alloc_bio_memory(bs, gfp))
			return p;
		// A caller that cannot sleep gets nothing when the allocator
		// fails: the fault site stands for the allocator and the
		// reserve being out at that moment.
		if (!gfpflags_allow_blocking(gfp))
			return nullptr;
		if (pool_take_reserve(pool))
			return bio_memory(pool);
		if (current->bio_list && (bs->flags & BIOSET_NEED_RESCUER))
			punt_bios_to_rescuer(bs);
		wait_for_pool(pool);
	}
}

void free_bio_memory(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	if (bio->bi_max_vecs > BIO_INLINE_VECS)
		free(bio->bi_io_vec);
	void *mem = (char *)bio - bs->front_pad;
	if (keeps_freed_bios) {
		for (void *unkept : bs->pool->kept.keep(mem))
			free(unkept);
	} else {
		free(mem);
	}
	live_bios.add(-1);
	bs->pool->live.add(-1);
	pool_release(bs->pool);
}

} // namespace

long live_bio_count()
{
	return live_bios.load();
}

} // namespace kmodel

using namespace kmodel;

struct bio_set fs_bio_set;

namespace {
const bool fs_bio_set_ready = [] {
	bioset_init(&fs_bio_set, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS);
	// Cancels the count that bioset_init added, so this set is not taken for a leak.
	kmodel::live_biosets--; // the kernel's own set lives forever
	return true;
}();
} // namespace

// ---------------------------------------------------------------------------
// Status values.

namespace {
struct StatusEntry {
	blk_status_t status;
	int errno_value;
	const char *name;
};
// Statuses and errno values are each unique here, so a listed pair converts both ways without
// loss.
const StatusEntry status_table[] = {
	{BLK_STS_OK, 0, ""},
	{BLK_STS_NOTSUPP, -EOPNOTSUPP, "operation not supported"},
	{BLK_STS_TIMEOUT, -ETIMEDOUT, "timeout"},
	{BLK_STS_NOSPC, -ENOSPC, "critical space allocation"},
	{BLK_STS_TRANSPORT, -ENOLINK, "recoverable transport"},
	{BLK_STS_TARGET, -EREMOTEIO, "critical target"},
	{BLK_STS_RESV_CONFLICT, -EBADE, "reservation conflict"},
	{BLK_STS_MEDIUM, -ENODATA, "critical medium"},
	{BLK_STS_PROTECTION, -EILSEQ, "protection"},
	{BLK_STS_RESOURCE, -ENOMEM, "kernel resource"},
	{BLK_STS_DEV_RESOURCE, -EBUSY, "device resource"},
	{BLK_STS_AGAIN, -EAGAIN, "nonblocking retry"},
	{BLK_STS_OFFLINE, -ENODEV, "device offline"},
	{BLK_STS_DM_REQUEUE, -EREMCHG, "dm internal retry"},
	{BLK_STS_ZONE_OPEN_RESOURCE, -ETOOMANYREFS, "open zones exceeded"},
	{BLK_STS_ZONE_ACTIVE_RESOURCE, -EOVERFLOW, "active zones exceeded"},
	{BLK_STS_DURATION_LIMIT, -ETIME, "duration limit exceeded"},
	{BLK_STS_IOERR, -EIO, "I/O"},
};
} // namespace

int blk_status_to_errno(blk_status_t status)
{
	for (const auto &e : status_table)
		if (e.status == status)
			return e.errno_value;
	return -EIO;
}

// Expects a negative errno. One that is not listed, such as -EINVAL, becomes BLK_STS_IOERR and
// would convert back to -EIO.
blk_status_t errno_to_blk_status(int errno_value)
{
	for (const auto &e : status_table)
		if (e.errno_value == errno_value)
			return e.status;
	return BLK_STS_IOERR;
}

const char *blk_status_to_str(blk_status_t status)
{
	for (const auto &e : status_table)
		if (e.status == status)
			return e.name;
	return "<null>";
}

// ---------------------------------------------------------------------------
// Bio sets.

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	*bs = {};
	bs->front_pad = front_pad;
	bs->back_pad = (flags & BIOSET_NEED_BVECS) ? BIO_INLINE_VECS * sizeof(struct bio_vec) : 0;
	bs->pool_size = pool_size;
	bs->flags = flags;
	BioPool *pool = new BioPool(front_pad + sizeof(struct bio) + bs->back_pad);
	pool->bs = bs;
	pool->reserve_free = pool_size;
	bs->pool = pool;
	live_biosets++;
	return 0;
}

void bioset_exit(struct bio_set *bs)
{
	BioPool *pool = bs->pool;
	if (!pool)
		return;
	{
		std::lock_guard<std::mutex> guard(pool->rescue_lock);
		pool->rescuer_stop = true;
		pool->rescue_cv.notify_all();
	}
	if (pool->rescuer.joinable())
		pool->rescuer.join();
	bs->pool = nullptr;
	live_biosets--;
	if (long n = pool->live.load()) {
		// Bios still out would give their memory back to a freed pool;
		// keep the pool (leaked) so that they can.
		report("leak", "bioset_exit: %ld bio(s) of the set still live", n);
		return;
	}
	pool->kept.drain([](std::vector<void *> &mems) {
		for (void *mem : mems)
			free(mem);
	});
	delete pool;
}

// ---------------------------------------------------------------------------
// Allocation and initialisation.

// What bio_init and bio_reset both set: everything but the vector table,
// the pool and the reference count. bi_blkg must be null.
static void bio_reset_state(struct bio *bio, struct block_device *bdev, blk_opf_t opf)
{
	bio->bi_next = nullptr;
	bio->bi_bdev = bdev;
	bio->bi_opf = opf;
	bio->bi_flags = 0;
	bio->bi_ioprio = 0;
	bio->bi_status = BLK_STS_OK;
	bio->bi_iter = {};
	bio->bi_end_io = nullptr;
	bio->bi_private = nullptr;
	bio->bi_vcnt = 0;
	// Stands for the bio's own completion; bio_chain adds one for each child.
	atomic_set(&bio->__bi_remaining, 1);
	if (bdev)
		bio_associate_blkg(bio);
}

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
	      blk_opf_t opf)
{
	// The memory may hold garbage, and bio_associate_blkg would try to drop whatever group it
	// found here.
	bio->bi_blkg = nullptr;
	bio_reset_state(bio, bdev, opf);
	atomic_set(&bio->__bi_cnt, 1);
	bio->bi_max_vecs = max_vecs;
	bio->bi_io_vec = table;
	// A null pool marks a bio whose memory belongs to the caller; bio_put will not free it.
	bio->bi_pool = nullptr;
}

void bio_uninit(struct bio *bio)
{
	if (bio->bi_blkg) {
		blkg_put(bio->bi_blkg);
		bio->bi_blkg = nullptr;
	}
}

void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf)
{
	// With a null bdev the reset makes no new association, so the old group reference has to be
	// dropped here.
	bio_uninit(bio);
	bio_reset_state(bio, bdev, opf);
}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
			     gfp_t gfp_mask, struct bio_set *bs)
{
	if (gfpflags_allow_blocking(gfp_mask))
		might_sleep();
	if (!bs || !bioset_initialized(bs)) {
		report("bug", "bio_alloc_bioset from a bio set that is not initialised");
		return nullptr;
	}
	// A set made without vectors cannot give bios that carry them.
	if (WARN_ON_ONCE(!(bs->flags & BIOSET_NEED_BVECS) && nr_vecs > 0))
		return nullptr;
	if (nr_vecs > BIO_MAX_VECS) {
		report("bug", "BUG: bio_alloc_bioset of %u vectors, more than BIO_MAX_VECS (%u)", nr_vecs, BIO_MAX_VECS);
		return nullptr;
	}

	void *p = alloc_from_pool(bs, gfp_mask);
	if (!p)
		return nullptr;
	struct bio *bio = (struct bio *)((char *)p + bs->front_pad);
	struct bio_vec *table = nullptr;
	if (nr_vecs > BIO_INLINE_VECS) {
		table = (struct bio_vec *)calloc(nr_vecs, sizeof(struct bio_vec));
	} else if (nr_vecs) {
		table = bio->bi_inline_vecs;
		nr_vecs = BIO_INLINE_VECS;
	}
	bio_init(bio, bdev, table, nr_vecs, opf);
	bio->bi_pool = bs;
	live_bios.add(1);
	bs->pool->live.add(1);
	return bio;
}

// Makes a bio with its own position but the source's vector table, so that table must outlive the
// clone.
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs)
{
	struct bio *bio = bio_alloc_bioset(bdev, 0, bio_src->bi_opf, gfp, bs);
	if (!bio)
		return nullptr;
	// Makes bio_add_page refuse the clone, which would otherwise write into the shared table.
	bio_set_flag(bio, BIO_CLONED);
	bio->bi_ioprio = bio_src->bi_ioprio;
	bio->bi_iter = bio_src->bi_iter;
	// The remapped mark holds for one device, so it is carried over only when the clone targets
	// the same one.
	if (bio->bi_bdev == bio_src->bi_bdev && bio_flagged(bio_src, BIO_REMAPPED))
		bio_set_flag(bio, BIO_REMAPPED);
	if (bio->bi_bdev)
		bio_clone_blkg_association(bio, bio_src);
	bio->bi_io_vec = bio_src->bi_io_vec;
	return bio;
}

// Without an earlier bio_get the flag is clear and the first put frees the bio at once. After one
// bio_get the count is 2, so the second put frees it.
void bio_put(struct bio *bio)
{
	if (bio_flagged(bio, BIO_REFFED)) {
		if (atomic_read(&bio->__bi_cnt) <= 0) {
			report("bug", "bio_put of a bio without references");
			return;
		}
		if (!atomic_dec_and_test(&bio->__bi_cnt))
			return;
	}
	if (!bio->bi_pool) {
		report("warn", "bio_put of a bio that no bio set allocated");
		bio_uninit(bio);
		return;
	}
	bio_uninit(bio);
	free_bio_memory(bio);
}

// ---------------------------------------------------------------------------
// Vectors and iteration.

// Bytes from the start of page to the end of the block it belongs to.
static unsigned long block_bytes_from(struct page *page)
{
	struct page *head = compound_head(page);
	if (!head)
		return PAGE_SIZE;
	// For the second page of an order 2 block this gives (4 - 1) pages.
	return ((1UL << head->order) - (unsigned long)(page - head)) * PAGE_SIZE;
}

// Checks nothing: the caller must know that a vector is free and that bi_size will not overflow.
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = off;
	bio->bi_iter.bi_size += len;
	bio->bi_vcnt++;
}

// Adds the whole range or nothing, so the result is len or 0.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
		return 0;
	// A vector stays inside the page's block (one page, or a compound block).
	if (WARN_ON_ONCE((unsigned long)offset + len > block_bytes_from(page)))
		return 0;
	// Written as a subtraction because bi_size + len could itself wrap.
	if (bio->bi_iter.bi_size > UINT_MAX - len)
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *last = &bio->bi_io_vec[bio->bi_vcnt - 1];
		// A range that continues the last vector on the same page extends it: 512 bytes at 0
		// followed by 512 at 512 make one vector of 1024. This works even when the table is full.
		if (last->bv_page == page && last->bv_offset + last->bv_len == offset) {
			last->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	__bio_add_page(bio, page, len, offset);
	return (int)len;
}

// Moves the index, the offset within the vector and the remaining size; bi_sector is left to the
// caller.
void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	if (WARN_ON_ONCE(bytes > iter->bi_size)) {
		iter->bi_size = 0;
		return;
	}
	iter->bi_size -= bytes;
	// Counts from the start of the current vector. With two vectors of 4096 and 1024 bytes done,
	// advancing 4096 gives 5120, which ends at index 1 with 1024 done.
	bytes += iter->bi_bvec_done;
	unsigned int idx = iter->bi_idx;
	// The test for zero bytes stops the loop from reading beyond the table when the advance ends
	// exactly at its last vector.
	while (bytes && bytes >= bv[idx].bv_len) {
		bytes -= bv[idx].bv_len;
		idx++;
	}
	iter->bi_idx = idx;
	iter->bi_bvec_done = bytes;
}

struct bio_vec bvec_iter_page_seg(const struct bio_vec *vec, struct bvec_iter iter)
{
	const struct bio_vec *bv = &vec[iter.bi_idx];
	unsigned int offset = bv->bv_offset + iter.bi_bvec_done;
	struct bio_vec seg;
	// An offset beyond the first page is turned into a later page and an offset inside it. With
	// 4096-byte pages, offset 5000 becomes the next page at 904.
	seg.bv_page = bv->bv_page + (offset >> PAGE_SHIFT);
	seg.bv_offset = offset & (PAGE_SIZE - 1);
	// The length is the smallest of what is left of the vector, of the I/O and of the page.
	seg.bv_len = std::min(bv->bv_len - iter.bi_bvec_done, iter.bi_size);
	seg.bv_len = std::min<unsigned int>(seg.bv_len, PAGE_SIZE - seg.bv_offset);
	return seg;
}

bool bio_next_segment_all(const struct bio *bio, struct bvec_iter_all *iter)
{
	// Goes by bi_vcnt and not bi_iter, so it still finds the pages after the bio has been
	// advanced; a clone has bi_vcnt 0 and yields nothing.
	if (iter->idx >= bio->bi_vcnt)
		return false;
	const struct bio_vec *bv = &bio->bi_io_vec[iter->idx];
	unsigned int offset = bv->bv_offset + iter->done;
	iter->bv.bv_page = bv->bv_page + (offset >> PAGE_SHIFT);
	iter->bv.bv_offset = offset & (PAGE_SIZE - 1);
	iter->bv.bv_len = std::min<unsigned int>(bv->bv_len - iter->done, PAGE_SIZE - iter->bv.bv_offset);
	iter->done += iter->bv.bv_len;
	if (iter->done >= bv->bv_len) {
		iter->idx++;
		iter->done = 0;
	}
	return true;
}

void bio_advance(struct bio *bio, unsigned int bytes)
{
	bio->bi_iter.bi_sector += bytes >> 9;
	// These operations carry a size but no vectors to step through, so only the size shrinks,
	// stopping at 0.
	if (bio_no_advance_iter(bio)) {
		bio->bi_iter.bi_size -= std::min(bytes, bio->bi_iter.bi_size);
		return;
	}
	bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
}

// ---------------------------------------------------------------------------
// Splitting, chaining and completion.

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
	// Both parts must be non-empty, so splitting at the full length is refused as well.
	if (sectors <= 0 || (unsigned)sectors >= bio_sectors(bio)) {
		report("bug", "bio_split of %d sectors from a bio of %u", sectors, bio_sectors(bio));
		return nullptr;
	}
	if (WARN_ON_ONCE(bio_op(bio) == REQ_OP_ZONE_APPEND))
		return nullptr;
	struct bio *split = bio_alloc_clone(bio->bi_bdev, bio, gfp, bs);
	if (!split)
		return nullptr;
	// The clone copied the original's position, so it has to be made before the original moves on.
	split->bi_iter.bi_size = (unsigned)sectors << 9;
	bio_advance(bio, split->bi_iter.bi_size);
	if (bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(split, BIO_TRACE_COMPLETION);
	return split;
}

static void bio_chain_endio(struct bio *bio);

// Makes the parent's completion wait for the child: its count goes from 1 to 2, and its own
// bio_endio and the child's each take one off. It uses the child's bi_private and bi_end_io.
void bio_chain(struct bio *bio, struct bio *parent)
{
	if (bio->bi_private || bio->bi_end_io)
		report("bug", "bio_chain of a bio that already has a completion");
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	bio_inc_remaining(parent);
}

// The child's share of its parent: first error wins, then the child goes.
// Children of one parent may end at once: the look and the store are
// single, unordered accesses, as Linux makes them; the parent's own end
// comes after every child's through its remaining count.
static struct bio *__bio_chain_endio(struct bio *bio)
{
	struct bio *parent = (struct bio *)bio->bi_private;
	if (bio->bi_status && !READ_ONCE(parent->bi_status))
		WRITE_ONCE(parent->bi_status, bio->bi_status);
	bio_put(bio);
	return parent;
}

// bio_endio recognises this function by its address and does the same work in its loop, so the
// body runs only when bi_end_io is called directly.
static void bio_chain_endio(struct bio *bio)
{
	bio_endio(__bio_chain_endio(bio));
}

static bool bio_remaining_done(struct bio *bio)
{
	// The count matters only for a bio that had children chained to it.
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	if (atomic_read(&bio->__bi_remaining) <= 0) {
		report("bug", "bio_endio of a chained bio with no completions outstanding");
		return false;
	}
	if (atomic_dec_and_test(&bio->__bi_remaining)) {
		// The count is now 0, so with the flag left set a later bio_endio of the same bio would be
		// reported as a bug.
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

void bio_endio(struct bio *bio)
{
again:
	if (!bio_remaining_done(bio))
		return;
	// Chained children end into their parents in a loop, not by recursion.
	if (bio->bi_end_io == bio_chain_endio) {
		bio = __bio_chain_endio(bio);
		goto again;
	}
	// The group reference goes before the callback, because the callback may free the bio; nothing
	// touches it afterwards.
	bio_uninit(bio);
	if (bio->bi_end_io)
		bio->bi_end_io(bio);
}

// ---------------------------------------------------------------------------
// Devices and cgroups.

void blkg_get(struct blkcg_gq *blkg)
{
	atomic_inc(&blkg->refcnt);
}

void blkg_put(struct blkcg_gq *blkg)
{
	if (atomic_dec_and_test(&blkg->refcnt))
		delete blkg;
}

// A bio whose device is missing or has no queue ends up with no group, and its former one is
// released.
void bio_associate_blkg(struct bio *bio)
{
	struct blkcg_gq *blkg = nullptr;
	if (bio->bi_bdev && bio->bi_bdev->bd_queue)
		blkg = bio->bi_bdev->bd_queue->root_blkg;
	// The new reference is taken before the old one is dropped: both may be the same group, which
	// the put could otherwise delete.
	if (blkg)
		blkg_get(blkg);
	if (bio->bi_blkg)
		blkg_put(bio->bi_blkg);
	bio->bi_blkg = blkg;
}

void bio_clone_blkg_association(struct bio *dst, struct bio *src)
{
	if (src->bi_blkg)
		blkg_get(src->bi_blkg);
	if (dst->bi_blkg)
		blkg_put(dst->bi_blkg);
	dst->bi_blkg = src->bi_blkg;
}

void bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_REMAPPED);
	// The throttled mark survives when the device stays the same.
	if (bio->bi_bdev != bdev)
		bio_clear_flag(bio, BIO_BPS_THROTTLED);
	bio->bi_bdev = bdev;
	bio_associate_blkg(bio);
}

// ---------------------------------------------------------------------------
// Waiting for one bio.

namespace {
// Lives on the stack of submit_bio_wait, so it is gone once that function returns.
struct BioWait {
	struct task_struct *task;
	std::atomic<bool> done{false};
};

void submit_bio_wait_endio(struct bio *bio)
{
	BioWait *wait = (BioWait *)bio->bi_private;
	struct task_struct *task = wait->task;
	// The task is read and pinned before done is set: from then on the waiter may return, taking
	// the BioWait with it.
	get_task_struct(task);
	wait->done.store(true);
	wake_up_process(task);
	put_task_struct(task);
}
} // namespace

// Replaces the bio's bi_private and bi_end_io and sleeps until it completes. The bio is not
// released, so the caller still has to put it.
int submit_bio_wait(struct bio *bio)
{
	might_sleep();
	BioWait wait;
	wait.task = current;
	bio->bi_private = &wait;
	bio->bi_end_io = submit_bio_wait_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	for (;;) {
		// Set before done is tested, so a completion that arrives between the test and io_schedule
		// makes the task runnable again and the wake-up is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (wait.done.load())
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return blk_status_to_errno(bio->bi_status);
}
