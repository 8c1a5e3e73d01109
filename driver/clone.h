// The unit clone: the snapshot devices "ztk%d" (block major 121), one per
// started session, their table and their creation, shutdown and removal;
// and who may open them, with the per-device counts and records of opens.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/blkdev.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"

struct bio;
struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
#define CLONE_DISK_PREFIX "ztk"
/* Slots of the replica table; index 0 is never used. */
#define MAX_REPLICAS 256
#define DEVICE_USER_COMM_LEN 256

struct blkdev_replica {
	pid_t owner;			// the creating task: it and its descendants may open
	struct gendisk *disk;		// null once removed
	struct cow_session *cs;
	dev_t dev;			// the session's source device
	struct mutex open_mutex;	// orders the counting of opens with blkdev_shutdown
	atomic_t sd;			// shutdown requests
	atomic_t users;			// opens by other tasks than the agent's
	atomic_t users_orv;		// opens by the agent's own processes
	atomic_t spam_lock;		// thins out messages on refused multipathd opens
	struct block_device *bdev;	// the session's source device, for forwarded reads
	sector_t nr_sects;
};

/* One (source device, opening task) pair; a singly linked chain, newest first. */
struct device_users {
	dev_t dev;
	pid_t pid;
	char comm[DEVICE_USER_COMM_LEN];
	u64 count;
	struct device_users *next;
};

extern struct blkdev_replica *replicas[MAX_REPLICAS];	// changed under rw_mutex (write)
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;

extern struct device_users *device_users_head;		// guarded by device_users_lock
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;

/* Replica devices. */
int blkdev_clone(dev_t dev, struct cow_session *cs);
int blkdev_unclone(int clone_id);
int blkdev_shutdown(int clone_id);
int next_replica(void);
sector_t get_sects(int clone_id);
struct blkdev_replica *get_blkdev_replica(int clone_id);
int clone_setup(dev_t dev, struct cow_session *cs, int *clone_id);
int clone_register(void);
void clone_unregister(void);
int clone_init_bioset(void);
void clone_exit_bioset(void);
void destroy_replica(struct blkdev_replica *replica);

/* The disks' submit_bio. */
/* One snapshot read forwarded to the source device, as a clone of its bio. */
struct forward_info {
	struct cow_session *cs;
	u64 blk;			// the first block whose reading bit the read holds
	u64 nr;				// how many blocks from blk it holds
	struct bio *bio;		// the snapshot read, ended when the clone is
};

void virt_request(struct bio *bio);
void _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
void _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);
void forward_endIO(struct bio *bio);
void bio_endIO(struct bio *bio, blk_status_t status);

/* Open policy and device users. */
int clone_open_blkdev(struct gendisk *disk, fmode_t fmt);
void clone_close_blkdev_void(struct gendisk *disk);
int clone_close_blkdev(struct gendisk *disk);
int clone_ioctl(struct block_device *blkdev, fmode_t fmt, unsigned cmd, unsigned long arg);
struct blkdev_replica *find_clone(dev_t dev);
int vx_open_blkdev(struct blkdev_replica *clone);
int vx_close_blkdev(struct blkdev_replica *clone);
void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);
void kprint_device_users(dev_t dev);
/* Frees every open record left behind (devices removed while open); at unload. */
void free_device_users(void);
