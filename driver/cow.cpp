// The unit cow: module load and unload, the control device and its ioctl
// dispatcher, the change-record queue, the service-thread registry, the
// change tracking of every session, the I/O service thread and the kernel
// functions the agent registers.
#include "driver/cow.h"
#include "kernel/blkdev.h"
#include "kernel/chrdev.h"
#include "kernel/mm.h"
#include "kernel/pagecache.h"
#include "kernel/percpu.h"
#include "kernel/rcupdate.h"
#include "kernel/time.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"
#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/kfc.h"
#include "driver/log.h"
#include "driver/sb.h"

MODULE_LICENSE("Proprietary");
MODULE_VERSION("6.12.0 build 499");
MODULE_DESCRIPTION("Linux Zentap Driver");

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
int shutdown_requested;
atomic_t users;
int session_count;

/*
 * The change-record queue: a list of record blocks per CPU, so that writers
 * on different CPUs meet on no lock and no list tail. A record takes the
 * next number of record_seq under its list's lock, so every list is in
 * number order, and
 * a drain that has read record_seq finds every record numbered below it on
 * the lists (its writer's critical section ended before the drain's look at
 * the list). Records leave only in number order: record_drained is the
 * number of the oldest record still queued, moved on under
 * record_drain_lock, which is taken before the lists' locks.
 */
struct record_list *record_lists;
static atomic64_t record_seq ____cacheline_aligned;
static atomic64_t record_drained ____cacheline_aligned;
static spinlock_t record_drain_lock;
atomic_t record_list_unblock;
/* Drains waiting on record_list_wait_queue: appends wake it only then. */
static atomic_t record_list_waiters;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;
/*
 * Set with every loss of change tracking, cleared by the drain that reports
 * it. A session start clears a tracker's missed_write (a new base), maybe
 * before any drain told the agent of the loss; this keeps it for the next.
 */
static atomic_t tracking_lost_since_drain;

LIST_HEAD(cow_pids_list);
spinlock_t cow_thread_lock;

static ssize_t cow_read(struct file *file, char __user *buffer, size_t count, loff_t *position);
static ssize_t cow_write(struct file *file, const char __user *buffer, size_t count, loff_t *position);
static __poll_t cow_poll(struct file *file, struct poll_table_struct *table);
static int cow_mmap(struct file *file, struct vm_area_struct *area);
static int handle_ioctlGetChangedRecords(unsigned long argument);
static int handle_ioctlGetChangedRecordsV2(unsigned long argument);
static int handel_RunIOThread(unsigned long argument);
static int handle_ioctlSetDefaultRequestFnAbs(unsigned long argument);
static int handle_ioctlSetGetTaskIoprioFn(unsigned long argument);

struct file_operations cow_file_opts = {
	.owner = THIS_MODULE,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

/* ---- module lifecycle ---- */

static struct kmem_cache *kmem_cache_create_vx(const char *name, unsigned int size, unsigned int align,
					       slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create(name, size, align, flags, ctor);
}

/*
 * Writers held back by a block that somebody else copies or reads sleep on
 * one of these queues, chosen by session and block; whoever gives such a
 * bit back wakes the block's queue, but only while somebody sleeps.
 */
#define BLOCK_WAIT_SHIFT 6
#define BLOCK_WAIT_QUEUES (1 << BLOCK_WAIT_SHIFT)
static wait_queue_head_t block_wait[BLOCK_WAIT_QUEUES];
static atomic_t block_waiters;		// writers asleep or about to sleep on block_wait

static void init_block_waits(void)
{
	int i;

	for (i = 0; i < BLOCK_WAIT_QUEUES; i++)
		init_waitqueue_head(&block_wait[i]);
	atomic_set(&block_waiters, 0);
}

static void init_globals(void)
{
	shutdown_requested = 0;
	atomic_set(&users, 0);
	atomic64_set(&record_seq, 0);
	atomic64_set(&record_drained, 0);
	atomic_set(&record_list_unblock, 0);
	atomic_set(&record_list_waiters, 0);
	atomic_set(&tracking_lost_since_drain, 0);
	sema_init(&workLock, 1);
	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	spin_lock_init(&cow_thread_lock);
	spin_lock_init(&record_drain_lock);
	init_waitqueue_head(&record_list_wait_queue);
	init_block_waits();
	/* Kernel functions are registered anew after every load. */
	default_request_fn = NULL;
	get_task_ioprio_ptr = NULL;
}

static void destroy_record_cache(void)
{
	if (record_cache)
		kmem_cache_destroy(record_cache);
	record_cache = NULL;
	free_percpu(record_lists);
	record_lists = NULL;
}

static int alloc_record_lists(void)
{
	int cpu;

	record_lists = alloc_percpu(struct record_list);
	if (!record_lists)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct record_list *rl = per_cpu_ptr(record_lists, cpu);

		spin_lock_init(&rl->lock);
		INIT_LIST_HEAD(&rl->head);
	}
	return 0;
}

int ztk_init(void)
{
	if (!extent_init_slabs()) {
		LOG_ERROR("Failed to initialize spbm slabs!");
		return -1;
	}
	init_globals();

	if (init_sb_hash()) {
		LOG_ERROR("Could not initialize submit_bio hash!");
		goto fail;
	}
	if (clone_init_bioset()) {
		LOG_ERROR("Could not allocate the snapshot disk bio set!");
		goto fail;
	}
	record_cache = kmem_cache_create_vx("orv_record_cache", sizeof(struct record_block), 0,
					    SLAB_HWCACHE_ALIGN, NULL);
	if (!record_cache || alloc_record_lists()) {
		LOG_ERROR("Could not create orv record cache.");
		goto fail;
	}
	if (__register_chrdev(ZTK_MAJOR_NUMBER, 0, ZTK_CONTROL_MINORS, ZTK_CONTROL_NAME, &cow_file_opts) < 0) {
		LOG_ERROR("could not register char device");
		goto fail;
	}
	LOG_INFO("ztk driver loaded: %d.%d.%d %d, NR_CPUS: %d", ZTK_VERSION_MAJOR, ZTK_VERSION_MINOR,
		 ZTK_VERSION_MAINT, ZTK_VERSION_BUILD, NR_CPUS);
	return 0;

fail:
	destroy_record_cache();
	clone_exit_bioset();
	free_sb_hash();
	extent_destory_slabs();
	LOG_ERROR("failed to initialize ztk driver");
	return -1;
}

/*
 * Takes the queued records numbered below end off the lists, oldest first
 * on each list, and hands each to fn (if any) under its list's lock; they
 * are then no longer queued, and a block whose records are all taken is
 * freed. record_drain_lock held; end at most record_seq.
 */
static void take_records_below(u64 end, void (*fn)(struct change_record *rec, void *arg), void *arg)
{
	struct record_block *blk, *next;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct record_list *rl = per_cpu_ptr(record_lists, cpu);

		spin_lock(&rl->lock);
		list_for_each_entry_safe(blk, next, &rl->head, list) {
			while (blk->head < blk->tail && blk->recs[blk->head].seq < end) {
				if (fn)
					fn(&blk->recs[blk->head], arg);
				blk->head++;
			}
			if (blk->head < blk->tail)
				break;
			list_del(&blk->list);
			kmem_cache_free(record_cache, blk);
		}
		spin_unlock(&rl->lock);
	}
	atomic64_set(&record_drained, end);
}

/* Unload's discard: the records' change-tracking sessions are already gone. */
void shutdown_flush_changed_recores(void)
{
	unsigned long flags;

	spin_lock_irqsave(&record_drain_lock, flags);
	take_records_below(atomic64_read(&record_seq), NULL, NULL);
	spin_unlock_irqrestore(&record_drain_lock, flags);
}

static void unblock_record_drains(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_all(&record_list_wait_queue);
}

/*
 * Stops every session from the head of the registry; a session whose
 * snapshot disk stays open ends the walk, leaving it and those after it
 * running. 1 then, else 0.
 */
static int stop_all_ztk_sessions(void)
{
	struct cow_session *cs, *next;
	int id;

	list_for_each_entry_safe(cs, next, &session_list_head, list) {
		id = cs->clone_id;
		if (bdev_stop_wait_flush(id)) {
			LOG_ERROR("Can not stop mounted ztk session ztk%d, please unmount and try again.", id);
			LOG_ERROR("could not stop all ztk sessions!");
			return 1;
		}
		LOG_INFO("stopping ztk session ztk%d.", id);
		stop_cow_session(cs);
		unlink_session(cs);
		put_cow_session(cs);
		LOG_INFO("ztk session ztk%d stopped.", id);
	}
	return 0;
}

int ztk_unload(void)
{
	down(&workLock);
	shutdown_requested = 1;
	if (stop_all_ztk_sessions()) {
		up(&workLock);
		return 1;
	}
	stop_all_cts();
	restore_passing_tables();
	unblock_record_drains();
	shutdown_flush_changed_recores();
	free_sb_hash();
	extent_destory_slabs();
	LOG_INFO("ztk driver has been shutdown.");
	up(&workLock);
	return 0;
}

void ztk_exit(void)
{
	ztk_unload();
	__unregister_chrdev(ZTK_MAJOR_NUMBER, 0, ZTK_CONTROL_MINORS, ZTK_CONTROL_NAME);
	destroy_record_cache();
	clone_exit_bioset();
	/*
	 * The releases of the block-device files the module put may still run
	 * on the delayed-fput worker, reading the tables about to be freed.
	 */
	flush_delayed_fput();
	free_retired_ssbs();
	free_device_users();
	/* Block map pages retired a grace period late are freed before the module's code is gone. */
	rcu_barrier();
	LOG_INFO("driver unloaded.");
}

module_init(ztk_init);
module_exit(ztk_exit);

/* ---- the control device ---- */

int cow_open(struct inode *inode, struct file *file)
{
	atomic_inc(&users);
	return 0;
}

int cow_release(struct inode *inode, struct file *file)
{
	if (atomic_dec_and_test(&users)) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

static ssize_t cow_read(struct file *file, char __user *buffer, size_t count, loff_t *position)
{
	return 0;
}

static ssize_t cow_write(struct file *file, const char __user *buffer, size_t count, loff_t *position)
{
	return 0;
}

static __poll_t cow_poll(struct file *file, struct poll_table_struct *table)
{
	return 0;
}

static int cow_mmap(struct file *file, struct vm_area_struct *area)
{
	return 0;
}

long cow_ioctl_unlocked(struct file *file, unsigned int command, unsigned long argument)
{
	return (long)cow_ioctl(NULL, file, command, argument);
}

/* ---- the small commands ---- */

static int handle_ioctlGetVersion(unsigned long argument)
{
	struct version_info vi = {
		.major = ZTK_VERSION_MAJOR,
		.minor = ZTK_VERSION_MINOR,
		.maint = ZTK_VERSION_MAINT,
		.build = ZTK_VERSION_BUILD,
	};

	if (copy_to_user((void __user *)argument, &vi, sizeof(vi))) {
		LOG_ERROR("Could not copy version info to user space.");
		return -1;
	}
	return 0;
}

static int handle_ioctlGetZTListCount(unsigned long argument)
{
	int count;

	down(&session_list_lock);
	count = get_cow_session_count();
	up(&session_list_lock);

	if (copy_to_user((void __user *)argument, &count, sizeof(count))) {
		LOG_ERROR("Could not copy session count to user space.");
		return -1;
	}
	return 0;
}

static int handle_ioctlUnload(unsigned long argument)
{
	return -ztk_unload();
}

static int handle_ioctlErrorCTS(unsigned long argument)
{
	error_all_cts();
	return 0;
}

static int handle_ioctlUnblockChangeRecords(unsigned long argument)
{
	unblock_record_drains();
	return 0;
}

static void list_session_threads(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	int started;

	if (!ti)
		return;
	started = atomic_read(&ti->io_threads_started);
	for (int i = 0; i < IO_THREADS_PER_SESSION && i < started; i++) {
		if (ti->io_threads[i])
			LOG_INFO("SESSION %d: tid: %d, bio_list_count: %d", cs->clone_id, i,
				 atomic_read(&ti->io_threads[i]->bio_list_count));
	}
}

static int handle_ioctlListLokcs(unsigned long argument)
{
	struct cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		list_session_threads(cs);
	up(&session_list_lock);
	return 0;
}

static int handle_SetCowFile(unsigned long argument)
{
	struct set_cow_file *scf;

	scf = (struct set_cow_file *)kmalloc(sizeof(*scf), GFP_KERNEL);
	if (!scf) {
		LOG_ERROR("Could not allocate set file request.");
		return 1;
	}
	if (copy_from_user(scf, (const void __user *)argument, sizeof(*scf)))
		LOG_ERROR("Could not copy set file requset from user space.");
	kfree(scf);
	return 1;
}

/* ---- session queries ---- */

static void fill_session_list(struct session_list *sl, struct cow_session *cs)
{
	sl->id = cs->clone_id;
	sl->time = cs->snap_info->snap_time;
	sl->block_size = cs->blk_size;
	sl->sec_get_freez = cs->snap_info->sec_get_freez;
	sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
	sl->sec_froze = cs->snap_info->sec_froze;
	sl->nsec_froze = cs->snap_info->nsec_froze;
	sl->mode = cs->mode;
	sl->error = is_error(cs);
}

/* Up to max records, one per session in start order. */
static void fill_session_lists(struct session_list *sl, int max)
{
	struct cow_session *cs;
	int n = 0;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (n >= max)
			break;
		fill_session_list(&sl[n++], cs);
	}
	up(&session_list_lock);
}

