// The submission path: checks and partition remapping of submit_bio_noacct,
// the per-task bio lists that turn recursion into a loop, dispatch to a
// disk's submit_bio or to its request queue, and entering and draining
// a queue.
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/disk_emul.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"

namespace kmodel {

// Tasks waiting for a draining queue to empty.
struct QueueHost {
	std::mutex lock;
	std::vector<struct task_struct *> drain_waiters;
};

QueueHost *queue_host_new()
{
	return new QueueHost;
}

void queue_host_free(QueueHost *host)
{
	delete host;
}

} // namespace kmodel

using namespace kmodel;

// ---------------------------------------------------------------------------
// Entering and draining a queue.

// Called with q->host->lock held.
static void wake_drain_waiters_locked(struct request_queue *q)
{
	std::vector<struct task_struct *> waiters;
	waiters.swap(q->host->drain_waiters);
	for (struct task_struct *t : waiters)
		wake_up_process(t);
}

static bool queue_frozen(struct request_queue *q)
{
	return atomic_read(&q->mq_freeze_depth) != 0;
}

/*
 * The last reference goes under the host lock that a drain checks the count
 * under: a drain that sees the count reach 0 may free the queue at once, so
 * whoever dropped it must be done with the queue before the drain can look.
 */
void blk_queue_exit(struct request_queue *q)
{
	if (atomic_add_unless(&q->q_usage_counter, -1, 1))
		return;
	std::lock_guard<std::mutex> guard(q->host->lock);
	if (!atomic_dec_and_test(&q->q_usage_counter))
		return;
	if (blk_queue_dying(q))
		wake_drain_waiters_locked(q);
	if (queue_frozen(q))
		wake_up_all(&q->mq_freeze_wq);
}

// The usage reference of a queue that is neither frozen nor dying.
static bool queue_try_enter(struct request_queue *q)
{
	atomic_inc(&q->q_usage_counter);
	if (!queue_frozen(q) && !blk_queue_dying(q))
		return true;
	blk_queue_exit(q);
	return false;
}

int bio_queue_enter(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	for (;;) {
		if (queue_try_enter(q))
			return 0;
		if (blk_queue_dying(q))
			break;
		if (bio->bi_opf & REQ_NOWAIT) {
			bio_wouldblock_error(bio);
			return -EAGAIN;
		}
		wait_event(q->mq_freeze_wq, !queue_frozen(q) || blk_queue_dying(q));
	}
	bio_io_error(bio);
	return -ENODEV;
}

void blk_freeze_queue_start(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	atomic_inc(&q->mq_freeze_depth);
	mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, atomic_read(&q->q_usage_counter) == 0);
}

long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout)
{
	return wait_event_timeout(q->mq_freeze_wq, atomic_read(&q->q_usage_counter) == 0, timeout);
}

void blk_mq_freeze_queue(struct request_queue *q)
{
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}

