// The unit clone: the table of snapshot devices "ztk%d", the block major
// they share (registered with the first, unregistered with the last), their
// creation, shutdown and removal; and the open policy of those devices: only
// the task that started the session and its descendants may open them.
#include "driver/clone.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/module.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/log.h"
#include "driver/session.h"

#include <cstring>

#define CLONE_MAX_SECTORS 8		// 4096 bytes per request
#define CLONE_SEGMENT_SIZE 4096
#define CLONE_BOUNDARY_MASK 0xFFF
#define MULTIPATHD_COMM "multipathd"
#define MULTIPATHD_LOG_EVERY 51

struct blkdev_replica *replicas[MAX_REPLICAS];
atomic_t clone_count = ATOMIC_INIT(0);
DECLARE_RWSEM(rw_mutex);

/*
 * The pieces a snapshot-disk bio is cut into come from the module's own
 * set, not the session's: a piece may still wait in its submitter's list
 * when the session stops, and then fails and is freed after the session.
 * An open snapshot disk holds the module, so the set outlives every piece.
 */
#define VIRT_SPLIT_POOL_SIZE 256
static struct bio_set virt_split_bioset;

struct device_users *device_users_head;
atomic_t device_users_count = ATOMIC_INIT(0);
DEFINE_SPINLOCK(device_users_lock);

const struct block_device_operations clone_bd_op = {
	.submit_bio = virt_request,
	.open = clone_open_blkdev,
	.release = clone_close_blkdev_void,
	.ioctl = clone_ioctl,
	.owner = THIS_MODULE,
};

static inline bool valid_slot(int clone_id)
{
	return clone_id >= 0 && clone_id < MAX_REPLICAS;
}

/* The slot's replica, or null; no lock (see the callers). */
static inline struct blkdev_replica *slot_replica(int clone_id)
{
	return valid_slot(clone_id) ? READ_ONCE(replicas[clone_id]) : NULL;
}

/* ---- the block major ---- */

int clone_init_bioset(void)
{
	return bioset_init(&virt_split_bioset, VIRT_SPLIT_POOL_SIZE, 0, BIOSET_NEED_RESCUER);
}

void clone_exit_bioset(void)
{
	bioset_exit(&virt_split_bioset);
}

/* Called with rw_mutex held for writing and no replica in the table. */
int clone_register(void)
{
	int i;

	for (i = 0; i < MAX_REPLICAS; i++)
		WRITE_ONCE(replicas[i], NULL);
	return register_blkdev(CLONE_MAJOR, CLONE_NAME);
}