static void log_session_list_copy_out_failed(void)
{
	LOG_ERROR("Could not copy session list to user space.");
}

/* Records after the last session keep the caller's bytes. */
static int handle_ioctlGetZTList(unsigned long argument)
{
	const size_t bytes = ZTK_ZTLIST_RECORDS * sizeof(struct session_list);
	struct session_list *sl;

	sl = (struct session_list *)kzalloc(bytes, GFP_KERNEL);
	if (!sl) {
		LOG_ERROR("Could not allocate session list.");
		return -1;
	}
	if (copy_from_user(sl, (const void __user *)argument, bytes)) {
		LOG_ERROR("Could not copy session list from user space.");
		kfree(sl);
		return -1;
	}
	fill_session_lists(sl, ZTK_ZTLIST_RECORDS);
	if (copy_to_user((void __user *)argument, sl, bytes)) {
		log_session_list_copy_out_failed();
		kfree(sl);
		return -1;
	}
	kfree(sl);
	return 0;
}

int ioctl_get_session_list(struct session_list *sl, int size)
{
	fill_session_lists(sl, size);
	return 0;
}

static int handle_ioctlGetZTList2(unsigned long argument)
{
	struct session_list_request slr;
	struct session_list *sl;
	int ret = 0;

	if (copy_from_user(&slr, (const void __user *)argument, sizeof(slr))) {
		LOG_ERROR("Could not copy session list requset from user space.");
		return -1;
	}
	/* A negative size asks for an impossible amount and fails here. */
	sl = (struct session_list *)kcalloc((size_t)(long)slr.size, sizeof(*sl), GFP_KERNEL);
	if (!sl) {
		LOG_ERROR("Could not allocate session list.");
		return -1;
	}
	ioctl_get_session_list(sl, slr.size);
	if (copy_to_user((void __user *)slr.sl, sl, (size_t)slr.size * sizeof(*sl))) {
		log_session_list_copy_out_failed();
		ret = -1;
	}
	kfree(sl);
	return ret;
}

/* The first session of the request's device: 0 and its id, or -1. */
int ioctl_get_ztk_device(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int ret = -1;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if ((int)MAJOR(cs->dev) == ssr->major && (int)MINOR(cs->dev) == ssr->minor) {
			ssr->id = cs->clone_id;
			ret = 0;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

static struct snap_shot_request *copy_in_request(unsigned long argument)
{
	struct snap_shot_request *ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);

	if (!ssr) {
		LOG_ERROR("Could not allocate kernel snapshot request.");
		return NULL;
	}
	if (copy_from_user(ssr, (const void __user *)argument, sizeof(*ssr))) {
		LOG_ERROR("Could not copy snapshot request from user space.");
		kfree(ssr);
		return NULL;
	}
	return ssr;
}

static int copy_out_request(unsigned long argument, struct snap_shot_request *ssr)
{
	if (copy_to_user((void __user *)argument, ssr, sizeof(*ssr))) {
		LOG_ERROR("Could not copy snapshot request to user space.");
		return -1;
	}
	return 0;
}

static int handle_ioctlGetZTDev(unsigned long argument)
{
	struct snap_shot_request *ssr = copy_in_request(argument);
	int ret;

	if (!ssr)
		return -1;
	ret = ioctl_get_ztk_device(ssr);
	if (ret == 0)
		ret = copy_out_request(argument, ssr);
	kfree(ssr);
	return ret;
}

/* A text with its NUL; the bytes after it keep what the caller sent. */
static void copy_session_text(char *dst, const char *text, size_t field)
{
	size_t len = strnlen(text, field - 1);

	memcpy(dst, text, len);
	dst[len] = '\0';
}

/* The text of the session named by gs->id: 0, or -1 leaving gs as it was. */
static int copy_session_string(struct get_string *gs, const char *(*text)(struct cow_session *cs))
{
	struct cow_session *cs;
	int ret = -1;

	down(&session_list_lock);
	cs = get_cow_session_by_id(gs->id);
	if (cs) {
		copy_session_text(gs->string, text(cs), ZTK_PATH_LEN);
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

static const char *session_device_path(struct cow_session *cs)
{
	return cs->other_info->device_path;
}

static const char *session_backing_file(struct cow_session *cs)
{
	return cs->other_info->backing_file;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
	return copy_session_string(gs, session_device_path);
}

int ioctl_get_backing_file(struct get_string *gs)
{
	return copy_session_string(gs, session_backing_file);
}

/* The error text over exactly its 256 bytes, or "NO ERROR" for no session. */
int ioctl_get_session_error(struct get_string *gs)
{
	struct cow_session *cs;

	down(&session_list_lock);
	cs = get_cow_session_by_id(gs->id);
	if (cs) {
		copy_session_error(cs, gs->string, ZTK_NAME_LEN);
	} else {
		memset(gs->string, 0, sizeof(gs->string));
		strcpy(gs->string, "NO ERROR");
	}
	up(&session_list_lock);
	return 0;
}

/* Every text query: the record goes back whether or not the session exists. */
static int handle_string_query(unsigned long argument, int (*query)(struct get_string *gs))
{
	struct get_string *gs;
	int ret;

	gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
	if (!gs) {
		LOG_ERROR("Could not allocate string.");
		return -1;
	}
	if (copy_from_user(gs, (const void __user *)argument, sizeof(*gs))) {
		LOG_ERROR("Could not copy string request from user space.");
		kfree(gs);
		return -1;
	}
	ret = query(gs);
	if (copy_to_user((void __user *)argument, gs, sizeof(*gs))) {
		LOG_ERROR("Could not copy string erquest to user space.");
		ret = -1;
	}
	kfree(gs);
	return ret;
}

/* ---- session control ---- */

#define ZTK_CLONE_MAJOR 121
#define STOP_ATTEMPTS 5
#define STOP_RETRY_MS 1000
#define THREAD_WAIT_MS 30000

/* The kernel copy of a caller's request: null after its message. */
/* workLock held. */
static bool backing_file_in_use(struct snap_shot_request *ssr)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list) {
		if (!strncmp(ssr->backing_file, cs->other_info->backing_file, ZTK_PATH_LEN)) {
			ssr->id = -2;
			LOG_ERROR("Backing file `%.*s' is already in use by another active session.",
				  ZTK_PATH_LEN, ssr->backing_file);
			return true;
		}
	}
	return false;
}

/* workLock held: the request's checks, in order. */
static bool start_refused(struct snap_shot_request *ssr)
{
	if (session_count > ZTK_MAX_SESSIONS - 1) {
		LOG_ERROR("Reached max simultaneous snapshots. Can not create new snapshots!");
		return true;
	}
	if (ssr->major == ZTK_CLONE_MAJOR) {
		LOG_ERROR("Can not take snapshot of Zentap Device!");
		return true;
	}
	if (shutdown_requested == 1) {
		LOG_ERROR("Driver is currently not accepting new Zentap sessions request.");
		return true;
	}
	return backing_file_in_use(ssr);
}

static void fill_start_reply(struct snap_shot_request *ssr, struct cow_session *cs)
{
	ssr->id = cs->clone_id;
	ssr->time = cs->snap_info->snap_time;
	ssr->sec_get_freez = cs->snap_info->sec_get_freez;
	ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
	ssr->sec_froze = cs->snap_info->sec_froze;
	ssr->nsec_froze = cs->snap_info->nsec_froze;
	ssr->mode |= SESSION_STARTED;
}

/* workLock held: the start core, the started session or null. */
static struct cow_session *start_ztk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int M, m;

	if (start_refused(ssr))
		return NULL;
	cs = new_cow_session(ssr);
	if (!cs) {
		LOG_ERROR("could not create new session for device:(%d,%d).", ssr->major, ssr->minor);
		return NULL;
	}
	M = (int)MAJOR(cs->dev);
	m = (int)MINOR(cs->dev);
	LOG_INFO("starting new session on device:(%d,%d).", M, m);
	if (start_cow_session(cs)) {
		LOG_ERROR("could not start new session for device:(%d,%d).", M, m);
		stop_cow_session(cs);
		put_cow_session(cs);
		return NULL;
	}
	LOG_INFO("session started for device:(%d,%d) with session id: ztk%d", M, m, cs->clone_id);
	fill_start_reply(ssr, cs);
	return cs;
}

struct cow_session *ioctl_start_ztk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;

	if (down_interruptible(&workLock))
		return NULL;
	cs = start_ztk_session(ssr);
	up(&workLock);
	return cs;
}

/*
 * The reply goes out with workLock still held: until the agent has the id,
 * no stop or unload can free the session, so a reply that cannot be
 * delivered takes back the very session this start made.
 */
static int handle_ioctlStartZT2(unsigned long argument)
{
	struct snap_shot_request *ssr = copy_in_request(argument);
	struct cow_session *cs = NULL;
	bool locked;
	int ret;

	if (!ssr)
		return -1;
	locked = !down_interruptible(&workLock);
	if (locked)
		cs = start_ztk_session(ssr);
	ssr->active_sessions = session_count;
	ret = cs ? 0 : -1;
	if (copy_out_request(argument, ssr)) {
		if (cs) {
			/* The agent never learns of it: nothing of it may remain. */
			unlink_session(cs);
			stop_cow_session(cs);
			put_cow_session(cs);
		}
		ret = -1;
	}
	if (locked)
		up(&workLock);
	kfree(ssr);
	return ret;
}

/*
 * Writes the snapshot disk's dirty pages back through the replica's own
 * disk, which only the stop and unload paths (under workLock) take away.
 * No open: the last close of a file is released only on the way back to
 * user space or by a worker, so an open of our own would still count as a
 * user when blkdev_shutdown looks, and its release would reach a disk that
 * is gone by then.
 */
static void flush_replica_disk(int id)
{
	struct blkdev_replica *replica = get_blkdev_replica(id);

	if (!replica || !replica->disk) {
		LOG_WARN_INFO("failed to get (%d, %d) block device: %ld", ZTK_CLONE_MAJOR, id, (long)-ENXIO);
		return;
	}
	sync_blockdev(replica->disk->part0);
}

/* Flushes and shuts the session's snapshot disk down, retrying while it is open. */
int bdev_stop_wait_flush(int id)
{
	int attempt;

	for (attempt = 0; attempt < STOP_ATTEMPTS; attempt++) {
		flush_replica_disk(id);
		if (blkdev_shutdown(id) == 0)
			return 0;
		msleep(STOP_RETRY_MS);
	}
	return 1;
}

/* workLock held: the stop core, 0 or 1 as ioctl_stop_ztk_session. */
static int stop_ztk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int id = ssr->id;

	if (bdev_stop_wait_flush(id)) {
		LOG_ERROR("Can not stop mounted ztk session ztk%d, please unmount and try again.", id);
		return 1;
	}
	down(&session_list_lock);
	cs = get_cow_session_by_id(id);
	if (!cs) {
		up(&session_list_lock);
		return 0;
	}
	LOG_INFO("stopping ztk session ztk%d.", id);
	list_del_rcu(&cs->list);
	up(&session_list_lock);
	/* The stored name with its NUL; the caller's bytes after it stay. */
	copy_session_text(ssr->backing_file, cs->other_info->backing_file, ZTK_PATH_LEN);
	stop_cow_session(cs);
	put_cow_session(cs);
	LOG_INFO("ztk session ztk%d stopped.", id);
	return 0;
}

int ioctl_stop_ztk_session(struct snap_shot_request *ssr)
{
	int r;

	if (down_interruptible(&workLock))
		return 1;
	r = stop_ztk_session(ssr);
	up(&workLock);
	return r;
}

