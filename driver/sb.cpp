// The saved submit_bio table and the hook: installs a private copy of a
// disk's block_device_operations whose submit_bio is the driver's handler,
// shares it between sessions, and at the end puts the earlier table back
// (on a multi-queue disk, a passing copy of it until the driver shuts down).
#include "kernel/types.h"
#include "kernel/blkdev.h"
#include "kernel/pagecache.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "kernel/xarray.h"
#include "driver/log.h"
#include "driver/sb.h"

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1u << SB_HASH_BITS)
#define GOLDEN_RATIO_64 0x61C8864680B583EBull

submit_bio_fn default_request_fn;

static struct list_head *sb_hash;	// SB_HASH_SIZE buckets
/*
 * Records whose last unset_sb could not reach their disk. Such a disk may be
 * deleted but still open, and its closes still go through the private table,
 * so these records are freed only with the module and never hooked again.
 */
static LIST_HEAD(retired_ssbs);
/*
 * What a multi-queue disk gets when its last share goes: a copy of the table
 * the hook replaced, whose submit_bio hands a bio to the request queue. A
 * submitter that tested BD_HAS_SUBMIT_BIO before the marks were cleared
 * reads the disk's table only later (its queue entry may sleep through a
 * freeze), so the table that goes in must have a submit_bio; the original
 * has none. Written once, before it is installed, and kept, with its disk
 * pinned, until the module goes; the driver's shutdown puts the original
 * back.
 */
struct passing_table {
	struct list_head list;		// on passing_tables
	struct block_device *pinned;	// the whole disk
	const struct block_device_operations *orig;
	struct block_device_operations fops;
};
static LIST_HEAD(passing_tables);
static DEFINE_SPINLOCK(sb_mapping_lock);	// guards every bucket list, retired_ssbs and passing_tables

static inline u32 ssb_hash(int major, int minor)
{
	u64 key = (u64)(u32)MKDEV(major, minor);

	return (u32)((key * GOLDEN_RATIO_64) >> (64 - SB_HASH_BITS));
}

static inline struct list_head *ssb_bucket(saved_sb_t *ssb)
{
	return &sb_hash[ssb_hash(ssb->major, ssb->minor)];
}

int init_sb_hash(void)
{
	u32 i;

	sb_hash = (struct list_head *)kmalloc_array(SB_HASH_SIZE, sizeof(struct list_head), GFP_KERNEL);
	if (!sb_hash) {
		LOG_ERROR("Failed to allocate submit_bio hash, size: %lu.",
			  (unsigned long)sizeof(struct list_head));
		return 1;
	}
	for (i = 0; i < SB_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sb_hash[i]);
	return 0;
}

static inline void kfree_ssb(saved_sb_t *ssb)
{
	if (ssb->pinned)
		blkdev_put_no_open(ssb->pinned);
	kfree(ssb->fops);
	kfree(ssb);
}

static void free_passing_tables(void);

/* Only when the module goes: until then a retired table may still be in use. */
void free_retired_ssbs(void)
{
	saved_sb_t *ssb, *tmp;

	free_passing_tables();
	list_for_each_entry_safe(ssb, tmp, &retired_ssbs, list) {
		list_del(&ssb->list);
		kfree_ssb(ssb);
	}
}

void free_sb_hash(void)
{
	kfree(sb_hash);
	sb_hash = NULL;
}

/* Under rcu_read_lock: the buckets change under sb_mapping_lock with RCU. */
static inline saved_sb_t *search_ssb(int major, int minor)
{
	saved_sb_t *ssb;

	if (!sb_hash)
		return NULL;
	list_for_each_entry_rcu(ssb, &sb_hash[ssb_hash(major, minor)], list)
		if (ssb->major == major && ssb->minor == minor)
			return ssb;
	return NULL;
}

/* Called with sb_mapping_lock held. */
static inline bool ssb_on_list(saved_sb_t *ssb, struct list_head *head)
{
	saved_sb_t *cur;

	list_for_each_entry(cur, head, list)
		if (cur == ssb)
			return true;
	return false;
}