void clone_unregister(void)
{
	if (atomic_read(&clone_count) == 0)
		unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

/* ---- the table ---- */

int next_replica(void)
{
	int i;

	for (i = 1; i < MAX_REPLICAS; i++)
		if (!slot_replica(i))
			return i;
	return MAX_REPLICAS;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	return slot_replica(clone_id);
}

sector_t get_sects(int clone_id)
{
	struct blkdev_replica *replica;
	sector_t sects = 0;

	down_read(&rw_mutex);
	replica = slot_replica(clone_id);
	if (replica)
		sects = replica->bdev->bd_nr_sectors;
	up_read(&rw_mutex);
	return sects;
}

/* ---- creation ---- */

static void init_clone_limits(struct queue_limits *lim, struct cow_session *cs)
{
	memset(lim, 0, sizeof(*lim));
	lim->max_hw_sectors = CLONE_MAX_SECTORS;
	lim->max_dev_sectors = CLONE_MAX_SECTORS;
	lim->max_sectors = CLONE_MAX_SECTORS;
	lim->max_segment_size = CLONE_SEGMENT_SIZE;
	lim->max_segments = 1;
	lim->seg_boundary_mask = CLONE_BOUNDARY_MASK;
	lim->virt_boundary_mask = CLONE_BOUNDARY_MASK;
	lim->dma_alignment = CLONE_BOUNDARY_MASK;
	lim->logical_block_size = queue_logical_block_size(cs->bdev->bd_queue);
	lim->physical_block_size = cs->hw_sector_size;
}

/* Called with rw_mutex held for writing. */
static int free_slot(void)
{
	int n = next_replica();

	return n < MAX_REPLICAS ? n : -1;
}

static void setup_clone_disk(struct gendisk *disk, struct blkdev_replica *replica, struct cow_session *cs, int n)
{
	disk->major = CLONE_MAJOR;
	disk->first_minor = n;
	disk->minors = 1;
	disk->flags |= GENHD_FL_NO_PART;
	disk->fops = &clone_bd_op;
	snprintf(disk->disk_name, sizeof(disk->disk_name), "%s%d", CLONE_DISK_PREFIX, n);
	set_capacity(disk, cs->bdev->bd_nr_sectors);
	disk->private_data = replica;
	replica->disk = disk;
	replica->bdev = cs->bdev;
}

static void init_replica(struct blkdev_replica *replica, dev_t dev, struct cow_session *cs)
{
	replica->owner = current->pid;
	replica->dev = dev;
	replica->cs = cs;
	replica->nr_sects = cs->bdev->bd_nr_sectors;
	mutex_init(&replica->open_mutex);
	atomic_set(&replica->users, 0);
	atomic_set(&replica->users_orv, 0);
	atomic_set(&replica->sd, 0);
	atomic_set(&replica->spam_lock, 0);
}

/* Called with rw_mutex held for writing. */
int clone_setup(dev_t dev, struct cow_session *cs, int *clone_id)
{
	struct blkdev_replica *replica;
	struct queue_limits lim;
	struct gendisk *disk;
	int ret;

	init_clone_limits(&lim, cs);
	*clone_id = free_slot();
	if (*clone_id < 0) {
		LOG_ERROR("max %d writers supported", MAX_REPLICAS);
		return -EBUSY;
	}
	replica = (struct blkdev_replica *)kzalloc(sizeof(*replica), GFP_KERNEL);
	if (!replica)
		return -ENOMEM;
	disk = blk_alloc_disk(&lim, NUMA_NO_NODE);
	if (IS_ERR(disk)) {
		LOG_ERROR("%s: failed to alloc_disk", "clone_setup");
		ret = -ENOMEM;
		goto out_free_replica;
	}
	setup_clone_disk(disk, replica, cs, *clone_id);
	ret = device_add_disk(NULL, disk, NULL);
	if (ret)
		goto out_put_disk;
	init_replica(replica, dev, cs);
	atomic_inc(&clone_count);
	WRITE_ONCE(replicas[*clone_id], replica);
	return 0;

out_put_disk:
	put_disk(disk);
out_free_replica:
	kfree(replica);
	return ret;
}

int blkdev_clone(dev_t dev, struct cow_session *cs)
{
	int id = -1;
	int ret = -ENOMEM;

	down_write(&rw_mutex);
	if (atomic_read(&clone_count) == 0 && clone_register()) {
		LOG_ERROR("could not register clone device driver.");
		goto out;
	}
	if (clone_setup(dev, cs, &id)) {
		LOG_ERROR("could not create new replica for device (%d,%d).", MAJOR(dev), MINOR(dev));
		clone_unregister();
		goto out;
	}
	ret = id;
out:
	up_write(&rw_mutex);
	return ret;
}

/* ---- shutdown and removal ---- */

/* Never called with rw_mutex or an open_mutex held: removal waits for opens. */
static void remove_clone_disk(struct blkdev_replica *replica)
{
	struct gendisk *disk = replica->disk;

	if (!disk)
		return;
	del_gendisk(disk);
	disk->private_data = NULL;
	put_disk(disk);
	replica->disk = NULL;
}

void destroy_replica(struct blkdev_replica *replica)
{
	remove_clone_disk(replica);
	kfree(replica);
}

int blkdev_unclone(int clone_id)
{
	struct blkdev_replica *replica;

	down_write(&rw_mutex);
	replica = slot_replica(clone_id);
	if (!replica) {
		LOG_ERROR("[%d] not found in replicas", clone_id);
		up_write(&rw_mutex);
		return 0;
	}
	WRITE_ONCE(replicas[clone_id], NULL);
	if (atomic_dec_return(&clone_count) == 0)
		clone_unregister();
	up_write(&rw_mutex);

	destroy_replica(replica);
	return 0;
}

/* Agent processes' opens do not hold a shutdown back; the replica stays in its slot. */
int blkdev_shutdown(int clone_id)
{
	struct blkdev_replica *replica = slot_replica(clone_id);
	int sd;

	if (!replica)
		return 0;
	mutex_lock(&replica->open_mutex);
	sd = atomic_inc_return(&replica->sd);
	if (atomic_read(&replica->users) > 0) {
		LOG_INFO("Shutdown request %d on ztk%d with %d users and %d orv users.", sd, clone_id,
			 atomic_read(&replica->users), atomic_read(&replica->users_orv));
		mutex_unlock(&replica->open_mutex);
		kprint_device_users(replica->dev);
		return -EBUSY;
	}
	mutex_unlock(&replica->open_mutex);
	remove_clone_disk(replica);
	return 0;
}

/* ---- I/O ---- */

/*
 * The snapshot image, sector for sector: copied blocks are served by the
 * session's service thread from the backing file, unchanged blocks are
 * read from the source device while their reading bit holds writes back.
 */

void bio_endIO(struct bio *bio, blk_status_t status)
{
	bio->bi_status = status;
	bio_endio(bio);
}

static inline u64 virt_block(struct cow_session *cs, struct bio *bio)
{
	return ((u64)bio->bi_iter.bi_sector * SECTOR_SIZE) / cs->blk_size;
}

void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio)
{
	int write = op_is_write(bio->bi_opf);

	queue_bio(cs->thread_info, bio);
	if (!write)
		return;
	/* The bio may be completed already: only the bits are touched from here on. */
	if (!spbm_set_bit(cs->cowed, blk)) {
		LOG_ERROR("Failed to set cowed bit on endIO!");
		invalidate_session(cs, "VIRT SUBMIT COPY BIT");
	}
	release_block_bit(cs, cs->copying, blk);
}

