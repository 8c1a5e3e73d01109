// Block devices, disks, request queues and partitions; opening a device by
// number; the submission entry points of multi-queue disks.
#pragma once
#include "kernel/types.h"
#include "kernel/xarray.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"

struct address_space;
struct file;
struct module;
struct gendisk;
struct block_device;
struct request_queue;

#define DISK_NAME_LEN 32
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif
#define BDEVNAME_SIZE 32
#define DISK_MAX_PARTS 256
#define BLKDEV_MAJOR_MAX 512

// Open modes.
#define BLK_OPEN_READ ((blk_mode_t)(1 << 0))
#define BLK_OPEN_WRITE ((blk_mode_t)(1 << 1))
#define BLK_OPEN_EXCL ((blk_mode_t)(1 << 2))
#define BLK_OPEN_NDELAY ((blk_mode_t)(1 << 3))
#define BLK_OPEN_WRITE_IOCTL ((blk_mode_t)(1 << 4))
#define BLK_OPEN_RESTRICT_WRITES ((blk_mode_t)(1 << 5))
#define BLK_OPEN_STRICT_SCAN ((blk_mode_t)(1 << 6))

// Flags in the upper bits of __bd_flags; the low byte is the partition number.
#define BD_PARTNO 255
#define BD_READ_ONLY (1u << 8)
#define BD_WRITE_HOLDER (1u << 9)
#define BD_HAS_SUBMIT_BIO (1u << 10)
#define BD_RO_WARNED (1u << 11)
#define BD_MAKE_IT_FAIL (1u << 12)

// What a holder of an exclusively opened device is told.
struct blk_holder_ops {
	void (*mark_dead)(struct block_device *bdev, bool surprise);
	void (*sync)(struct block_device *bdev);
	int (*freeze)(struct block_device *bdev);
	int (*thaw)(struct block_device *bdev);
};

struct block_device {
	sector_t bd_start_sect;		// first sector of a partition on its disk
	sector_t bd_nr_sectors;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	atomic_t __bd_flags;		// partition number | BD_* flags
	dev_t bd_dev;
	u8 bd_partno;			// the same number as __bd_flags & BD_PARTNO
	struct address_space *bd_mapping; // page cache, made with the device
	atomic_t bd_openers;
	spinlock_t bd_size_lock;
	void *bd_claiming;
	void *bd_holder;		// guarded by the disk's open_mutex
	const struct blk_holder_ops *bd_holder_ops;
	struct mutex bd_holder_lock;
	int bd_holders;
	atomic_t bd_fsfreeze_count;	// guarded by bd_fsfreeze_mutex
	struct mutex bd_fsfreeze_mutex;
	int bd_writers;
	char bd_name[BDEVNAME_SIZE];	// "sda", "sda1"
};

static inline unsigned bdev_test_flag(const struct block_device *bdev, unsigned flag)
{
	return atomic_read(&bdev->__bd_flags) & flag;
}
static inline void bdev_set_flag(struct block_device *bdev, unsigned flag) { atomic_or(flag, &bdev->__bd_flags); }
static inline void bdev_clear_flag(struct block_device *bdev, unsigned flag) { atomic_and(~flag, &bdev->__bd_flags); }
static inline u8 bdev_partno(const struct block_device *bdev) { return atomic_read(&bdev->__bd_flags) & BD_PARTNO; }
static inline bool bdev_is_partition(const struct block_device *bdev) { return bdev_partno(bdev) != 0; }
static inline sector_t get_start_sect(const struct block_device *bdev) { return bdev->bd_start_sect; }
static inline sector_t bdev_nr_sectors(const struct block_device *bdev) { return bdev->bd_nr_sectors; }
static inline loff_t bdev_nr_bytes(const struct block_device *bdev) { return (loff_t)bdev->bd_nr_sectors << SECTOR_SHIFT; }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }
struct block_device *bdev_whole(struct block_device *bdev);

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

