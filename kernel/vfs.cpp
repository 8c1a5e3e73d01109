// Files, inodes, descriptor tables, iov_iter, host files, test files and
// text files.
#include "kernel/types.h"
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include "kernel/chrdev.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/blkdev.h"
#include "kernel/kallsyms.h"
#include "kernel/module.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"

// Implements the object side of file I/O: reference-counted inodes and files, per-task descriptor
// tables, segment iterators, and the read and write paths through them, with host-backed,
// in-memory test and fixed-text files as implementations. A file starts with one reference;
// dropping the last queues its release on the current task or on a worker thread. User reads and
// writes are checked against the mode bits computed at creation, then go to the file's own
// operation or are wrapped in an iterator and a synchronous kiocb. Descriptor slots change under
// the table lock, while closing happens outside it.
#define MAX_RW_COUNT (INT_MAX & PAGE_MASK)

namespace kmodel {
namespace {

// Raised by new_file and lowered by free_file, so it counts file objects, not descriptors or
// references.
std::atomic<long> live_files{0};
// The baseline taken at boot. With 3 files open then and 5 at shutdown, the check reports 2; files
// that already existed at boot are not counted as leaks.
std::atomic<long> boot_files{0};
// Descriptors run from 0 to 1023; reserve_fd answers -EMFILE once the lowest free slot would be
// 1024.
constexpr unsigned int max_fds = 1024;

// A reserved descriptor (get_unused_fd_flags without fd_install yet).
struct file *const fd_reserved = reinterpret_cast<struct file *>(1);

// The initializer exists for its side effect: registering the check during static initialization.
const bool vfs_checks = register_lifecycle_check({
	.name = "vfs",
	.at_boot = [] { boot_files = live_files.load(); },
	.at_shutdown =
		[] {
			long left = live_files.load() - boot_files.load();
			if (left > 0)
				report("leak", "%ld files still open at shutdown", left);
		},
});

} // namespace
} // namespace kmodel

// A descriptor table, indexed by descriptor number. A slot is null when free, fd_reserved when
// handed out but not installed, or a file pointer that owns one reference. The lock guards the
// slots; count is the number of sharers, and the last one to leave closes everything. Code walking
// the slots must test for fd_reserved before it dereferences an entry.
struct files_struct {
	std::atomic<int> count{1};
	std::mutex lock;
	std::vector<struct file *> fds;
};

// Inodes.

struct inode *new_inode_pseudo(void)
{
	// Value-initialized, so fields not set here start at zero. The caller owns the single
	// reference and gives it back with iput.
	auto *inode = new ::inode{};
	atomic_set(&inode->i_count, 1);
	return inode;
}

void ihold(struct inode *inode)
{
	atomic_inc(&inode->i_count);
}

// Accepts null, and deletes the inode when the last reference goes.
void iput(struct inode *inode)
{
	if (inode && atomic_dec_and_test(&inode->i_count))
		delete inode;
}

// Files.

namespace kmodel {

// Builds a file with one reference, owned by the caller. The mode bits are derived here once from
// the operations table, so fops must be non-null and fully filled in before the call; an operation
// added later would not set its bit.
struct file *new_file(const struct file_operations *fops, struct inode *inode, unsigned int f_flags,
		      void *private_data)
{
	auto *f = new ::file{};
	atomic_long_set(&f->f_count, 1);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	// Either way the file ends up owning exactly one inode reference. A passed inode gets an extra
	// one, so the caller keeps its own and must still drop it; a freshly made inode's initial
	// reference simply becomes the file's.
	if (inode)
		ihold(inode);
	else
		inode = new_inode_pseudo();
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	f->f_op = fops;
	f->f_flags = f_flags;
	f->private_data = private_data;
	// The access mode is a two-bit field, not a set of flags: O_RDONLY is 0 and cannot be tested
	// with a bit mask. Any value other than read-only or write-only gets both modes.
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY: f->f_mode = FMODE_READ; break;
	case O_WRONLY: f->f_mode = FMODE_WRITE; break;
	default: f->f_mode = FMODE_READ | FMODE_WRITE; break;
	}
	f->f_mode |= FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS;
	if (fops->llseek)
		f->f_mode |= FMODE_LSEEK;
	// The CAN bits need both the open mode and an operation. vfs_read relies on this: with
	// FMODE_CAN_READ set and no read operation, read_iter must exist.
	if ((f->f_mode & FMODE_READ) && (fops->read || fops->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && (fops->write || fops->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;
	// Must follow the assignment of f_flags, which iocb_flags reads. Each synchronous kiocb starts
	// from this cached value.
	f->f_iocb_flags = iocb_flags(f);
	live_files++;
	return f;
}

// The owner is read before release: a release may free the operations.
static void free_file(struct file *file, struct module *owner)
{
	module_put(owner);
	iput(file->f_inode);
	live_files--;
	delete file;
}

// Frees a file without calling its release operation, whatever the reference count says. Anything
// private_data owns is left to the caller.
void discard_unopened_file(struct file *file)
{
	free_file(file, file->f_op->owner);
}

size_t live_file_count()
{
	return (size_t)live_files.load();
}

} // namespace kmodel

namespace {

// The last reference of a file went: f_op->release, then the file itself.
void __fput(struct file *file)
{
	// Fetched before release because the operations table can live inside the object that release
	// deletes, as it does for test files.
	struct module *owner = file->f_op->owner;
	if (file->f_op->release)
		file->f_op->release(file->f_inode, file);
	kmodel::free_file(file, owner);
}

// Task-work callback: recovers the file from its embedded f_task_work member, so queueing a
// release needs no allocation.
void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_task_work));
}

// Releases left by kernel threads and interrupts, run by a worker of its
// own (a kernel thread that lives while there is work).
struct DelayedFput {
	// Guards every other field here. worker_running says whether a worker will still look at the
	// queue; workers_alive counts those that have not finished yet. The two differ while a worker
	// that found the queue empty is winding down, and a new worker may already be started in that
	// time.
	std::mutex lock;
	std::condition_variable idle;
	std::vector<struct file *> files;
	bool worker_running = false;
	int workers_alive = 0;
};

DelayedFput &delayed_fput_state()
{
	// Allocated once and never destroyed, so a detached worker can still use the lock and the
	// queue while static objects are being torn down at process exit.
	static DelayedFput *state = new DelayedFput;
	return *state;
}