/* Called with sb_mapping_lock held. */
static inline bool ssb_is_linked(saved_sb_t *ssb)
{
	return sb_hash && ssb_on_list(ssb, ssb_bucket(ssb));
}

static inline bool ssb_is_retired(saved_sb_t *ssb)
{
	unsigned long flags;
	bool retired;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	retired = ssb_on_list(ssb, &retired_ssbs);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return retired;
}

/*
 * Every bio of a hooked disk looks its record up: under RCU, not the lock.
 * A record leaves its bucket before it is freed, a grace period later.
 */
saved_sb_t *find_ssb(struct gendisk *disk)
{
	saved_sb_t *ssb;

	if (!disk) {
		LOG_ERROR("no disk found!");
		return NULL;
	}
	rcu_read_lock();
	ssb = search_ssb(disk->major, disk->first_minor);
	rcu_read_unlock();
	return ssb;
}

static inline saved_sb_t *alloc_ssb(struct gendisk *disk)
{
	saved_sb_t *ssb;

	ssb = (saved_sb_t *)kzalloc(sizeof(*ssb), GFP_KERNEL);
	if (!ssb) {
		LOG_ERROR("failed to allocate saved_sb, size: %lu.", (unsigned long)sizeof(*ssb));
		goto out;
	}
	ssb->fops = (struct block_device_operations *)kzalloc(sizeof(*ssb->fops), GFP_KERNEL);
	if (!ssb->fops) {
		LOG_ERROR("failed to allocate fops for saved_sb, size: %lu.",
			  (unsigned long)sizeof(*ssb->fops));
		goto out_free_ssb;
	}
	atomic_set(&ssb->users, 0);
	atomic_set(&ssb->mapped, 0);
	atomic_set(&ssb->count, 1);
	ssb->major = disk->major;
	ssb->minor = disk->first_minor;
	ssb->fops_orig = NULL;
	INIT_LIST_HEAD(&ssb->list);
	return ssb;

out_free_ssb:
	kfree(ssb);
out:
	return NULL;
}

saved_sb_t *get_ssb(struct gendisk *disk)
{
	saved_sb_t *ssb = find_ssb(disk);

	if (ssb) {
		grab_ssb(ssb);
		return ssb;
	}
	return alloc_ssb(disk);
}

void grab_ssb(saved_sb_t *ssb)
{
	atomic_inc(&ssb->count);
}

