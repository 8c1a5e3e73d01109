// Disks and their block devices: majors, allocation and registration of
// disks, partitions and their device nodes, removal, and opening devices
// by number (with the disk's open/release and exclusive holders), plus the
// file operations of an opened block device.
#include "kernel/blkdev.h"
#include "kernel/chrdev.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/mm.h"
#include "kernel/pagecache.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"
#include <memory>

// Keeps a registry of block devices by number and carries a disk from allocation, through
// partitions and opens, to removal and the final free. An open looks the number up, which takes a
// reference on the disk, then claims and opens the device under the disk's open_mutex. Reads and
// writes of the resulting file become bios, either on the user's own pages or through a bounce
// block. Removal first hides the numbers, then lets holders write back, and only then marks the
// disk dead. Memory goes with the last reference, so a handle that is still open after removal
// keeps its disk allocated.
#define BLOCK_EXT_MAJOR 259

namespace kmodel {

// Host side of a disk: its partitions and the references that keep the
// disk's memory alive (the allocation, and every device looked up by number).
struct DiskHost {
	// Starts at one for the allocation, which put_disk gives back. Each lookup by number adds one,
	// which an opened file keeps until its release.
	std::atomic<int> refs{1};
	struct block_device *parts[DISK_MAX_PARTS] = {};	// guarded by open_mutex; [0] is part0
	struct bio_set bio_split = {};
	std::vector<std::string> nodes;				// device nodes made for the disk
	// Bios may still point at a deleted partition, and del_gendisk works on a copied pointer
	// array, so these are freed only in disk_release.
	std::vector<struct block_device *> dropped;		// deleted partitions
};

namespace {

// Partition code takes this lock while holding open_mutex, so code that holds it must not take
// open_mutex.
std::mutex registry_lock;				// guards the maps below
std::map<unsigned, std::string> majors;
std::map<dev_t, struct block_device *> bdev_map;	// live devices by number
// Only ever counts up, so a minor given to a disk without a major of its own is not handed out
// again.
unsigned next_ext_minor = 0;
std::atomic<long> live_disks{0};

// A disk counts as live from alloc_disk_with_queue until its last reference goes, so a device file
// left open shows up in the shutdown report just like a missing put_disk.
const bool lifecycle_registered = register_lifecycle_check({
	.name = "genhd",
	.at_boot = [] {
		live_disks = 0;
		block_init();
	},
	.at_shutdown = [] {
		if (long n = live_disks.load())
			report("leak", "%ld disk(s) still allocated at shutdown", n);
	},
});

void disk_get(struct gendisk *disk)
{
	disk->host->refs++;
}

void free_queue(struct request_queue *q)
{
	if (q->root_blkg)
		blkg_put(q->root_blkg);
	queue_host_free(q->host);
	delete q;
}

// Runs once, when the reference count reaches zero. The driver's free_disk hook goes first because
// it receives the disk and may still look at its queue and devices. The host structure is deleted
// after everything reached through it. Empty slots in parts are null, which delete accepts.
void disk_release(struct gendisk *disk)
{
	if (disk->fops && disk->fops->free_disk)
		disk->fops->free_disk(disk);
	for (struct block_device *part : disk->host->parts)
		delete part;
	for (struct block_device *part : disk->host->dropped)
		delete part;
	bioset_exit(&disk->host->bio_split);
	free_queue(disk->queue);
	xa_destroy(&disk->part_tbl);
	delete disk->host;
	delete disk;
	live_disks--;
}

void disk_put_ref(struct gendisk *disk)
{
	if (--disk->host->refs == 0)
		disk_release(disk);
}

// Builds a device that nobody can find yet; the caller fills in number, name and size and then
// hashes it.
struct block_device *new_bdev(struct gendisk *disk, u8 partno)
{
	struct block_device *bdev = new block_device{};
	bdev->bd_disk = disk;
	bdev->bd_queue = disk->queue;
	// This stores the whole flag word, so it has to come before any bdev_set_flag on the device.
	atomic_set(&bdev->__bd_flags, partno);
	bdev->bd_partno = partno;
	spin_lock_init(&bdev->bd_size_lock);
	mutex_init(&bdev->bd_holder_lock);
	mutex_init(&bdev->bd_fsfreeze_mutex);
	// As the inode of a Linux block device brings its mapping: bd_mapping
	// is set before anyone can reach the device and never changes.
	kmodel::bdev_mapping(bdev);
	return bdev;
}

// A separating p is added when the disk name ends in a digit, so that the numbers stay apart: sda
// gives sda1, while loop0 gives loop0p1 and not loop01.
std::string partition_name(const char *disk_name, int partno)
{
	std::string name = disk_name;
	if (!name.empty() && isdigit((unsigned char)name.back()))
		name += 'p';
	return name + std::to_string(partno);
}

void hash_bdev(struct block_device *bdev)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	bdev_map[bdev->bd_dev] = bdev;
}

void unhash_bdev(struct block_device *bdev)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	auto it = bdev_map.find(bdev->bd_dev);
	// Erases the entry only if it still belongs to this device, so a number that now maps to
	// another device is left alone.
	if (it != bdev_map.end() && it->second == bdev)
		bdev_map.erase(it);
}

// Changes the disk's node list, so a caller that walks that list must walk a copy.
void remove_node(struct gendisk *disk, const std::string &path)
{
	remove_device_node(path);
	auto &nodes = disk->host->nodes;
	nodes.erase(std::remove(nodes.begin(), nodes.end(), path), nodes.end());
}

