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
#include "kernel/pagecache.h"
#include "kernel/super.h"
#include "kernel/time.h"
#include "kernel/sync.h"
#include "kernel/rcupdate.h"
#include "driver/clone.h"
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

void append_bio(struct io_thread_info *ti, struct bio *bio)
{
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	atomic_inc(&iot->bio_list_count);
	bio->bi_next = NULL;
	bio_list_add(&iot->bio_list, bio);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
}

/*
 * Costs no lock while the thread is awake: it queues itself on io_wait
 * before it looks at the count, and the count went up before the look at
 * the queue (the barrier in wq_has_sleeper), so one of the two sees the other.
 */
void wake_io_thread(struct io_thread_info *ti)
{
	struct io_thread *iot = ti->io_threads[0];

	if (wq_has_sleeper(&iot->io_wait))
		wake_up(&iot->io_wait);
}

void queue_bio(struct io_thread_info *ti, struct bio *bio)
{
	append_bio(ti, bio);
	wake_io_thread(ti);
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

	if (bio && left <= IO_QUEUE_WAKE_LEVEL && wq_has_sleeper(&iot->queue_wait))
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

	return cs;
}

static inline void free_io_threads(struct io_thread_info *ti)
{
	kfree(ti->io_threads[0]);
	ti->io_threads[0] = NULL;
}

/*
 * A tracker that never started was made for this session alone (creation
 * finds only listed trackers) and goes with it; a started one outlives it.
 */
static void put_unstarted_cts(struct ct_session *cts)
{
	if (!cts || atomic_read(&cts->started))
		return;
	put_ssb(cts->ssb);
	kfree(cts);
}

/* Every bio of a hooked disk takes and gives back users, completions too: no lock. */
void inc_users(struct cow_session *cs)
{
	atomic64_inc(&cs->cs_users);
}

/*
 * Waiters for a session's last user sleep on one queue that outlives every
 * session: the put that ends the wait touches nothing of the session after
 * its decrement, so the waiter may free it at once.
 */
static DECLARE_WAIT_QUEUE_HEAD(users_wait);
static atomic_t users_waiters = ATOMIC_INIT(0);

void dec_users(struct cow_session *cs)
{
	/* Fully ordered, so either we see the waiter or it sees our put. */
	if (atomic64_dec_if_positive(&cs->cs_users) == 0 && atomic_read(&users_waiters))
		wake_up_all(&users_wait);
}

/* The users give their references back without any lock of ours. */
static void wait_for_users(struct cow_session *cs)
{
	if (!get_users(cs))
		return;
	atomic_inc(&users_waiters);
	smp_mb();
	wait_event(users_wait, !get_users(cs));
	atomic_dec(&users_waiters);
}

u64 get_users(struct cow_session *cs)
{
	return (u64)atomic64_read(&cs->cs_users);
}

/* The record must be stopped and out of the registry; a started cts stays. */
void put_cow_session(struct cow_session *cs)
{
	if (!cs) {
		LOG_ERROR("%s: cs == NULL!", "put_cow_session");
		return;
	}
	/*
	 * The write interception finds sessions without a lock: one unlinked
	 * just now may still be in a lookup's hands until a grace period has
	 * passed, and its users until they have given it back.
	 */
	synchronize_rcu();
	wait_for_users(cs);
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
	put_unstarted_cts(cs->cts);
	kfree(cs);
}

/* The next entry is read before the current one goes. */
void put_all_cow_sessions(void)
{
	struct cow_session *cs, *next;

	list_for_each_entry_safe(cs, next, &session_list_head, list)
		put_cow_session(cs);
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

/* cs->error: 0 while sound, then the first failure's message being written, then written. */
#define SESSION_ERROR_WRITING 1
#define SESSION_ERROR_WRITTEN 2

/*
 * Only the first failure is kept: of racing callers, the one that raises
 * the flag writes its message. The buffer always stays NUL-terminated.
 */
void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	if (!cs || atomic_cmpxchg(&cs->error, 0, SESSION_ERROR_WRITING) != 0)
		return;
	if (cs->errorMsg && errorMsg) {
		strncpy(cs->errorMsg, errorMsg, SESSION_ERROR_LEN - 1);
		cs->errorMsg[SESSION_ERROR_LEN - 1] = '\0';
	}
	/* Release: a reader that sees the message written sees all of it. */
	atomic_set_release(&cs->error, SESSION_ERROR_WRITTEN);
	/* Its blocks hold no write back any more. */
	wake_session_waiters(cs);
}