/* Takes the record out of its bucket if it is still linked. */
static inline void del_sb_safe(saved_sb_t *ssb)
{
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	if (ssb_is_linked(ssb))
		list_del_rcu(&ssb->list);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

/*
 * Out of its bucket, so that no lookup finds it and no new disk reuses its
 * table; onto the retired list only once no lookup still walks through it.
 * The caller holds a reference: nobody frees it in between.
 */
static void retire_ssb(saved_sb_t *ssb)
{
	unsigned long flags;

	del_sb_safe(ssb);
	synchronize_rcu();
	spin_lock_irqsave(&sb_mapping_lock, flags);
	list_add(&ssb->list, &retired_ssbs);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

/*
 * A retired record stays where it is; the module frees it. Any other goes
 * once no lookup can still be walking through it.
 */
static inline void free_ssb(saved_sb_t *ssb)
{
	unsigned long flags;
	bool retired;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	retired = ssb_on_list(ssb, &retired_ssbs);
	if (!retired && ssb_is_linked(ssb))
		list_del_rcu(&ssb->list);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	if (!retired) {
		synchronize_rcu();
		kfree_ssb(ssb);
	}
}

void put_ssb(saved_sb_t *ssb)
{
	if (!atomic_dec_and_test(&ssb->count))
		return;
	if (atomic_read(&ssb->mapped) > 0) {
		LOG_ERROR("Freeing of saved submit_bio while mapped present is not allowed!");
		return;
	}
	free_ssb(ssb);
}

void inc_mapped(saved_sb_t *ssb)
{
	if (ssb)
		atomic_inc(&ssb->mapped);
}

/*
 * Hands a bio to a multi-queue disk's entry point from a disk's submit_bio.
 * The submission loop entered the disk's queue before it called the
 * submit_bio, and blk_mq_submit_bio enters it again. A freeze of the queue
 * (a scheduler or queue-limit change, a controller reset) that starts in
 * between would wait for the loop's reference while the second entry waits
 * for the thaw. So the reference is handed back for the call, and one is
 * taken again without waiting (as percpu_ref_get does) for the loop to drop
 * when the submit_bio returns. The queue outlives the call: the bio's device
 * is held open by its submitter.
 */
void pass_to_request_queue(submit_bio_fn fn, struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);

	blk_queue_exit(q);
	fn(bio);
	atomic_inc(&q->q_usage_counter);
}

/* The submit_bio of a passing table: a bio that saw its device still marked. */
static void pass_unhooked(struct bio *bio)
{
	submit_bio_fn fn = READ_ONCE(default_request_fn);

	if (fn)
		pass_to_request_queue(fn, bio);
	else
		bio_io_error(bio);
}

bool is_passing_table(const struct block_device_operations *fops)
{
	return fops->submit_bio == pass_unhooked;
}

/* A passing table stands for the table it copies. */
static const struct block_device_operations *unpassed(const struct block_device_operations *fops)
{
	if (!is_passing_table(fops))
		return fops;
	return container_of(fops, struct passing_table, fops)->orig;
}

/* The kernel hands bios to fops->submit_bio only on devices with this flag. */
static inline void refresh_submit_bio_flag(struct block_device *bdev, const struct block_device_operations *fops)
{
	if (fops->submit_bio && !is_passing_table(fops))
		atomic_or(BD_HAS_SUBMIT_BIO, &bdev->__bd_flags);
	else
		atomic_and(~BD_HAS_SUBMIT_BIO, &bdev->__bd_flags);
}

void set_sb_privileged(struct block_device *bdev, const struct block_device_operations *fops)
{
	preempt_disable();
	rcu_assign_pointer(bdev->bd_disk->fops, fops);
	refresh_submit_bio_flag(bdev, fops);
	preempt_enable();
}

/* Every block device of the disk, whole disk and partitions, follows fops. */
static void mark_disk_devices(struct gendisk *disk, const struct block_device_operations *fops)
{
	struct block_device *part;
	unsigned long idx;

	rcu_read_lock();
	xa_for_each(&disk->part_tbl, idx, part)
		refresh_submit_bio_flag(part, fops);
	rcu_read_unlock();
}

/*
 * Puts the table the hook replaced back on the disk. Every block device of
 * the disk has its BD_HAS_SUBMIT_BIO set to the table's before the table
 * goes in: a bio that still sees the mark then still finds the private
 * table's submit_bio, never a table without one.
 */
static void restore_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	mark_disk_devices(disk, orig);
	rcu_assign_pointer(disk->fops, orig);
}

/*
 * A bio that found its device marked before the marks were cleared, and
 * then met a frozen queue, sleeps in the queue's entry and reads the disk's
 * table only when the freeze ends. While a freeze lasts, or such a bio is
 * still on the queue's wait list, a table without submit_bio must not go
 * in: the woken bio would call it. Process context only.
 */
static void wait_for_routed_bios(struct request_queue *q)
{
	while (atomic_read(&q->mq_freeze_depth) || waitqueue_active(&q->mq_freeze_wq))
		msleep(1);
}

/* restore_table for the stop path, which may sleep. */
static void restore_table_quiet(struct gendisk *disk, const struct block_device_operations *orig)
{
	mark_disk_devices(disk, orig);
	if (!orig->submit_bio && disk->queue)
		wait_for_routed_bios(disk->queue);
	rcu_assign_pointer(disk->fops, orig);
}

/* Called with sb_mapping_lock held. */
static struct passing_table *search_passing_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	struct passing_table *pt;

	list_for_each_entry(pt, &passing_tables, list)
		if (pt->pinned->bd_disk == disk && (!orig || pt->orig == orig))
			return pt;
	return NULL;
}

static bool has_passing_table(struct gendisk *disk)
{
	unsigned long flags;
	bool found;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	found = search_passing_table(disk, NULL) != NULL;
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return found;
}