static void unset_reading(struct cow_session *cs, u64 blk, u64 nr)
{
	release_block_bits(cs, cs->reading, blk, nr);
}

/*
 * The clone's completion ends the snapshot read it was made for. The
 * reading bits and the session go with the source read, not with the
 * snapshot read: that may still wait for pieces the service thread serves.
 */
void forward_endIO(struct bio *clone)
{
	struct forward_info *fi = (struct forward_info *)clone->bi_private;
	struct cow_session *cs = fi->cs;
	struct bio *bio = fi->bio;
	blk_status_t status = clone->bi_status;

	/* The reader gets the error; the session cannot serve its image whole any more. */
	if (status != BLK_STS_OK) {
		LOG_ERROR_RATELIMITED("Snapshot read of blocks %llu to %llu on ztk%d failed on the source device: %d",
				      (unsigned long long)fi->blk, (unsigned long long)(fi->blk + fi->nr - 1), cs->clone_id,
				      blk_status_to_errno(status));
		invalidate_session(cs, "VIRT READ SOURCE IO ERROR");
		bio->bi_status = status;
	}
	unset_reading(cs, fi->blk, fi->nr);
	kfree(fi);
	bio_put(clone);
	bio_endio(bio);
	dec_users(cs);
}

/* The reading bits of blk .. blk + nr - 1 are ours: the blocks are read from the source device. */
static void _virt_request_forward(struct cow_session *cs, struct block_device *target_disk, u64 blk, u64 nr,
				  struct bio *bio)
{
	struct forward_info *fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
	struct bio *clone;