// Takes the queued files, or marks the worker gone when there are none.
std::vector<struct file *> take_delayed_files(bool worker)
{
	DelayedFput &d = delayed_fput_state();
	std::lock_guard<std::mutex> guard(d.lock);
	std::vector<struct file *> files;
	// Swapping empties the queue in one step, so the releases run without the lock and may queue
	// further files themselves.
	files.swap(d.files);
	// Finding the queue empty and clearing the flag happen under one lock. A file queued
	// afterwards sees worker_running false and starts a new worker, so no file is left without
	// one.
	if (files.empty() && worker)
		d.worker_running = false;
	return files;
}

void delayed_fput_worker(struct task_struct *task)
{
	{
		// Makes the thread run as the given kernel task while it calls release operations. The
		// inner block ends the binding before the task reference is dropped below.
		kmodel::TaskBinding binding(task);
		// Loops because releases can queue more files; it ends only when a take comes back empty.
		for (;;) {
			std::vector<struct file *> files = take_delayed_files(true);
			if (files.empty())
				break;
			for (struct file *f : files)
				__fput(f);
		}
	}
	put_task_struct(task);
	DelayedFput &d = delayed_fput_state();
	std::lock_guard<std::mutex> guard(d.lock);
	// Done last, after the files and the task have been dealt with, so a flush that sees zero
	// workers knows their releases have completed.
	d.workers_alive--;
	d.idle.notify_all();
}

void schedule_delayed_fput(struct file *file)
{
	DelayedFput &d = delayed_fput_state();
	std::lock_guard<std::mutex> guard(d.lock);
	d.files.push_back(file);
	// A running worker takes the queue again before it leaves, so pushing the file is enough.
	if (d.worker_running)
		return;
	d.worker_running = true;
	// Counted before the thread starts; otherwise a flush could see no workers while one was about
	// to run.
	d.workers_alive++;
	struct task_struct *task = kmodel::create_process_task(nullptr, {.comm = "kworker/u8:fput", .kernel_thread = true});
	std::thread(delayed_fput_worker, task).detach();
}

bool drop_reference(struct file *file)
{
	// fetch_sub returns the old value, so subtracting one gives the new count. Exactly one caller
	// sees zero and does the release, even when several drop references at once.
	long left = file->f_count.counter.fetch_sub(1) - 1;
	if (left < 0) {
		kmodel::report("bug", "fput of a file without references");
		return false;
	}
	return left == 0;
}

} // namespace

// Drops one reference, and on the last one defers the release instead of running it here, so
// callers may hold locks that the release operation needs.
void fput(struct file *file)
{
	if (!drop_reference(file))
		return;
	struct task_struct *task = current;
	// Only an ordinary task in process context can carry task work. Interrupts and kernel threads
	// use the worker, and so does a task whose task_work_add refuses the entry with a nonzero
	// result.
	if (!in_interrupt() && !(task->flags & PF_KTHREAD)) {
		init_task_work(&file->f_task_work, ____fput);
		if (!task_work_add(task, &file->f_task_work, TWA_RESUME))
			return;
	}
	schedule_delayed_fput(file);
}

// Runs the release in the caller's own context before returning, so the caller must not hold a
// lock that the release takes.
void __fput_sync(struct file *file)
{
	if (drop_reference(file))
		__fput(file);
}

