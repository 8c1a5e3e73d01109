// Session records: the snapshot session, its timing and naming records,
// the change-tracking session, the lookup node, and the queue of bios
// between the I/O path and a session's service thread.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "driver/chunk.h"
#include "driver/sb.h"

struct block_device;
struct file;
struct gendisk;

#define IO_THREADS_PER_SESSION 1
/* A removal that leaves this many bios or fewer wakes queue_wait. */
#define IO_QUEUE_WAKE_LEVEL 255

/* One queue and its service thread slot. */
struct io_thread {
	wait_queue_head_t io_wait;	// the service thread sleeps here
	wait_queue_head_t queue_wait;	// woken by each removal that leaves IO_QUEUE_WAKE_LEVEL or fewer
	atomic_t started;		// service threads that took this slot
	sector_t thread_pos;
	spinlock_t bio_list_lock;	// not taken: io_threads_lock guards bio_list
	atomic_t bio_list_count;	// bios in bio_list
	struct bio_list bio_list;	// guarded by io_thread_info.io_threads_lock
};

/* A session's service thread set. */
struct io_thread_info {
	struct io_thread *io_threads[IO_THREADS_PER_SESSION];
	atomic_t io_threads_started;	// threads that entered, turned away included
	atomic_t io_threads_stop;	// non-zero: the thread is to finish
	spinlock_t io_threads_lock;	// guards every slot's bio_list and thread ids
	struct completion io_thread_done;
};

void init_io_thread(struct io_thread *iot);
void init_io_thread_info(struct io_thread_info *ti);
/* Producers, any context: the bio belongs to the service thread afterwards. */
void queue_bio(struct io_thread_info *ti, struct bio *bio);
/* queue_bio in two steps, for a producer that has more to do before the wake-up. */
void append_bio(struct io_thread_info *ti, struct bio *bio);
void wake_io_thread(struct io_thread_info *ti);
/* The service thread: the oldest queued bio, or null. */
struct bio *dequeue_bio(struct io_thread_info *ti);
/* Tells the service thread to finish. */
void stop_io_threads(struct io_thread_info *ti);

struct snap_info {
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	unsigned long snap_time;
};

struct other_info {
	char device_name[256];
	char device_path[4096];
	char backing_file[4096];
	char backing_device[4096];
};

struct ct_session;

struct cow_session {
	dev_t dev;
	int major;
	int first_minor;
	u32 hw_sector_size;
	int clone_id;
	int mode;
	struct io_thread_info *thread_info;
	int set_sb;
	struct block_device *bdev;
	struct ct_session *cts;
	atomic_t sd;
	atomic_t close_files;
	atomic_t error;
	u32 chunk_len;
	u32 blk_size;
	struct sp_bitmap *copying;
	struct sp_bitmap *cowed;
	struct sp_bitmap *reading;
	struct list_head list;
	struct bio_set bioset;
	/*
	 * From here on nothing a write reads but cs_users, which every
	 * examination and copy of every CPU changes: it lies between fields
	 * at least a cache line long on either side, so that its changes do
	 * not take the line of the fields above from the other CPUs.
	 */
	struct semaphore em_lock;
	atomic64_t cs_users;		// never below 0; changed from any context
	struct extent_map *em;		// guarded by em_lock
	char *errorMsg;
	struct snap_info *snap_info;
	struct other_info *other_info;
	struct file *bdev_file;
	saved_sb_t *ssb;
	u64 bfree;
};

struct ct_session {
	dev_t dev;
	int major;
	int first_minor;
	sector_t start_sect;
	sector_t nr_sects;
	atomic_t missed_write;
	atomic_t started;
	atomic_t reset;
	atomic_t mapped;
	saved_sb_t *ssb;
	struct list_head list;
};

struct session_node {
	struct cow_session *cs;
	struct list_head list;
};

struct snap_shot_request;

/* Session records. */
/* A complete session for the request's mounted device, not yet started; null after its message. */
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
struct cow_session *alloc_cow_session(void);
int start_cow_session(struct cow_session *cs);
int stop_cow_session(struct cow_session *cs);
void stop_all_cow_sessions(void);
/* Out of session_list_head, under session_list_lock. */
void unlink_session(struct cow_session *cs);
struct timespec64;
void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *timeDiff);
void put_cow_session(struct cow_session *cs);
void put_all_cow_sessions(void);
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
void invalidate_session(struct cow_session *cs, const char *errorMsg);
void copy_session_error(struct cow_session *cs, char *buf, size_t len);
void set_close_files(struct cow_session *cs);
int close_files(struct cow_session *cs);
int is_orv_process(void);

/*
 * The disk sectors [first, end) a bio covers. A bio under one sector counts
 * as its first sector, so that an empty write still reaches its device.
 */
struct sector_span {
	sector_t first;
	sector_t end;
};

static inline struct sector_span bio_span(const struct bio *bio)
{
	sector_t sectors = bio->bi_iter.bi_size / SECTOR_SIZE;

	return {bio->bi_iter.bi_sector, bio->bi_iter.bi_sector + (sectors ? sectors : 1)};
}

/* True when span shares a sector with the nr sectors from start. */
static inline bool span_overlaps(struct sector_span span, sector_t start, sector_t nr)
{
	return span.first < start + nr && start < span.end;
}

/*
 * Lookups over the registries. None takes a lock: the I/O path holds
 * session_list_lock, the control commands workLock. A bio reaches every
 * session and tracker whose device shares a sector with it.
 */
sector_t get_cow_sessions(struct bio *bio, struct list_head *lh);
void put_cow_sessions(struct list_head *lh);
/* The same for the write interception, into an array, under RCU instead of a lock. */
int find_cow_sessions_rcu(struct bio *bio, struct cow_session **out, int max);
int get_cow_sessions_rcu(struct bio *bio, struct cow_session **out, int max);
void put_cow_sessions_rcu(struct cow_session **sessions, int n);
int get_all_sessions(struct list_head *lh);
struct cow_session *get_cow_session(struct bio *bio);
struct cow_session *get_cow_session_by_id(int id);
struct ct_session *get_cts_session_bio(struct bio *bio);
/* The tracker's disk, and a sector of its device within span. */
bool cts_covers(struct ct_session *cts, struct gendisk *disk, struct sector_span span);
struct ct_session *get_cts_session_cs(struct cow_session *cs);
int get_cow_session_count(void);
