// The system-call surface: descriptor checks, errno conversion and signal
// delivery on the way back to user space.
#include "kernel/types.h"
#include <sys/sysmacros.h>
#include <unistd.h>
#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/task_work.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"

// Carries each sys_ call from its arguments to a file operation or to the current task's own
// state, then turns the result into libc's -1 and errno. Calls that work on an open descriptor
// hold its file through an FdFile, whose destructor runs after finish() has computed the return
// value. Inner code therefore reports failure as a negative errno, and only finish() translates
// it. Position-based calls also take the file's position lock, and must drop it before finish(),
// which may run signal handlers.
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ERESTART_RESTARTBLOCK 516

namespace {

// Runs the handlers of the signals pending on current; the others are
// discarded.
void deliver_pending_signals()
{
	struct task_struct *t = current;
	if (!signal_pending(t) || !t->sighand)
		return;
	// The flag is cleared before the set is taken: in the other order, a signal queued between the
	// two steps could lose its flag and stay unnoticed.
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	// Taking the whole set at once leaves signals raised by the handlers below for a later return.
	// Signal n is bit n-1, so signal 10 is tested with 1 << 9.
	unsigned long long pending = t->pending.exchange(0);
	for (int sig = 1; sig <= _NSIG_KERNEL; sig++) {
		if (!(pending & (1ULL << (sig - 1))))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&t->sighand->siglock, flags);
		__sighandler_t handler = t->sighand->action[sig - 1].sa.sa_handler;
		// The lock is dropped before the handler runs, since a handler may call sys_sigaction(),
		// which takes siglock itself.
		spin_unlock_irqrestore(&t->sighand->siglock, flags);
		if (handler != SIG_IGN && handler != SIG_DFL)
			handler(sig);
	}
}

// The return to user space: queued task work (deferred releases of files),
// signals, then libc's errno convention.
long finish(long ret)
{
	task_work_run();
	deliver_pending_signals();
	if (ret >= 0)
		return ret;
	int err = (int)-ret;
	// Kernel-internal restart codes must not reach the caller, and no call is restarted here: a
	// ret of -513 gives errno EINTR and -1.
	if (err == ERESTARTSYS || err == ERESTARTNOINTR || err == ERESTARTNOHAND || err == ERESTART_RESTARTBLOCK)
		err = EINTR;
	else if (err == ENOIOCTLCMD)
		err = ENOTTY;
	errno = err;
	return -1;
}

// A descriptor's file for the duration of one call.
class FdFile {
public:
	explicit FdFile(int fd) : file_(fd < 0 ? nullptr : fget((unsigned int)fd)) {}
	// The call's reference goes after finish(): a release it leaves still
	// runs before the return to user space.
	~FdFile()
	{
		// Unlocking comes first because the mutex lives inside the file, which the fput() below
		// may release.
		unlock_pos();
		if (!file_)
			return;
		// finish() has already set errno for the caller, and release work run here could overwrite
		// it.
		int saved_errno = errno;
		fput(file_);
		task_work_run();
		errno = saved_errno;
	}
	FdFile(const FdFile &) = delete;
	FdFile &operator=(const FdFile &) = delete;
	struct file *get() const { return file_; }

	// Calls that use the file position hold f_pos_lock across the call
	// when the file may be shared, as fdget_pos() does.
	void lock_pos()
	{
		// The caller must have checked get() for null first.
		if ((file_->f_mode & FMODE_ATOMIC_POS) && file_count(file_) > 1) {
			mutex_lock(&file_->f_pos_lock);
			pos_locked_ = true;
		}
	}
	void unlock_pos()
	{
		if (pos_locked_)
			mutex_unlock(&file_->f_pos_lock);
		pos_locked_ = false;
	}

private:
	bool pos_locked_ = false;
	struct file *file_;
};

long do_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	// A compat task has no fallback to unlocked_ioctl: without a compat_ioctl handler it gets
	// ENOTTY.
	if (current->compat) {
		if (!f->f_op->compat_ioctl)
			return -ENOTTY;
		long ret = f->f_op->compat_ioctl(f, cmd, arg);
		return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
	}
	if (!f->f_op->unlocked_ioctl)
		return -ENOTTY;
	long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

} // namespace

int sys_open(const char *path, int flags, mode_t mode)
{
	if (!path)
		return (int)finish(-EFAULT);
	struct file *f = filp_open(path, flags, (umode_t)mode);
	if (IS_ERR(f))
		return (int)finish(PTR_ERR(f));
	int fd = kmodel::fd_install(f);
	// No descriptor took over the reference, so it is dropped here, before finish() runs the
	// queued release work.
	if (fd < 0)
		fput(f);
	return (int)finish(fd);
}

int sys_close(int fd)
{
	// Rejected before the cast, which would turn -1 into a huge unsigned descriptor number.
	if (fd < 0)
		return (int)finish(-EBADF);
	return (int)finish(close_fd((unsigned int)fd));
}

int sys_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
	FdFile f(fd);
	if (!f.get())
		return (int)finish(-EBADF);
	long ret = do_ioctl(f.get(), (unsigned int)cmd, arg);
	return (int)finish(ret);
}