// Runs queued releases on the calling thread, then waits until no worker is left and the queue is
// empty. It must not be called from a release running on the worker, since that worker would be
// waiting for itself to finish.
void flush_delayed_fput(void)
{
	for (struct file *f : take_delayed_files(false))
		__fput(f);
	DelayedFput &d = delayed_fput_state();
	std::unique_lock<std::mutex> guard(d.lock);
	d.idle.wait(guard, [&] { return d.workers_alive == 0 && d.files.empty(); });
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	// With FMODE_LSEEK gone, vfs_llseek answers -ESPIPE even if the file has an llseek operation.
	// Returning 0 lets an open operation end with this call.
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

// Descriptor tables.

namespace kmodel {

struct files_struct *files_new()
{
	return new files_struct;
}

// Adds a sharer to the same table, so descriptors opened or closed by one are seen by the others.
// files_copy makes an independent table instead.
struct files_struct *files_share(struct files_struct *files)
{
	files->count++;
	return files;
}

struct files_struct *files_copy(struct files_struct *files)
{
	auto *copy = new files_struct;
	std::lock_guard<std::mutex> guard(files->lock);
	copy->fds.resize(files->fds.size(), nullptr);
	for (size_t fd = 0; fd < files->fds.size(); fd++) {
		struct file *f = files->fds[fd];
		// Each copied slot takes its own file reference. A reserved slot becomes free in the copy,
		// because the pending fd_install will fill only the original table.
		if (f && f != fd_reserved)
			copy->fds[fd] = get_file(f);
	}
	return copy;
}

// Accepts null. Only the caller that moves count from 1 to 0 goes on to close the files.
void files_put(struct files_struct *files)
{
	if (!files || files->count.fetch_sub(1) != 1)
		return;
	// The files are gathered under the lock but closed after it is released: filp_close calls the
	// file's flush operation with this table as the owner, and a flush that locked the table would
	// deadlock on the non-recursive mutex.
	std::vector<struct file *> open;
	{
		std::lock_guard<std::mutex> guard(files->lock);
		for (struct file *f : files->fds)
			if (f && f != fd_reserved)
				open.push_back(f);
		files->fds.clear();
	}
	for (struct file *f : open)
		filp_close(f, files);
	delete files;
}

namespace {

// A table made on demand for the calling thread's own task is dropped when
// the host thread ends (the task itself may be an anonymous one that no
// exit path knows of).
struct OnDemandFiles {
	struct task_struct *task = nullptr;
	struct files_struct *files = nullptr;
	~OnDemandFiles()
	{
		if (!task)
			return;
		task_lock(task);
		// The table is dropped only if the task still points to it; if it was detached or replaced
		// meanwhile, this object no longer has a claim. The put waits until the task lock is
		// released because it may close files.
		bool ours = task->files == files;
		if (ours)
			task->files = nullptr;
		task_unlock(task);
		if (ours)
			files_put(files);
	}
};
thread_local OnDemandFiles on_demand_files;

} // namespace

// Returns the task's table, creating it under the task lock so that two callers cannot each
// install one. The pointer comes without an added count, so it is valid only while the task keeps
// the table.
struct files_struct *task_files(struct task_struct *task)
{
	bool made = false;
	task_lock(task);
	if (!task->files) {
		task->files = files_new();
		made = true;
	}
	struct files_struct *files = task->files;
	task_unlock(task);
	// Only a table made for the calling thread's own task is recorded for cleanup at thread end,
	// and only the first; a table made for another task is left to that task.
	if (made && task == current && !on_demand_files.task) {
		on_demand_files.task = task;
		on_demand_files.files = files;
	}
	return files;
}

std::vector<int> files_open_fds(struct files_struct *files)
{
	std::vector<int> fds;
	std::lock_guard<std::mutex> guard(files->lock);
	for (size_t fd = 0; fd < files->fds.size(); fd++)
		if (files->fds[fd] && files->fds[fd] != fd_reserved)
			fds.push_back((int)fd);
	return fds;
}

// Puts file, or the fd_reserved marker, in the lowest free slot. With slots 0 and 2 taken it picks
// 1; with 0 and 1 taken in a table of two it appends 2. Search and store share one lock hold, so
// two callers cannot get the same number.
static int reserve_fd(struct files_struct *files, struct file *file)
{
	std::lock_guard<std::mutex> guard(files->lock);
	size_t fd = 0;
	while (fd < files->fds.size() && files->fds[fd])
		fd++;
	if (fd >= max_fds)
		return -EMFILE;
	if (fd == files->fds.size())
		files->fds.push_back(nullptr);
	files->fds[fd] = file;
	return (int)fd;
}

// On success the table takes over the caller's file reference; on -EMFILE nothing is stored and
// the reference stays with the caller.
int fd_install_task(struct task_struct *task, struct file *file)
{
	return reserve_fd(task_files(task), file);
}

int fd_install(struct file *file)
{
	return fd_install_task(current, file);
}

} // namespace kmodel

// Claims a number that lookups and close_fd still treat as not open. The caller must finish with
// fd_install or give it back with put_unused_fd.
int get_unused_fd_flags(unsigned int flags)
{
	(void)flags;
	return kmodel::reserve_fd(kmodel::task_files(current), kmodel::fd_reserved);
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = kmodel::task_files(current);
	std::lock_guard<std::mutex> guard(files->lock);
	// Only a reservation is undone; a slot that already holds a file is left alone, since clearing
	// it would lose that file's reference.
	if (fd < files->fds.size() && files->fds[fd] == kmodel::fd_reserved)
		files->fds[fd] = nullptr;
}

// Fills a reserved slot and passes the caller's file reference to the table. From here on other
// threads sharing the table can look the file up, so it must be completely set up before the call.
void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = kmodel::task_files(current);
	std::lock_guard<std::mutex> guard(files->lock);
	if (fd >= files->fds.size() || files->fds[fd] != kmodel::fd_reserved) {
		kmodel::report("bug", "fd_install on descriptor %u that was not reserved", fd);
		return;
	}
	files->fds[fd] = file;
}

struct file *fget(unsigned int fd)
{
	struct task_struct *t = current;
	if (!t->files)
		return nullptr;
	std::lock_guard<std::mutex> guard(t->files->lock);
	if (fd >= t->files->fds.size())
		return nullptr;
	struct file *f = t->files->fds[fd];
	if (!f || f == kmodel::fd_reserved)
		return nullptr;
	// The reference is taken while the table lock is held, so a concurrent close cannot free the
	// file between lookup and use. The caller must drop it with fput.
	return get_file(f);
}

int close_fd(unsigned int fd)
{
	struct task_struct *t = current;
	if (!t->files)
		return -EBADF;
	struct file *f;
	{
		std::lock_guard<std::mutex> guard(t->files->lock);
		if (fd >= t->files->fds.size())
			return -EBADF;
		f = t->files->fds[fd];
		if (!f || f == kmodel::fd_reserved)
			return -EBADF;
		// Cleared before the lock is released, so of two threads closing the same number only one
		// gets the file and the other sees -EBADF.
		t->files->fds[fd] = nullptr;
	}
	return filp_close(f, t->files);
}

// Consumes the caller's reference even when flush fails; the flush error is only passed on, and
// the close must not be retried.
int filp_close(struct file *filp, fl_owner_t id)
{
	int ret = 0;
	if (filp->f_op->flush)
		ret = filp->f_op->flush(filp, id);
	fput(filp);
	return ret;
}

// iov_iter.

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	*i = {};
	i->iter_type = ITER_IOVEC;
	i->data_source = direction == ITER_SOURCE;
	i->__iov = iov;
	i->nr_segs = nr_segs;
	i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	*i = {};
	i->iter_type = ITER_KVEC;
	i->data_source = direction == ITER_SOURCE;
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->count = count;
}