void blk_mq_unfreeze_queue(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	int depth = atomic_dec_return(&q->mq_freeze_depth);
	if (WARN_ON_ONCE(depth < 0))
		atomic_inc(&q->mq_freeze_depth);
	mutex_unlock(&q->mq_freeze_lock);
	if (depth == 0)
		wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_start_drain(struct request_queue *q)
{
	set_bit(QUEUE_FLAG_DYING, &q->queue_flags);
	smp_mb();
	// Entries waiting for a thaw end now.
	wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_wait_drained(struct request_queue *q)
{
	might_sleep();
	for (;;) {
		{
			std::lock_guard<std::mutex> guard(q->host->lock);
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&q->q_usage_counter) == 0)
				break;
			q->host->drain_waiters.push_back(current);
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	std::lock_guard<std::mutex> guard(q->host->lock);
	auto &w = q->host->drain_waiters;
	w.erase(std::remove(w.begin(), w.end(), current), w.end());
}

void blk_start_plug(struct blk_plug *plug)
{
	(void)plug;
}

void blk_finish_plug(struct blk_plug *plug)
{
	(void)plug;
}

// ---------------------------------------------------------------------------
// Multi-queue disks.

// Cuts the front off a bio that the queue's limits do not allow in one
// piece; the rest is chained and submitted again.
static struct bio *split_to_limits(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	const struct queue_limits *lim = &q->limits;
	unsigned lbs = lim->logical_block_size;
	if ((bio->bi_iter.bi_size & (lbs - 1)) || ((bio->bi_iter.bi_sector << SECTOR_SHIFT) & (lbs - 1))) {
		bio_io_error(bio);
		return nullptr;
	}
	unsigned max;
	switch (bio_op(bio)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		max = lim->max_discard_sectors;
		break;
	case REQ_OP_WRITE_ZEROES:
		max = lim->max_write_zeroes_sectors;
		break;
	default:
		max = lim->max_sectors;
		break;
	}
	max &= ~((lbs >> SECTOR_SHIFT) - 1);
	if (!max || bio_sectors(bio) <= max)
		return bio;
	struct bio *split = bio_split(bio, (int)max, GFP_NOIO, disk_split_bioset(q->disk));
	if (!split) {
		bio_io_error(bio);
		return nullptr;
	}
	bio_chain(split, bio);
	submit_bio_noacct(bio);
	return split;
}

void blk_mq_submit_bio(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	if (bio_queue_enter(bio))
		return;
	if (!queue_is_mq(q)) {
		// A bio-based disk has no request queue to take the bio.
		bio_io_error(bio);
		blk_queue_exit(q);
		return;
	}
	bio = split_to_limits(bio);
	if (!bio) {
		blk_queue_exit(q);
		return;
	}
	blk_status_t status = q->mq_ops->queue_bio(q, bio);
	if (status != BLK_STS_OK) {
		// No request was made: the reference goes with the bio.
		bio->bi_status = status;
		bio_endio(bio);
		blk_queue_exit(q);
	}
}

void blk_mq_complete_bio(struct request_queue *q, struct bio *bio)
{
	if (bio->bi_iter.bi_size)
		bio_advance(bio, bio->bi_iter.bi_size);
	bio_endio(bio);
	blk_queue_exit(q);
}

// ---------------------------------------------------------------------------
// The submission loop.

static void __submit_bio(struct bio *bio)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	if (!bdev_test_flag(bio->bi_bdev, BD_HAS_SUBMIT_BIO)) {
		blk_mq_submit_bio(bio);
	} else if (bio_queue_enter(bio) == 0) {
		struct gendisk *disk = bio->bi_bdev->bd_disk;
		if ((bio->bi_opf & REQ_POLLED) && !(disk->queue->limits.features & BLK_FEAT_POLL)) {
			bio->bi_status = BLK_STS_NOTSUPP;
			bio_endio(bio);
		} else {
			disk_fops(disk)->submit_bio(bio);
		}
		blk_queue_exit(disk->queue);
	}
	blk_finish_plug(&plug);
}

// Bio-based: one bio at a time; what a handler submitted is sorted so that
// bios for other queues go first, then those for the same queue, then the
// ones that were pending before the handler ran.
static void __submit_bio_noacct(struct bio *bio)
{
	struct bio_list bio_list_on_stack[2];

	bio_list_init(&bio_list_on_stack[0]);
	bio_list_init(&bio_list_on_stack[1]);
	current->bio_list = bio_list_on_stack;

	do {
		struct request_queue *q = bdev_get_queue(bio->bi_bdev);
		struct bio_list lower, same;

		bio_list_on_stack[1] = bio_list_on_stack[0];
		bio_list_init(&bio_list_on_stack[0]);

		__submit_bio(bio);

		bio_list_init(&lower);
		bio_list_init(&same);
		while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr) {
			if (q == bdev_get_queue(bio->bi_bdev))
				bio_list_add(&same, bio);
			else
				bio_list_add(&lower, bio);
		}
		bio_list_merge(&bio_list_on_stack[0], &lower);
		bio_list_merge(&bio_list_on_stack[0], &same);
		bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
	} while ((bio = bio_list_pop(&bio_list_on_stack[0])));

	current->bio_list = nullptr;
}