static int handle_ioctlStopZT(unsigned long argument)
{
	struct snap_shot_request *ssr = copy_in_request(argument);
	int r;

	if (!ssr)
		return -1;
	r = ioctl_stop_ztk_session(ssr);
	ssr->active_sessions = session_count;
	/* The session may be gone already: the log is all that tells of it then. */
	if (copy_out_request(argument, ssr)) {
		kfree(ssr);
		return -1;
	}
	kfree(ssr);
	return -r;
}

static int handle_ioctlThreadWaitTimeout(unsigned long argument)
{
	struct snap_shot_request *ssr = copy_in_request(argument);
	struct cow_session *cs;
	int id, ret = 0;

	if (!ssr)
		return -1;
	id = ssr->id;
	kfree(ssr);
	down(&workLock);
	cs = get_cow_session_by_id(id);
	if (!cs) {
		up(&workLock);
		return -1;
	}
	inc_users(cs);
	up(&workLock);
	if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, msecs_to_jiffies(THREAD_WAIT_MS))) {
		LOG_ERROR("Backing thread for session %d did not start after %d msecs!", id, THREAD_WAIT_MS);
		ret = -1;
	}
	dec_users(cs);
	return ret;
}

static int handle_ioctlNoThreadShutdown(unsigned long argument)
{
	struct snap_shot_request *ssr = copy_in_request(argument);
	struct cow_session *cs;

	if (!ssr)
		return -1;
	down(&workLock);
	cs = get_cow_session_by_id(ssr->id);
	if (!cs || atomic_read(&cs->thread_info->io_threads_started) > 0) {
		up(&workLock);
		kfree(ssr);
		return 0;
	}
	invalidate_session(cs, "NO THREADS");
	LOG_ERROR("zentap session ztk%d had no threads running, shutting down!", cs->clone_id);
	/*
	 * Stopped without letting workLock go: in between, another stop and
	 * a new start could give the id to a session that is not this one.
	 */
	stop_ztk_session(ssr);
	up(&workLock);
	kfree(ssr);
	return -1;
}

static int handle_ioctlStartZT(unsigned long argument)
{
	LOG_ERROR("The zentap or orv-agent making this snapshot request is out of date. "
		  "Please update to the latest version.");
	return -255;
}

int get_vx_thread_info(struct vx_thread_info *vti, unsigned long argument)
{
	if (copy_from_user(vti, (const void __user *)argument, sizeof(*vti))) {
		LOG_ERROR("Could not get session ID from user space.");
		return 1;
	}
	return 0;
}

int cow_ioctl(struct inode *inode, struct file *file, unsigned int command, unsigned long argument)
{
	switch (command) {
	case StartZT:
		return handle_ioctlStartZT(argument);
	case StartZT2:
		return handle_ioctlStartZT2(argument);
	case StopZT:
		return handle_ioctlStopZT(argument);
	case ThreadWaitTimeout:
		return handle_ioctlThreadWaitTimeout(argument);
	case NoThreadShutdown:
		return handle_ioctlNoThreadShutdown(argument);
	case UnblockChangeRecords:
		return handle_ioctlUnblockChangeRecords(argument);
	case ListLokcs:
		return handle_ioctlListLokcs(argument);
	case GetVersion:
		return handle_ioctlGetVersion(argument);
	case GetZTListCount:
		return handle_ioctlGetZTListCount(argument);
	case Unload:
		return handle_ioctlUnload(argument);
	case ErrorCTS:
		return handle_ioctlErrorCTS(argument);
	case SetCowFile:
		return handle_SetCowFile(argument);
	case GetChangedRecords:
		return handle_ioctlGetChangedRecords(argument);
	case GetZTList:
		return handle_ioctlGetZTList(argument);
	case GetZTList2:
		return handle_ioctlGetZTList2(argument);
	case GetZTDev:
		return handle_ioctlGetZTDev(argument);
	case GetDevPath:
		return handle_string_query(argument, ioctl_get_real_device_path);
	case GetBackingFile:
		return handle_string_query(argument, ioctl_get_backing_file);
	case GetSessionError:
		return handle_string_query(argument, ioctl_get_session_error);
	case GetChangedRecordsV2:
		return handle_ioctlGetChangedRecordsV2(argument);
	case RunIOThread:
		return handel_RunIOThread(argument);
	case SetDefaultRequestFnAbs:
		return handle_ioctlSetDefaultRequestFnAbs(argument);
	case SetGetTaskIoprioFn:
		return handle_ioctlSetGetTaskIoprioFn(argument);
	default:
		LOG_ERROR("ioctl command not found.");
		return -1;
	}
}

/* ---- change tracking of every session ---- */

/*
 * ct_list_head grows by appends under session_list_lock and shrinks only at
 * unload, both with RCU, so that the write interception walks it under
 * rcu_read_lock alone. Its walkers outside the I/O path take
 * session_list_lock, so that an ErrorCTS or a drain racing an unload never
 * meets a freed entry.
 */

/* A session start, with session_list_lock held: a new base for tracking. */
void start_cts(struct ct_session *cts)
{
	if (atomic_read(&cts->mapped) == 0) {
		atomic_inc(&cts->mapped);
		inc_mapped(cts->ssb);
	}
	atomic_set(&cts->missed_write, 0);
	if (!atomic_read(&cts->started)) {
		if (!atomic_read(&cts->reset))
			list_add_tail_rcu(&cts->list, &ct_list_head);
		atomic_set(&cts->started, 1);
	}
}

/* Any context: the tracker records nothing until its next start, and the next drain reports the loss. */
static void mark_cts_lost(struct ct_session *cts)
{
	atomic_set(&cts->missed_write, 1);
	atomic_set(&tracking_lost_since_drain, 1);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	LOG_INFO("CTS has been disabled %d.%d[%llu+%llu]", cts->major, cts->first_minor,
		 (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	mark_cts_lost(cts);
}

void cts_clear_error(struct ct_session *cts)
{
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

int any_cts_has_error(void)
{
	struct ct_session *cts;
	int found = 0;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
			found = 1;
			break;
		}
	}
	up(&session_list_lock);
	return found;
}

void error_all_cts(void)
{
	struct ct_session *cts, *next;

	down(&session_list_lock);
	list_for_each_entry_safe(cts, next, &ct_list_head, list) {
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

/* The last close: no control command runs, the registry stands still. */
void clear_all_cts(void)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list) {
		if (cs->cts)
			mark_cts_lost(cs->cts);
	}
}

/*
 * Queued records point at their tracker; before it is freed they forget it,
 * so that a drain running during the unload never reads a freed tracker.
 */
static void forget_records_of(struct ct_session *cts)
{
	struct record_block *blk;
	unsigned long flags;
	u32 i;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct record_list *rl = per_cpu_ptr(record_lists, cpu);

		spin_lock_irqsave(&rl->lock, flags);
		list_for_each_entry(blk, &rl->head, list) {
			for (i = blk->head; i < blk->tail; i++)
				if (blk->recs[i].cts == cts)
					blk->recs[i].cts = NULL;
		}
		spin_unlock_irqrestore(&rl->lock, flags);
	}
}

/* Unload, with workLock held; unset_sb may sleep, so it runs outside the lock. */
void stop_all_cts(void)
{
	struct ct_session *cts, *next;

	list_for_each_entry_safe(cts, next, &ct_list_head, list) {
		unset_sb(cts->ssb);
		put_ssb(cts->ssb);
		down(&session_list_lock);
		list_del_rcu(&cts->list);
		up(&session_list_lock);
		/* The write interception walks the trackers under RCU. */
		synchronize_rcu();
		forget_records_of(cts);
		kfree(cts);
	}
}

/* ---- write interception ---- */

/* Swap-out writes pass untouched: their data lies in swap-cache pages. */
int bio_is_swap_write(struct bio *bio)
{
	struct bvec_iter iter;
	struct bio_vec bv;

	if (!bio || !op_is_write(bio->bi_opf) || !bio_has_data(bio))
		return 0;
	bio_for_each_segment(bv, bio, iter) {
		if (folio_test_swapcache(page_folio(bv.bv_page)))
			return 1;
	}
	return 0;
}

/* Writes the current task submitted in this dispatch, not handed down yet. */
int current_outstanding_writes(void)
{
	struct bio *bio;
	int writes = 0;

	if (!current->bio_list)
		return 0;
	for (bio = current->bio_list[0].head; bio; bio = bio->bi_next)
		if (op_is_write(bio->bi_opf))
			writes++;
	return writes;
}

/*
 * A block the bio needs is being copied or read by somebody else. There is
 * no wait queue: the task yields only when no other write of its own is
 * pending, and the bio is examined again after what was submitted before it.
 */
void resubmit_when_ready(struct bio *bio)
{
	if (current_outstanding_writes() == 0)
		io_schedule();
	submit_bio_noacct(bio);
}

static inline wait_queue_head_t *block_wait_queue(struct cow_session *cs, u64 blk)
{
	u64 key = ((u64)(uintptr_t)cs >> 6) ^ blk;

	return &block_wait[(key * 0x9e3779b97f4a7c15ULL) >> (64 - BLOCK_WAIT_SHIFT)];
}

/*
 * After a bit was given back: a writer counts itself before it tests the
 * bits, so either it sees the bit clear or it is seen here.
 */
static inline bool block_has_waiters(void)
{
	smp_mb();
	return atomic_read(&block_waiters) != 0;
}

static void wake_all_block_waiters(void)
{
	int i;

	for (i = 0; i < BLOCK_WAIT_QUEUES; i++)
		wake_up_all(&block_wait[i]);
}

void release_block_bit(struct cow_session *cs, struct sp_bitmap *bits, u64 blk)
{
	spbm_unset_bit(bits, blk);
	if (block_has_waiters())
		wake_up_all(block_wait_queue(cs, blk));
}

/*
 * A copy's claim given back by its holder, the copy that set the copying
 * bit: without the bitmap's lock (spbm_clear_held_bit), as nobody else
 * clears a bit that is held.
 */
static void release_held_claim(struct cow_session *cs, u64 blk)
{
	spbm_clear_held_bit(cs->copying, blk);
	if (block_has_waiters())
		wake_up_all(block_wait_queue(cs, blk));
}

void release_block_bits(struct cow_session *cs, struct sp_bitmap *bits, u64 blk, u64 nr)
{
	u64 i;

	spbm_unset_run(bits, blk, nr);
	if (!block_has_waiters())
		return;
	if (nr >= BLOCK_WAIT_QUEUES) {
		wake_all_block_waiters();
		return;
	}
	for (i = 0; i < nr; i++)
		wake_up_all(block_wait_queue(cs, blk + i));
}

void wake_session_waiters(struct cow_session *cs)
{
	if (block_has_waiters())
		wake_all_block_waiters();
}

/* Copied bits are never cleared while the session exists: they are read without the bitmap's lock. */
static inline int block_copied(struct cow_session *cs, u64 blk)
{
	return spbm_check_bit_lockless(cs->cowed, blk);
}

/* Nothing of the block holds writes back in this session any more. */
static bool block_settled(struct cow_session *cs, u64 blk)
{
	if (is_shutdown(cs) || is_error(cs) || block_copied(cs, blk))
		return true;
	return !spbm_check_bit(cs->copying, blk) && !spbm_check_bit(cs->reading, blk);
}

/*
 * Sleeps on wq until done(arg), without the dispatch's reference on the
 * bio's queue: a freeze must not wait for a writer that waits for I/O
 * held at the freeze. The reference is taken again as the submission
 * loop takes it, waiting for a thaw; false when the queue is going and
 * the bio was ended (a reference is then counted all the same, for the
 * loop to drop when the hook returns), or when it was not held on entry.
 */
static bool sleep_off_queue(struct bio *bio, wait_queue_head_t *wq, bool (*done)(void *arg), void *arg,
			    bool entered)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);

	atomic_inc(&block_waiters);
	smp_mb();
	if (entered)
		blk_queue_exit(q);
	wait_event(*wq, done(arg));
	atomic_dec(&block_waiters);
	if (!entered)
		return false;
	if (bio_queue_enter(bio) == 0)
		return true;
	atomic_inc(&q->q_usage_counter);
	return false;
}

struct settle_arg {
	struct cow_session *cs;
	u64 blk;
};

static bool block_settled_arg(void *arg)
{
	struct settle_arg *a = (struct settle_arg *)arg;

	return block_settled(a->cs, a->blk);
}

/* Looks at the block this often, yielding the processor in between, before it sleeps. */
#define SETTLE_POLLS 64