namespace {

// The current segment as base and length (both iovec and kvec lay out so).
void *seg_base(const struct iov_iter *i)
{
	return i->iter_type == ITER_KVEC ? i->kvec->iov_base : i->__iov->iov_base;
}

size_t seg_len(const struct iov_iter *i)
{
	return i->iter_type == ITER_KVEC ? i->kvec->iov_len : i->__iov->iov_len;
}

void next_seg(struct iov_iter *i)
{
	if (i->iter_type == ITER_KVEC)
		i->kvec++;
	else
		i->__iov++;
	i->nr_segs--;
	i->iov_offset = 0;
}

// Walks up to bytes of the iterator, calling step(segment address, length)
// for each piece; step returns the bytes it handled. Stops at a short step.
template <class Step> size_t iterate(struct iov_iter *i, size_t bytes, Step step)
{
	// Bytes handled so far, also passed to step as the offset into the caller's flat buffer. With
	// segments of 3 and 5 bytes and a request for 6, step sees length 3 at 0, then length 3 at 3,
	// and the iterator stops 3 bytes into the second segment.
	size_t done = 0;
	bytes = std::min(bytes, i->count);
	// Both limits matter: count may promise more bytes than the segments hold, and nr_segs keeps
	// the walk from reading past the segment array.
	while (done < bytes && i->nr_segs) {
		size_t avail = seg_len(i) - i->iov_offset;
		// An empty segment is skipped without calling step, whose zero result would otherwise be
		// indistinguishable from no progress.
		if (!avail) {
			next_seg(i);
			continue;
		}
		size_t len = std::min(avail, bytes - done);
		char *addr = static_cast<char *>(seg_base(i)) + i->iov_offset;
		size_t handled = step(addr, len, done);
		done += handled;
		i->iov_offset += handled;
		i->count -= handled;
		// After a short step the offset stays at the first byte not handled, so the iterator
		// describes exactly what is left.
		if (handled < len)
			break;
		if (i->iov_offset == seg_len(i))
			next_seg(i);
	}
	return done;
}

} // namespace

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (i->data_source) {
		kmodel::report("bug", "copy_to_iter on a source iterator");
		return 0;
	}
	const char *from = static_cast<const char *>(addr);
	bool user = i->iter_type == ITER_IOVEC;
	return iterate(i, bytes, [&](char *seg, size_t len, size_t done) -> size_t {
		if (!user) {
			memcpy(seg, from + done, len);
			return len;
		}
		// copy_to_user returns the number of bytes it could not copy, so the subtraction gives
		// what step must report.
		return len - copy_to_user(seg, from + done, len);
	});
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!i->data_source) {
		kmodel::report("bug", "copy_from_iter on a destination iterator");
		return 0;
	}
	char *to = static_cast<char *>(addr);
	bool user = i->iter_type == ITER_IOVEC;
	return iterate(i, bytes, [&](char *seg, size_t len, size_t done) -> size_t {
		if (!user) {
			memcpy(to + done, seg, len);
			return len;
		}
		return len - copy_from_user(to + done, seg, len);
	});
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	bool user = i->iter_type == ITER_IOVEC;
	return iterate(i, bytes, [&](char *seg, size_t len, size_t) -> size_t {
		if (!user) {
			memset(seg, 0, len);
			return len;
		}
		return len - clear_user(seg, len);
	});
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	// Walks a copy, leaving the caller's position alone. Segments of 512 bytes at 0x1000 and
	// 0x2200 give 0x3200: the low nine bits are clear, so all is aligned to 512, but bit 0x200
	// shows it is not aligned to 1024.
	struct iov_iter walk = *i;
	unsigned long res = 0;
	iterate(&walk, walk.count, [&](char *seg, size_t len, size_t) -> size_t {
		res |= (unsigned long)seg | len;
		return len;
	});
	return res;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	iterate(i, bytes, [](char *, size_t len, size_t) { return len; });
}

int get_current_ioprio(void)
{
	return __get_task_ioprio(current);
}

// Reading and writing.

// One synchronous call of the file's iter operation at *pos (0 without
// one); a read moves *pos by what it did, a write only when it wrote.
static ssize_t sync_read_iter(struct file *file, struct iov_iter *iter, loff_t *pos)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t ret = file->f_op->read_iter(&kiocb, iter);
	if (pos)
		*pos = kiocb.ki_pos;
	return ret;
}

static ssize_t sync_write_iter(struct file *file, struct iov_iter *iter, loff_t *pos)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t ret = file->f_op->write_iter(&kiocb, iter);
	// After an error or a zero result the caller's position stays put, even if the operation had
	// already moved ki_pos, as an append does before its later checks.
	if (ret > 0 && pos)
		*pos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {buf, len};
	struct iov_iter iter;
	// One segment covers the whole buffer. The iovec lives on this stack frame, which is enough
	// because the kiocb is synchronous and the operation is finished when the call returns.
	iov_iter_init(&iter, ITER_DEST, &iov, 1, len);
	return sync_read_iter(filp, &iter, ppos);
}

ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {const_cast<char *>(buf), len};
	struct iov_iter iter;
	iov_iter_init(&iter, ITER_SOURCE, &iov, 1, len);
	return sync_write_iter(filp, &iter, ppos);
}

static int rw_verify_area(loff_t *pos, size_t *count)
{
	if (pos && *pos < 0)
		return -EINVAL;
	// An oversized request is shortened, not refused, so the caller sees a short transfer. With
	// 4096-byte pages the limit is 0x7ffff000, the largest whole number of pages below 2 GiB.
	if (*count > MAX_RW_COUNT)
		*count = MAX_RW_COUNT;
	return 0;
}

// The checks a read or write from a user buffer makes before the file's
// operation runs: access mode, the file's ability, the buffer, the range.
static int user_rw_checks(struct file *file, fmode_t mode, fmode_t can, const void __user *buf, loff_t *pos,
			  size_t *count)
{
	// The order decides the error: a file not opened for this direction gives -EBADF, one opened
	// for it but lacking an operation gives -EINVAL, and only then is the buffer looked at.
	if (!(file->f_mode & mode))
		return -EBADF;
	if (!(file->f_mode & can))
		return -EINVAL;
	if (!access_ok(buf, *count))
		return -EFAULT;
	return rw_verify_area(pos, count);
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	// count is passed by address, so the transfer below uses the capped length.
	int err = user_rw_checks(file, FMODE_READ, FMODE_CAN_READ, buf, pos, &count);
	if (err)
		return err;
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	return new_sync_read(file, buf, count, pos);
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	int err = user_rw_checks(file, FMODE_WRITE, FMODE_CAN_WRITE, buf, pos, &count);
	if (err)
		return err;
	if (file->f_op->write)
		return file->f_op->write(file, buf, count, pos);
	return new_sync_write(file, buf, count, pos);
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	// FMODE_CAN_READ may stem from a plain read operation, which takes a user pointer and cannot
	// be given a kernel buffer, so read_iter is checked separately.
	if (!(file->f_mode & FMODE_CAN_READ) || !file->f_op->read_iter)
		return -EINVAL;
	struct kvec kv = {buf, count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, count);
	return sync_read_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	// As in kernel_read, only the iterator operation can take kernel memory; a file with just a
	// plain write is refused.
	if (!(file->f_mode & FMODE_CAN_WRITE) || !file->f_op->write_iter)
		return -EINVAL;
	struct kvec kv = {const_cast<void *>(buf), count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, count);
	return sync_write_iter(file, &iter, pos);
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	// A punched hole never changes the file size, so the mode is accepted only together with
	// FALLOC_FL_KEEP_SIZE.
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	return (int)file->f_op->fallocate(file, mode, offset, len);
}