// Fills unset (zero) limits, and the order matters because later values derive from earlier ones.
// An all-zero structure gets logical and physical blocks of 512, and io_min and
// discard_granularity then follow the physical size. Fields already set are kept unless they
// exceed a cap or fall below a floor.
void init_limits_defaults(struct queue_limits *lim)
{
	if (!lim->logical_block_size)
		lim->logical_block_size = SECTOR_SIZE;
	if (lim->physical_block_size < lim->logical_block_size)
		lim->physical_block_size = lim->logical_block_size;
	if (!lim->io_min)
		lim->io_min = lim->physical_block_size;
	if (!lim->max_hw_sectors)
		lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	// The device's own cap lowers max_hw_sectors before max_sectors is derived from it. With 2048
	// and a cap of 256, both end up at 256 at most.
	if (lim->max_dev_sectors)
		lim->max_hw_sectors = std::min(lim->max_hw_sectors, lim->max_dev_sectors);
	if (!lim->max_sectors)
		lim->max_sectors = std::min(lim->max_hw_sectors, BLK_DEF_MAX_SECTORS_CAP);
	lim->max_sectors = std::min(lim->max_sectors, lim->max_hw_sectors);
	if (!lim->max_segments)
		lim->max_segments = BLK_MAX_SEGMENTS;
	if (!lim->max_segment_size)
		lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	if (!lim->seg_boundary_mask)
		lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	if (!lim->max_discard_sectors)
		lim->max_discard_sectors = lim->max_hw_discard_sectors;
	if (!lim->discard_granularity)
		lim->discard_granularity = lim->physical_block_size;
}

} // namespace

// Creates a queue and disk that hold one reference and are not yet visible to openers;
// device_add_disk publishes them. Returns an ERR_PTR if the limits are invalid. Limits are checked
// before anything is allocated, so that failure has nothing to undo. A caller's lim is updated in
// place with the defaults.
struct gendisk *alloc_disk_with_queue(struct queue_limits *lim, const struct blk_mq_ops *mq_ops, void *queuedata)
{
	struct queue_limits defaults = {};
	if (!lim)
		lim = &defaults;
	int err = blk_validate_limits(lim);
	if (err)
		return (struct gendisk *)ERR_PTR(err);

	struct request_queue *q = new request_queue{};
	q->limits = *lim;
	// Every multi-queue queue can take REQ_NOWAIT bios.
	if (mq_ops)
		q->limits.features |= BLK_FEAT_NOWAIT;
	q->mq_ops = mq_ops;
	q->queuedata = queuedata;
	q->host = queue_host_new();
	mutex_init(&q->mq_freeze_lock);
	init_waitqueue_head(&q->mq_freeze_wq);
	q->root_blkg = new blkcg_gq{q, ATOMIC_INIT(1)};

	struct gendisk *disk = new gendisk{};
	disk->queue = q;
	q->disk = disk;
	disk->minors = 0;
	mutex_init(&disk->open_mutex);
	disk->host = new DiskHost;
	bioset_init(&disk->host->bio_split, BIO_POOL_SIZE, 0, 0);
	disk->part0 = new_bdev(disk, 0);
	disk->host->parts[0] = disk->part0;
	xa_init(&disk->part_tbl);
	xa_insert(&disk->part_tbl, 0, disk->part0, GFP_KERNEL);
	set_bit(GD_OWNS_QUEUE, &disk->state);
	live_disks++;
	return disk;
}

// The map is ordered by device number, so the lines come out in that order. Sizes are in units of
// 1024 bytes, rounded down: a partition of 3 sectors (1536 bytes) shows as 1.
std::string proc_partitions_text()
{
	std::string text = "major minor  #blocks  name\n\n";
	std::lock_guard<std::mutex> guard(registry_lock);
	for (const auto &[dev, bdev] : bdev_map) {
		char line[128];
		std::snprintf(line, sizeof(line), "%4u %7u %10llu %s\n", MAJOR(dev), MINOR(dev),
			      (unsigned long long)(bdev_nr_bytes(bdev) / 1024), bdev->bd_name);
		text += line;
	}
	return text;
}

// Returns the device without taking a reference, so the caller must already keep the disk alive.
// Null for a number out of range or an empty slot.
struct block_device *disk_part(struct gendisk *disk, int partno)
{
	if (partno < 0 || partno >= DISK_MAX_PARTS)
		return nullptr;
	mutex_lock(&disk->open_mutex);
	struct block_device *part = disk->host->parts[partno];
	mutex_unlock(&disk->open_mutex);
	return part;
}

struct bio_set *disk_split_bioset(struct gendisk *disk)
{
	return &disk->host->bio_split;
}

// Looks a device up by number and takes a reference on its disk.
struct block_device *lookup_bdev_ref(dev_t dev)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	auto it = bdev_map.find(dev);
	if (it == bdev_map.end())
		return nullptr;
	// The reference is taken before registry_lock is dropped. Otherwise the device could be
	// unhashed and its disk freed between the lookup and the count.
	disk_get(it->second->bd_disk);
	return it->second;
}

} // namespace kmodel

using namespace kmodel;

// ---------------------------------------------------------------------------
// Majors.