/*
 * Waits until the block is settled: a few looks first, then asleep off
 * the queue (sleep_off_queue); false when the queue went meanwhile.
 */
static bool wait_until_settled(struct cow_session *cs, u64 blk, struct bio *bio)
{
	struct settle_arg arg = {cs, blk};
	int i;

	/*
	 * A copy on a fast disk is often done sooner than a sleep and a
	 * wake-up take. Its end sets the copied bit, looked at without a lock;
	 * the rest that settles a block (a failed copy, the end of a snapshot
	 * read, a stop) every few looks, so that the looks do not queue on the
	 * bitmaps' locks with the completions.
	 */
	for (i = 0; i < SETTLE_POLLS; i++) {
		if (block_copied(cs, blk) || ((i & 7) == 7 && block_settled(cs, blk)))
			return true;
		cond_resched();
	}
	return sleep_off_queue(bio, block_wait_queue(cs, blk), block_settled_arg, &arg, true);
}

/* Bios of this task's dispatch that are not handed down yet. */
static bool task_has_pending_bios(void)
{
	struct bio_list *lists = current->bio_list;

	return lists && (!bio_list_empty(&lists[0]) || !bio_list_empty(&lists[1]));
}

/* Every write of a registered service thread goes to a backing file. */
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio)
{
	return is_cow_thread();
}

static inline u64 session_block(struct cow_session *cs, sector_t sector)
{
	return ((u64)(sector - cs->bdev->bd_start_sect) * SECTOR_SIZE) / cs->blk_size;
}

/*
 * The blocks of the session's device that the bio touches: first..last,
 * from the bio's sectors inside the device only; false when there are none
 * (a bio under one sector, or one that lies wholly outside the device).
 */
static inline bool bio_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last)
{
	sector_t start = cs->bdev->bd_start_sect, end = start + cs->bdev->bd_nr_sectors;
	sector_t from = bio->bi_iter.bi_sector, to = from + bio->bi_iter.bi_size / SECTOR_SIZE;

	from = max_t(sector_t, from, start);
	to = min_t(sector_t, to, end);
	if (from >= to)
		return false;
	*first = session_block(cs, from);
	*last = session_block(cs, to - 1);
	return true;
}

/* The most copies one examination owns; the reads of further ones go by the task's list. */
#define OWNED_COPIES_MAX 16

struct cow_claims {
	int needs_cow;		// some block was claimed by this call
	int not_ready;		// some block is being copied or read by somebody else
	struct cow_session *busy_cs;	// the first such block: its session
	u64 busy_blk;		// and its index
	bool may_own;		// the task may wait here for the reads it issues
	bool unowned;		// some copy's read went to the task's list
	int nr_owned;
	struct bio *owned[OWNED_COPIES_MAX];	// the reads of the copies this call owns, in issue order
};

static inline void block_busy(struct cow_claims *cl, struct cow_session *cs, u64 b)
{
	if (!cl->not_ready) {
		cl->busy_cs = cs;
		cl->busy_blk = b;
	}
	cl->not_ready = 1;
}

/*
 * One block of one session: true when this call claimed it. Claims take no
 * lock of ours. The copying bit is taken with a test-and-set, so of two
 * writers one claims; a snapshot read sets its reading bit first and then
 * looks at copying, a claim sets copying first and then looks at reading
 * (each with a full barrier in between: the test-and-set takes no lock
 * where the bit's page exists), so that of a read and a claim of one
 * block at least one sees the other and backs off. Nothing is looked at
 * before the test-and-set but the lock-free copied bit: a block in copy
 * shows in the test-and-set, one being read in the look afterwards, and
 * each look under a bitmap lock costs a lock round trip per session.
 */
static bool claim_block(struct cow_session *cs, u64 b, struct cow_claims *cl)
{
	int was_set;

	if (block_copied(cs, b))
		return false;
	if (!spbm_test_and_set_bit(cs->copying, b, &was_set)) {
		LOG_ERROR("Failed to set cow bit!");
		invalidate_session(cs, "COW_REQ COPYING SET BIT");
		return false;
	}
	if (was_set) {
		block_busy(cl, cs, b);
		return false;
	}
	/* Given back: a snapshot read has the block, or a copy just ended. */
	smp_mb();
	if (spbm_check_bit(cs->reading, b) || block_copied(cs, b)) {
		release_block_bit(cs, cs->copying, b);
		if (!block_copied(cs, b))
			block_busy(cl, cs, b);
		return false;
	}
	cl->needs_cow = 1;
	return true;
}

static void cow_block_shared(struct cow_session **claimed, int nr, u64 blk, struct cow_claims *cl);

/* Sessions that read a block at the same place: one read serves them all. */
static inline bool same_blocks(struct cow_session *a, struct cow_session *b)
{
	return a->bdev == b->bdev && a->blk_size == b->blk_size;
}

/* The first session examined that reads its blocks where sessions[i] does. */
static int block_lead(struct cow_session **sessions, const bool *examined, int i)
{
	int j;

	for (j = 0; j < i; j++)
		if (examined[j] && same_blocks(sessions[j], sessions[i]))
			return j;
	return i;
}

/*
 * Block b of sessions[lead] in every examined session that reads it at the
 * same place, in list order: the sessions that claim it share one copy.
 */
static void claim_and_copy_block(struct cow_session **sessions, const bool *examined, int n, int lead, u64 b,
				 struct cow_claims *cl)
{
	struct cow_session *claimed[ZTK_MAX_SESSIONS];
	int i, nr = 0;

	for (i = lead; i < n; i++)
		if (examined[i] && same_blocks(sessions[lead], sessions[i]) && claim_block(sessions[i], b, cl))
			claimed[nr++] = sessions[i];
	if (nr)
		cow_block_shared(claimed, nr, b, cl);
}

/*
 * Claims every block of the bio that no session has copied yet and issues
 * its copy at once, in session order and, per session, ascending block
 * order. The copy's read only joins the task's pending list, to be handed
 * down after this handler returns and before the resubmitted write, so
 * issuing it here needs no memory to remember the claims however many
 * blocks a bio spans.
 */
static void claim_and_copy(struct cow_session **sessions, int n, struct bio *bio, struct cow_claims *cl)
{
	bool examined[ZTK_MAX_SESSIONS];
	u64 first, last, b;
	int i;

	for (i = 0; i < n; i++)
		examined[i] = !is_shutdown(sessions[i]) && !is_error(sessions[i]);
	for (i = 0; i < n; i++) {
		struct cow_session *cs = sessions[i];

		if (!examined[i] || block_lead(sessions, examined, i) != i)
			continue;
		if (!bio_blocks(cs, bio, &first, &last))
			continue;
		for (b = first; b <= last; b++)
			claim_and_copy_block(sessions, examined, n, i, b, cl);
	}
}

/* A session of the bio still holding writes back drives this tracker. */
static bool tracker_driven(struct cow_session **sessions, int n, struct ct_session *cts)
{
	int i;

	for (i = 0; i < n; i++)
		if (sessions[i]->cts == cts && is_valid_session(sessions[i]))
			return true;
	return false;
}

/* The tracker of an earlier session in the list: already given the record. */
static bool tracker_seen_before(struct cow_session **sessions, int upto)
{
	int i;

	for (i = 0; i < upto; i++)
		if (sessions[i]->cts == sessions[upto]->cts && is_valid_session(sessions[i]))
			return true;
	return false;
}

/*
 * A write that passes: each tracker it overlaps records the sectors inside
 * its own device, once. The tracker of a valid session is always told, so
 * that a disabled one reports itself; any other only while it tracks. The
 * trackers are walked under RCU: they leave the list only at unload, after
 * a grace period.
 */
static void record_write(struct cow_session **sessions, int n, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct sector_span span = bio_span(bio);
	struct ct_session *cts;
	int i;

	for (i = 0; i < n; i++) {
		struct cow_session *cs = sessions[i];

		if (cs->cts && is_valid_session(cs) && !tracker_seen_before(sessions, i))
			record_change(cs->cts, bio, 0);
	}
	rcu_read_lock();
	list_for_each_entry_rcu(cts, &ct_list_head, list) {
		if (cts_covers(cts, disk, span) && !tracker_driven(sessions, n, cts) &&
		    !atomic_read(&cts->missed_write))
			record_change(cts, bio, 0);
	}
	rcu_read_unlock();
}

static inline bool session_on_disk(struct cow_session *cs, struct gendisk *disk)
{
	return cs->major == disk->major && cs->first_minor == disk->first_minor;
}

/*
 * Writes of the disk pass uncopied and unrecorded from now on: every session
 * of the disk fails and every tracker of the disk loses its changes, before
 * the table goes back, so that nobody reads a snapshot or an incremental
 * that later writes changed. session_list_lock held.
 */
static void fail_disk_sessions(struct gendisk *disk)
{
	struct cow_session *cs;
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
		if (cts->major == disk->major && cts->first_minor == disk->first_minor)
			cts_set_error(cts);
	list_for_each_entry(cs, &session_list_head, list) {
		if (!session_on_disk(cs, disk))
			continue;
		invalidate_session(cs, "INTERCEPTION ENDED");
		if (cs->cts && !atomic_read(&cs->cts->missed_write))
			cts_set_error(cs->cts);
	}
}

/*
 * True when the disk's bios go to its request queue from now on: this call
 * ended the interception, or a racing one already did.
 */
static bool stop_intercepting(struct gendisk *disk)
{
	bool ended = true;

	down(&session_list_lock);
	if (READ_ONCE(disk->fops)->submit_bio == cow_request) {
		fail_disk_sessions(disk);
		ended = end_interception(disk);
	} else if (READ_ONCE(disk->fops)->submit_bio && !is_passing_table(READ_ONCE(disk->fops))) {
		ended = false;
	}
	up(&session_list_lock);
	return ended;
}

/*
 * Nothing to pass the bio on to: a multi-queue disk before its entry point
 * is registered. Interception of the disk ends, so that its bios go to its
 * request queue; a bio-based disk has no such way and the bio fails.
 */
static void no_orig_sb(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;

	LOG_ERROR_RATELIMITED("failed to get default request fn for device, incrementals would fail");
	if (disk->queue && queue_is_mq(disk->queue) && stop_intercepting(disk)) {
		submit_bio_noacct(bio);
		return;
	}
	bio_io_error(bio);
}

static void pass_on(struct bio *bio)
{
	submit_bio_fn fn = get_orig_sb(bio->bi_bdev->bd_disk);

	if (!fn)
		no_orig_sb(bio);
	else if (queue_is_mq(bdev_get_queue(bio->bi_bdev)))
		pass_to_request_queue(fn, bio);
	else
		fn(bio);
}

/*
 * A block of the bio is being copied or read by somebody else. A task with
 * nothing else pending in this dispatch may sleep until that block is
 * settled: the copy or read it waits for was handed down already, by
 * itself or by its owner, and completes without this task. Any other
 * write is resubmitted behind the task's pending bios.
 */
static inline bool may_wait_here(struct bio *bio)
{
	return !(bio->bi_opf & REQ_NOWAIT) && !task_has_pending_bios();
}

static void store_copies(struct bio *bio, blk_status_t status);

/*
 * Waits for the read of an owned copy, as wait_until_settled waits for a
 * block: a few looks, then asleep without the dispatch's reference on the
 * queue, taken again afterwards while *entered. *entered turns false when
 * the queue is going: the bio was then ended, and the reference counted
 * all the same for the loop to drop.
 */
static bool copy_read_done(void *arg)
{
	return atomic_read(&((struct cow_block_info *)arg)->state) == COPY_READ_DONE;
}

static void wait_copy_read(struct cow_block_info *cbi, struct bio *bio, bool *entered)
{
	int i;

	for (i = 0; i < SETTLE_POLLS; i++) {
		if (copy_read_done(cbi))
			return;
		cond_resched();
	}
	*entered = sleep_off_queue(bio, block_wait_queue(cbi->cs, cbi->blk), copy_read_done, cbi, *entered);
}

/*
 * The copies this examination owns: each read waited for, then stored
 * here in process context, as its completion would have stored it. False
 * when the queue went meanwhile and the bio was ended; every owned copy is
 * stored all the same.
 */
static bool settle_owned_copies(struct cow_claims *cl, struct bio *bio)
{
	bool entered = true;
	int i;

	for (i = 0; i < cl->nr_owned; i++) {
		struct bio *read = cl->owned[i];
		struct cow_block_info *cbi = (struct cow_block_info *)read->bi_private;

		wait_copy_read(cbi, bio, &entered);
		store_copies(read, cbi->status);
	}
	return entered;
}