int vfs_fsync(struct file *file, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	// The range 0 to LLONG_MAX covers the whole file.
	return file->f_op->fsync(file, 0, LLONG_MAX, datasync);
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	// new_file sets FMODE_LSEEK only when an llseek operation exists, so this test also guards the
	// call below.
	if (!(file->f_mode & FMODE_LSEEK))
		return -ESPIPE;
	return file->f_op->llseek(file, offset, whence);
}

static loff_t seek_to(struct file *file, loff_t offset, int whence, loff_t size)
{
	// size matters only for SEEK_END: with size 100 and offset -10 the new position is 90. An
	// unknown whence gives -1 and ends in -EINVAL. A position past the end is accepted.
	loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->f_pos : whence == SEEK_END ? size : -1;
	if (base < 0)
		return -EINVAL;
	loff_t pos = base + offset;
	if (pos < 0)
		return -EINVAL;
	file->f_pos = pos;
	return pos;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	return seek_to(file, offset, whence, file->f_inode->i_size);
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	return file->f_pos;
}

int open_flags_to_may(unsigned int f_flags)
{
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY:
		return MAY_READ;
	case O_WRONLY:
		return MAY_WRITE;
	default:
		return MAY_READ | MAY_WRITE;
	}
}

// Picks one permission class, owner, group or other, and shifts its three bits to the bottom. For
// mode 0640 a group member gets 064, whose low bits are 4: reading passes, while writing leaves
// bit 2 uncovered and goes on to the capability checks. The classes do not add up, so an owner
// without a bit is not helped by the group or other bits.
int generic_permission(struct inode *inode, int mask)
{
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	unsigned int mode = inode->i_mode;
	if (uid_eq(current_fsuid(), inode->i_uid))
		mode >>= 6;
	else if (in_group_p(inode->i_gid))
		mode >>= 3;
	if ((mask & ~(int)mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	// Executing needs an execute bit somewhere even for the privileged.
	if (!(mask & MAY_EXEC) || (inode->i_mode & 0111)) {
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	}
	// This capability covers a request for reading alone; a mask that also asks for write or
	// execute does not match.
	if (mask == MAY_READ && capable(CAP_DAC_READ_SEARCH))
		return 0;
	return -EACCES;
}

// Host files: the backing files of the agent.

namespace kmodel {
namespace {

// 1 MiB: the size of the bounce buffer and so the most one host call moves for kernel memory.
constexpr size_t host_chunk = 1 << 20;

// Private data of a host file. It owns the host descriptor, which host_release closes. blocksize
// must be a power of two, because the alignment test uses blocksize - 1 as a mask.
struct HostFile {
	int fd;
	unsigned int blocksize;	// what O_DIRECT transfers align to
};

HostFile *host_file(struct file *file)
{
	return static_cast<HostFile *>(file->private_data);
}

int host_fd(struct file *file)
{
	return host_file(file)->fd;
}

// Direct I/O moves whole blocks between the device and the caller's
// memory: position, length and every buffer must be block-aligned.
bool direct_io_misaligned(struct kiocb *iocb, const struct iov_iter *iter)
{
	if (!(iocb->ki_flags & IOCB_DIRECT))
		return false;
	// For a block size of 4096 the mask is 0xfff: position 8192 passes and 512 fails. The
	// iterator's or-ed addresses and lengths are tested in one go the same way.
	unsigned long mask = host_file(iocb->ki_filp)->blocksize - 1;
	return ((unsigned long)iocb->ki_pos & mask) || (iov_iter_alignment(iter) & mask);
}

loff_t host_size(int fd)
{
	struct stat st;
	return fstat(fd, &st) ? -errno : st.st_size;
}

// Transfers of kernel memory pass through one buffer per thread, made once:
// a fresh host allocation of this size per transfer is a new mapping whose
// pages fault in every time.
char *host_bounce()
{
	// The memory starts uninitialized, so only bytes a transfer has just put there may be used.
	// Being per thread it needs no lock, but a second transfer nested in the same thread would
	// overwrite it.
	thread_local std::unique_ptr<char[]> bounce = std::make_unique_for_overwrite<char[]>(host_chunk);
	return bounce.get();
}

constexpr int host_iov_max = 64;

// The next segments of a user iterator as host iovecs, at most host_iov_max and
// the iterator's count; each is checked as a user copy of it would be, and
// the list ends before the first that fails. How many.
int user_iovecs(const struct iov_iter *i, struct iovec *out)
{
	const struct iovec *seg = i->__iov;
	size_t offset = i->iov_offset, left = i->count;
	int n = 0;
	// Only the first segment starts at the iterator's offset. Segments of 100 and 200 bytes with
	// offset 40 and count 150 give lengths 60 and 90.
	for (unsigned long s = 0; s < i->nr_segs && left && n < host_iov_max; s++, seg++, offset = 0) {
		size_t len = std::min(seg->iov_len - offset, left);
		if (!len)
			continue;
		char __user *base = static_cast<char __user *>(seg->iov_base) + offset;
		if (!user_access_allowed(base, len))
			break;
		out[n++] = {.iov_base = base, .iov_len = len};
		left -= len;
	}
	return n;
}

// A transfer between the host file and user memory goes straight through
// the host's preadv/pwritev: user addresses are host addresses, and the
// host kernel, as Linux does, ends a transfer short (or with -EFAULT when
// nothing moved) at a page it cannot reach. No copy through a bounce.
template <class Op> ssize_t host_user_transfer(struct kiocb *iocb, struct iov_iter *iter, Op op)
{
	struct iovec iov[host_iov_max];
	ssize_t done = 0;
	while (iov_iter_count(iter)) {
		int n = user_iovecs(iter, iov);
		// No usable segment is left: bytes already moved are reported first, and -EFAULT is
		// returned only if there are none.
		if (n <= 0)
			return done ? done : -EFAULT;
		size_t want = 0;
		for (int k = 0; k < n; k++)
			want += iov[k].iov_len;
		ssize_t got = op(iov, n, iocb->ki_pos);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return done ? done : -errno;
		}
		// The iterator, the file position and the total move together by what the host really
		// transferred, so the next round rebuilds its list from the right place. A list of 150
		// non-empty segments takes three rounds of 64, 64 and 22.
		iov_iter_advance(iter, (size_t)got);
		iocb->ki_pos += got;
		done += got;
		// A short transfer means end of file or an unreachable page, so the loop stops. A read at
		// end of file gets 0 here and returns 0.
		if ((size_t)got < want)
			break;
	}
	return done;
}

ssize_t host_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	int fd = host_fd(iocb->ki_filp);
	if (direct_io_misaligned(iocb, to))
		return -EINVAL;
	if (iter_is_iovec(to))
		return host_user_transfer(iocb, to, [fd](const struct iovec *iov, int n, loff_t pos) {
			return preadv(fd, iov, n, pos);
		});
	// The path for iterators other than iovecs, whose memory is reached through copy_to_iter.
	size_t bounce_size = std::min(iov_iter_count(to), host_chunk);
	char *bounce = host_bounce();
	ssize_t done = 0;
	while (iov_iter_count(to)) {
		size_t want = std::min(iov_iter_count(to), bounce_size);
		ssize_t n = pread(fd, bounce, want, iocb->ki_pos);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return done ? done : -errno;
		}
		if (n == 0)
			break;
		size_t copied = copy_to_iter(bounce, (size_t)n, to);
		// Advances by the bytes delivered, not those read from the host, so data that did not
		// reach the destination is read again next time.
		iocb->ki_pos += (loff_t)copied;
		done += (ssize_t)copied;
		if (copied < (size_t)n)
			return done ? done : -EFAULT;
		if ((size_t)n < want)
			break;
	}
	return done;
}

// Kernel memory reaches the host file through the thread's bounce buffer.
ssize_t host_write_kernel(int fd, struct kiocb *iocb, struct iov_iter *from)
{
	size_t bounce_size = std::min(iov_iter_count(from), host_chunk);
	char *bounce = host_bounce();
	ssize_t done = 0;
	while (iov_iter_count(from)) {
		size_t want = std::min(iov_iter_count(from), bounce_size);
		size_t got = copy_from_iter(bounce, want, from);
		size_t off = 0;
		while (off < got) {
			// Resumes inside the bounce buffer after a partial host write, at the position already
			// moved forward by the earlier pieces.
			ssize_t n = pwrite(fd, bounce + off, got - off, iocb->ki_pos);
			if (n < 0) {
				if (errno == EINTR)
					continue;
				return done ? done : -errno;
			}
			off += (size_t)n;
			iocb->ki_pos += n;
			done += n;
		}
		if (got < want) {
			if (!done)
				return -EFAULT;
			break;
		}
	}
	return done;
}

// Fault-injection site "host_write": a write or zero-fill of a host file
// fails with -EIO, as on a failing disk under the host filesystem.
ssize_t host_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	int fd = host_fd(iocb->ki_filp);
	if (fault::should_fail("host_write"))
		return -EIO;
	// The position is replaced by the current end of file before the alignment check, since a
	// direct append must be judged by where it will really land.
	if (iocb->ki_flags & IOCB_APPEND) {
		loff_t size = host_size(fd);
		if (size < 0)
			return size;
		iocb->ki_pos = size;
	}
	if (direct_io_misaligned(iocb, from))
		return -EINVAL;
	ssize_t done;
	if (iter_is_iovec(from))
		done = host_user_transfer(iocb, from, [fd](const struct iovec *iov, int n, loff_t pos) {
			return pwritev(fd, iov, n, pos);
		});
	else
		done = host_write_kernel(fd, iocb, from);
	// The data must be on stable storage before success is reported. IOCB_SYNC is tested first
	// because O_SYNC includes the O_DSYNC bit, so both flags are then set and the stronger fsync
	// must win. If syncing fails, the error replaces the byte count.
	if (done > 0 && (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)))
		if ((iocb->ki_flags & IOCB_SYNC) ? fsync(fd) : fdatasync(fd))
			return -errno;
	return done;
}