int register_blkdev(unsigned int major, const char *name)
{
	// With major 0 the highest free number from 254 down to 1 is picked and returned. With an
	// explicit major, success returns 0, so callers must tell the two cases apart. The lock covers
	// both the search and the insertion, so two callers cannot get the same number.
	std::lock_guard<std::mutex> guard(registry_lock);
	if (major == 0) {
		for (unsigned m = 254; m > 0; m--) {
			if (!majors.count(m)) {
				majors[m] = name;
				return (int)m;
			}
		}
		printk(KERN_ERR "%s: failed to get major for %s\n", __func__, name);
		return -EBUSY;
	}
	if (major >= BLKDEV_MAJOR_MAX) {
		printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (%u) for %s\n", __func__, major,
		       BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	if (majors.count(major)) {
		printk(KERN_ERR "%s: cannot get major %u for %s\n", __func__, major, name);
		return -EBUSY;
	}
	majors[major] = name;
	return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	auto it = majors.find(major);
	// The name must match the one registered, so a driver cannot drop a major that another driver
	// owns.
	if (WARN_ON(it == majors.end() || it->second != name))
		return;
	majors.erase(it);
}

// ---------------------------------------------------------------------------
// Limits.

int blk_validate_limits(struct queue_limits *lim)
{
	// Defaults go in before the checks, so zero fields pass. The caller's structure is modified
	// even when a check below then fails.
	init_limits_defaults(lim);
	unsigned lbs = lim->logical_block_size;
	// A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 1536 & 1535
	// is 1024 and is refused.
	if (lbs < SECTOR_SIZE || lbs > PAGE_SIZE || (lbs & (lbs - 1)))
		return -EINVAL;
	unsigned pbs = lim->physical_block_size;
	if (pbs & (pbs - 1))
		return -EINVAL;
	// One request must be able to carry at least a full page; with 4096-byte pages that is 8
	// sectors.
	if (lim->max_hw_sectors < PAGE_SIZE / SECTOR_SIZE)
		return -EINVAL;
	// FUA has a meaning only beside a volatile write cache, so the flag is dropped without one.
	if (!(lim->features & BLK_FEAT_WRITE_CACHE))
		lim->features &= ~BLK_FEAT_FUA;
	return 0;
}

struct queue_limits queue_limits_start_update(struct request_queue *q)
{
	// Returns a copy to edit and hand to queue_limits_commit_update. The copy already has its
	// defaults filled in, so raising max_hw_sectors alone does not raise max_sectors.
	return q->limits;
}

int queue_limits_commit_update(struct request_queue *q, struct queue_limits *lim)
{
	int err = blk_validate_limits(lim);
	// The whole structure is replaced, and only once it is valid; a refused update leaves the
	// queue's limits as they were.
	if (!err)
		q->limits = *lim;
	return err;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	if (wc)
		q->limits.features |= BLK_FEAT_WRITE_CACHE;
	else
		q->limits.features &= ~(BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA);
	if (wc && fua)
		q->limits.features |= BLK_FEAT_FUA;
	else
		q->limits.features &= ~BLK_FEAT_FUA;
}

// ---------------------------------------------------------------------------
// Disks.

struct gendisk *__blk_alloc_disk(struct queue_limits *lim, int node, struct lock_class_key *lkclass)
{
	(void)node;
	(void)lkclass;
	return alloc_disk_with_queue(lim, nullptr, nullptr);
}

void set_capacity(struct gendisk *disk, sector_t size)
{
	// Only the whole device changes size; partitions keep their own start and length.
	struct block_device *bdev = disk->part0;
	spin_lock(&bdev->bd_size_lock);
	bdev->bd_nr_sectors = size;
	spin_unlock(&bdev->bd_size_lock);
}

bool set_capacity_and_notify(struct gendisk *disk, sector_t size)
{
	sector_t capacity = get_capacity(disk);
	set_capacity(disk, size);
	// True only for a change between two nonzero sizes: 2048 to 4096 gives true, while 0 to 2048
	// (first setup) and 4096 to 0 give false.
	return capacity != size && capacity && size;
}

struct block_device *bdev_whole(struct block_device *bdev)
{
	return bdev->bd_disk->part0;
}

const char *bdev_name(const struct block_device *bdev)
{
	return bdev->bd_name;
}

// Gives the disk its number, creates its node and makes it visible to lookups. The device is
// hashed near the end, when its number, name and flags are in place, because an opener may find it
// from then on. Returns 0 or a negative errno.
int device_add_disk(void *parent, struct gendisk *disk, const void *groups)
{
	(void)parent;
	(void)groups;
	block_init();
	if (test_bit(GD_ADDED, &disk->state))
		return -EINVAL;
	// A driver with its own major must say how many minors it owns. That count includes the whole
	// disk, so 16 minors leave partition numbers 1 to 15.
	if (disk->major) {
		if (WARN_ON(!disk->minors))
			return -EINVAL;
		if (disk->minors > DISK_MAX_PARTS) {
			printk(KERN_ERR "block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
			disk->minors = DISK_MAX_PARTS;
		}
		// The last minor must still fit in the minor field, since partition numbers are formed as
		// first_minor + partno.
		if (disk->first_minor < 0 || (unsigned)disk->first_minor + disk->minors > MINORMASK + 1)
			return -EINVAL;
	} else {
		// Disks without a major share one major and take one minor each. Their minors stays 0, so
		// bdev_add_partition refuses every partition number on them.
		if (WARN_ON(disk->minors))
			return -EINVAL;
		std::lock_guard<std::mutex> guard(registry_lock);
		disk->major = BLOCK_EXT_MAJOR;
		disk->first_minor = (int)next_ext_minor++;
	}

	struct block_device *part0 = disk->part0;
	part0->bd_dev = MKDEV(disk->major, disk->first_minor);
	snprintf(part0->bd_name, sizeof(part0->bd_name), "%s", disk->disk_name);
	{
		std::lock_guard<std::mutex> guard(registry_lock);
		// Checked before the node is created, so a number already in use leaves no node behind.
		if (bdev_map.count(part0->bd_dev))
			return -EEXIST;
	}
	std::string path = std::string("/dev/") + disk->disk_name;
	int err = add_device_node(path, S_IFBLK | 0660, part0->bd_dev, GLOBAL_ROOT_UID, KGIDT_INIT(DISK_GID));
	if (err)
		return err;
	disk->host->nodes.push_back(path);
	if (disk->fops && disk->fops->submit_bio)
		bdev_set_flag(part0, BD_HAS_SUBMIT_BIO);
	hash_bdev(part0);
	set_bit(GD_ADDED, &disk->state);
	return 0;
}

// Adds one partition; start and length are in 512-byte sectors. Everything runs under open_mutex,
// so checks and insertion are one step for other partition changes and for opens. Returns -ENXIO
// for a disk not in service, -EINVAL for a bad number or range, and -EBUSY for a taken slot or an
// overlap.
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
	int err = 0;
	mutex_lock(&disk->open_mutex);
	if (!disk_live(disk) || !test_bit(GD_ADDED, &disk->state)) {
		err = -ENXIO;
		goto out;
	}
	if (partno <= 0 || partno >= disk->minors || (disk->flags & GENHD_FL_NO_PART)) {
		err = -EINVAL;
		goto out;
	}
	if (disk->host->parts[partno]) {
		err = -EBUSY;
		goto out;
	}
	if (!length || start + length > get_capacity(disk)) {
		err = -EINVAL;
		goto out;
	}
	// Slot 0 is skipped because the whole disk overlaps everything.
	for (int i = 1; i < disk->minors; i++) {
		struct block_device *p = disk->host->parts[i];
		// Ranges are half-open, so neighbours may touch. With an existing partition at 2048 of
		// 1000 sectors, a new one at 3048 is fine, but one at 3000 of 100 sectors overlaps (3000 <
		// 3048 and 2048 < 3100).
		if (p && start < p->bd_start_sect + p->bd_nr_sectors && p->bd_start_sect < start + length) {
			err = -EBUSY;
			goto out;
		}
	}
	{
		// This block has its own scope because C++ forbids the gotos above from jumping past these
		// initialisations to a label in the same scope.
		struct block_device *part = new_bdev(disk, (u8)partno);
		part->bd_start_sect = start;
		part->bd_nr_sectors = length;
		part->bd_dev = MKDEV(disk->major, disk->first_minor + partno);
		std::string name = partition_name(disk->disk_name, partno);
		snprintf(part->bd_name, sizeof(part->bd_name), "%s", name.c_str());
		std::string path = "/dev/" + name;
		err = add_device_node(path, S_IFBLK | 0660, part->bd_dev, GLOBAL_ROOT_UID, KGIDT_INIT(DISK_GID));
		if (err) {
			delete part;
			goto out;
		}
		disk->host->nodes.push_back(path);
		if (bdev_test_flag(disk->part0, BD_HAS_SUBMIT_BIO))
			bdev_set_flag(part, BD_HAS_SUBMIT_BIO);
		disk->host->parts[partno] = part;
		xa_insert(&disk->part_tbl, partno, part, GFP_KERNEL);
		hash_bdev(part);
	}
out:
	mutex_unlock(&disk->open_mutex);
	return err;
}

// Fails with -EBUSY while the partition is open. An opener that looked the device up before it was
// unhashed waits for open_mutex, then finds a size of zero in blkdev_get_part and gets -ENXIO.
int bdev_del_partition(struct gendisk *disk, int partno)
{
	int err = 0;
	mutex_lock(&disk->open_mutex);
	struct block_device *part = partno > 0 && partno < DISK_MAX_PARTS ? disk->host->parts[partno] : nullptr;
	if (!part)
		err = -ENXIO;
	else if (atomic_read(&part->bd_openers))
		err = -EBUSY;
	else {
		unhash_bdev(part);
		remove_node(disk, std::string("/dev/") + part->bd_name);
		// The device stays allocated with the disk: bios may still name it.
		part->bd_nr_sectors = 0;
		disk->host->parts[partno] = nullptr;
		xa_erase(&disk->part_tbl, partno);
		disk->host->dropped.push_back(part);
	}
	mutex_unlock(&disk->open_mutex);
	return err;
}

namespace {

// Tells the holder that the device is going away, or writes its cache back.
void bdev_mark_dead(struct block_device *bdev)
{
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead) {
		bdev->bd_holder_ops->mark_dead(bdev, false);
		mutex_unlock(&bdev->bd_holder_lock);
	} else {
		mutex_unlock(&bdev->bd_holder_lock);
		if (bdev->bd_mapping)
			sync_blockdev(bdev);
	}
	if (bdev->bd_mapping)
		invalidate_bdev(bdev);
}

} // namespace