ssize_t sys_read(int fd, void *buf, size_t count)
{
	FdFile f(fd);
	if (!f.get())
		return finish(-EBADF);
	f.lock_pos();
	loff_t pos = f.get()->f_pos;
	ssize_t ret = vfs_read(f.get(), static_cast<char *>(buf), count, &pos);
	// The position is advanced on a local copy and stored only on success, so a failed read leaves
	// f_pos where it was.
	if (ret >= 0)
		f.get()->f_pos = pos;
	// Released before finish(): a signal handler that reads the same descriptor would otherwise
	// block on a mutex its own task holds.
	f.unlock_pos();
	return finish(ret);
}

ssize_t sys_write(int fd, const void *buf, size_t count)
{
	FdFile f(fd);
	if (!f.get())
		return finish(-EBADF);
	f.lock_pos();
	loff_t pos = f.get()->f_pos;
	ssize_t ret = vfs_write(f.get(), static_cast<const char *>(buf), count, &pos);
	if (ret >= 0)
		f.get()->f_pos = pos;
	f.unlock_pos();
	return finish(ret);
}

ssize_t sys_pread(int fd, void *buf, size_t count, off_t offset)
{
	FdFile f(fd);
	if (!f.get())
		return finish(-EBADF);
	if (offset < 0)
		return finish(-EINVAL);
	if (!(f.get()->f_mode & FMODE_PREAD))
		return finish(-ESPIPE);
	// The offset lives in a local, so f_pos is neither used nor changed and no position lock is
	// needed.
	loff_t pos = offset;
	return finish(vfs_read(f.get(), static_cast<char *>(buf), count, &pos));
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	FdFile f(fd);
	if (!f.get())
		return finish(-EBADF);
	if (offset < 0)
		return finish(-EINVAL);
	if (!(f.get()->f_mode & FMODE_PWRITE))
		return finish(-ESPIPE);
	loff_t pos = offset;
	return finish(vfs_write(f.get(), static_cast<const char *>(buf), count, &pos));
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
	FdFile f(fd);
	if (!f.get())
		return finish(-EBADF);
	// Keeps the seek from landing between another call's load of f_pos and its store, which would
	// overwrite the new position.
	f.lock_pos();
	loff_t ret = vfs_llseek(f.get(), offset, whence);
	f.unlock_pos();
	return finish(ret);
}

int sys_mknod(const char *path, mode_t mode, dev_t dev)
{
	if (!path)
		return (int)finish(-EFAULT);
	if (S_ISCHR(mode) || S_ISBLK(mode)) {
		// A device node opens the device to whoever the node admits.
		if (!capable(CAP_MKNOD))
			return (int)finish(-EPERM);
		// The caller's dev_t uses libc's encoding, so it is split and rebuilt in the kernel's.
		dev_t kdev = MKDEV(major(dev), minor(dev));
		return (int)finish(kmodel::add_device_node(path, (umode_t)mode, kdev, current_fsuid(), current_fsgid()));
	}
	// A mode without type bits counts as a regular file, so 0644 creates one with permissions
	// 0644. Other types, such as FIFOs, end in EINVAL.
	if (S_ISREG(mode) || (mode & S_IFMT) == 0) {
		if (kmodel::find_device_node(path, nullptr))
			return (int)finish(-EEXIST);
		return (int)finish(::mknod(path, S_IFREG | (mode & 07777), 0) ? -errno : 0);
	}
	return (int)finish(-EINVAL);
}

int sys_fallocate(int fd, int mode, off_t offset, off_t len)
{
	FdFile f(fd);
	if (!f.get())
		return (int)finish(-EBADF);
	return (int)finish(vfs_fallocate(f.get(), mode, offset, len));
}

int sys_fsync(int fd)
{
	FdFile f(fd);
	if (!f.get())
		return (int)finish(-EBADF);
	return (int)finish(vfs_fsync(f.get(), 0));
}

int sys_dup(int fd)
{
	FdFile f(fd);
	if (!f.get())
		return (int)finish(-EBADF);
	// Both descriptors refer to the same struct file and so share one position. The extra
	// reference belongs to the new descriptor; if installing fails it is dropped here, apart from
	// the one FdFile drops.
	int nfd = kmodel::fd_install(get_file(f.get()));
	if (nfd < 0)
		fput(f.get());
	return (int)finish(nfd);
}

int sys_sigaction(int sig, const struct sigaction *act, struct sigaction *oldact)
{
	struct task_struct *t = current;
	// SIGKILL and SIGSTOP can be queried with a null act, but not changed.
	if (sig < 1 || sig > _NSIG_KERNEL || (act && (sig == SIGKILL || sig == SIGSTOP)))
		return (int)finish(-EINVAL);
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	// The old action is copied before the new one is stored, so act and oldact may point to the
	// same structure.
	struct sigaction old = t->sighand->action[sig - 1].sa;
	if (act)
		t->sighand->action[sig - 1].sa = *act;
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	if (oldact)
		*oldact = old;
	return (int)finish(0);
}

pid_t sys_getpid(void)
{
	return (pid_t)finish(current->tgid);
}

pid_t sys_gettid(void)
{
	return (pid_t)finish(current->pid);
}

pid_t sys_getppid(void)
{
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(current->real_parent);
	// The parent may exit at any time, so its tgid is copied inside the RCU section. Without a
	// parent the result is 0.
	pid_t ppid = parent ? parent->tgid : 0;
	rcu_read_unlock();
	return (pid_t)finish(ppid);
}
