// The unit cow: module load and unload, the control device and its ioctl
// dispatcher, the change-record queue, the registry of service threads, the
// I/O service thread and the global locks and lists that the control
// commands and the I/O path share.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "driver/session.h"
#include "driver/ztkdriver.h"

#define ZTK_MAJOR_NUMBER ZTK_CONTROL_MAJOR

/* One queued change: a sector extent of a tracked device. */
struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;
	struct ct_session *cts;		// not owned
	u64 seq;			// its place in the queue's order
};

/*
 * Records are queued in page-sized blocks, so that a write fills a slot
 * instead of allocating an object: a block is allocated for every
 * RECORDS_PER_BLOCK records of a CPU, and freed once all its records are
 * taken. Slots [head, tail) are queued; appends go to the last block of a
 * CPU's list only, so every block before it is full.
 */
#define RECORDS_PER_BLOCK ((PAGE_SIZE - sizeof(struct list_head) - 2 * sizeof(u32)) / sizeof(struct change_record))
struct record_block {
	struct list_head list;		// in its CPU's record list, under that list's lock
	u32 head;			// the first record not taken yet
	u32 tail;			// slots filled
	struct change_record recs[RECORDS_PER_BLOCK];
};

/* Another session's copy of the same block, made from one read. */
struct copy_sharer {
	struct cow_session *cs;
	struct bio *bio;	// the write for cs's service thread, sharing the read's page
};

/* One copy-out between its issue and the completion of its read. */
struct cow_block_info {
	struct cow_session *cs;
	struct page *page;
	u64 blk;
	int tid;		// service thread slot: always 0
	int nr_sharers;
	struct copy_sharer *sharers;	// nr_sharers of them, in the same allocation
	blk_status_t status;	// the read's, set before the completion looks at state
	atomic_t state;		// COPY_UNOWNED, COPY_OWNED or COPY_READ_DONE
	bool holds_users;	// a user reference on every session of the copy, given back once stored
};

/*
 * Who stores a copy once its read ends. An owned copy's completion turns
 * COPY_OWNED into COPY_READ_DONE and from then on the record and the read
 * are the owner's; an owner that cannot wait for the read after all turns
 * COPY_OWNED back into COPY_UNOWNED before the completion does.
 */
#define COPY_UNOWNED 0		// the completion stores the copies
#define COPY_OWNED 1		// the task that issued the read stores them
#define COPY_READ_DONE 2	// owned, and the read ended

/* One registered service thread. */
struct cow_pid_tracker {
	int pid;
	struct list_head list;		// in cow_pids_list: changed under cow_thread_lock, read under RCU
};

/* Serialises session start, stop, unload and the service thread's session lookup. */
extern struct semaphore workLock;
/* Guards session_list_head and ct_list_head; taken inside workLock. */
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;
extern struct list_head session_list_head;	// started cow_sessions, start order
extern struct list_head ct_list_head;		// started ct_sessions, start order
extern int shutdown_requested;
extern atomic_t users;				// open files of the control device
extern int session_count;

/*
 * The most records the queue holds. Each costs a 48-byte slot of a block,
 * so a queue nobody drains stays near 48 MiB instead of growing until the
 * machine runs out of memory; a million records is a second of writes at a
 * million per second, far more than arrive between the drains of an agent
 * that drains. Past it the trackers whose records do not fit lose their
 * tracking, as when a record cannot be allocated.
 */
#define MAX_QUEUED_RECORDS (1 << 20)

/* One CPU's part of the change-record queue. */
struct record_list {
	spinlock_t lock;
	struct list_head head;		// its record blocks, records in number order
};
extern struct record_list *record_lists;	// per CPU
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct kmem_cache *record_cache;

extern struct list_head cow_pids_list;		// changed under cow_thread_lock, read under RCU
extern spinlock_t cow_thread_lock;

/* Module lifecycle. */
int ztk_init(void);
int ztk_unload(void);
void ztk_exit(void);

/* The control device. */
extern struct file_operations cow_file_opts;
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int command, unsigned long argument);
long cow_ioctl_unlocked(struct file *file, unsigned int command, unsigned long argument);

/* The RunIOThread request copied in: 0, or 1 after its message. */
int get_vx_thread_info(struct vx_thread_info *vti, unsigned long argument);

/* Change tracking of every session. */
void start_cts(struct ct_session *cts);
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
int any_cts_has_error(void);
void error_all_cts(void);
void clear_all_cts(void);
void stop_all_cts(void);

/* Session control. */
struct cow_session *ioctl_start_ztk_session(struct snap_shot_request *ssr);
int ioctl_stop_ztk_session(struct snap_shot_request *ssr);
/* 0 when snapshot disk id is shut down or absent; 1 after five attempts while it stays open. */
int bdev_stop_wait_flush(int id);

/* Session queries: 0, or -1 when the session is not found. */
int ioctl_get_session_list(struct session_list *sl, int size);
int ioctl_get_ztk_device(struct snap_shot_request *ssr);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);

/* Write interception. */
void cow_request(struct bio *bio);
int bio_is_swap_write(struct bio *bio);
int current_outstanding_writes(void);
void resubmit_when_ready(struct bio *bio);
/*
 * Gives back a copying or reading bit of blk (nr bits from blk) and wakes
 * the writers that sleep until the block is settled; any context.
 */
void release_block_bit(struct cow_session *cs, struct sp_bitmap *bits, u64 blk);
void release_block_bits(struct cow_session *cs, struct sp_bitmap *bits, u64 blk, u64 nr);
/* Wakes every writer waiting for a block of a session that failed or stops. */
void wake_session_waiters(struct cow_session *cs);
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio);

/* Block copy-out. */
struct bio *alloc_bio(struct block_device *disk, unsigned int max_pages, struct bio_set *bs);
struct page *alloc_one_page(void);
int cow_block(struct cow_session *cs, u64 blk, struct block_device *disk);
void copy_block_endIO(struct bio *bio);
void write_block_endIO(struct bio *bio);

/* The change-record queue. */
void record_change(struct ct_session *cts, struct bio *bio, int virt);
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru);
int queue_record(const struct change_record *rec);
int records_queued(void);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);

/* The I/O service thread: serves the session's queue until the session stops. */
struct user_buffer;
struct extent_map;
void runIOThread(struct vx_thread_info ti);
void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio);
/* Bytes done: blk_size (or the segment's length) on success, (unsigned int)-1 without a slot. */
unsigned int processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
			  struct extent_map *em, struct file *file, u64 rw, u64 blk, struct bio_vec *bvec);
unsigned int processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			    sector_t sector, struct bio_vec *bvec);
/* 1 when count blocks of size bytes at pos read as zeros, 0 on failure. */
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

/* The service-thread registry. */
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);