// A mode the host filesystem lacks (tmpfs has no FALLOC_FL_ZERO_RANGE)
// is refused with -EOPNOTSUPP, as that filesystem refuses it.
long host_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	if (fault::should_fail("host_write"))
		return -EIO;
	return ::fallocate(host_fd(file), mode, offset, len) ? -errno : 0;
}

int host_fsync(struct file *file, loff_t, loff_t, int datasync)
{
	int fd = host_fd(file);
	return (datasync ? fdatasync(fd) : fsync(fd)) ? -errno : 0;
}

loff_t host_llseek(struct file *file, loff_t offset, int whence)
{
	// Asks the host each time, because writes through this file do not update i_size, which was
	// filled in at open.
	loff_t size = host_size(host_fd(file));
	if (size < 0)
		return size;
	return seek_to(file, offset, whence, size);
}

int host_release(struct inode *, struct file *file)
{
	HostFile *hf = host_file(file);
	close(hf->fd);
	delete hf;
	return 0;
}

const struct file_operations host_fops = {
	.llseek = host_llseek,
	.read_iter = host_read_iter,
	.write_iter = host_write_iter,
	.release = host_release,
	.fsync = host_fsync,
	.fallocate = host_fallocate,
};

} // namespace

// Opens a host path and wraps the descriptor in a file that owns it. A failed open comes back as
// an ERR_PTR, not null, so callers must test for that.
struct file *open_host_file(const char *path, int flags, umode_t mode)
{
	// Transfers go through a kernel bounce buffer, so O_DIRECT's alignment
	// rules are the model's concern, not the host's: the flag stays in
	// f_flags (and the kiocb), and the transfers check the alignment.
	int fd = ::open(path, (flags & ~O_DIRECT) | O_CLOEXEC, mode);
	if (fd < 0)
		return static_cast<struct file *>(ERR_PTR(-errno));
	struct inode *inode = new_inode_pseudo();
	struct stat st;
	unsigned int blocksize = PAGE_SIZE;
	if (fstat(fd, &st) == 0) {
		inode->i_mode = (umode_t)st.st_mode;
		inode->i_size = st.st_size;
		// Only a power of two of at least a sector is taken from the host, as the mask arithmetic
		// needs. A reported 6000, for example, is ignored and PAGE_SIZE stays.
		if (st.st_blksize >= SECTOR_SIZE && !(st.st_blksize & (st.st_blksize - 1)))
			blocksize = (unsigned int)st.st_blksize;
	}
	struct file *f = new_file(&host_fops, inode, (unsigned int)flags, new HostFile{fd, blocksize});
	// new_file took its own reference, so dropping this one leaves the file as the inode's only
	// owner.
	iput(inode);
	return f;
}