/*
 * The first failure's message, NUL-terminated in len bytes, or an empty
 * string while the session is sound. A message still being written is
 * waited for, so that a query never returns part of one. Process context.
 */
void copy_session_error(struct cow_session *cs, char *buf, size_t len)
{
	int state;

	memset(buf, 0, len);
	while ((state = atomic_read_acquire(&cs->error)) == SESSION_ERROR_WRITING)
		cond_resched();
	if (state == SESSION_ERROR_WRITTEN && cs->errorMsg)
		strncpy(buf, cs->errorMsg, len - 1);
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

/* The session's disk, and a sector of its device within span. */
static inline bool session_covers(struct cow_session *cs, struct gendisk *disk, struct sector_span span)
{
	return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor &&
	       span_overlaps(span, cs->bdev->bd_start_sect, cs->bdev->bd_nr_sectors);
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

/*
 * A session that cannot be given a node would let the write pass uncopied:
 * it fails instead. Its tracker, when listed, still records the write
 * through the tracker walk of the interception; an unlisted one would miss
 * it and so loses its changes.
 */
static void session_not_examined(struct cow_session *cs)
{
	invalidate_session(cs, "COW_REQ NODE ALLOC FAILED");
	if (cs->cts && (!atomic_read(&cs->cts->started) || atomic_read(&cs->cts->reset)))
		cts_set_error(cs->cts);
}

/* A session the bio overlaps that still holds writes back. */
static inline bool session_examinable(struct cow_session *cs, struct gendisk *disk, struct sector_span span)
{
	return session_covers(cs, disk, span) && !is_error(cs) && !is_shutdown(cs);
}

/* The interception's lookup for a write: every session the bio overlaps. */
sector_t get_cow_sessions(struct bio *bio, struct list_head *lh)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct sector_span span = bio_span(bio);
	struct cow_session *cs;
	sector_t added = 0;

	list_for_each_entry(cs, &session_list_head, list) {
		if (!session_examinable(cs, disk, span))
			continue;
		if (add_session_node(cs, lh))
			added++;
		else
			session_not_examined(cs);
	}
	return added;
}

/*
 * The sessions the bio overlaps, without references, for a caller inside
 * an RCU read section: that keeps each of them and its bitmaps, as a
 * session is freed only a grace period after it left the list. -1 when
 * there are more than max.
 */
int find_cow_sessions_rcu(struct bio *bio, struct cow_session **out, int max)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct sector_span span = bio_span(bio);
	struct cow_session *cs;
	int n = 0;

	list_for_each_entry_rcu(cs, &session_list_head, list) {
		if (!session_examinable(cs, disk, span))
			continue;
		if (n == max)
			return -1;
		out[n++] = cs;
	}
	return n;
}

/*
 * The write interception's lookup, without a lock of ours: every session the
 * bio overlaps, each with a user reference, at most max of them. Sessions
 * are linked and unlinked with RCU under session_list_lock; a session's
 * stop passes a grace period before it waits for its users, so a reference
 * taken here is either seen by that wait or not taken at all.
 */
int get_cow_sessions_rcu(struct bio *bio, struct cow_session **out, int max)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct sector_span span = bio_span(bio);
	struct cow_session *cs;
	int n = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(cs, &session_list_head, list) {
		if (!session_examinable(cs, disk, span))
			continue;
		if (n == max) {
			/* More sessions than the registry ever holds: not examined. */
			session_not_examined(cs);
			continue;
		}
		inc_users(cs);
		out[n++] = cs;
	}
	rcu_read_unlock();
	return n;
}