/*
 * The owned copies' reads, each looked at a few times as wait_copy_read
 * looks, never asleep: true when all of them ended well, the dispatch's
 * queue reference held throughout.
 */
static bool owned_reads_ended_well(struct cow_claims *cl)
{
	int i, polls;

	for (i = 0; i < cl->nr_owned; i++) {
		struct cow_block_info *cbi = (struct cow_block_info *)cl->owned[i]->bi_private;

		for (polls = 0; !copy_read_done(cbi); polls++) {
			if (polls == SETTLE_POLLS)
				return false;
			cond_resched();
		}
		if (cbi->status != BLK_STS_OK)
			return false;
	}
	return true;
}

/*
 * A write whose every block this examination claimed and copied itself:
 * once the reads brought the old contents into the copies' pages, it is
 * recorded and passed on before the copies are stored, so that the
 * storing overlaps the write. Until a copy is stored its block's copying
 * bit stays set, which holds back other writers and snapshot reads of
 * the block as before; a session that starts meanwhile copies nothing
 * for the write, as for any write examined while a session starts.
 * False when a read is still out after the looks or failed, or another
 * block holds the write back: the copies are then stored first and the
 * write examined again.
 */
static bool pass_before_storing(struct cow_session **sessions, int n, struct cow_claims *cl, struct bio *bio)
{
	int i;

	if (cl->not_ready || cl->unowned || !owned_reads_ended_well(cl))
		return false;
	record_write(sessions, n, bio);
	pass_on(bio);
	for (i = 0; i < cl->nr_owned; i++) {
		struct bio *read = cl->owned[i];

		store_copies(read, ((struct cow_block_info *)read->bi_private)->status);
	}
	return true;
}

/* Every block of the bio inside cs's device is copied there: nothing to claim. */
static bool bio_copied(struct cow_session *cs, struct bio *bio)
{
	u64 first, last, b;

	if (!bio_blocks(cs, bio, &first, &last))
		return true;
	for (b = first; b <= last; b++)
		if (!block_copied(cs, b))
			return false;
	return true;
}

/*
 * A write that every session it overlaps has copied already, in sessions
 * without a tracker of their own, passes without user references: the
 * sessions and their copied bits are read under RCU alone, and the write
 * is recorded in the same read section, as the full examination would
 * have recorded it. Otherwise every writer of a disk with sixteen
 * sessions bounced sixteen user counts on each write. False when some
 * block needs the full examination.
 */
static bool pass_copied_write(struct bio *bio)
{
	struct cow_session *sessions[ZTK_MAX_SESSIONS];
	int i, n;

	rcu_read_lock();
	n = find_cow_sessions_rcu(bio, sessions, ZTK_MAX_SESSIONS);
	for (i = 0; i < n; i++)
		if (sessions[i]->cts || !bio_copied(sessions[i], bio))
			break;
	if (n < 0 || i < n) {
		rcu_read_unlock();
		return false;
	}
	record_write(sessions, n, bio);
	rcu_read_unlock();
	pass_on(bio);
	return true;
}

/*
 * The submit_bio of a hooked disk: every bio of the disk comes here. Only
 * writes that are not a service thread's are matched to sessions: reads and
 * service-thread writes pass without being looked at. No lock of ours is
 * held across the examination: the sessions are found under RCU and kept
 * by their user references, the blocks are claimed with test-and-set; a
 * write that finds every block copied passes under RCU alone. A
 * write that sleeps for a block is examined afresh, sessions included,
 * when the block is settled.
 */
void cow_request(struct bio *bio)
{
	struct cow_session *sessions[ZTK_MAX_SESSIONS];
	bool again;
	int n;

	if (bio_is_swap_write(bio) || !op_is_write(bio->bi_opf) || is_cow_file_for_any_session(NULL, bio)) {
		pass_on(bio);
		return;
	}
	do {
		struct cow_claims cl = {0, 0, NULL, 0};

		/*
		 * Every examination, the first and one after the write's own
		 * copies were stored or a block it waited for settled: a write
		 * whose blocks every session has copied by now passes without
		 * user references, as it would have passed had it come now.
		 */
		if (pass_copied_write(bio))
			return;
		again = false;
		cl.may_own = may_wait_here(bio);
		cl.unowned = false;
		cl.nr_owned = 0;
		n = get_cow_sessions_rcu(bio, sessions, ZTK_MAX_SESSIONS);
		claim_and_copy(sessions, n, bio, &cl);
		if (cl.nr_owned) {
			if (!pass_before_storing(sessions, n, &cl, bio)) {
				/* Examined again once stored: blocks others copy may still hold it back. */
				again = settle_owned_copies(&cl, bio);
				if (again && cl.unowned) {
					again = false;
					submit_bio_noacct(bio);
				}
			}
		} else if (cl.needs_cow) {
			submit_bio_noacct(bio);
		} else if (!cl.not_ready) {
			record_write(sessions, n, bio);
			pass_on(bio);
		} else if (!may_wait_here(bio)) {
			resubmit_when_ready(bio);
		} else {
			again = wait_until_settled(cl.busy_cs, cl.busy_blk, bio);
		}
		put_cow_sessions_rcu(sessions, n);
	} while (again);
}

/* ---- block copy-out ---- */

/* Never sleeps. */
struct bio *alloc_bio(struct block_device *disk, unsigned int max_pages, struct bio_set *bs)
{
	return bio_alloc_bioset(disk, max_pages, 0, GFP_ATOMIC | __GFP_NOWARN, bs);
}

/* May dip into the reserves on its second try; never starts I/O. */
struct page *alloc_one_page(void)
{
	struct page *page = alloc_page(GFP_NOIO);

	if (!page)
		page = alloc_page(GFP_NOIO | __GFP_HIGH);
	return page;
}

/* A session has a single service thread slot. */
static inline int calc_thread_id(struct cow_session *cs, u64 blk)
{
	return 0;
}

static inline sector_t block_sector(struct cow_session *cs, u64 blk)
{
	return (sector_t)(blk * cs->blk_size / SECTOR_SIZE);
}

/* The bytes of block blk that the device has: less than a block at a partial end. */
static inline unsigned int block_bytes(struct cow_session *cs, u64 blk)
{
	u64 device = (u64)cs->bdev->bd_nr_sectors * SECTOR_SIZE, from = blk * cs->blk_size;
	unsigned int len = min_t(unsigned int, cs->blk_size, PAGE_SIZE);

	if (from >= device)
		return 0;
	return (unsigned int)min_t(u64, len, device - from);
}

/*
 * The read of a block's copy, with its record (room for nr_sharers other
 * sessions' copies of the same block) and its page; null after a message.
 */
static struct bio *alloc_copy_read(struct cow_session *cs, u64 blk, struct block_device *disk, int nr_sharers)
{
	unsigned int len = block_bytes(cs, blk);
	struct cow_block_info *cbi;
	struct page *page;
	struct bio *bio;

	bio = alloc_bio(disk, 1, &cs->bioset);
	if (!bio) {
		LOG_ERROR("COPY_BIO: Failed to allocate bio");
		return NULL;
	}
	cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi) + nr_sharers * sizeof(struct copy_sharer), GFP_NOIO);
	if (!cbi) {
		LOG_ERROR("COPY_BIO: Failed to allocate cbi.");
		bio_put(bio);
		return NULL;
	}
	cbi->cs = cs;
	cbi->page = NULL;
	cbi->blk = blk;
	cbi->tid = calc_thread_id(cs, blk);
	cbi->nr_sharers = 0;
	cbi->sharers = (struct copy_sharer *)(cbi + 1);
	cbi->status = BLK_STS_OK;
	cbi->holds_users = false;
	atomic_set(&cbi->state, COPY_UNOWNED);
	bio->bi_private = cbi;
	bio->bi_iter.bi_sector = block_sector(cs, blk);
	bio->bi_opf = REQ_OP_READ;
	bio->bi_end_io = copy_block_endIO;
	/* Charged to the device's root group, not to the writer's. */
	bio_associate_blkg(bio);

	page = alloc_one_page();
	if (!page) {
		LOG_ERROR("COPY_BIO: Failed to allocate page!");
		goto fail;
	}
	cbi->page = page;
	if ((unsigned int)bio_add_page(bio, page, len, 0) < len) {
		LOG_ERROR("COPY_BIO: Failed to add page!");
		__free_page(page);
		goto fail;
	}
	return bio;

fail:
	kfree(cbi);
	bio_put(bio);
	return NULL;
}

/*
 * A copy whose completion stores it holds a user reference on each of its
 * sessions until then: nothing else may keep them. An owned copy needs
 * none: the owner's examination holds every session it claimed in until
 * it has stored the copy.
 */
static void hold_copy_users(struct cow_block_info *cbi)
{
	int i;

	inc_users(cbi->cs);
	for (i = 0; i < cbi->nr_sharers; i++)
		inc_users(cbi->sharers[i].cs);
	cbi->holds_users = true;
}

/* The caller has set the block's copying bit. */
int cow_block(struct cow_session *cs, u64 blk, struct block_device *disk)
{
	struct bio *bio = alloc_copy_read(cs, blk, disk, 0);

	if (!bio)
		return 0;
	hold_copy_users((struct cow_block_info *)bio->bi_private);
	submit_bio_noacct(bio);
	return 1;
}

/*
 * The copy of the block for another session that reads it where the copy's
 * own session does: a write for cs's service thread over the read's page,
 * filled when the read completes. False when no bio was had.
 */
static bool add_copy_sharer(struct cow_block_info *cbi, struct cow_session *cs)
{
	unsigned int len = block_bytes(cs, cbi->blk);
	struct bio *bio = alloc_bio(cs->bdev, 1, &cs->bioset);

	if (!bio)
		return false;
	if ((unsigned int)bio_add_page(bio, cbi->page, len, 0) < len) {
		bio_put(bio);
		return false;
	}
	get_page(cbi->page);
	bio->bi_iter.bi_sector = block_sector(cs, cbi->blk);
	bio->bi_opf = REQ_OP_WRITE;
	/* Associated with its device's group by the allocation already: nothing to charge again. */
	bio->bi_end_io = write_block_endIO;
	cbi->sharers[cbi->nr_sharers].cs = cs;
	cbi->sharers[cbi->nr_sharers].bio = bio;
	cbi->nr_sharers++;
	return true;
}

/*
 * A copy's read. A task that may wait for it owns it: the read is handed
 * down at once, as the submission loop would hand it down, instead of
 * after the write, and its completion leaves the storing to the task.
 * Only a read that is alone on the task's list is taken back from it.
 * When the handing down left bios on the task's list (a split, or a disk
 * whose interception just ended), the read may end only after the task
 * returns: it is given back to its completion, and nothing more is owned.
 */
static void submit_copy_read(struct bio *bio, struct cow_claims *cl)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
	struct bio_list *pending = current->bio_list;

	if (!cl->may_own || cl->nr_owned == OWNED_COPIES_MAX || !pending || !bio_list_empty(&pending[0])) {
		cl->unowned = true;
		hold_copy_users(cbi);
		submit_bio_noacct(bio);
		return;
	}
	atomic_set(&cbi->state, COPY_OWNED);
	cl->owned[cl->nr_owned++] = bio;
	submit_bio_noacct(bio);
	if (pending[0].head == bio) {
		bio_list_pop(&pending[0]);
		pass_on(bio);
	}
	if (!task_has_pending_bios())
		return;
	cl->may_own = false;
	cl->unowned = true;
	/* Held before the completion may have it: a read that ended already stays owned and gives them back. */
	hold_copy_users(cbi);
	if (atomic_cmpxchg(&cbi->state, COPY_OWNED, COPY_UNOWNED) == COPY_OWNED)
		cl->nr_owned--;
}

/*
 * Block blk claimed in every session of claimed[] (list order, all reading
 * it at the same place): one read of the source brings the old contents
 * for all of them. A session whose copy cannot be set up fails as its own
 * cow_block would have made it fail.
 */
static void cow_block_shared(struct cow_session **claimed, int nr, u64 blk, struct cow_claims *cl)
{
	struct cow_block_info *cbi;
	struct bio *bio = NULL;
	int lead, i;

	for (lead = 0; lead < nr && !bio; lead++) {
		bio = alloc_copy_read(claimed[lead], blk, claimed[lead]->bdev, nr - lead - 1);
		if (!bio)
			invalidate_session(claimed[lead], "COW_REQ COWED SET BIT");
	}
	if (!bio)
		return;
	cbi = (struct cow_block_info *)bio->bi_private;
	for (i = lead; i < nr; i++) {
		if (add_copy_sharer(cbi, claimed[i]))
			continue;
		if (cow_block(claimed[i], blk, claimed[i]->bdev))
			cl->unowned = true;
		else
			invalidate_session(claimed[i], "COW_REQ COWED SET BIT");
	}
	submit_copy_read(bio, cl);
}