bool is_host_file(struct file *file)
{
	// All host files share this one operations table, so its address identifies them.
	return file && file->f_op == &host_fops;
}

// Test files.

namespace {

// State of an in-memory file whose operations and failures are chosen by its options. The
// operations table is embedded because it differs per file, so it disappears together with this
// object in test_release.
struct TestFile {
	std::mutex lock;
	TestFileOptions opts;
	std::string data;
	long stored = 0;	// bytes writes stored so far (for enospc_after)
	TestFileStats stats;
	long id;
	struct file_operations fops;
};

std::atomic<long> next_test_file_id{1};
std::mutex released_mutex;
// Ids are kept here after the TestFile is deleted, so a release can be confirmed without touching
// the freed file. Ids come from a rising counter and are not reused.
std::set<long> released_ids;

TestFile *test_file(struct file *file)
{
	return static_cast<TestFile *>(file->private_data);
}

// Reads at pos into the destination by copy(kernel source, length) that
// returns the bytes it moved.
template <class Copy> ssize_t test_read(TestFile *tf, loff_t pos, size_t len, int ioprio, Copy copy)
{
	std::lock_guard<std::mutex> guard(tf->lock);
	tf->stats.read_calls++;
	// Recorded before the error checks, so failed calls appear in the statistics too. The plain
	// read and write operations pass -1 as the priority, since they have no kiocb to take one
	// from.
	tf->stats.calls.push_back({false, pos, len, ioprio});
	// Fails when any part of the range lies beyond the limit. With read_error_from at 4096,
	// reading 4096 bytes at 0 succeeds and the same length at 1 fails.
	if (tf->opts.read_error && pos + (loff_t)len > tf->opts.read_error_from)
		return -tf->opts.read_error;
	if (pos >= (loff_t)tf->data.size())
		return 0;
	size_t n = std::min(len, tf->data.size() - (size_t)pos);
	size_t copied = copy(tf->data.data() + pos, n);
	if (!copied && n)
		return -EFAULT;
	return (ssize_t)copied;
}

// Writes len bytes fetched by fetch(kernel destination, length).
template <class Fetch> ssize_t test_write(TestFile *tf, loff_t pos, size_t len, int ioprio, Fetch fetch)
{
	std::lock_guard<std::mutex> guard(tf->lock);
	tf->stats.write_calls++;
	tf->stats.calls.push_back({true, pos, len, ioprio});
	if (tf->opts.write_error && pos + (loff_t)len > tf->opts.write_error_from)
		return -tf->opts.write_error;
	if (tf->opts.enospc_after >= 0) {
		// Counts bytes written over the file's life, overwrites included, not its size. With
		// enospc_after 10 and 8 stored, a write of 5 is cut to 2 and the next one gets -ENOSPC.
		long room = tf->opts.enospc_after - tf->stored;
		if (room <= 0 && len)
			return -ENOSPC;
		len = std::min(len, (size_t)std::max(room, 0L));
	}
	// The data is staged first, so a failed or short fetch neither grows the file nor changes
	// bytes beyond those obtained.
	std::string buf(len, '\0');
	size_t got = fetch(buf.data(), len);
	if (!got && len)
		return -EFAULT;
	// Writing past the end fills the gap with zeros: 5 bytes at 20 in a file of 10 give a size of
	// 25, with bytes 10 to 19 zero.
	if (tf->data.size() < (size_t)pos + got)
		tf->data.resize((size_t)pos + got, '\0');
	memcpy(tf->data.data() + pos, buf.data(), got);
	tf->stored += (long)got;
	return (ssize_t)got;
}

void sync_size(struct file *file)
{
	file->f_inode->i_size = (loff_t)test_file(file)->data.size();
}

ssize_t test_read_op(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	ssize_t ret = test_read(test_file(file), *ppos, len, -1,
				[&](const char *src, size_t n) { return n - copy_to_user(buf, src, n); });
	if (ret > 0)
		*ppos += ret;
	return ret;
}

ssize_t test_write_op(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	TestFile *tf = test_file(file);
	loff_t pos = (file->f_flags & O_APPEND) ? (loff_t)tf->data.size() : *ppos;
	ssize_t ret = test_write(tf, pos, len, -1,
				 [&](char *dst, size_t n) { return n - copy_from_user(dst, buf, n); });
	if (ret > 0)
		*ppos = pos + ret;
	sync_size(file);
	return ret;
}

ssize_t test_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	ssize_t ret = test_read(test_file(iocb->ki_filp), iocb->ki_pos, iov_iter_count(to), iocb->ki_ioprio,
				[&](const char *src, size_t n) { return copy_to_iter(src, n, to); });
	if (ret > 0)
		iocb->ki_pos += ret;
	return ret;
}

ssize_t test_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	TestFile *tf = test_file(iocb->ki_filp);
	if (iocb->ki_flags & IOCB_APPEND) {
		std::lock_guard<std::mutex> guard(tf->lock);
		iocb->ki_pos = (loff_t)tf->data.size();
	}
	ssize_t ret = test_write(tf, iocb->ki_pos, iov_iter_count(from), iocb->ki_ioprio,
				 [&](char *dst, size_t n) { return copy_from_iter(dst, n, from); });
	if (ret > 0)
		iocb->ki_pos += ret;
	sync_size(iocb->ki_filp);
	return ret;
}

long test_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	TestFile *tf = test_file(file);
	std::lock_guard<std::mutex> guard(tf->lock);
	tf->stats.fallocate_calls++;
	// Every requested mode bit must be among the allowed ones; a single extra bit refuses the
	// whole call.
	if (mode & ~tf->opts.fallocate_modes)
		return -EOPNOTSUPP;
	size_t end = (size_t)(offset + len);
	// The file grows before the zeroing step, so the clamp below sees the new size. Punching 100
	// bytes at 50 in a file of 100 with KEEP_SIZE clears only bytes 50 to 99.
	if (!(mode & FALLOC_FL_KEEP_SIZE) && tf->data.size() < end)
		tf->data.resize(end, '\0');
	if (mode & (FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE)) {
		size_t stop = std::min(end, tf->data.size());
		if ((size_t)offset < stop)
			memset(tf->data.data() + offset, 0, stop - (size_t)offset);
	}
	file->f_inode->i_size = (loff_t)tf->data.size();
	return 0;
}