// Takes the disk out of service; may sleep, and must be called once on an added disk. The caller's
// reference remains and is dropped with put_disk. Files still open stay valid, and their later
// releases drop the remaining references.
void del_gendisk(struct gendisk *disk)
{
	might_sleep();
	if (WARN_ON(!test_bit(GD_ADDED, &disk->state) || !disk_live(disk)))
		return;
	struct block_device *parts[DISK_MAX_PARTS];

	// No new opener finds the devices by number.
	mutex_lock(&disk->open_mutex);
	// The copied pointers stay usable after the unlock because a partition deleted meanwhile is
	// kept in dropped until the disk is freed.
	memcpy(parts, disk->host->parts, sizeof(parts));
	for (struct block_device *part : parts)
		if (part)
			unhash_bdev(part);
	mutex_unlock(&disk->open_mutex);

	// Comes before GD_DEAD is set, so that holders and the write-back can still send their data to
	// the disk. open_mutex is not held here, so a callback may close the device.
	for (struct block_device *part : parts)
		if (part && atomic_read(&part->bd_openers))
			bdev_mark_dead(part);

	mutex_lock(&disk->open_mutex);
	// Set under open_mutex, so no open is halfway through its checks when the state changes.
	set_bit(GD_DEAD, &disk->state);
	blk_queue_start_drain(disk->queue);
	mutex_unlock(&disk->open_mutex);

	// Walks a copy because remove_node erases from the list itself.
	for (const std::string &path : std::vector<std::string>(disk->host->nodes))
		remove_node(disk, path);

	// Only submissions in progress are waited for.
	blk_queue_wait_drained(disk->queue);
	clear_bit(GD_ADDED, &disk->state);
}

void put_disk(struct gendisk *disk)
{
	if (disk)
		disk_put_ref(disk);
}

// ---------------------------------------------------------------------------
// Opening.

struct block_device *blkdev_get_no_open(dev_t dev)
{
	// Gives a reference on the disk but does not open the device. The caller must pair it with
	// blkdev_put_no_open, or hand it to a file whose release does so.
	return lookup_bdev_ref(dev);
}

void blkdev_put_no_open(struct block_device *bdev)
{
	disk_put_ref(bdev->bd_disk);
}

namespace {

// The whole device marks a claimed partition with this holder.
char partition_claim_marker;

// Decides whether holder may claim bdev; call it with open_mutex held. The same holder may claim
// again, provided it brings the same callbacks. A partition is refused while someone holds the
// whole disk, but not because a sibling partition is claimed. A whole disk with a claimed
// partition carries the marker as holder, so claims on it fail.
bool bd_may_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	if (bdev->bd_holder) {
		if (bdev->bd_holder == holder)
			return !WARN_ON_ONCE(bdev->bd_holder_ops != hops);
		return false;
	}
	if (whole != bdev && whole->bd_holder && whole->bd_holder != &partition_claim_marker)
		return false;
	return true;
}