void put_cow_sessions_rcu(struct cow_session **sessions, int n)
{
	int i;

	for (i = 0; i < n; i++)
		dec_users(sessions[i]);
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
		if (session_covers(cs, disk, bio_span(bio)) && !is_error(cs))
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

bool cts_covers(struct ct_session *cts, struct gendisk *disk, struct sector_span span)
{
	return cts->major == disk->major && cts->first_minor == disk->first_minor &&
	       span_overlaps(span, cts->start_sect, cts->nr_sects);
}

/* The first tracker the bio overlaps decides, even when it missed a write. */
struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
		if (cts_covers(cts, disk, bio_span(bio)))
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

/* ---- session creation ---- */

#define SESSION_BIOSET_SIZE 256
#define BACKING_CHUNK_BYTES 131072

/*
 * The filesystem mounted on bdev, read as its holder: 0 and its block size,
 * or -1 when no filesystem holds the device (a device claimed by another
 * driver has another holder kind and is refused too).
 */
static int mounted_block_size(struct block_device *bdev, u32 *blk_size)
{
	struct super_block *sb = NULL;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder && bdev->bd_holder_ops == &fs_holder_ops)
		sb = (struct super_block *)bdev->bd_holder;
	if (sb)
		*blk_size = (u32)sb->s_blocksize;
	mutex_unlock(&bdev->bd_holder_lock);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb ? 0 : -1;
}

/* The per-session records, each after its own message on failure. */
static int alloc_session_records(struct cow_session *cs, int M, int m)
{
	cs->errorMsg = (char *)kzalloc(SESSION_ERROR_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		LOG_ERROR("could not allocate error message storage!");
		return -1;
	}
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
	if (!cs->thread_info) {
		LOG_ERROR("cound not allocate thread info storage for (%d,%d).", M, m);
		return -1;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		LOG_ERROR("could not allocate snap info storage for (%d,%d).", M, m);
		return -1;
	}
	cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
	if (!cs->other_info) {
		LOG_ERROR("could not allocate other info storage for (%d,%d).", M, m);
		return -1;
	}
	return 0;
}

/* A request string that fills its whole field has no end: refused. */
static bool request_string_ok(const char *str, size_t field, const char *what, int M, int m)
{
	if (strnlen(str, field) < field)
		return true;
	LOG_ERROR("snapshot request for (%d,%d) has an unterminated %s.", M, m, what);
	return false;
}

/*
 * The names of the request; a cut backing-file name would name another
 * file, so a request whose strings do not fit is refused instead.
 */
static int copy_request_names(struct other_info *oi, const struct snap_shot_request *ssr, int replica, int M,
			      int m)
{
	int len;

	if (!request_string_ok(ssr->device_name, sizeof(ssr->device_name), "device name", M, m) ||
	    !request_string_ok(ssr->device_path, sizeof(ssr->device_path), "device path", M, m) ||
	    !request_string_ok(ssr->backing_file, sizeof(ssr->backing_file), "backing file", M, m) ||
	    !request_string_ok(ssr->backing_dev, sizeof(ssr->backing_dev), "backing device", M, m))
		return -1;
	len = snprintf(oi->backing_file, sizeof(oi->backing_file), "%s.cow_ztk%d", ssr->backing_file, replica);
	if (len < 0 || (size_t)len >= sizeof(oi->backing_file)) {
		LOG_ERROR("backing file name for (%d,%d) is too long.", M, m);
		return -1;
	}
	strcpy(oi->device_name, ssr->device_name);
	strcpy(oi->device_path, ssr->device_path);
	strcpy(oi->backing_device, ssr->backing_dev);
	return 0;
}

static int create_bitmaps(struct cow_session *cs, u64 bits, int M, int m)
{
	if (init_spbm(&cs->copying, bits)) {
		LOG_ERROR("could not create copying spbm for (%d,%d).", M, m);
		return -1;
	}
	if (init_spbm(&cs->cowed, bits)) {
		LOG_ERROR("could not create cowed spbm for (%d,%d).", M, m);
		return -1;
	}
	if (init_spbm(&cs->reading, bits)) {
		LOG_ERROR("could not create reading spbm for (%d,%d).", M, m);
		return -1;
	}
	return 0;
}