/* The service thread's completion of a stored copy. */
void write_block_endIO(struct bio *bio)
{
	struct bvec_iter_all iter_all;
	struct bio_vec *bv;

	bio_for_each_segment_all(bv, bio, iter_all)
		__free_page(bv->bv_page);
	bio_put(bio);
}

/*
 * A failed read brought no old contents into the page: nothing is stored,
 * the block is not marked copied, and the session fails.
 */
static void copy_read_failed(struct cow_session *cs, u64 blk, struct bio *bio, blk_status_t status, bool held)
{
	LOG_ERROR("COPY_BIO: Failed to read block %llu for copy, status %d.", (unsigned long long)blk, (int)status);
	invalidate_session(cs, "COPY BLOCK ENDIO READ FAILED");
	write_block_endIO(bio);
	release_held_claim(cs, blk);
	if (held)
		dec_users(cs);
}

/*
 * One session's copy of the block, read: queued, marked copied, no longer
 * in copy. True when it was queued: the caller then wakes the session's
 * service thread and gives back the copy's user reference, when held.
 */
static bool store_copy(struct cow_session *cs, u64 blk, struct bio *bio, blk_status_t status, bool held)
{
	if (status != BLK_STS_OK) {
		copy_read_failed(cs, blk, bio, status, held);
		return false;
	}
	append_bio(cs->thread_info, bio);
	/*
	 * Copied bits are never cleared while the session exists: set without
	 * the bitmap's lock where their page exists. Whoever sees the bit also
	 * sees the copy queued before it.
	 */
	if (!spbm_set_bit_lockless(cs->cowed, blk)) {
		LOG_ERROR("Failed to set cowed bit on endIO!");
		invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
	}
	release_held_claim(cs, blk);
	return true;
}

/*
 * The read of a copy ended: every session's copy stored, from its
 * completion or from the task that owns the copy; nothing here sleeps.
 * The sharers' copies are stored before the own session's: a held-back
 * write waits for the first session in list order that claimed the block,
 * which is the copy's own. The service threads are woken after every
 * session's block is settled, so that the write held back goes on without
 * waiting for those wake-ups.
 */
static void store_copies(struct bio *bio, blk_status_t status)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
	struct cow_session *stored[ZTK_MAX_SESSIONS];
	struct cow_session *cs = cbi->cs;
	bool held = cbi->holds_users;
	u64 blk = cbi->blk;
	int i, n = 0;

	for (i = 0; i < cbi->nr_sharers; i++)
		if (store_copy(cbi->sharers[i].cs, blk, cbi->sharers[i].bio, status, held))
			stored[n++] = cbi->sharers[i].cs;
	kfree(cbi);
	bio->bi_private = NULL;
	if (status == BLK_STS_OK) {
		bio->bi_end_io = write_block_endIO;
		bio->bi_iter.bi_sector = block_sector(cs, blk);
		bio->bi_iter.bi_idx = 0;
		bio->bi_iter.bi_bvec_done = 0;
		bio->bi_iter.bi_size = block_bytes(cs, blk);
		bio->bi_opf = REQ_OP_WRITE;
	}
	if (store_copy(cs, blk, bio, status, held))
		stored[n++] = cs;
	for (i = 0; i < n; i++) {
		wake_io_thread(stored[i]->thread_info);
		if (held)
			dec_users(stored[i]);
	}
}

/*
 * Completion context. An owned copy goes back to its owner, which stores
 * it: the record and the bio are the owner's from the moment the state
 * says so, so nothing of them is touched after that.
 */
void copy_block_endIO(struct bio *bio)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
	struct cow_session *cs = cbi->cs;
	u64 blk = cbi->blk;

	cbi->status = bio->bi_status;
	if (atomic_cmpxchg(&cbi->state, COPY_OWNED, COPY_READ_DONE) != COPY_OWNED) {
		store_copies(bio, bio->bi_status);
		return;
	}
	if (block_has_waiters())
		wake_up_all(block_wait_queue(cs, blk));
}

/* ---- the change-record queue ---- */

/*
 * The part of a write inside the tracked device, counted from the device's
 * start: a bio through the whole disk may reach over the device's ends.
 */
static void tracked_extent(struct ct_session *cts, struct bio *bio, sector_t *start, sector_t *count)
{
	sector_t from = bio->bi_iter.bi_sector, to = from + DIV_ROUND_UP(bio->bi_iter.bi_size, SECTOR_SIZE);

	from = max_t(sector_t, from, cts->start_sect);
	to = min_t(sector_t, to, cts->start_sect + cts->nr_sects);
	*start = from - cts->start_sect;
	*count = to > from ? to - from : 0;
}

/* Two atomic tries. */
static struct record_block *alloc_record_block(void)
{
	struct record_block *blk;

	blk = (struct record_block *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
	if (!blk)
		blk = (struct record_block *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
	if (blk)
		blk->head = blk->tail = 0;
	return blk;
}

/* Records still queued; read the drained count first, so never below zero. */
int records_queued(void)
{
	s64 drained = atomic64_read(&record_drained);

	return (int)(atomic64_read(&record_seq) - drained);
}

/*
 * Appends a copy of rec to the queue, on the list of the CPU it runs on,
 * with a new block when the list's last one is full; -ENOMEM when none
 * can be had. The list's lock stays the innermost lock toward ours (the
 * block allocation does not sleep). Only a drain that waits needs the
 * wake-up: it counts itself before it looks at the queue's length, this
 * looks at the count after the append.
 */
int queue_record(const struct change_record *rec)
{
	struct record_list *rl;
	struct record_block *blk;
	struct change_record *slot;
	unsigned long flags;

	local_irq_save(flags);
	rl = this_cpu_ptr(record_lists);
	spin_lock(&rl->lock);
	blk = list_empty(&rl->head) ? NULL : list_last_entry(&rl->head, struct record_block, list);
	if (!blk || blk->tail == RECORDS_PER_BLOCK) {
		blk = alloc_record_block();
		if (!blk) {
			spin_unlock_irqrestore(&rl->lock, flags);
			return -ENOMEM;
		}
		list_add_tail(&blk->list, &rl->head);
	}
	slot = &blk->recs[blk->tail];
	*slot = *rec;
	slot->seq = atomic64_fetch_inc(&record_seq);
	blk->tail++;
	spin_unlock_irqrestore(&rl->lock, flags);
	smp_mb();
	if (atomic_read(&record_list_waiters))
		wake_up_all(&record_list_wait_queue);
	return 0;
}

/*
 * The submission path of any thread: nothing here sleeps. A disabled
 * tracker meets every write of its device, so its message is rate-limited.
 * A record that finds the queue full or no block to go in disables its
 * tracker. Concurrent writers may each pass the bound's test at once, so
 * the queue can exceed its bound by as many records as there are writers
 * at that moment, never more.
 */
void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
	struct change_record rec;

	if (!cts)
		return;
	if (atomic_read(&cts->missed_write)) {
		LOG_ERROR_RATELIMITED("%s Error!", "record_change");
		return;
	}
	if (records_queued() >= MAX_QUEUED_RECORDS)
		goto lost;
	rec.num_sectors = DIV_ROUND_UP(bio->bi_iter.bi_size, SECTOR_SIZE);
	if (virt) {
		rec.major = bio->bi_bdev->bd_disk->major;
		rec.minor = bio->bi_bdev->bd_disk->first_minor;
		rec.start_sector = bio->bi_iter.bi_sector;
	} else {
		rec.major = MAJOR(cts->dev);
		rec.minor = MINOR(cts->dev);
		tracked_extent(cts, bio, &rec.start_sector, &rec.num_sectors);
	}
	rec.cts = cts;
	if (!queue_record(&rec))
		return;
lost:
	LOG_ERROR_RATELIMITED("%s Error!", "record_change");
	cts_set_error(cts);
}

/* A signal ends the wait too; the drain then goes on with what is queued. */
static void wait_for_records(int size)
{
	atomic_inc(&record_list_waiters);
	smp_mb();
	wait_event_interruptible(record_list_wait_queue,
				 records_queued() >= size || atomic_read(&record_list_unblock));
	atomic_dec(&record_list_waiters);
	atomic_set(&record_list_unblock, 0);
}

/*
 * Takes up to size records from the head of the queue; store() puts each
 * into slot i of the caller's array. A record of a tracker that missed a
 * write clears *tracking. Returns the number taken.
 */
struct record_drain {
	u64 first;		// number of the record that goes into slot 0
	s32 *tracking;
	void (*store)(void *array, int i, const struct change_record *rec);
	void *array;
};

static void drain_record(struct change_record *rec, void *arg)
{
	struct record_drain *d = (struct record_drain *)arg;

	if (rec->cts && atomic_read(&rec->cts->missed_write))
		*d->tracking = 0;
	d->store(d->array, (int)(rec->seq - d->first), rec);
}

static int take_records(int size, s32 *tracking, s32 *inqueue,
			void (*store)(void *array, int i, const struct change_record *rec), void *array)
{
	struct record_drain d = { .tracking = tracking, .store = store, .array = array };
	unsigned long flags;
	u64 want = size > 0 ? size : 0, end;

	wait_for_records(size);
	*tracking = (atomic_xchg(&tracking_lost_since_drain, 0) | any_cts_has_error()) ? 0 : 1;

	spin_lock_irqsave(&record_drain_lock, flags);
	d.first = atomic64_read(&record_drained);
	end = atomic64_read(&record_seq);
	if (end - d.first > want)
		end = d.first + want;
	take_records_below(end, drain_record, &d);
	*inqueue = records_queued();
	spin_unlock_irqrestore(&record_drain_lock, flags);
	return (int)(end - d.first);
}

static void store_record_v1(void *array, int i, const struct change_record *rec)
{
	struct change_record_usr *slot = &((struct change_record_usr *)array)[i];

	slot->major = (u16)rec->major;
	slot->minor = (u16)rec->minor;
	slot->start_sector = rec->start_sector;
	slot->num_sectors = rec->num_sectors;
}

static void store_record_v2(void *array, int i, const struct change_record *rec)
{
	struct change_record_usr_v2 *slot = &((struct change_record_usr_v2 *)array)[i];

	slot->major = rec->major;
	slot->minor = rec->minor;
	slot->start_sector = rec->start_sector;
	slot->num_sectors = rec->num_sectors;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
	return take_records(crr->size, &crr->tracking, &crr->inqueue, store_record_v1, cru);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru)
{
	return take_records(crr->size, &crr->tracking, &crr->inqueue, store_record_v2, cru);
}

/*
 * Both forms share one request layout and differ in the slot size and how
 * a record fills its slot. The records taken are gone whatever the copies
 * do; when they cannot be delivered, change tracking is marked lost.
 */
static int deliver_changed_records(unsigned long argument, size_t slot_size,
				   void (*store)(void *array, int i, const struct change_record *rec))
{
	struct change_recrod_request crr;
	void *array;
	int taken;

	if (copy_from_user(&crr, (const void __user *)argument, sizeof(crr))) {
		LOG_ERROR("Could not copy request from user space.");
		return -1;
	}
	/* A negative size asks for an impossible amount and fails here. */
	array = kcalloc((size_t)(long)crr.size, slot_size, GFP_KERNEL);
	if (!array) {
		LOG_ERROR("Could not allocate cru.");
		return -1;
	}
	taken = take_records(crr.size, &crr.tracking, &crr.inqueue, store, array);

	if (copy_to_user((void __user *)argument, &crr, sizeof(crr))) {
		LOG_ERROR("Failed to copy crr to user space, change tracking is now being disabled.");
		goto lost;
	}
	if (copy_to_user((void __user *)crr.cru, array, (size_t)crr.size * slot_size)) {
		LOG_ERROR("failed to copy cru to user space, change tracking is now being disabled.");
		goto lost;
	}
	kfree(array);
	return taken;

lost:
	error_all_cts();
	kfree(array);
	return -1;
}

static int handle_ioctlGetChangedRecords(unsigned long argument)
{
	return deliver_changed_records(argument, sizeof(struct change_record_usr), store_record_v1);
}

static int handle_ioctlGetChangedRecordsV2(unsigned long argument)
{
	return deliver_changed_records(argument, sizeof(struct change_record_usr_v2), store_record_v2);
}

static void discard_record(struct change_record *rec, void *arg)
{
	if (rec->cts)
		mark_cts_lost(rec->cts);
}

void safe_flush_changed_records(void)
{
	unsigned long flags;

	spin_lock_irqsave(&record_drain_lock, flags);
	take_records_below(atomic64_read(&record_seq), discard_record, NULL);
	spin_unlock_irqrestore(&record_drain_lock, flags);

	unblock_record_drains();
}

/* ---- the service-thread registry ---- */

/*
 * cow_pids_list changes under cow_thread_lock, with RCU, so that the write
 * interception asks it for every write under rcu_read_lock alone.
 */
static struct cow_pid_tracker *find_cow_pid(int pid)
{
	struct cow_pid_tracker *t;