// Records a claim that bd_may_claim allowed, with open_mutex held throughout both. A claim on a
// partition also counts on the whole disk: with partitions 1 and 2 claimed, the whole disk has
// bd_holders 2, and its marker stays until bd_end_claim has run for both.
void bd_finish_claiming(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	bdev->bd_holders++;
	mutex_lock(&bdev->bd_holder_lock);
	bdev->bd_holder = holder;
	bdev->bd_holder_ops = hops;
	mutex_unlock(&bdev->bd_holder_lock);
	if (whole != bdev) {
		whole->bd_holders++;
		whole->bd_holder = &partition_claim_marker;
	}
}

void bd_end_claim(struct block_device *bdev)
{
	struct block_device *whole = bdev_whole(bdev);
	if (--bdev->bd_holders == 0) {
		mutex_lock(&bdev->bd_holder_lock);
		bdev->bd_holder = nullptr;
		bdev->bd_holder_ops = nullptr;
		mutex_unlock(&bdev->bd_holder_lock);
	}
	if (whole != bdev && --whole->bd_holders == 0)
		whole->bd_holder = nullptr;
}

void blkdev_flush_mapping(struct block_device *bdev)
{
	if (!bdev->bd_mapping)
		return;
	sync_blockdev(bdev);
	invalidate_bdev(bdev);
}

// Called with open_mutex held.
int blkdev_get_whole(struct block_device *bdev, blk_mode_t mode)
{
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *fops = disk_fops(disk);
	// The driver's open runs for every open, not just the first. If it fails, the opener count is
	// untouched, so the caller has nothing to undo.
	if (fops->open) {
		int ret = fops->open(disk, mode);
		if (ret)
			return ret;
	}
	atomic_inc(&bdev->bd_openers);
	return 0;
}

void blkdev_put_whole(struct block_device *bdev)
{
	// The last closer writes the cache back before the driver's release runs, while the driver
	// still considers the device open.
	if (atomic_dec_and_test(&bdev->bd_openers))
		blkdev_flush_mapping(bdev);
	const struct block_device_operations *fops = disk_fops(bdev->bd_disk);
	if (fops->release)
		fops->release(bdev->bd_disk);
}

// Opens the whole disk first, so an open partition also counts as an opener of the whole disk and
// the driver sees the open. open_partitions counts partitions with at least one opener, not the
// opens themselves.
int blkdev_get_part(struct block_device *part, blk_mode_t mode)
{
	struct gendisk *disk = part->bd_disk;
	int ret = blkdev_get_whole(bdev_whole(part), mode);
	if (ret)
		return ret;
	if (!bdev_nr_sectors(part)) {
		// A size of zero means the partition was deleted after the lookup; the open of the whole
		// disk is taken back.
		blkdev_put_whole(bdev_whole(part));
		return -ENXIO;
	}
	if (!atomic_read(&part->bd_openers))
		disk->open_partitions++;
	atomic_inc(&part->bd_openers);
	return 0;
}

void blkdev_put_part(struct block_device *part)
{
	struct block_device *whole = bdev_whole(part);
	if (atomic_dec_and_test(&part->bd_openers)) {
		blkdev_flush_mapping(part);
		whole->bd_disk->open_partitions--;
	}
	blkdev_put_whole(whole);
}

// What an opened block-device file remembers: the device, and the holder
// until the claim is given up.
struct BdevFileState {
	struct block_device *bdev;
	// Cleared under open_mutex when the claim ends, so that bdev_fput and the later release do not
	// end it twice.
	void *holder;
	blk_mode_t mode;
};

BdevFileState *file_state(struct file *file)
{
	return (BdevFileState *)file->f_inode->i_private;
}

// Opens and optionally claims a device that the caller holds a reference on. On success the file
// owes bdev_release; on failure the claim, module and open counts are as before, and the reference
// is still the caller's to drop.
int bdev_open(struct block_device *bdev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
	struct gendisk *disk = bdev->bd_disk;
	struct module *owner;
	int ret;
	// A holder and BLK_OPEN_EXCL go together: a holder implies the flag, while the flag without a
	// holder is a caller error.
	if (holder)
		mode |= BLK_OPEN_EXCL;
	else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL))
		return -EIO;

	mutex_lock(&disk->open_mutex);
	ret = -ENXIO;
	if (!disk_live(disk))
		goto out_unlock;
	if (holder && !bd_may_claim(bdev, holder, hops)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// The table may be swapped meanwhile; the owner is the same copy's.
	owner = disk_fops(disk)->owner;
	// The driver's module is pinned before its open is called and stays pinned until bdev_release.
	// ret is still -ENXIO here if the module is going away.
	if (!try_module_get(owner))
		goto out_unlock;
	if (bdev_is_partition(bdev))
		ret = blkdev_get_part(bdev, mode);
	else
		ret = blkdev_get_whole(bdev, mode);
	if (ret)
		goto out_put_module;
	// The claim is recorded only after the open succeeded, so a failed open needs no unclaiming.
	// open_mutex has been held since bd_may_claim, so its answer still stands.
	if (holder)
		bd_finish_claiming(bdev, holder, hops);
	mutex_unlock(&disk->open_mutex);
	return 0;

out_put_module:
	module_put(owner);
out_unlock:
	mutex_unlock(&disk->open_mutex);
	return ret;
}

void bdev_release(BdevFileState *st)
{
	struct block_device *bdev = st->bdev;
	struct gendisk *disk = bdev->bd_disk;
	// The table may be swapped while open; the owner is the same copy's.
	struct module *owner = disk_fops(disk)->owner;
	mutex_lock(&disk->open_mutex);
	if (st->holder) {
		bd_end_claim(bdev);
		st->holder = nullptr;
	}
	if (bdev_is_partition(bdev))
		blkdev_put_part(bdev);
	else
		blkdev_put_whole(bdev);
	mutex_unlock(&disk->open_mutex);
	module_put(owner);
	// Has to be last: it may drop the final reference and free the disk, the device and
	// open_mutex.
	blkdev_put_no_open(bdev);
}