	if (!fi) {
		LOG_ERROR_RATELIMITED("VIRT_REQUEST_READ: Failed to allocate fi.");
		goto fail;
	}
	clone = bio_alloc_clone(target_disk, bio, GFP_NOIO, &virt_split_bioset);
	if (!clone) {
		LOG_ERROR_RATELIMITED("VIRT_REQUEST_READ: Failed to allocate the source read.");
		kfree(fi);
		goto fail;
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->nr = nr;
	fi->bio = bio;
	/* Charged to the source queue's root group; remapped again on submission. */
	bio_associate_blkg(clone);
	clone->bi_end_io = forward_endIO;
	clone->bi_private = fi;
	inc_users(cs);
	submit_bio_noacct(clone);
	return;

fail:
	unset_reading(cs, blk, nr);
	bio_endIO(bio, BLK_STS_IOERR);
}

/* What a snapshot read may do with a block, as its bits say now. */
enum virt_read_way { VIRT_READ_SOURCE, VIRT_READ_COPY, VIRT_READ_WAIT };

static inline u64 min_block(u64 a, u64 b)
{
	return a < b ? a : b;
}

/*
 * How block first is read, and in *end the end of the run of blocks from
 * first up to last that are read the same way: unchanged blocks (no bit
 * set) from the source device; copied blocks nobody reads from the source
 * (cowed set, reading clear) from the backing file; anything else waits.
 * Each bitmap is looked at once for the whole run.
 */
static enum virt_read_way virt_read_run(struct cow_session *cs, u64 first, u64 last, u64 *end)
{
	u64 nr = last - first + 1;
	u64 reading = spbm_find_bit(cs->reading, first, nr, 1);
	u64 cowed = spbm_find_bit(cs->cowed, first, nr, 1);
	u64 copying;

	if (reading == first)
		return VIRT_READ_WAIT;
	if (cowed == first) {
		*end = min_block(min_block(spbm_find_bit(cs->cowed, first, nr, 0), reading), last + 1);
		return VIRT_READ_COPY;
	}
	copying = spbm_find_bit(cs->copying, first, nr, 1);
	if (copying == first)
		return VIRT_READ_WAIT;
	*end = min_block(min_block(min_block(copying, cowed), reading), last + 1);
	return VIRT_READ_SOURCE;
}

/*
 * Takes the reading bits of blk onwards, at most nr of them, as a write's
 * claim takes copying (see claim_block): the bits are set first, up to the
 * first one somebody else holds, and then the blocks that turn out to be in
 * copy or copied meanwhile are given back with every one after them. The
 * number kept (the run ends before the first block not kept), or -1 after
 * failing the session.
 */
static s64 claim_reading(struct cow_session *cs, u64 blk, u64 nr)
{
	u64 taken, busy;

	if (!spbm_test_and_set_run(cs->reading, blk, nr, &taken)) {
		LOG_ERROR("Read failed to set reading bit %llu", (unsigned long long)(blk + taken));
		invalidate_session(cs, "VIRT READ BIT");
		unset_reading(cs, blk, taken);
		return -1;
	}
	if (!taken)
		return 0;
	/* A claim sets copying and then looks at reading: one of the two sees the other. */
	smp_mb();
	busy = min_block(spbm_find_bit(cs->copying, blk, taken, 1), spbm_find_bit(cs->cowed, blk, taken, 1));
	if (busy < blk + taken) {
		unset_reading(cs, busy, blk + taken - busy);
		taken = busy - blk;
	}
	return (s64)taken;
}

static inline u64 virt_last_block(struct cow_session *cs, struct bio *bio)
{
	if (bio->bi_iter.bi_size < SECTOR_SIZE)
		return virt_block(cs, bio);
	return ((u64)(bio->bi_iter.bi_sector + bio->bi_iter.bi_size / SECTOR_SIZE - 1) * SECTOR_SIZE) / cs->blk_size;
}

/*
 * The front of the bio up to the end of block end - 1, chained to the rest;
 * the bio itself when it ends there; null when no split was had.
 */
static struct bio *split_before_block(struct cow_session *cs, struct bio *bio, u64 end)
{
	sector_t end_sector = (sector_t)(end * cs->blk_size / SECTOR_SIZE);
	struct bio *front;

	if (end_sector >= bio_end_sector(bio))
		return bio;
	front = bio_split(bio, (int)(end_sector - bio->bi_iter.bi_sector), GFP_KERNEL, &virt_split_bioset);
	if (IS_ERR_OR_NULL(front))
		return NULL;
	bio_chain(front, bio);
	return front;
}

/*
 * The blocks at the front of the bio that share one way of being read go
 * together: unchanged ones as one read of the source device, copied ones
 * as one bio for the service thread; the rest of the bio is examined again.
 */
void _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	u64 first = virt_block(cs, bio), last = virt_last_block(cs, bio), end;
	enum virt_read_way way;
	struct bio *front;
	s64 taken;