static struct passing_table *alloc_passing_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	struct passing_table *pt;

	pt = (struct passing_table *)kzalloc(sizeof(*pt), GFP_KERNEL);
	if (!pt)
		return NULL;
	pt->pinned = blkdev_get_no_open(disk_devt(disk));
	if (!pt->pinned) {
		kfree(pt);
		return NULL;
	}
	pt->orig = orig;
	pt->fops = *orig;
	pt->fops.submit_bio = pass_unhooked;
	INIT_LIST_HEAD(&pt->list);
	return pt;
}

static void free_passing_table(struct passing_table *pt)
{
	blkdev_put_no_open(pt->pinned);
	kfree(pt);
}

/* The disk's passing table for orig, made on first use; null when none can be made. */
static struct passing_table *get_passing_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	struct passing_table *pt, *fresh;
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	pt = search_passing_table(disk, orig);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	if (pt)
		return pt;
	fresh = alloc_passing_table(disk, orig);
	if (!fresh)
		return NULL;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	pt = search_passing_table(disk, orig);
	if (!pt) {
		list_add(&fresh->list, &passing_tables);
		pt = fresh;
		fresh = NULL;
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	if (fresh)
		free_passing_table(fresh);
	return pt;
}

/*
 * The hook comes off a disk that can be opened. A multi-queue disk whose
 * entry point is registered gets its passing table: it goes in before the
 * marks are cleared, so that a bio that saw a mark finds a submit_bio
 * whenever it reads the table. Without one (or without the memory for it)
 * the original goes back after the bios a freeze holds.
 */
static void unhook_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	struct passing_table *pt = NULL;

	if (!orig->submit_bio && READ_ONCE(default_request_fn) && disk->queue && queue_is_mq(disk->queue))
		pt = get_passing_table(disk, orig);
	if (!pt) {
		restore_table_quiet(disk, orig);
		return;
	}
	rcu_assign_pointer(disk->fops, &pt->fops);
	mark_disk_devices(disk, &pt->fops);
}