static int new_io_threads(struct io_thread_info *ti)
{
	int i;

	for (i = 0; i < IO_THREADS_PER_SESSION; i++) {
		ti->io_threads[i] = (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
		if (!ti->io_threads[i]) {
			LOG_ERROR("Failed to alloc %dth iothread", i);
			while (--i >= 0) {
				kfree(ti->io_threads[i]);
				ti->io_threads[i] = NULL;
			}
			return -1;
		}
		init_io_thread(ti->io_threads[i]);
	}
	init_io_thread_info(ti);
	return 0;
}

static struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

static void populate_cts_cs(struct ct_session *cts, struct cow_session *cs)
{
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->nr_sects = cs->bdev->bd_nr_sectors;
	cts->start_sect = cs->bdev->bd_start_sect;
	cts->ssb = cs->ssb;
	grab_ssb(cts->ssb);
}

/* A tracker still on a hook record the disk no longer links: moved over. */
static void repair_stale_cts(struct ct_session *cts, struct cow_session *cs)
{
	LOG_INFO("Found old chage tracking with stale ssb!");
	LOG_INFO("Attempting to unmapp stale ssb!");
	unset_sb(cts->ssb);
	put_ssb(cts->ssb);
	atomic_set(&cts->mapped, 0);
	cts_set_error(cts);
	cts->ssb = cs->ssb;
	grab_ssb(cts->ssb);
}

/* workLock held: every writer of ct_list_head holds it too. */
static int attach_cts(struct cow_session *cs, int M, int m)
{
	struct ct_session *cts = get_cts_session_cs(cs);

	if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			LOG_ERROR("could not create new change tracking session for device:(%d,%d).", M, m);
			return -1;
		}
		populate_cts_cs(cts, cs);
	} else if (cts->ssb != cs->ssb) {
		repair_stale_cts(cts, cs);
	}
	cs->cts = cts;
	return 0;
}

/* Everything after the open: null after its message, the record released. */
static struct cow_session *build_cow_session(struct snap_shot_request *ssr, struct file *bdev_file, dev_t dev,
					     u32 blk_size, int replica)
{
	struct block_device *bdev = file_bdev(bdev_file);
	int M = (int)MAJOR(dev), m = (int)MINOR(dev);
	struct cow_session *cs;

	cs = alloc_cow_session();
	if (!cs) {
		LOG_ERROR("could not allocate new cow session for (%d,%d).", M, m);
		bdev_fput(bdev_file);
		return NULL;
	}
	if (alloc_session_records(cs, M, m))
		goto fail_unopened;
	if (!bdev->bd_disk) {
		LOG_ERROR("could not get disk capacity from the disk for (%d,%d).", M, m);
		LOG_ERROR("please check that the device (%d,%d) is mounted!", M, m);
		goto fail_unopened;
	}
	cs->dev = dev;
	cs->major = bdev->bd_disk->major;
	cs->first_minor = bdev->bd_disk->first_minor;
	cs->bdev = bdev;
	cs->bdev_file = bdev_file;
	cs->blk_size = blk_size;
	cs->chunk_len = BACKING_CHUNK_BYTES / blk_size;

	cs->ssb = get_ssb(bdev->bd_disk);
	if (!cs->ssb) {
		LOG_ERROR("could not get saved submit_bio container for device!");
		goto fail;
	}
	if (bioset_init(&cs->bioset, SESSION_BIOSET_SIZE, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER)) {
		LOG_ERROR("could not allocate the bio set pool!");
		goto fail;
	}
	cs->hw_sector_size = bdev_physical_block_size(bdev);
	if (copy_request_names(cs->other_info, ssr, replica, M, m))
		goto fail;
	sema_init(&cs->em_lock, 1);
	if (!init_extent_map(&cs->em)) {
		LOG_ERROR("could not create em for (%d,%d).", M, m);
		goto fail;
	}
	if (create_bitmaps(cs, (u64)bdev->bd_nr_sectors * SECTOR_SIZE / blk_size + 1, M, m))
		goto fail;
	if (new_io_threads(cs->thread_info)) {
		LOG_ERROR("could not allocate io thread info for (%d,%d).", M, m);
		goto fail;
	}
	cs->bfree = ssr->bfree;
	memset(cs->errorMsg, 0, SESSION_ERROR_LEN);
	cs->mode = ssr->mode;
	if ((cs->mode & CHANGE_TRACKING) && attach_cts(cs, M, m))
		goto fail;
	cs->set_sb = 0;
	return cs;

fail_unopened:
	bdev_fput(bdev_file);
fail:
	put_cow_session(cs);
	return NULL;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
	int replica = next_replica();
	dev_t dev = MKDEV(ssr->major, ssr->minor);
	int M = (int)MAJOR(dev), m = (int)MINOR(dev);
	struct file *bdev_file;
	u32 blk_size = 0;

	bdev_file = bdev_file_open_by_dev(dev, BLK_OPEN_READ, NULL, NULL);
	if (IS_ERR(bdev_file)) {
		LOG_ERROR("could not get block device info for (%d,%d), please check that the device is mounted: %ld",
			  M, m, PTR_ERR(bdev_file));
		return NULL;
	}
	if (mounted_block_size(file_bdev(bdev_file), &blk_size)) {
		LOG_ERROR("please check that the device (%d,%d) is mounted!", M, m);
		bdev_fput(bdev_file);
		return NULL;
	}
	/* A copy-out holds one block in one page. */
	if (blk_size == 0 || blk_size > PAGE_SIZE) {
		LOG_ERROR("block size %u of device (%d,%d) is not supported.", blk_size, M, m);
		bdev_fput(bdev_file);
		return NULL;
	}
	return build_cow_session(ssr, bdev_file, dev, blk_size, replica);
}

