// Session records and their registries (lookups, user counts, error and
// shutdown flags, release), and the queue of bios between the I/O path and
// a session's service thread: many producers (completions, the snapshot
// device), one consumer.
#include "kernel/types.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "driver/cow.h"
#include "driver/log.h"
#include "driver/session.h"

#include <cstring>

void init_io_thread(struct io_thread *iot)
{
	init_waitqueue_head(&iot->io_wait);
	init_waitqueue_head(&iot->queue_wait);
	atomic_set(&iot->started, 0);
	iot->thread_pos = 0;
	spin_lock_init(&iot->bio_list_lock);
	atomic_set(&iot->bio_list_count, 0);
	bio_list_init(&iot->bio_list);
}

void init_io_thread_info(struct io_thread_info *ti)
{
	atomic_set(&ti->io_threads_started, 0);
	atomic_set(&ti->io_threads_stop, 0);
	spin_lock_init(&ti->io_threads_lock);
	init_completion(&ti->io_thread_done);
}

void queue_bio(struct io_thread_info *ti, struct bio *bio)
{
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	atomic_inc(&iot->bio_list_count);
	bio->bi_next = NULL;
	bio_list_add(&iot->bio_list, bio);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	wake_up(&iot->io_wait);
}

/* The wake-up happens after the lock is released: io_threads_lock is a leaf. */
struct bio *dequeue_bio(struct io_thread_info *ti)
{
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;
	struct bio *bio;
	int left = 0;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio = bio_list_pop(&iot->bio_list);
	if (bio) {
		bio->bi_next = NULL;
		left = atomic_dec_return(&iot->bio_list_count);
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);

	if (bio && left <= IO_QUEUE_WAKE_LEVEL)
		wake_up_all(&iot->queue_wait);
	return bio;
}

void stop_io_threads(struct io_thread_info *ti)
{
	struct io_thread *iot = ti->io_threads[0];

	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&iot->started) > 0)
		wake_up(&iot->io_wait);
}

/* ---- session records ---- */

#define SESSION_ERROR_LEN 256

struct cow_session *alloc_cow_session(void)
{
	struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);

	if (cs)
		spin_lock_init(&cs->users_lock);
	return cs;
}

static inline void free_io_threads(struct io_thread_info *ti)
{
	kfree(ti->io_threads[0]);
	ti->io_threads[0] = NULL;
}

/* The record must be stopped and out of the registry; cts is not touched. */
void put_cow_session(struct cow_session *cs)
{
	if (!cs) {
		LOG_ERROR("%s: cs == NULL!", "put_cow_session");
		return;
	}
	kfree(cs->errorMsg);
	if (cs->thread_info) {
		free_io_threads(cs->thread_info);
		kfree(cs->thread_info);
	}
	kfree(cs->snap_info);
	kfree(cs->other_info);
	if (cs->ssb)
		put_ssb(cs->ssb);
	if (cs->copying)
		free_spbm(cs->copying);
	if (cs->cowed)
		free_spbm(cs->cowed);
	if (cs->reading)
		free_spbm(cs->reading);
	if (cs->em)
		free_extent_map(cs->em);
	bioset_exit(&cs->bioset);
	if (cs->bdev)
		bdev_fput(cs->bdev_file);
	kfree(cs);
}

/* The next entry is read before the current one goes. */
void put_all_cow_sessions(void)
{
	struct cow_session *cs, *next;

	list_for_each_entry_safe(cs, next, &session_list_head, list)
		put_cow_session(cs);
}

/* Completions give users back, so users_lock is taken with interrupts off. */
void inc_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	if (cs->cs_users > 0)
		cs->cs_users--;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
	unsigned long flags;
	u64 n;

	spin_lock_irqsave(&cs->users_lock, flags);
	n = cs->cs_users;
	spin_unlock_irqrestore(&cs->users_lock, flags);
	return n;
}