struct block_device_operations {
	void (*submit_bio)(struct bio *bio);
	int (*poll_bio)(struct bio *bio, void *iob, unsigned int flags);
	int (*open)(struct gendisk *disk, blk_mode_t mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	int (*set_read_only)(struct block_device *bdev, bool ro);
	void (*free_disk)(struct gendisk *disk);
	struct module *owner;
};

// Queue features (queue_limits.features).
typedef unsigned int blk_features_t;
#define BLK_FEAT_WRITE_CACHE ((blk_features_t)(1u << 0))
#define BLK_FEAT_FUA ((blk_features_t)(1u << 1))
#define BLK_FEAT_ROTATIONAL ((blk_features_t)(1u << 2))
#define BLK_FEAT_ADD_RANDOM ((blk_features_t)(1u << 3))
#define BLK_FEAT_IO_STAT ((blk_features_t)(1u << 4))
#define BLK_FEAT_STABLE_WRITES ((blk_features_t)(1u << 5))
#define BLK_FEAT_SYNCHRONOUS ((blk_features_t)(1u << 6))
#define BLK_FEAT_NOWAIT ((blk_features_t)(1u << 7))
#define BLK_FEAT_DAX ((blk_features_t)(1u << 8))
#define BLK_FEAT_POLL ((blk_features_t)(1u << 9))
#define BLK_FEAT_ZONED ((blk_features_t)(1u << 10))

#define BLK_DEF_MAX_SECTORS_CAP 2560u
#define BLK_SAFE_MAX_SECTORS 255u
#define BLK_MAX_SEGMENTS 128u
#define BLK_MAX_SEGMENT_SIZE 65536u
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

struct queue_limits {
	blk_features_t features;
	unsigned int flags;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;	// 0: no device limit below max_hw_sectors
	unsigned int max_sectors;
	unsigned int max_user_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int logical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_user_discard_sectors;
	unsigned int max_secure_erase_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned long seg_boundary_mask;	// no segment crosses such a boundary
	unsigned long virt_boundary_mask;	// gaps allowed only at such boundaries
	unsigned short max_segments;
	unsigned short max_discard_segments;
	unsigned int dma_alignment;
};

// The model's multi-queue hardware interface: blk_mq_submit_bio hands
// each bio that passed the queue's checks to queue_bio. BLK_STS_OK: the
// hardware took it, as a request that holds a usage reference on the
// queue, and ends it with blk_mq_complete_bio (normally from interrupt
// context). Any other status: refused (BLK_STS_AGAIN for a REQ_NOWAIT bio
// that found no free tag); the core ends the bio with that status.
struct blk_mq_ops {
	blk_status_t (*queue_bio)(struct request_queue *q, struct bio *bio);
};

namespace kmodel { struct QueueHost; }

struct request_queue {
	void *queuedata;
	struct queue_limits limits;
	struct gendisk *disk;
	const struct blk_mq_ops *mq_ops;	// null for a bio-based disk
	struct blkcg_gq *root_blkg;
	unsigned long queue_flags;		// QUEUE_FLAG_*
	atomic_t q_usage_counter;		// submissions and requests inside the queue
	atomic_t mq_freeze_depth;		// blk_mq_freeze_queue calls not yet undone
	struct mutex mq_freeze_lock;
	wait_queue_head_t mq_freeze_wq;		// entries waiting for a thaw, freezers for the drain
	kmodel::QueueHost *host;		// waiters for the queue to drain
};

#define QUEUE_FLAG_DYING 1
#define QUEUE_FLAG_NOMERGES 3

static inline bool queue_is_mq(const struct request_queue *q) { return q->mq_ops != nullptr; }
static inline bool blk_queue_dying(struct request_queue *q) { return test_bit(QUEUE_FLAG_DYING, &q->queue_flags); }
static inline unsigned queue_logical_block_size(const struct request_queue *q) { return q->limits.logical_block_size; }
static inline unsigned queue_physical_block_size(const struct request_queue *q) { return q->limits.physical_block_size; }
static inline unsigned queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }

static inline unsigned bdev_logical_block_size(struct block_device *bdev) { return queue_logical_block_size(bdev->bd_queue); }
static inline unsigned bdev_physical_block_size(struct block_device *bdev) { return queue_physical_block_size(bdev->bd_queue); }
static inline unsigned bdev_max_discard_sectors(struct block_device *bdev) { return bdev->bd_queue->limits.max_discard_sectors; }
static inline unsigned bdev_max_secure_erase_sectors(struct block_device *bdev) { return bdev->bd_queue->limits.max_secure_erase_sectors; }
static inline unsigned bdev_write_zeroes_sectors(struct block_device *bdev) { return bdev->bd_queue->limits.max_write_zeroes_sectors; }
static inline bool bdev_write_cache(struct block_device *bdev) { return bdev->bd_queue->limits.features & BLK_FEAT_WRITE_CACHE; }
static inline bool bdev_fua(struct block_device *bdev) { return bdev->bd_queue->limits.features & BLK_FEAT_FUA; }
static inline bool bdev_nowait(struct block_device *bdev) { return bdev->bd_queue->limits.features & BLK_FEAT_NOWAIT; }

// Disk flags.
#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)

// Disk state bits.
#define GD_NEED_PART_SCAN 0
#define GD_READ_ONLY 1
#define GD_DEAD 2
#define GD_NATIVE_CAPACITY 3
#define GD_ADDED 4
#define GD_SUPPRESS_PART_SCAN 5
#define GD_OWNS_QUEUE 6

namespace kmodel { struct DiskHost; }

struct gendisk {
	int major;
	int first_minor;
	int minors;			// maximum number of minors, 1 for a disk without partitions
	char disk_name[DISK_NAME_LEN];
	struct block_device *part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;			// GENHD_FL_*
	unsigned long state;		// GD_*
	struct mutex open_mutex;	// open/close of the disk and its partitions
	unsigned open_partitions;	// guarded by open_mutex
	struct xarray part_tbl;		// block devices by partition number, 0 is part0
	kmodel::DiskHost *host;		// partitions, device nodes, reference count
};