/* ---- session start and stop ---- */

#define SNAPSHOT_SETTLE_MS 200

void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *timeDiff)
{
	timeDiff->tv_sec = end->tv_sec - start->tv_sec;
	timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
	if (timeDiff->tv_nsec < 0) {
		timeDiff->tv_nsec += NSEC_PER_SEC;
		timeDiff->tv_sec--;
	}
}

static inline void current_kernel_time(struct timespec64 *ts)
{
	ktime_get_coarse_real_ts64(ts);
}

/* Lookups already walking the list may still find the session until a grace period has passed. */
void unlink_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_rcu(&cs->list);
	up(&session_list_lock);
}

/* Cached data out and the device cache flushed: 0, or the kernel's error. */
static int flush_source(struct cow_session *cs, int M, int m)
{
	int ret;

	ret = filemap_write_and_wait_range(cs->bdev->bd_mapping, 0, LLONG_MAX);
	if (ret) {
		LOG_ERROR("filemap_write_and_wait failed for block device (%d,%d).", M, m);
		return ret;
	}
	ret = blkdev_issue_flush(cs->bdev);
	if (ret && ret != -EOPNOTSUPP) {
		LOG_ERROR("blkdev_issue_flush failed for block device (%d,%d).", M, m);
		return ret;
	}
	return 0;
}

static void fill_snap_times(struct snap_info *si, struct timespec64 *freeze, struct timespec64 *after_freeze,
			    struct timespec64 *thaw)
{
	struct timespec64 diff;

	calcTimeDiff(freeze, after_freeze, &diff);
	si->sec_get_freez = diff.tv_sec;
	si->nsec_get_freez = diff.tv_nsec;
	calcTimeDiff(freeze, thaw, &diff);
	si->sec_froze = diff.tv_sec;
	si->nsec_froze = diff.tv_nsec;
}

/*
 * A bio that found nowhere to go may have ended the interception between
 * set_sb and the linking, before the session could be failed with the
 * others of its disk. session_list_lock held.
 */
static void fail_unless_intercepted(struct cow_session *cs)
{
	if (READ_ONCE(cs->bdev->bd_disk->fops)->submit_bio == cow_request)
		return;
	invalidate_session(cs, "INTERCEPTION ENDED");
	cts_set_error(cs->cts);
}