	list_for_each_entry_rcu(t, &cow_pids_list, list) {
		if (t->pid == pid)
			return t;
	}
	return NULL;
}

static bool cow_pid_registered(int pid)
{
	return find_cow_pid(pid) != NULL;
}

int add_cow_thread(void)
{
	struct cow_pid_tracker *t;
	unsigned long flags;
	bool registered;

	t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return 1;
	t->pid = current->pid;

	spin_lock_irqsave(&cow_thread_lock, flags);
	registered = cow_pid_registered(t->pid);
	if (!registered)
		list_add_tail_rcu(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	if (registered)
		kfree(t);
	return 0;
}

/* A lookup may still be walking the record: it is freed after a grace period. */
void remove_cow_thread(void)
{
	struct cow_pid_tracker *t;
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(&cow_thread_lock, flags);
		t = find_cow_pid(current->pid);
		if (t)
			list_del_rcu(&t->list);
		spin_unlock_irqrestore(&cow_thread_lock, flags);
		if (!t)
			return;
		synchronize_rcu();
		kfree(t);
	}
}

/*
 * With no service thread registered there is nothing to look up. A
 * registered thread's own entry keeps the list non-empty for it.
 */
int is_cow_thread(void)
{
	bool registered;

	if (READ_ONCE(cow_pids_list.next) == &cow_pids_list)
		return 0;
	rcu_read_lock();
	registered = cow_pid_registered(current->pid);
	rcu_read_unlock();
	return registered ? 1 : 0;
}

/* ---- the I/O service thread ---- */

#define IO_THREAD_WAIT_JIFFIES 5000
#define IO_THREAD_NICE (-19)

/* Where a slot starts in the backing file: slots are 128 KiB from offset 0. */
static inline loff_t slot_offset(struct cow_session *cs, u64 slot)
{
	return (loff_t)(slot * cs->chunk_len * cs->blk_size);
}

static inline bool ranges_overlap(loff_t a, loff_t alen, loff_t b, loff_t blen)
{
	return a < b + blen && b < a + alen;
}

static inline loff_t window_start(const struct user_buffer *ub)
{
	return ub->file_pos - ub->pos;
}

static inline bool window_holds(const struct user_buffer *ub, loff_t pos, loff_t len)
{
	return ub->pos > 0 && window_start(ub) <= pos && pos + len <= ub->file_pos;
}

/* File bytes in [pos, pos + len) change: a copy of them in the read buffer is stale. */
static inline void forget_read_window(struct user_buffer *ubread, loff_t pos, loff_t len)
{
	if (ubread->pos && ranges_overlap(pos, len, window_start(ubread), ubread->pos)) {
		ubread->pos = 0;
		ubread->file_pos = 0;
		ubread->used = 0;
	}
}

/* The write buffer's held bytes go to the file; its window stays held, clean. 0 or 1. */
static int write_out_ub(struct file *file, struct user_buffer *ub)
{
	ssize_t held = ub->pos;

	if (buf_to_file_f_op(1, file, (char __user *)ub->addr, window_start(ub), held, held) != held)
		return 1;
	ub->dirty = 0;
	return 0;
}

/*
 * The buffer a read of [file_pos, file_pos + len) is served from: the write
 * buffer when it holds the whole range, else the read buffer. A fill of the
 * read buffer reads its whole size from file_pos; dirty bytes of the write
 * buffer inside that span go to the file first, so that the fill sees the
 * newest data. Null when that write-out failed.
 */
static struct user_buffer *pickUB(struct file *file, struct user_buffer *ubread, struct user_buffer *ubwrite,
				  loff_t file_pos, loff_t len)
{
	if (window_holds(ubwrite, file_pos, len))
		return ubwrite;
	if (window_holds(ubread, file_pos, len))
		return ubread;
	if (ubwrite->dirty && ubwrite->pos &&
	    ranges_overlap(file_pos, ubread->size, window_start(ubwrite), ubwrite->pos) &&
	    write_out_ub(file, ubwrite))
		return NULL;
	return ubread;
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count)
{
	struct page *page;
	int i;

	if (file && file->f_op->fallocate) {
		long r = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)size * count);

		if (r == 0)
			return 1;
		if (r != -EOPNOTSUPP)
			LOG_ERROR("zeroBlock: fallocate failed: %d", (int)r);
	}
	page = alloc_one_page();
	if (!page) {
		LOG_ERROR("zeroBlock: Failed to allocate page!");
		return 0;
	}
	memset(page_address(page), 0, (size_t)size);
	for (i = 0; i < count; i++) {
		struct bio_vec piece = {.bv_page = page, .bv_len = (unsigned int)size, .bv_offset = 0};

		if (bvec_to_file_f_op(1, file, ub, &piece, pos + (loff_t)i * size) != size) {
			__free_page(page);
			return 0;
		}
	}
	__free_page(page);
	return 1;
}

/*
 * The node of blk's chunk, or null. *last is the node the run of blocks
 * before it found: a mapping, once made, never changes while the map
 * exists, so the blocks of one chunk in a row look it up once.
 */
static struct extent_node *known_slot(struct cow_session *cs, struct extent_map *em, u64 blk,
				      struct extent_node **last)
{
	u64 chunk = blk / cs->chunk_len;

	if (!*last || (*last)->key != chunk)
		*last = extent_search(em, chunk);
	return *last;
}

/*
 * The slot of blk's chunk; a write to a chunk without one hands out the next
 * free slot and zero-fills it. Null after the path's message. last, when
 * given, is the run's node (known_slot).
 */
static struct extent_node *chunk_slot(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
				      struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
				      u64 blk, bool by_sector, struct extent_node **last)
{
	u64 chunk = blk / cs->chunk_len;
	struct extent_node *en = last ? known_slot(cs, em, blk, last) : extent_search(em, chunk);
	loff_t start;

	if (en)
		return en;
	if (!rw) {
		LOG_ERROR("READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld", (unsigned long long)blk,
			  (unsigned long long)rw, (long long)*pos);
		return NULL;
	}
	en = extent_add(em, chunk, *pos);
	if (!en) {
		if (by_sector)
			LOG_ERROR("processSectors: Failed to add extent %llu -> %llu", (unsigned long long)chunk,
				  (unsigned long long)*pos);
		else
			LOG_ERROR("processBlocks: Failed to add extent %llu -> %llu ", (unsigned long long)chunk,
				  (unsigned long long)*pos);
		return NULL;
	}
	*pos += 1;
	start = slot_offset(cs, en->value);
	if (!zeroBlocks(file, ubwrite, start, (int)cs->blk_size, (int)cs->chunk_len)) {
		LOG_ERROR("%s: Failed to zero out extent %llu -> %llu", by_sector ? "processSectors" : "processBlocks",
			  (unsigned long long)chunk, (unsigned long long)en->value);
		return NULL;
	}
	forget_read_window(ubread, start, slot_offset(cs, 1));
	if (last)
		*last = en;
	return en;
}

/* len bytes of bvec to or from file_pos through the buffer its direction uses. */
static ssize_t transfer(struct file *file, struct user_buffer *ubread, struct user_buffer *ubwrite, u64 rw,
			struct bio_vec *bvec, loff_t file_pos)
{
	struct user_buffer *ub;

	if (rw) {
		forget_read_window(ubread, file_pos, bvec->bv_len);
		return bvec_to_file_f_op(1, file, ubwrite, bvec, file_pos);
	}
	ub = pickUB(file, ubread, ubwrite, file_pos, bvec->bv_len);
	if (!ub)
		return 0;
	return bvec_to_file_f_op(0, file, ub, bvec, file_pos);
}

static unsigned int process_block(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
				  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw, u64 blk,
				  struct bio_vec *bvec, struct extent_node **last)
{
	struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, false, last);
	loff_t file_pos;

	if (!en)
		return (unsigned int)-1;
	file_pos = (loff_t)cs->blk_size * (loff_t)(blk % cs->chunk_len + en->value * cs->chunk_len);
	return (unsigned int)transfer(file, ubread, ubwrite, rw, bvec, file_pos);
}

unsigned int processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
			  struct extent_map *em, struct file *file, u64 rw, u64 blk, struct bio_vec *bvec)
{
	return process_block(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec, NULL);
}

unsigned int processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
			    sector_t sector, struct bio_vec *bvec)
{
	const u32 sectors_per_block = cs->blk_size / SECTOR_SIZE;
	sector_t end = sector + bvec->bv_len / SECTOR_SIZE;
	unsigned int done = 0;
	sector_t i;

	for (i = sector; i < end; i++) {
		u64 blk = (u64)i * SECTOR_SIZE / cs->blk_size;
		u64 offset = (u64)i % sectors_per_block;
		struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, true, NULL);
		struct bio_vec piece;
		loff_t file_pos;
		ssize_t r;

		if (!en)
			return (unsigned int)-1;
		piece.bv_page = bvec->bv_page;
		piece.bv_len = SECTOR_SIZE;
		piece.bv_offset = bvec->bv_offset + done;
		file_pos = (loff_t)cs->blk_size * (loff_t)(blk % cs->chunk_len + en->value * cs->chunk_len) +
			   (loff_t)(offset * SECTOR_SIZE);
		r = transfer(file, ubread, ubwrite, rw, &piece, file_pos);
		if (r != SECTOR_SIZE) {
			LOG_ERROR("Failed to do IO on sector, return value %d", (int)r);
			return done;
		}
		done += SECTOR_SIZE;
	}
	return done;
}

static inline unsigned int processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
					 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
					 sector_t sector, struct bio_vec *bvec, struct extent_node **last)
{
	u64 blk = (u64)sector * SECTOR_SIZE / cs->blk_size;
	unsigned int r = process_block(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec, last);

	if (r != cs->blk_size) {
		LOG_ERROR("Failed to do IO on block, return value %d expected %d", (int)r, (int)bvec->bv_len);
		return 0;
	}
	return r;
}

/* Whole aligned blocks take the block path, anything else goes sector by sector. */
static inline unsigned int processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
				       struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
				       sector_t sector, struct bio_vec *bvec, struct extent_node **last)
{
	if (((u64)sector * SECTOR_SIZE) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
		return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec, last);
	return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

/* Bytes of the backing file from blk's place on that hold blk and the blocks after it in order, at most want. */
static loff_t contiguous_in_file(struct cow_session *cs, struct extent_map *em, u64 blk, u64 slot, loff_t want)
{
	u64 chunk = blk / cs->chunk_len;
	loff_t run = (loff_t)(cs->chunk_len - blk % cs->chunk_len) * cs->blk_size;

	while (run < want) {
		struct extent_node *next = extent_search(em, ++chunk);

		if (!next || next->value != ++slot)
			break;
		run += slot_offset(cs, 1);
	}
	return run < want ? run : want;
}

/*
 * Before a read of the segment at the start of block blk, with left bytes of
 * the bio from there on: when neither buffer holds the segment and more of
 * the bio follows, the write buffer (its dirty bytes written out first) is
 * filled with the stretch of the backing file that holds blk and the blocks
 * after it, as far as the bio, the buffer and the order of the slots go; the
 * blocks are then served from user memory instead of one file read each.
 * When any of that fails nothing more happens here: the segment's own read
 * then runs and reports as it always does.
 */
static void read_ahead(struct cow_session *cs, struct user_buffer *ubread, struct user_buffer *ubwrite,
		       struct extent_map *em, struct file *file, u64 blk, unsigned int len, unsigned int left,
		       struct extent_node **last)
{
	struct extent_node *en;
	loff_t file_pos, want;

	if (left <= len || !file)
		return;
	en = known_slot(cs, em, blk, last);
	if (!en)
		return;
	file_pos = (loff_t)cs->blk_size * (loff_t)(blk % cs->chunk_len + en->value * cs->chunk_len);
	if (window_holds(ubwrite, file_pos, len) || window_holds(ubread, file_pos, len))
		return;
	want = contiguous_in_file(cs, em, blk, en->value, left < (unsigned int)ubwrite->size ? left : ubwrite->size);
	if (want <= len)
		return;
	if (ubwrite->dirty && ubwrite->pos && write_out_ub(file, ubwrite))
		return;
	fill_ub_quietly(file, ubwrite, file_pos, want, len);
}

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio)
{
	u64 rw = (u64)bio_data_dir(bio);
	struct extent_node *last = NULL;
	struct bvec_iter iter;
	struct bio_vec bvec;

	if (!is_valid_session(cs)) {
		bio_io_error(bio);
		return;
	}
	bio_for_each_segment(bvec, bio, iter) {
		unsigned int done;

		if (!rw && ((u64)iter.bi_sector * SECTOR_SIZE) % cs->blk_size == 0)
			read_ahead(cs, ubread, ubwrite, em, file, (u64)iter.bi_sector * SECTOR_SIZE / cs->blk_size,
				   bvec.bv_len, iter.bi_size, &last);
		done = processBVEC(cs, pos, ubread, ubwrite, em, file, rw, iter.bi_sector, &bvec, &last);

		if (done != bvec.bv_len) {
			LOG_ERROR("Failed to do file io!");
			invalidate_session(cs, "FILE IO ERROR");
			bio_io_error(bio);
			return;
		}
	}
	bio_endio(bio);
}