	way = virt_read_run(cs, first, last, &end);
	if (way == VIRT_READ_SOURCE) {
		taken = claim_reading(cs, first, end - first);
		if (taken < 0) {
			bio_endIO(bio, BLK_STS_IOERR);
			return;
		}
		if (taken == 0)
			way = VIRT_READ_WAIT;
		end = first + (u64)taken;
	}
	if (way == VIRT_READ_WAIT) {
		resubmit_when_ready(bio);
		return;
	}
	front = split_before_block(cs, bio, end);
	if (!front) {
		if (way == VIRT_READ_SOURCE)
			unset_reading(cs, first, end - first);
		invalidate_session(cs, "VIRT FILE SPLIT");
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	if (way == VIRT_READ_SOURCE)
		_virt_request_forward(cs, target_disk, first, end - first, front);
	else
		_virt_request_submit(cs, first, front);
	if (front != bio)
		submit_bio_noacct(bio);
}

static inline bool whole_block(struct cow_session *cs, struct bio *bio)
{
	return bio->bi_iter.bi_sector % (cs->blk_size / SECTOR_SIZE) == 0 && bio->bi_iter.bi_size == cs->blk_size;
}

/*
 * Claims the block for copying with a test-and-set: 1 when claimed, 0 after
 * failing the session, -1 when somebody else claimed it first.
 */
static int claim_virt_block(struct cow_session *cs, u64 blk, const char *why)
{
	int was_set;

	if (!spbm_test_and_set_bit(cs->copying, blk, &was_set)) {
		LOG_ERROR("Write failed to set copying bit %llu", (unsigned long long)blk);
		invalidate_session(cs, why);
		return 0;
	}
	return was_set ? -1 : 1;
}

void _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	u64 blk = virt_block(cs, bio);
	int copying, cowed, claimed;
	bool whole;

	copying = spbm_check_bit(cs->copying, blk);
	cowed = spbm_check_bit(cs->cowed, blk);
	record_change(cs->cts, bio, 1);
	if (copying) {
		resubmit_when_ready(bio);
		return;
	}
	if (cowed) {
		/*
		 * Copied already: the write goes to the backing file. The copying
		 * bit is not this write's: whoever holds it gives it back itself.
		 */
		queue_bio(cs->thread_info, bio);
		return;
	}
	whole = whole_block(cs, bio);
	claimed = claim_virt_block(cs, blk, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
	if (claimed == 0) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	if (claimed < 0) {
		resubmit_when_ready(bio);
		return;
	}
	/*
	 * Nothing old to copy: the write replaces the whole block, or a copy
	 * that ended meanwhile put the block in the backing file already.
	 */
	if (whole || spbm_check_bit(cs->cowed, blk)) {
		_virt_request_submit(cs, blk, bio);
		return;
	}
	if (cow_block(cs, blk, target_disk)) {
		submit_bio_noacct(bio);
		return;
	}
	LOG_ERROR("Write failed to copy block %llu", (unsigned long long)blk);
	invalidate_session(cs, "VIRT WRITE COW");
	bio_endIO(bio, BLK_STS_IOERR);
}

/* Cuts off the front of sectors sectors and sends it round again; false when no split was had. */
static bool split_front(struct cow_session *cs, struct bio *bio, unsigned int sectors)
{
	struct bio *split = bio_split(bio, sectors, GFP_KERNEL, &virt_split_bioset);

	if (IS_ERR_OR_NULL(split))
		return false;
	bio_chain(split, bio);
	submit_bio_noacct(split);
	return true;
}

/*
 * Every piece lies inside one block before it is served: 0 when the bio
 * does already, 1 when it was cut and its pieces sent round again, -1 when
 * a split could not be had.
 */
static int cut_to_blocks(struct cow_session *cs, struct bio *bio)
{
	const unsigned int per_block = cs->blk_size / SECTOR_SIZE;
	sector_t first = bio->bi_iter.bi_sector;
	sector_t last = first + bio->bi_iter.bi_size / SECTOR_SIZE - 1;

	if (bio->bi_iter.bi_size > cs->blk_size) {
		while (bio->bi_iter.bi_size > cs->blk_size)
			if (!split_front(cs, bio, per_block))
				return -1;
	} else if (bio->bi_iter.bi_size >= SECTOR_SIZE && first / per_block != last / per_block) {
		if (!split_front(cs, bio, per_block - (unsigned int)(first % per_block)))
			return -1;
	} else {
		return 0;
	}
	submit_bio_noacct(bio);
	return 1;
}

void virt_request(struct bio *bio)
{
	struct blkdev_replica *replica = get_blkdev_replica(bio->bi_bdev->bd_disk->first_minor);
	struct block_device *target;
	struct cow_session *cs;
	int cut;

	if (!replica) {
		LOG_ERROR_RATELIMITED("IO on virtual device without clone!");
		goto fail;
	}
	target = replica->bdev;
	if (!target) {
		LOG_ERROR_RATELIMITED("clone with no bdev!");
		goto fail;
	}
	cs = replica->cs;
	if (!is_valid_session(cs))
		goto fail;
	if (!op_is_write(bio->bi_opf)) {
		_virt_request_read(cs, target, bio);
		return;
	}
	cut = cut_to_blocks(cs, bio);
	if (cut < 0) {
		invalidate_session(cs, "VIRT FILE SPLIT");
		goto fail;
	}
	if (cut > 0)
		return;
	_virt_request_write(cs, target, bio);
	return;

fail:
	bio_endIO(bio, BLK_STS_IOERR);
}

/* ---- open policy ---- */

struct blkdev_replica *find_clone(dev_t dev)
{
	struct blkdev_replica *replica = NULL;