/*
 * The hook, the list entry and the started tracker all come into being
 * while the filesystem is frozen. set_sb records that this session holds a
 * mapping share, so that the stop gives back only a share it took.
 */
int start_cow_session(struct cow_session *cs)
{
	struct timespec64 freeze_time, after_freeze_time, thaw_time;
	int M = (int)MAJOR(cs->dev), m = (int)MINOR(cs->dev);
	int ret;

	if (!cs->bdev) {
		LOG_ERROR("could not get block device for device (%d,%d).", M, m);
		return 1;
	}
	if (!cs->ssb) {
		LOG_ERROR("could not get saved submit_bio container for device (%d,%d).", M, m);
		return 1;
	}
	ret = flush_source(cs, M, m);
	if (ret)
		return ret;
	msleep(SNAPSHOT_SETTLE_MS);
	cond_resched();

	current_kernel_time(&freeze_time);
	ret = bdev_freeze(cs->bdev);
	if (ret) {
		LOG_ERROR("could not freeze block device (%d,%d).", M, m);
		return ret;
	}
	current_kernel_time(&after_freeze_time);
	cs->snap_info->snap_time = after_freeze_time.tv_sec;

	if (set_sb(cs->ssb, cs->bdev, cow_request)) {
		LOG_ERROR("could not set submit_bio for new session on device (%d,%d)", M, m);
		bdev_thaw(cs->bdev);
		return 1;
	}
	cs->set_sb = 1;

	down(&session_list_lock);
	list_add_tail_rcu(&cs->list, &session_list_head);
	if (cs->cts)
		start_cts(cs->cts);
	fail_unless_intercepted(cs);
	up(&session_list_lock);

	ret = bdev_thaw(cs->bdev);
	if (ret) {
		LOG_ERROR("could not thaw block device (%d,%d).", M, m);
		unlink_session(cs);
		return ret;
	}
	current_kernel_time(&thaw_time);

	if (!(cs->mode & USER_SPACE_FILE)) {
		LOG_ERROR("Error: USER_SPACE_FILE was not set!");
		unlink_session(cs);
		return 1;
	}
	cs->clone_id = blkdev_clone(cs->dev, cs);
	if (cs->clone_id == -ENOMEM) {
		unlink_session(cs);
		LOG_ERROR("could not set up clone device for device (%d,%d)", M, m);
		return 1;
	}
	fill_snap_times(cs->snap_info, &freeze_time, &after_freeze_time, &thaw_time);
	session_count++;
	return 0;
}

/*
 * With the users gone nobody serves the queue any more: what is still in it
 * (copies of a session no thread served, snapshot bios) ends with an error.
 */
static void fail_unserved_bios(struct cow_session *cs)
{
	struct bio *bio;

	if (!cs->thread_info || !cs->thread_info->io_threads[0])
		return;
	while ((bio = dequeue_bio(cs->thread_info)))
		bio_io_error(bio);
}

/* Counted by a successful start: only that start made the snapshot device. */
static inline bool counted_session(struct cow_session *cs)
{
	return cs->clone_id > 0;
}

int stop_cow_session(struct cow_session *cs)
{
	int M = (int)MAJOR(cs->dev), m = (int)MINOR(cs->dev);
	int ret = 0;

	atomic_inc(&cs->sd);
	wake_session_waiters(cs);
	/* A lookup that saw the session running has taken its user reference by now. */
	synchronize_rcu();
	blkdev_unclone(cs->clone_id);
	if (cs->set_sb) {
		cs->set_sb = 0;
		if (unset_sb(cs->ssb)) {
			LOG_ERROR("could not set submit_bio to original submit_bio for device (%d,%d)", M, m);
			ret = 1;
		}
	}
	if (cs->thread_info)
		stop_io_threads(cs->thread_info);
	wait_for_users(cs);
	fail_unserved_bios(cs);
	if (counted_session(cs))
		session_count--;
	return ret;
}

void stop_all_cow_sessions(void)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		stop_cow_session(cs);
}