unsigned int mode_to_f_flags(blk_mode_t mode)
{
	if ((mode & BLK_OPEN_READ) && (mode & BLK_OPEN_WRITE))
		return O_RDWR;
	return (mode & BLK_OPEN_WRITE) ? O_WRONLY : O_RDONLY;
}

blk_mode_t f_flags_to_mode(unsigned int f_flags)
{
	blk_mode_t mode = 0;
	// The access mode is a value and not a set of bits (O_RDONLY is 0), so it is compared whole.
	// The fourth value, 3, is treated as read and write.
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY:
		mode = BLK_OPEN_READ;
		break;
	case O_WRONLY:
		mode = BLK_OPEN_WRITE;
		break;
	default:
		mode = BLK_OPEN_READ | BLK_OPEN_WRITE;
		break;
	}
	if (f_flags & O_NDELAY)
		mode |= BLK_OPEN_NDELAY;
	return mode;
}

int blkdev_release(struct inode *inode, struct file *file)
{
	(void)file;
	BdevFileState *st = (BdevFileState *)inode->i_private;
	if (!st)
		return 0;
	inode->i_private = nullptr;
	bdev_release(st);
	delete st;
	return 0;
}

// Direct I/O of a byte range. A read whose place and user memory are
// aligned to the logical block goes straight into the user's pages; other
// transfers go through one bounce block of contiguous pages, so that each
// chunk is one bio and one user copy; unaligned edges are read first so
// that a write changes only the bytes it names.
constexpr size_t IO_CHUNK = 1 << 20;

int bdev_rw_pages(struct block_device *bdev, blk_opf_t opf, loff_t pos, struct page *pages, size_t len)
{
	// At most 256 pages with 4096-byte pages, since callers stay within IO_CHUNK. Sector and
	// length must be multiples of the logical block, which bdev_direct_chunk takes care of.
	unsigned short nr = (unsigned short)((len + PAGE_SIZE - 1) / PAGE_SIZE);
	struct bio *bio = bio_alloc(bdev, nr, opf, GFP_KERNEL);
	bio->bi_iter.bi_sector = (sector_t)pos >> SECTOR_SHIFT;
	size_t left = len;
	for (unsigned short i = 0; i < nr; i++) {
		unsigned n = (unsigned)std::min<size_t>(left, PAGE_SIZE);
		bio_add_page(bio, pages + i, n, 0);
		left -= n;
	}
	int err = submit_bio_wait(bio);
	bio_put(bio);
	return err;
}

// A read of len bytes at pos straight into the caller's memory at uaddr
// (both aligned to the logical block), as Linux's direct read pins the
// user pages for its bio: the bytes move once, from the disk. The range
// is faulted in for writing first; a page that cannot be written ends the
// read there, as a copy to it would. Each user page gets a struct page of
// its own in pages, held by this call until the bio has ended. The bytes
// read, or a negative errno.
static ssize_t bdev_read_user(struct block_device *bdev, loff_t pos, char __user *uaddr, size_t len,
			      struct page *pages)
{
	unsigned lbs = bdev_logical_block_size(bdev);
	// fault_in_writeable returns the bytes it could not reach, so this is the usable prefix, cut
	// to whole blocks. With 512-byte blocks, 1300 reachable bytes become 1024.
	size_t ok = (len - fault_in_writeable(uaddr, len)) & ~(size_t)(lbs - 1);
	if (!ok)
		return -EFAULT;
	uintptr_t first = (uintptr_t)uaddr & ~(uintptr_t)(PAGE_SIZE - 1);
	size_t offset = (uintptr_t)uaddr - first;
	// Counts the pages touched, including the part of the first page before the buffer. With
	// 4096-byte pages, 8192 bytes at page offset 512 need 3 pages, filled with 3584, 4096 and 512
	// bytes.
	unsigned short nr = (unsigned short)((offset + ok + PAGE_SIZE - 1) / PAGE_SIZE);
	struct bio *bio = bio_alloc(bdev, nr, REQ_OP_READ, GFP_KERNEL);
	bio->bi_iter.bi_sector = (sector_t)pos >> SECTOR_SHIFT;
	size_t left = ok;
	for (unsigned short i = 0; i < nr; i++) {
		struct page *page = &pages[i];
		page->flags = 0;
		page->mapping = nullptr;
		page->index = 0;
		page->private_ = 0;
		page->order = 0;
		page->virtual_address = (void *)(first + (uintptr_t)i * PAGE_SIZE);
		page->compound_head = page;
		atomic_set(&page->_refcount, 1);
		unsigned n = (unsigned)std::min<size_t>(left, PAGE_SIZE - offset);
		bio_add_page(bio, page, n, (unsigned)offset);
		left -= n;
		offset = 0;
	}
	int err = submit_bio_wait(bio);
	bio_put(bio);
	// The page structures belong to the caller and are reused for the next chunk, so any reference
	// left on them would point at a page that changes meaning.
	for (unsigned short i = 0; i < nr; i++)
		if (page_ref_count(&pages[i]) != 1)
			kmodel::report("bug", "a user page of a direct read is still held after its bio ended");
	return err ? err : (ssize_t)ok;
}

// Where a read can go straight to the user: the current segment of a user
// iterator and how much of it to read there, at most the pages of one
// chunk (0 when pos or the segment is not aligned to the logical block,
// or nothing of it is left).
static size_t bdev_user_span(struct block_device *bdev, loff_t pos, size_t want, const struct iov_iter *iter,
			     char __user **uaddr)
{
	unsigned lbs = bdev_logical_block_size(bdev);
	if (iter->iter_type != ITER_IOVEC || !iter->nr_segs || (pos & (loff_t)(lbs - 1)))
		return 0;
	char *base = (char *)iter->__iov->iov_base + iter->iov_offset;
	if ((uintptr_t)base & (lbs - 1))
		return 0;
	*uaddr = (char __user *)base;
	// At most IO_CHUNK / PAGE_SIZE pages, one bio's worth.
	size_t room = IO_CHUNK - ((uintptr_t)base & (PAGE_SIZE - 1));
	// Rounding down leaves an unaligned tail for the bounce path: with 512-byte blocks, 1300
	// wanted bytes give 1024 here, and the next pass moves the other 276.
	return std::min({want, room, iter->__iov->iov_len - iter->iov_offset}) & ~(size_t)(lbs - 1);
}