	down_read(&rw_mutex);
	if (dev && MAJOR(dev) == CLONE_MAJOR && MINOR(dev) != 0)
		replica = slot_replica((int)MINOR(dev));
	up_read(&rw_mutex);
	return replica;
}

/*
 * The current task is the owner or descends from it along parent links.
 * A parent may exit meanwhile and be freed once its children have another
 * parent: the walk stays inside rcu_read_lock.
 */
static bool is_owner_or_descendant(pid_t owner)
{
	struct task_struct *task;
	bool found = false;

	rcu_read_lock();
	for (task = current; task && task->pid != 0; task = rcu_dereference(task->parent)) {
		if (task->pid == owner) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

static void deny_open(struct blkdev_replica *replica)
{
	struct task_struct *task = current;

	if (strncmp(task->comm, MULTIPATHD_COMM, strlen(MULTIPATHD_COMM)) == 0) {
		if (atomic_read(&replica->spam_lock) % MULTIPATHD_LOG_EVERY == 0) {
			LOG_INFO("denying open on pid: %d, comm: %s", task->pid, task->comm);
			atomic_set(&replica->spam_lock, 0);
		}
		atomic_inc(&replica->spam_lock);
		return;
	}
	LOG_INFO("denying open on pid: %d, comm: %s", task->pid, task->comm);
}

/* The kernel calls this with disk->open_mutex held. */
int clone_open_blkdev(struct gendisk *disk, fmode_t fmt)
{
	struct blkdev_replica *replica = find_clone(MKDEV(disk->major, disk->first_minor));

	if (!replica) {
		LOG_INFO("Open without clone!");
		return -ENODEV;
	}
	if (replica->disk != disk) {
		LOG_INFO("Open where disk do not match!");
		return -ERESTARTSYS;
	}
	if (disk->private_data != replica) {
		LOG_ERROR("Open where clone does not match!");
		return -1;
	}
	if (!is_owner_or_descendant(replica->owner)) {
		deny_open(replica);
		return -EACCES;
	}
	return vx_open_blkdev(replica);
}

int vx_open_blkdev(struct blkdev_replica *clone)
{
	int ret = mutex_lock_interruptible(&clone->open_mutex);

	if (ret)
		return ret;
	inc_device_users(clone->dev);
	if (is_orv_process())
		atomic_inc(&clone->users_orv);
	else
		atomic_inc(&clone->users);
	mutex_unlock(&clone->open_mutex);
	return 0;
}

int vx_close_blkdev(struct blkdev_replica *clone)
{
	if (is_orv_process())
		atomic_dec(&clone->users_orv);
	else
		atomic_dec(&clone->users);
	return 0;
}

void clone_close_blkdev_void(struct gendisk *disk)
{
	clone_close_blkdev(disk);
}

/*
 * The kernel calls this with disk->open_mutex held, possibly long after the
 * close (the release of a last close is deferred), when the disk has been
 * shut down and its replica may be on its way out. rw_mutex keeps
 * blkdev_unclone from freeing the replica while its counts are lowered. A
 * slot whose replica has a live disk other than this one was reused after
 * this disk was removed: the release belongs to no replica there and must
 * not lower its counts.
 */
int clone_close_blkdev(struct gendisk *disk)
{
	struct blkdev_replica *replica;
	int ret = 1;

	if (!disk) {
		LOG_ERROR("close without disk!");
		return 1;
	}
	down_read(&rw_mutex);
	replica = slot_replica(disk->first_minor);
	if (!replica || (replica->disk && replica->disk != disk)) {
		LOG_INFO("Close without clone!");
		goto out;
	}
	dec_device_users(replica->dev);
	ret = vx_close_blkdev(replica);
out:
	up_read(&rw_mutex);
	return ret;
}

int clone_ioctl(struct block_device *blkdev, fmode_t fmt, unsigned cmd, unsigned long arg)
{
	return 0;
}

/* ---- device users ---- */

/* Called with device_users_lock held. */
static struct device_users *search_device_user(dev_t dev, pid_t pid, struct device_users **prev)
{
	struct device_users *du;

	*prev = NULL;
	for (du = device_users_head; du; *prev = du, du = du->next)
		if (du->dev == dev && du->pid == pid)
			return du;
	return NULL;
}

void inc_device_users(dev_t dev)
{
	struct device_users *du, *found, *prev;
	unsigned long flags;

	du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
	if (!du) {
		LOG_ERROR("Could not create device_user for user: %d,%d,%s", MINOR(dev), current->pid,
			  current->comm);
		return;
	}
	atomic_inc(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	found = search_device_user(dev, current->pid, &prev);
	if (found) {
		found->count++;
		spin_unlock_irqrestore(&device_users_lock, flags);
		kfree(du);
		return;
	}
	du->dev = dev;
	du->pid = current->pid;
	du->count = 1;
	strncpy(du->comm, current->comm, sizeof(du->comm));
	du->next = device_users_head;
	device_users_head = du;
	spin_unlock_irqrestore(&device_users_lock, flags);
}

void dec_device_users(dev_t dev)
{
	struct device_users *du, *prev, *unlinked = NULL;
	unsigned long flags;

	atomic_dec(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	du = search_device_user(dev, current->pid, &prev);
	if (du && --du->count == 0) {
		if (prev)
			prev->next = du->next;
		else
			device_users_head = du->next;
		unlinked = du;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);
	kfree(unlinked);
}

/* All records are printed, oldest first; dev is not used. */
void kprint_device_users(dev_t dev)
{
	struct device_users *copies, *du;
	unsigned long flags;
	int n = atomic_read(&device_users_count);
	int copied = 0;

	/* The count is lowered by releases whose open was not recorded: it may go below 0. */
	if (n <= 0)
		return;
	copies = (struct device_users *)kmalloc_array(n, sizeof(*copies), GFP_KERNEL);
	if (!copies) {
		LOG_ERROR("Could not allocate buffer to print device users!");
		return;
	}
	spin_lock_irqsave(&device_users_lock, flags);
	for (du = device_users_head; du && copied < n; du = du->next, copied++) {
		copies[copied] = *du;
		copies[copied].next = NULL;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);

	while (copied-- > 0)
		LOG_INFO("DEVICE USER: %d,%d,%s : %llu", MINOR(copies[copied].dev), copies[copied].pid,
			 copies[copied].comm, (unsigned long long)copies[copied].count);
	kfree(copies);
}

void free_device_users(void)
{
	struct device_users *head, *next;
	unsigned long flags;

	spin_lock_irqsave(&device_users_lock, flags);
	head = device_users_head;
	device_users_head = NULL;
	spin_unlock_irqrestore(&device_users_lock, flags);

	for (; head; head = next) {
		next = head->next;
		kfree(head);
	}
	atomic_set(&device_users_count, 0);
}