/* The first passing table that is still installed on its disk. */
static struct passing_table *installed_passing_table(void)
{
	struct passing_table *pt, *found = NULL;
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	list_for_each_entry(pt, &passing_tables, list) {
		if (READ_ONCE(pt->pinned->bd_disk->fops) == &pt->fops) {
			found = pt;
			break;
		}
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return found;
}

/*
 * The driver shuts down: every disk that still has its passing table gets
 * the original back. Its marks went with its last share; a bio that saw one
 * and is still held by a freeze is waited for. Process context, with no
 * hook being installed meanwhile.
 */
void restore_passing_tables(void)
{
	struct passing_table *pt;

	while ((pt = installed_passing_table()))
		restore_table_quiet(pt->pinned->bd_disk, pt->orig);
}

static struct passing_table *pop_passing_table(void)
{
	struct passing_table *pt = NULL;
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	if (!list_empty(&passing_tables)) {
		pt = list_first_entry(&passing_tables, struct passing_table, list);
		list_del_init(&pt->list);
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return pt;
}

/* Only when the module goes. */
static void free_passing_tables(void)
{
	struct passing_table *pt;

	restore_passing_tables();
	while ((pt = pop_passing_table()))
		free_passing_table(pt);
}

static inline void add_sb_safe(saved_sb_t *ssb)
{
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	if (!ssb_is_linked(ssb))
		list_add_rcu(&ssb->list, ssb_bucket(ssb));
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

/* Called with the filesystem on bdev frozen; process context. */
static void install_sb(saved_sb_t *ssb, struct block_device *whole, submit_bio_fn sb)
{
	struct gendisk *disk = whole->bd_disk;

	if (atomic_read(&ssb->mapped) == 0) {
		LOG_INFO("no earlier mapping found. starting mapping");
	} else {
		if (ssb->fops->submit_bio != sb)
			LOG_WARN_INFO("new mapping differs from old");
		LOG_INFO("restarting mapping");
	}
	mutex_lock(&whole->bd_fsfreeze_mutex);
	WRITE_ONCE(ssb->fops_orig, unpassed(READ_ONCE(disk->fops)));
	*ssb->fops = *ssb->fops_orig;
	ssb->fops->submit_bio = sb;
	set_sb_privileged(whole, ssb->fops);
	mutex_unlock(&whole->bd_fsfreeze_mutex);
}

int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn sb)
{
	struct gendisk *disk;

	if (!ssb) {
		LOG_ERROR("can not start mapping: no container allocated for saving submit_bio!");
		return 1;
	}
	if (ssb_is_retired(ssb)) {
		LOG_ERROR("can not start mapping: saved submit_bio of (%d,%d) belongs to a removed device",
			  ssb->major, ssb->minor);
		return 1;
	}
	if (!sb) {
		LOG_ERROR("can not start mapping: no submit_bio provided for handling cow data");
		return 1;
	}
	if (!bdev) {
		LOG_ERROR("can not start mapping: no block device");
		return 1;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		LOG_ERROR("can not start mapping: no disk");
		return 1;
	}
	if (bdev != disk->part0) {
		LOG_INFO("using parent block device for mapping");
		bdev = disk->part0;
	}
	if (disk->major != ssb->major || disk->first_minor != ssb->minor)
		LOG_WARN_INFO("starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> (%d,%d).",
			      (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
			      ssb->major, ssb->minor);

	/* Linked before the table goes in: the first intercepted bio must find it. */
	add_sb_safe(ssb);
	if (READ_ONCE(disk->fops)->submit_bio == sb)
		LOG_INFO("mapping unchanged");
	else
		install_sb(ssb, bdev, sb);

	/*
	 * Every bio of the disk must reach the handler, through whichever of
	 * its devices it comes: a session on the whole disk sees writes through
	 * a partition, a tracker of one partition those through the whole disk.
	 */
	mark_disk_devices(disk, READ_ONCE(disk->fops));
	/* The disk stays until the last share goes, even if it is removed meanwhile. */
	if (atomic_inc_return(&ssb->mapped) == 1 && !ssb->pinned)
		ssb->pinned = blkdev_get_no_open(bdev->bd_dev);
	return 0;
}

/*
 * A disk that went away while hooked (no open reaches it any more) still
 * has openers that will release it: it gets its own table back, so that no
 * release runs the private one after the module freed it.
 */
static void restore_removed_disk(saved_sb_t *ssb)
{
	struct gendisk *disk;

	if (!ssb->pinned)
		return;
	disk = ssb->pinned->bd_disk;
	if (READ_ONCE(disk->fops) == ssb->fops && ssb->fops_orig)
		restore_table(disk, ssb->fops_orig);
}

static void unpin_disk(saved_sb_t *ssb)
{
	if (ssb->pinned)
		blkdev_put_no_open(ssb->pinned);
	ssb->pinned = NULL;
}

/* Every minor of the disk: its BD_HAS_SUBMIT_BIO follows the table, dirty pages go out. */
static inline void bdev_flush_all(struct gendisk *disk)
{
	struct block_device *bdev;
	struct file *file;
	int i;

	LOG_INFO("Flushing devices (%llu,%llu)->(%llu)", (unsigned long long)disk->major,
		 (unsigned long long)disk->first_minor,
		 (unsigned long long)(disk->first_minor + disk->minors - 1));
	for (i = 0; i < disk->minors; i++) {
		file = bdev_file_open_by_dev(MKDEV(disk->major, disk->first_minor + i), BLK_OPEN_READ,
					     NULL, NULL);
		if (IS_ERR(file))
			continue;
		bdev = file_bdev(file);
		if (bdev->bd_disk && READ_ONCE(bdev->bd_disk->fops))
			refresh_submit_bio_flag(bdev, READ_ONCE(bdev->bd_disk->fops));
		sync_blockdev(bdev);
		bdev_fput(file);
	}
	LOG_INFO("Done flushing devices.");
}

/* Process context: opens the disk and flushes it. */
int unset_sb(saved_sb_t *ssb)
{
	struct block_device *bdev;
	struct gendisk *disk;
	struct file *file;
	int ret = 0;

	if (atomic_dec_return(&ssb->mapped) > 0)
		return 0;

	file = bdev_file_open_by_dev(MKDEV(ssb->major, ssb->minor), BLK_OPEN_READ, NULL, NULL);
	if (IS_ERR(file)) {
		LOG_INFO("failed to get (%d, %d) block device", ssb->major, ssb->minor);
		restore_removed_disk(ssb);
		unpin_disk(ssb);
		retire_ssb(ssb);
		return 0;
	}
	bdev = file_bdev(file);
	disk = bdev->bd_disk;
	if (!disk) {
		LOG_WARN_INFO("failed to unset submit_bio, device (%d,%d) is offline", ssb->major, ssb->minor);
		ret = 1;
		goto out_put_file;
	}

	if (READ_ONCE(disk->fops) == ssb->fops && ssb->fops_orig)
		unhook_table(disk, ssb->fops_orig);
	else
		LOG_INFO("not resetting mapping because mapping has changed on device (%d,%d)!",
			 ssb->major, ssb->minor);
	bdev_flush_all(disk);
	del_sb_safe(ssb);
	unpin_disk(ssb);

out_put_file:
	bdev_fput(file);
	return ret;
}

/*
 * The table the hook replaced, from the linked record of the disk whose
 * private table is installed; null when none is. Called with
 * sb_mapping_lock held.
 */
static const struct block_device_operations *installed_orig_locked(struct gendisk *disk)
{
	saved_sb_t *ssb;

	if (!sb_hash)
		return NULL;
	list_for_each_entry(ssb, &sb_hash[ssb_hash(disk->major, disk->first_minor)], list)
		if (ssb->major == disk->major && ssb->minor == disk->first_minor && ssb->fops == READ_ONCE(disk->fops) &&
		    ssb->fops_orig)
			return ssb->fops_orig;
	return NULL;
}

/*
 * A record that joined through "mapping unchanged" never saved a table; the
 * linked record of the same disk whose private table is installed holds the
 * one the hook replaced.
 */
static const struct block_device_operations *installed_orig(struct gendisk *disk)
{
	const struct block_device_operations *orig;
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	orig = installed_orig_locked(disk);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return orig;
}

/*
 * Ends the hook from the submission path, where no device can be opened:
 * the disk gets back the table the hook replaced, and every block device of
 * the disk (found in its partition table) loses its BD_HAS_SUBMIT_BIO first
 * when that table has no submit_bio. The records keep their shares; their
 * unset_sb later finds the hook gone. False when the installed table is not
 * one of ours.
 */
bool end_interception(struct gendisk *disk)
{
	const struct block_device_operations *orig;
	unsigned long flags;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	orig = installed_orig_locked(disk);
	if (orig)
		restore_table(disk, orig);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return orig != NULL;
}

/*
 * Where an intercepted bio of the disk goes on. A saved table without
 * submit_bio belongs to a multi-queue disk, whose entry point is
 * default_request_fn. When no saved table can be found, a multi-queue disk
 * still has that entry point; a bio-based one has no safe target, and the
 * caller fails the bio.
 */
submit_bio_fn get_orig_sb(struct gendisk *disk)
{
	const struct block_device_operations *orig;
	saved_sb_t *ssb;

	if (!disk) {
		LOG_ERROR("submit_bio undefined for null disk!");
		return NULL;
	}
	ssb = find_ssb(disk);
	/* A bio that met the handler just before the hook came off. */
	if (!ssb && has_passing_table(disk) && READ_ONCE(default_request_fn))
		return default_request_fn;
	if (!ssb) {
		LOG_ERROR("Could not find saved submit_bio for device (%d,%d)", disk->major, disk->first_minor);
		return NULL;
	}
	orig = READ_ONCE(ssb->fops_orig);
	if (!orig)
		orig = installed_orig(disk);
	if (orig)
		return orig->submit_bio ? orig->submit_bio : default_request_fn;
	if (disk->queue && queue_is_mq(disk->queue))
		return default_request_fn;
	return NULL;
}