// Multi-queue: first in, first out.
static void __submit_bio_noacct_mq(struct bio *bio)
{
	struct bio_list bio_list[2];
	bio_list_init(&bio_list[0]);
	bio_list_init(&bio_list[1]);
	current->bio_list = bio_list;
	do {
		__submit_bio(bio);
	} while ((bio = bio_list_pop(&bio_list[0])));
	current->bio_list = nullptr;
}

static void submit_bio_noacct_nocheck(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(bio, BIO_TRACE_COMPLETION);
	if (current->bio_list)
		bio_list_add(&current->bio_list[0], bio);
	else if (!bdev_test_flag(bio->bi_bdev, BD_HAS_SUBMIT_BIO))
		__submit_bio_noacct_mq(bio);
	else
		__submit_bio_noacct(bio);
}

static bool bio_check_eod(struct bio *bio)
{
	sector_t maxsector = bdev_nr_sectors(bio->bi_bdev);
	unsigned int nr_sectors = bio_sectors(bio);
	if (nr_sectors && (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors)) {
		printk(KERN_INFO "%s: attempt to access beyond end of device\n"
				 "%s: rw=%u, sector=%llu, nr_sectors = %u limit=%llu\n",
		       current->comm, bdev_name(bio->bi_bdev), bio->bi_opf,
		       (unsigned long long)bio->bi_iter.bi_sector, nr_sectors, (unsigned long long)maxsector);
		return true;
	}
	return false;
}

// Partition bios are addressed relative to the partition; the whole disk
// sees them at the partition's start. Done once per submission (BIO_REMAPPED).
static void blk_partition_remap(struct bio *bio)
{
	struct block_device *p = bio->bi_bdev;
	if (bio_sectors(bio))
		bio->bi_iter.bi_sector += p->bd_start_sect;
	bio_set_flag(bio, BIO_REMAPPED);
}

void submit_bio_noacct(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	struct request_queue *q = bdev_get_queue(bdev);
	blk_status_t status = BLK_STS_IOERR;

	might_sleep();
	run_pending_disk_interrupts();

	if ((bio->bi_opf & REQ_NOWAIT) && !bdev_nowait(bdev))
		goto not_supported;
	if (!bio_flagged(bio, BIO_REMAPPED)) {
		if (bio_check_eod(bio))
			goto end_io;
		if (bdev_is_partition(bdev))
			blk_partition_remap(bio);
	}

	// Flushes are filtered here so that a disk without a volatile cache
	// never sees them.
	if (op_is_flush(bio->bi_opf)) {
		if (WARN_ON_ONCE(bio_op(bio) != REQ_OP_WRITE && bio_op(bio) != REQ_OP_ZONE_APPEND))
			goto end_io;
		if (!bdev_write_cache(bdev)) {
			bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
			if (!bio_sectors(bio)) {
				status = BLK_STS_OK;
				goto end_io;
			}
		}
	}

	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE:
		break;
	case REQ_OP_FLUSH:
		// Only made inside the request layer, never sent as a bio.
		goto not_supported;
	case REQ_OP_DISCARD:
		if (!bdev_max_discard_sectors(bdev))
			goto not_supported;
		break;
	case REQ_OP_SECURE_ERASE:
		if (!bdev_max_secure_erase_sectors(bdev))
			goto not_supported;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	default:
		goto not_supported;
	}

	submit_bio_noacct_nocheck(bio);
	return;

not_supported:
	status = BLK_STS_NOTSUPP;
end_io:
	bio->bi_status = status;
	bio_endio(bio);
}

void submit_bio(struct bio *bio)
{
	if (!bio->bi_ioprio)
		bio->bi_ioprio = (unsigned short)__get_task_ioprio(current);
	submit_bio_noacct(bio);
}

namespace kmodel {

void block_symbols_init()
{
	static std::once_flag once;
	std::call_once(once, [] {
		KALLSYMS_ADD(blk_mq_submit_bio);
		KALLSYMS_ADD(submit_bio_noacct);
		KALLSYMS_ADD(submit_bio);
		KALLSYMS_ADD(bio_endio);
		KALLSYMS_ADD(__get_task_ioprio);
	});
}

} // namespace kmodel