// One chunk of a direct transfer at pos of at most want bytes through the
// bounce block; the bytes moved, or a negative errno.
static ssize_t bdev_direct_chunk(struct block_device *bdev, loff_t pos, size_t want, struct page *bounce,
				 struct iov_iter *iter, bool write)
{
	unsigned lbs = bdev_logical_block_size(bdev);
	// Widens the request to whole blocks. With 512-byte blocks, pos 700 and want 1000 give start
	// 512, skip 188 and span 1536, so the user's bytes begin at buf + 188. The caller keeps skip +
	// want within IO_CHUNK, so span fits the bounce block.
	loff_t start = pos & ~(loff_t)(lbs - 1);
	size_t skip = (size_t)(pos - start);
	size_t span = (skip + want + lbs - 1) & ~(size_t)(lbs - 1);
	u8 *buf = (u8 *)page_address(bounce);
	int err = 0;
	size_t moved;

	if (!write) {
		err = bdev_rw_pages(bdev, REQ_OP_READ, start, bounce, span);
		if (err)
			return err;
		moved = copy_to_iter(buf + skip, want, iter);
		// A partial copy counts as success with fewer bytes; only a copy that moved nothing is an
		// error.
		return moved ? (ssize_t)moved : -EFAULT;
	}
	// A partly covered first or last block needs its old contents in the buffer before the new
	// bytes are laid over them. A request made of whole blocks skips this read.
	if (skip || span != want)
		err = bdev_rw_pages(bdev, REQ_OP_READ, start, bounce, span);
	if (err)
		return err;
	moved = copy_from_iter(buf + skip, want, iter);
	if (!moved)
		return -EFAULT;
	size_t wspan = (skip + moved + lbs - 1) & ~(size_t)(lbs - 1);
	err = bdev_rw_pages(bdev, REQ_OP_WRITE | REQ_SYNC, start, bounce, wspan);
	if (err)
		return err;
	if (bdev->bd_mapping)
		pagecache_update_clean(bdev, pos, buf + skip, moved);
	return (ssize_t)moved;
}

// Moves a request in chunks of at most IO_CHUNK and advances ki_pos by what was moved. At or past
// the end of the device, a read returns 0 and a nonempty write -ENOSPC; a request that crosses the
// end is shortened.
ssize_t bdev_direct_io(struct kiocb *iocb, struct iov_iter *iter, bool write)
{
	struct block_device *bdev = file_state(iocb->ki_filp)->bdev;
	loff_t size = bdev_nr_bytes(bdev);
	loff_t pos = iocb->ki_pos;
	if (pos < 0)
		return -EINVAL;
	if (pos >= size)
		return write && iov_iter_count(iter) ? -ENOSPC : 0;
	size_t count = (size_t)std::min<loff_t>((loff_t)iov_iter_count(iter), size - pos);
	unsigned lbs = bdev_logical_block_size(bdev);
	size_t done = 0;
	// Called once for the full range, before any chunk is written, so that the page cache and the
	// direct write can agree on it.
	int err = write ? pagecache_prepare_direct_write(bdev, pos, count) : 0;
	if (err)
		return err;
	// Room for the largest chunk this transfer needs, its edges included;
	// taken when a chunk first needs it.
	size_t most = std::min(IO_CHUNK, ((size_t)(pos & (lbs - 1)) + count + lbs - 1) & ~(size_t)(lbs - 1));
	unsigned int order = get_order(most);
	struct page *bounce = nullptr;
	std::unique_ptr<struct page[]> user_pages;
	while (done < count) {
		loff_t at = pos + (loff_t)done;
		size_t skip = (size_t)(at & (loff_t)(lbs - 1));
		// Leaving out skip keeps the widened chunk within the bounce block. It also makes the
		// first full chunk end on a block boundary, so later chunks start aligned.
		size_t want = std::min(count - done, IO_CHUNK - skip);
		char __user *uaddr = nullptr;
		size_t direct = write ? 0 : bdev_user_span(bdev, at, want, iter, &uaddr);
		ssize_t moved;
		if (direct) {
			if (!user_pages)
				user_pages.reset(new struct page[IO_CHUNK / PAGE_SIZE]());
			// Lowered to the direct part, so that finishing it does not look like a short transfer
			// below and the loop goes on to the tail.
			want = direct;
			moved = bdev_read_user(bdev, at, uaddr, direct, user_pages.get());
			if (moved > 0)
				iov_iter_advance(iter, (size_t)moved);
		} else {
			if (!bounce)
				bounce = alloc_pages(GFP_KERNEL, order);
			if (!bounce) {
				err = -ENOMEM;
				break;
			}
			moved = bdev_direct_chunk(bdev, at, want, bounce, iter, write);
		}
		if (moved < 0) {
			err = (int)moved;
			break;
		}
		done += (size_t)moved;
		// A short chunk means that user memory ran out, so the transfer stops there.
		if ((size_t)moved < want)
			break;
	}
	if (bounce)
		__free_pages(bounce, order);
	// An error after some progress is not reported; the caller gets the bytes moved and meets the
	// error on its next call.
	if (!done)
		return err;
	iocb->ki_pos += (loff_t)done;
	return (ssize_t)done;
}

ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	return bdev_direct_io(iocb, to, false);
}

ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	return bdev_direct_io(iocb, from, true);
}

loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t size = bdev_nr_bytes(file_state(file)->bdev);
	// An unknown whence gives base -1 and so -EINVAL. Seeking exactly to the end is allowed,
	// beyond it is not.
	loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->f_pos : whence == SEEK_END ? size : -1;
	if (base < 0 || base + offset < 0 || base + offset > size)
		return -EINVAL;
	file->f_pos = base + offset;
	return file->f_pos;
}