/*
 * The thread is not frozen at suspend, throttles only on the device it
 * writes, runs at high priority and, like the whole process from now on,
 * ignores every signal but SIGKILL: a process that ignores SIGKILL can
 * never be killed, not even by the OOM killer. A SIGKILL already pending
 * stays pending, for the loop to see.
 */
static void adjust_thread_properites(int clone_id, int id)
{
	struct sighand_struct *sighand = current->sighand;
	char name[TASK_COMM_LEN];
	unsigned long flags;
	int i;

	snprintf(name, sizeof(name), "ztk_io/%d/%d", clone_id, id);
	task_lock(current);
	current->flags |= PF_NOFREEZE | PF_LOCAL_THROTTLE;
	memcpy(current->comm, name, sizeof(name));
	task_unlock(current);
	set_user_nice(current, IO_THREAD_NICE);

	spin_lock_irqsave(&sighand->siglock, flags);
	for (i = 0; i < _NSIG_KERNEL; i++) {
		if (i + 1 != SIGKILL)
			sighand->action[i].sa.sa_handler = SIG_IGN;
	}
	if (!__fatal_signal_pending(current))
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

static inline bool io_thread_idle(struct cow_session *cs, struct io_thread *iot)
{
	return atomic_read(&iot->bio_list_count) <= 0 && atomic_read(&cs->thread_info->io_threads_stop) <= 0 &&
	       !close_files(cs);
}

static inline bool io_thread_stopping(struct cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) != 0;
}

/*
 * The thread leaves only once the session is stopping, nobody else holds it
 * and its queue is empty, with session_work_lock held (released by the
 * caller). A session's other users are copies whose bios are still to be
 * queued: leaving before them would strand their bios. A failed session
 * that is not stopping keeps its thread, so that whatever is still queued
 * for it is completed.
 */
static bool io_thread_may_leave(struct cow_session *cs, struct io_thread *iot, bool killed)
{
	if (!io_thread_stopping(cs) && !killed)
		return false;
	if (get_users(cs) > 1) {
		/* A user that leaves without queueing wakes no one: look again soon. */
		schedule_timeout_uninterruptible(1);
		return false;
	}
	down(&session_work_lock);
	if (atomic_read(&iot->bio_list_count) == 0)
		return true;
	up(&session_work_lock);
	return false;
}

/*
 * A killed thread cannot serve the session any more: the session fails, so
 * that writes pass and what is queued ends with an error, and the thread
 * leaves as for a stop, once the copies still on their way are queued.
 */
static bool io_thread_killed(struct cow_session *cs)
{
	if (!fatal_signal_pending(current))
		return false;
	LOG_ERROR("Disabling ZTK session (%d): its service thread was killed.", cs->clone_id);
	invalidate_session(cs, "SERVICE THREAD KILLED");
	return true;
}

static void serve_queue(struct cow_session *cs, struct io_thread *iot, u64 *pos, struct user_buffer *ubread,
			struct user_buffer *ubwrite, struct extent_map *em, struct file *file)
{
	bool killed = false;
	struct bio *bio;

	for (;;) {
		cond_resched();
		if (!killed)
			killed = io_thread_killed(cs);
		if (!killed && io_thread_idle(cs, iot))
			wait_event_interruptible_timeout(iot->io_wait, !io_thread_idle(cs, iot), IO_THREAD_WAIT_JIFFIES);
		bio = dequeue_bio(cs->thread_info);
		if (bio) {
			if (io_thread_stopping(cs) || is_error(cs))
				bio_io_error(bio);
			else
				processBIO(cs, pos, ubread, ubwrite, em, file, bio);
			cond_resched();
		}
		if (io_thread_may_leave(cs, iot, killed))
			break;
	}
	up(&session_work_lock);
}

/* The session's one slot, or null when another thread has it (the caller then leaves). */
static struct io_thread *take_slot(struct io_thread_info *ti, int *id)
{
	struct io_thread *iot = NULL;
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	*id = atomic_fetch_add(1, &ti->io_threads_started);
	if (*id < IO_THREADS_PER_SESSION) {
		iot = ti->io_threads[*id];
		atomic_inc(&iot->started);
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return iot;
}

/*
 * The transfers through the write half assume it holds a whole block, and
 * reads through the read half a whole block too.
 */
static bool buffer_holds_two_blocks(const struct vx_thread_info *ti, struct cow_session *cs)
{
	return ti->buffer_size >= 0 && (u64)ti->buffer_size >= 2ull * cs->blk_size;
}

static struct file *open_backing_file(const struct vx_thread_info *ti, struct cow_session *cs)
{
	struct file *file;

	if (!buffer_holds_two_blocks(ti, cs)) {
		LOG_ERROR("COW Thread (%d) buffer of %d bytes does not hold two blocks of %u bytes.", ti->id,
			  ti->buffer_size, cs->blk_size);
		LOG_ERROR("Disabling ZTK session (%d) due to buffer size.", cs->clone_id);
		invalidate_session(cs, "BUFFER TOO SMALL");
		return NULL;
	}
	file = fget((unsigned int)ti->file_fd);
	if (!file) {
		LOG_ERROR("COW Thread (%d) could not get file handle.", ti->id);
		LOG_ERROR("Disabling ZTK session (%d) due to file error.", cs->clone_id);
		invalidate_session(cs, "FILE ERROR");
	}
	return file;
}

/*
 * A thread whose own set-up failed still takes its session's slot, so that
 * nobody waits for a thread that never comes: the session is failed and the
 * thread completes what is queued with an error until the session stops.
 */
static const char *set_up_io_thread(struct extent_map **em)
{
	if (!init_extent_map(em)) {
		LOG_ERROR("could not allocate extent map!");
		return "THREAD EXTENT MAP";
	}
	if (add_cow_thread()) {
		LOG_ERROR("could not add thread!");
		return "THREAD REGISTRATION";
	}
	return NULL;
}

static struct file *io_thread_file(const struct vx_thread_info *ti, struct cow_session *cs, const char *set_up_error)
{
	if (!set_up_error)
		return open_backing_file(ti, cs);
	LOG_ERROR("Disabling ZTK session (%d) due to thread set-up failure.", cs->clone_id);
	invalidate_session(cs, set_up_error);
	return NULL;
}

void runIOThread(struct vx_thread_info ti)
{
	struct user_buffer ubread, ubwrite;
	struct extent_map *em = NULL;
	const char *set_up_error;
	struct cow_session *cs;
	struct io_thread *iot;
	struct file *file;
	u64 pos = 0;
	int id;

	memset(&ubread, 0, sizeof(ubread));
	memset(&ubwrite, 0, sizeof(ubwrite));
	set_up_error = set_up_io_thread(&em);

	down(&workLock);
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs) {
		up(&workLock);
		LOG_ERROR("started new thread without a session, thread exiting.");
		goto out;
	}
	inc_users(cs);
	up(&workLock);

	iot = take_slot(cs->thread_info, &id);
	if (!iot) {
		complete(&cs->thread_info->io_thread_done);
		dec_users(cs);
		goto out;
	}

	ubread.addr = (unsigned long)ti.user_addr;
	ubread.size = (int)cs->blk_size;
	ubwrite.addr = (unsigned long)ti.user_addr + cs->blk_size;
	ubwrite.size = ti.buffer_size - (int)cs->blk_size;
	file = io_thread_file(&ti, cs, set_up_error);

	adjust_thread_properites(cs->clone_id, id);
	complete(&cs->thread_info->io_thread_done);
	LOG_INFO("ztk_io: Thread(%d) with user space address %p + %d", id, (void *)(unsigned long)ti.user_addr,
		 ti.buffer_size);

	serve_queue(cs, iot, &pos, &ubread, &ubwrite, em, file);

	kernel_close_file(file);
	/* Before the session lets its stop go on: an unload destroys the node slab next. */
	if (em)
		free_extent_map(em);
	em = NULL;
	dec_users(cs);
out:
	if (em)
		free_extent_map(em);
	remove_cow_thread();
}

static int handel_RunIOThread(unsigned long argument)
{
	struct vx_thread_info vti;

	if (get_vx_thread_info(&vti, argument))
		return 1;
	runIOThread(vti);
	return 0;
}

/* ---- kernel function registration ---- */

#define KSYM_TEXT_LEN 256

/*
 * The agent names a kernel function by its address. Only the start of the
 * function it is meant to be is taken: the kernel's symbol lookup must
 * give exactly that name, at offset 0. A name that merely contains the
 * expected one belongs to another function, and an address inside the
 * function is no entry point; either would be called as if it were one.
 * 0 and the address, or -12 / -22 after the message.
 */
struct kfn_messages {
	const char *copy_failed;
	const char *zero_address;
	const char *mismatch;		// with the symbol text and the expected name
};

static int get_kernel_fn_addr(unsigned long argument, const char *expected, const struct kfn_messages *msg,
			      unsigned long *addr)
{
	char name[KSYM_TEXT_LEN] = {0};
	char where[KSYM_TEXT_LEN] = {0};
	size_t len = strlen(expected);

	if (copy_from_user(addr, (const void __user *)argument, sizeof(*addr))) {
		LOG_ERROR("%s", msg->copy_failed);
		return -ENOMEM;
	}
	if (*addr == 0) {
		LOG_ERROR("%s", msg->zero_address);
		return -EINVAL;
	}
	snprintf(name, sizeof(name), "%ps", (void *)*addr);
	if (strcmp(name, expected)) {
		LOG_ERROR("invalid %s fn (%s) instead of (%s)", msg->mismatch, name, expected);
		return -EINVAL;
	}
	/* "%pS" gives name+offset/size; the entry point is at offset 0. */
	snprintf(where, sizeof(where), "%pS", (void *)*addr);
	if (strncmp(where, expected, len) || strncmp(where + len, "+0x0/", 5)) {
		LOG_ERROR("invalid %s fn (%s) instead of (%s)", msg->mismatch, where, expected);
		return -EINVAL;
	}
	return 0;
}

static int handle_ioctlSetDefaultRequestFnAbs(unsigned long argument)
{
	static const struct kfn_messages msg = {
		.copy_failed = "could not copy default_request_fn_addr from user space.",
		.zero_address = "invalid default request function address",
		.mismatch = "default request",
	};
	unsigned long addr;
	int ret = get_kernel_fn_addr(argument, "blk_mq_submit_bio", &msg, &addr);

	if (ret)
		return ret;
	WRITE_ONCE(default_request_fn, (submit_bio_fn)addr);
	LOG_INFO("setting default request function");
	return 0;
}

static int handle_ioctlSetGetTaskIoprioFn(unsigned long argument)
{
	static const struct kfn_messages msg = {
		.copy_failed = "could not copy get_task_ioprio_addr from user space.",
		.zero_address = "invalid __get_task_ioprio function address",
		.mismatch = "get_task_ioprio",
	};
	unsigned long addr;
	int ret = get_kernel_fn_addr(argument, "__get_task_ioprio", &msg, &addr);

	if (ret)
		return ret;
	WRITE_ONCE(get_task_ioprio_ptr, (get_task_ioprio_fn)addr);
	LOG_INFO("setting get_task_ioprio function");
	return 0;
}