int test_fsync(struct file *file, loff_t, loff_t, int)
{
	TestFile *tf = test_file(file);
	std::lock_guard<std::mutex> guard(tf->lock);
	tf->stats.fsync_calls++;
	return 0;
}

loff_t test_llseek(struct file *file, loff_t offset, int whence)
{
	return default_llseek(file, offset, whence);
}

int test_release(struct inode *, struct file *file)
{
	TestFile *tf = test_file(file);
	{
		std::lock_guard<std::mutex> guard(released_mutex);
		released_ids.insert(tf->id);
	}
	// Deletes the operations table along with the file's data, so nothing may use f_op after this
	// returns.
	delete tf;
	return 0;
}

} // namespace

struct file *new_test_file(const TestFileOptions &opts)
{
	auto *tf = new TestFile;
	tf->opts = opts;
	tf->data = opts.data;
	tf->id = next_test_file_id++;
	// The table is completed before new_file, which derives the mode bits from it. An operation
	// left null makes vfs_read or vfs_write use the other form, or fail with -EINVAL if neither is
	// there.
	tf->fops = {};
	tf->fops.llseek = test_llseek;
	if (opts.read)
		tf->fops.read = test_read_op;
	if (opts.write)
		tf->fops.write = test_write_op;
	if (opts.read_iter)
		tf->fops.read_iter = test_read_iter;
	if (opts.write_iter)
		tf->fops.write_iter = test_write_iter;
	if (opts.fallocate)
		tf->fops.fallocate = test_fallocate;
	tf->fops.fsync = test_fsync;
	tf->fops.release = test_release;
	struct inode *inode = new_inode_pseudo();
	inode->i_mode = S_IFREG | 0600;
	inode->i_size = (loff_t)tf->data.size();
	struct file *f = new_file(&tf->fops, inode, opts.f_flags, tf);
	iput(inode);
	return f;
}

bool is_test_file(struct file *file)
{
	// Each test file has its own table, so the shared release function is what identifies them,
	// not the table's address.
	return file && file->f_op && file->f_op->release == test_release;
}

// Returns a copy made under the lock, so later writes do not alter it. The file must be a test
// file, because private_data is cast without a check.
std::string test_file_data(struct file *file)
{
	TestFile *tf = test_file(file);
	std::lock_guard<std::mutex> guard(tf->lock);
	return tf->data;
}

void test_file_set_data(struct file *file, const std::string &data)
{
	TestFile *tf = test_file(file);
	std::lock_guard<std::mutex> guard(tf->lock);
	tf->data = data;
	// Kept in step with the data, since SEEK_END on a test file goes by i_size.
	file->f_inode->i_size = (loff_t)data.size();
}

TestFileStats test_file_stats(struct file *file)
{
	TestFile *tf = test_file(file);
	std::lock_guard<std::mutex> guard(tf->lock);
	return tf->stats;
}

long test_file_id(struct file *file)
{
	return test_file(file)->id;
}

bool test_file_released(long id)
{
	std::lock_guard<std::mutex> guard(released_mutex);
	return released_ids.count(id) != 0;
}

// Text files.

namespace {

ssize_t text_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *text = static_cast<std::string *>(file->private_data);
	// At or past the end is end of file, and checking it first keeps the subtraction below from
	// wrapping.
	if (*ppos >= (loff_t)text->size())
		return 0;
	size_t n = std::min(len, text->size() - (size_t)*ppos);
	size_t copied = n - copy_to_user(buf, text->data() + *ppos, n);
	// A partial copy counts as success with a short length; -EFAULT is only for a copy that moved
	// nothing.
	if (!copied && n)
		return -EFAULT;
	*ppos += (loff_t)copied;
	return (ssize_t)copied;
}

ssize_t text_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	auto *text = static_cast<std::string *>(iocb->ki_filp->private_data);
	if (iocb->ki_pos >= (loff_t)text->size())
		return 0;
	size_t n = std::min(iov_iter_count(to), text->size() - (size_t)iocb->ki_pos);
	size_t copied = copy_to_iter(text->data() + iocb->ki_pos, n, to);
	if (!copied && n)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	return (ssize_t)copied;
}

int text_release(struct inode *, struct file *file)
{
	delete static_cast<std::string *>(file->private_data);
	return 0;
}

const struct file_operations text_fops = {
	.llseek = default_llseek,
	.read = text_read,
	.read_iter = text_read_iter,
	.release = text_release,
};

} // namespace

struct file *new_text_file(std::string text)
{
	struct inode *inode = new_inode_pseudo();
	inode->i_mode = S_IFREG | 0444;
	// The size must be read before the string is moved into the file's private data below.
	inode->i_size = (loff_t)text.size();
	// The file owns the heap string, which text_release deletes. Opened read-only, it lacks
	// FMODE_WRITE, so vfs_write answers -EBADF.
	struct file *f = new_file(&text_fops, inode, O_RDONLY, new std::string(std::move(text)));
	iput(inode);
	return f;
}

} // namespace kmodel

// Opening by path.

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	// A null name is treated like an empty one and gives -ENOENT.
	std::string path = filename ? filename : "";
	if (path.empty())
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	if (path == "/proc/kallsyms") {
		if ((flags & O_ACCMODE) != O_RDONLY)
			return static_cast<struct file *>(ERR_PTR(-EACCES));
		// The text is generated at open, so all reads through this file see one snapshot, and a
		// new open is needed to see changes.
		return kmodel::new_text_file(kmodel::kallsyms_text());
	}
	if (path == "/proc/partitions") {
		if ((flags & O_ACCMODE) != O_RDONLY)
			return static_cast<struct file *>(ERR_PTR(-EACCES));
		return kmodel::new_text_file(kmodel::proc_partitions_text());
	}
	// Tried before the host so that a modelled device node hides a host file of the same name.
	// Null means the path is not such a node; any other result, an error pointer included, is
	// returned as it is.
	struct file *f = kmodel::open_device_node(path, (unsigned int)flags);
	if (f)
		return f;
	return kmodel::open_host_file(filename, flags, mode);
}