// As Linux's blkdev_fsync: what the device's cache holds goes out, then the
// disk's volatile cache is flushed (a disk without one has nothing to do).
int blkdev_fsync(struct file *file, loff_t start, loff_t end, int)
{
	struct block_device *bdev = file_state(file)->bdev;
	int err = filemap_write_and_wait_range(bdev->bd_mapping, start, end);
	if (err)
		return err;
	err = blkdev_issue_flush(bdev);
	return err == -EOPNOTSUPP ? 0 : err;
}

#define BLKSSZGET 0x1268
#define BLKGETSIZE 0x1260
#define BLKPBSZGET 0x127b
#define BLKGETSIZE64 0x80081272

long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	BdevFileState *st = file_state(file);
	struct block_device *bdev = st->bdev;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case BLKSSZGET: {
		int v = (int)bdev_logical_block_size(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case BLKPBSZGET: {
		unsigned v = bdev_physical_block_size(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case BLKGETSIZE: {
		// This command reports 512-byte sectors in an unsigned long whatever the logical block
		// size, while BLKGETSIZE64 reports bytes.
		unsigned long v = bdev_nr_sectors(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case BLKGETSIZE64: {
		u64 v = (u64)bdev_nr_bytes(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	default: {
		// Commands not handled above go to the driver, with the mode the device was opened with.
		const struct block_device_operations *fops = disk_fops(bdev->bd_disk);
		if (fops->ioctl)
			return fops->ioctl(bdev, st->mode, cmd, arg);
		return -ENOTTY;
	}
	}
}

// Has no owner because the module to pin is the disk driver's, which bdev_open and bdev_release do
// themselves. The address also identifies block-device files in file_bdev and bdev_fput.
const struct file_operations def_blk_fops = {
	.owner = nullptr,
	.llseek = blkdev_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.unlocked_ioctl = blkdev_ioctl,
	.release = blkdev_release,
	.fsync = blkdev_fsync,
};

// Common path of opens by number and through a device node. The reference from the lookup passes
// to the file on success and is dropped on each failure. With holder_is_file the new file is its
// own holder, so two O_EXCL opens of one device conflict.
struct file *open_bdev_file(dev_t dev, blk_mode_t mode, unsigned int f_flags, void *holder,
			    const struct blk_holder_ops *hops, bool holder_is_file)
{
	struct block_device *bdev = blkdev_get_no_open(dev);
	if (!bdev)
		return (struct file *)ERR_PTR(-ENXIO);
	struct file *file = new_file(&def_blk_fops, nullptr, f_flags, nullptr);
	if (IS_ERR_OR_NULL(file)) {
		blkdev_put_no_open(bdev);
		return file ? file : (struct file *)ERR_PTR(-ENOMEM);
	}
	if (holder_is_file)
		holder = file;
	int ret = bdev_open(bdev, mode, holder, hops);
	if (ret) {
		blkdev_put_no_open(bdev);
		discard_unopened_file(file);
		return (struct file *)ERR_PTR(ret);
	}
	file->f_inode->i_mode = S_IFBLK | 0660;
	file->f_inode->i_rdev = dev;
	// Set only after bdev_open succeeded; from here on blkdev_release undoes the open, the claim
	// and the reference.
	file->f_inode->i_private = new BdevFileState{bdev, holder, mode};
	file->f_mapping = bdev->bd_mapping;
	file->private_data = holder;
	file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	return file;
}

} // namespace

namespace kmodel {

void block_init()
{
	block_symbols_init();
	static std::once_flag once;
	// The opener is installed once although both boot and device_add_disk call block_init.
	std::call_once(once, [] {
		set_blkdev_node_opener([](dev_t dev, unsigned int f_flags) {
			blk_mode_t mode = f_flags_to_mode(f_flags);
			return open_bdev_file(dev, mode, f_flags, nullptr, nullptr, (f_flags & O_EXCL) != 0);
		});
	});
}

} // namespace kmodel

struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
	might_sleep();
	return open_bdev_file(dev, mode, mode_to_f_flags(mode), holder, hops, false);
}

// Finds only the number and takes no reference, so the device may go away before it is opened; the
// open then fails with -ENXIO.
int lookup_bdev(const char *pathname, dev_t *dev)
{
	DeviceNode node;
	if (!pathname || !*pathname)
		return -EINVAL;
	if (!find_device_node(pathname, &node))
		return -ENOENT;
	if (!S_ISBLK(node.mode))
		return -ENOTBLK;
	*dev = node.dev;
	return 0;
}

struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
	dev_t dev;
	int err = lookup_bdev(path, &dev);
	if (err)
		return (struct file *)ERR_PTR(err);
	return bdev_file_open_by_dev(dev, mode, holder, hops);
}

// Null for a file that is not an open block device. The result is valid only while the file stays
// open, as no reference is taken.
struct block_device *file_bdev(struct file *bdev_file)
{
	if (!bdev_file || bdev_file->f_op != &def_blk_fops || !bdev_file->f_inode->i_private)
		return nullptr;
	return file_state(bdev_file)->bdev;
}

// Drops a reference to the file and gives up its claim at once, so another holder can claim the
// device without waiting for a deferred release.
void bdev_fput(struct file *bdev_file)
{
	if (WARN_ON_ONCE(bdev_file->f_op != &def_blk_fops))
		return;
	BdevFileState *st = file_state(bdev_file);
	if (st && st->holder) {
		// The claim ends now even if others still hold the file.
		struct gendisk *disk = st->bdev->bd_disk;
		mutex_lock(&disk->open_mutex);
		// Checked again under open_mutex, since another caller may have ended the claim after the
		// first look. Clearing holder makes bdev_release skip the claim later.
		if (st->holder) {
			bd_end_claim(st->bdev);
			st->holder = nullptr;
		}
		mutex_unlock(&disk->open_mutex);
		bdev_file->private_data = nullptr;
	}
	fput(bdev_file);
}