static inline bool disk_live(struct gendisk *disk) { return !test_bit(GD_DEAD, &disk->state); }
static inline sector_t get_capacity(struct gendisk *disk) { return bdev_nr_sectors(disk->part0); }
void set_capacity(struct gendisk *disk, sector_t size);
bool set_capacity_and_notify(struct gendisk *disk, sector_t size);
static inline dev_t disk_devt(struct gendisk *disk) { return disk->part0->bd_dev; }
// The disk's table as the submission, open, release and ioctl paths follow
// it. A driver may swap the table of a live disk; what a caller reads
// through the pointer is ordered after the pointer by address dependency,
// for which acquire stands in here. Each path reads the pointer once.
static inline const struct block_device_operations *disk_fops(struct gendisk *disk)
{
	return __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
}

// Majors.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

// Disks. A bio-based disk's driver sets fops (with submit_bio) after the
// allocation; device_add_disk makes it visible as /dev/<disk_name> (and
// each partition as its own node), root:disk 0660 as devtmpfs makes block
// nodes.
struct gendisk *__blk_alloc_disk(struct queue_limits *lim, int node, struct lock_class_key *lkclass);
#define blk_alloc_disk(lim, node)                                \
	({                                                       \
		static struct lock_class_key __key;              \
		__blk_alloc_disk(lim, node, &__key);             \
	})
int device_add_disk(void *parent, struct gendisk *disk, const void *groups);
static inline int add_disk(struct gendisk *disk) { return device_add_disk(nullptr, disk, nullptr); }
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
int blk_validate_limits(struct queue_limits *lim);
struct queue_limits queue_limits_start_update(struct request_queue *q);
int queue_limits_commit_update(struct request_queue *q, struct queue_limits *lim);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);

// Partitions: adds partition partno (1..minors-1) of the disk covering
// start..start+length-1; its node is "<disk><partno>" ("sda1").
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
int bdev_del_partition(struct gendisk *disk, int partno);

// Opening. holder non-null claims the device exclusively (BLK_OPEN_EXCL).
struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops);
struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops);
struct block_device *file_bdev(struct file *bdev_file);
void bdev_fput(struct file *bdev_file);
int lookup_bdev(const char *pathname, dev_t *dev);
// The device of a number, without opening it (null when there is none).
struct block_device *blkdev_get_no_open(dev_t dev);
void blkdev_put_no_open(struct block_device *bdev);

// Multi-queue entry point: ends the bio or hands it to the hardware. It
// enters the queue itself, also when called from a disk's submit_bio that
// already holds the submission loop's reference.
void blk_mq_submit_bio(struct bio *bio);
// The hardware's end of a request: the bio's iterator is consumed (bi_size
// 0 in bi_end_io, as the request's completion advances each bio), the bio
// ends with the status already in bi_status (the hardware sets only
// errors, so a chained parent keeps its children's), and the request's
// usage reference on the queue goes.
void blk_mq_complete_bio(struct request_queue *q, struct bio *bio);

// Freezing, as a queue-limit or scheduler change does it: new entries wait
// (REQ_NOWAIT bios end with BLK_STS_AGAIN) until the matching unfreeze;
// the freeze returns once every submission and request inside has left.
// Freezes nest.
void blk_freeze_queue_start(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
// 0 when the queue did not drain within timeout jiffies, else the rest.
long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);

// Plugging is accepted and has no effect: the model dispatches at once.
struct blk_plug {
	int unused;
};
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);

// Name of the device as the kernel prints it ("sda1").
const char *bdev_name(const struct block_device *bdev);

// Queue draining, used by del_gendisk: after start_drain no submission
// enters the queue; wait_drained returns when those inside have left.
void blk_queue_start_drain(struct request_queue *q);
void blk_queue_wait_drained(struct request_queue *q);
// Entering and leaving the queue around a submission: 0; -ENODEV (and the
// bio ended with BLK_STS_IOERR) when the disk is going away; -EAGAIN (the
// bio ended with BLK_STS_AGAIN) for a REQ_NOWAIT bio on a frozen queue.
// Other bios wait while the queue is frozen.
int bio_queue_enter(struct bio *bio);
void blk_queue_exit(struct request_queue *q);

namespace kmodel {

// A disk with its own queue: bio-based when mq_ops is null, else a
// multi-queue disk whose hardware is mq_ops. ERR_PTR on bad limits.
struct gendisk *alloc_disk_with_queue(struct queue_limits *lim, const struct blk_mq_ops *mq_ops, void *queuedata);
// Partition partno of the disk (0: the whole disk), or null.
struct block_device *disk_part(struct gendisk *disk, int partno);
// The pool the queue splits oversized bios from.
struct bio_set *disk_split_bioset(struct gendisk *disk);
// The live block devices in /proc/partitions form: a header line, a blank
// line, then "major minor #blocks name" per device, ordered by number.
std::string proc_partitions_text();
QueueHost *queue_host_new();
void queue_host_free(QueueHost *host);
// Makes block device nodes openable through the system call surface and
// the block layer's entry points known to kallsyms. Runs at every boot
// and whenever a disk is added; idempotent.
void block_init();
void block_symbols_init();

} // namespace kmodel