int is_error(struct cow_session *cs)
{
	return atomic_read(&cs->error) != 0;
}

int is_shutdown(struct cow_session *cs)
{
	return atomic_read(&cs->sd) != 0;
}

int is_valid_session(struct cow_session *cs)
{
	return !is_shutdown(cs) && !is_error(cs);
}

/*
 * Only the first failure is kept: of racing callers, the one that raises
 * the flag writes its message. The buffer always stays NUL-terminated.
 */
void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	if (!cs || atomic_cmpxchg(&cs->error, 0, 1) != 0)
		return;
	if (cs->errorMsg && errorMsg) {
		strncpy(cs->errorMsg, errorMsg, SESSION_ERROR_LEN - 1);
		cs->errorMsg[SESSION_ERROR_LEN - 1] = '\0';
	}
}

void set_close_files(struct cow_session *cs)
{
	atomic_inc(&cs->close_files);
}

int close_files(struct cow_session *cs)
{
	return atomic_read(&cs->close_files) != 0;
}

int is_orv_process(void)
{
	return strncmp(current->comm, "orv", 3) == 0;
}

/* ---- lookups ---- */

/* The session's disk, and its device's sectors with the one after the end. */
static inline bool session_covers(struct cow_session *cs, struct gendisk *disk, sector_t sector)
{
	sector_t start = cs->bdev->bd_start_sect;

	return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor &&
	       start <= sector && sector <= start + cs->bdev->bd_nr_sectors;
}

/* Submission path: the allocation may sleep but must not start I/O. */
static inline struct session_node *alloc_session_node(void)
{
	struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);

	if (!node)
		node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	return node;
}

/* Appends a node holding a user reference on cs; false when none could be had. */
static bool add_session_node(struct cow_session *cs, struct list_head *lh)
{
	struct session_node *node = alloc_session_node();

	if (!node) {
		LOG_ERROR("Could not allocate session node!");
		return false;
	}
	inc_users(cs);
	node->cs = cs;
	list_add_tail(&node->list, lh);
	return true;
}

sector_t get_cow_sessions(struct bio *bio, struct list_head *lh)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	struct cow_session *cs;
	sector_t added = 0;

	list_for_each_entry(cs, &session_list_head, list)
		if (session_covers(cs, disk, sector) && !is_error(cs) && !is_shutdown(cs) &&
		    add_session_node(cs, lh))
			added++;
	return added;
}

static inline void put_session_node(struct session_node *node)
{
	list_del(&node->list);
	dec_users(node->cs);
	node->cs = NULL;
	kfree(node);
}

void put_cow_sessions(struct list_head *lh)
{
	struct session_node *node, *next;

	list_for_each_entry_safe(node, next, lh, list)
		put_session_node(node);
	INIT_LIST_HEAD(lh);
}

int get_all_sessions(struct list_head *lh)
{
	struct cow_session *cs;
	int added = 0;

	list_for_each_entry(cs, &session_list_head, list)
		if (add_session_node(cs, lh))
			added++;
	return added;
}

struct cow_session *get_cow_session(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		if (session_covers(cs, disk, bio->bi_iter.bi_sector) && !is_error(cs))
			return cs;
	return NULL;
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		if (cs->clone_id == id)
			return cs;
	return NULL;
}

/* The first tracker of the bio's range decides, even when it missed a write. */
struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
		if (cts->major == disk->major && cts->first_minor == disk->first_minor &&
		    cts->start_sect <= sector && sector <= cts->start_sect + cts->nr_sects)
			return atomic_read(&cts->missed_write) ? NULL : cts;
	return NULL;
}

/* Same disk, same place, same length: a moved or resized partition is new. */
struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
		if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
		    cts->start_sect == cs->bdev->bd_start_sect && cts->nr_sects == cs->bdev->bd_nr_sectors)
			return cts;
	return NULL;
}

int get_cow_session_count(void)
{
	return (int)list_count_nodes(&session_list_head);
}
