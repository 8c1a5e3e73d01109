// Files, inodes and file operations; file-descriptor tables.
//
// A struct file is counted (f_count): fget() and get_file() take a
// reference, fput() drops one. The last fput() defers the release as
// Linux does: a user task runs f_op->release() on its way back to user
// space (the end of its system call, or its exit), a kernel thread or an
// interrupt leaves it to a worker. __fput_sync() releases at once. After
// the release the module reference that the open took on f_op->owner goes.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "kernel/cred.h"
#include "kernel/task_work.h"
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>

struct module;
struct poll_table_struct;
struct vm_area_struct;
struct address_space;
struct kiocb;
struct iov_iter;
struct task_struct;
struct files_struct;

typedef unsigned short umode_t;
typedef unsigned int __poll_t;
typedef void *fl_owner_t;

// The kernel's O_SYNC is __O_SYNC | O_DSYNC; the host libc hides the part.
#ifndef __O_SYNC
#define __O_SYNC 04000000
#endif

#define FMODE_READ ((fmode_t)(1 << 0))
#define FMODE_WRITE ((fmode_t)(1 << 1))
#define FMODE_LSEEK ((fmode_t)(1 << 2))
#define FMODE_PREAD ((fmode_t)(1 << 3))
#define FMODE_PWRITE ((fmode_t)(1 << 4))
#define FMODE_EXEC ((fmode_t)(1 << 5))
#define FMODE_ATOMIC_POS ((fmode_t)(1 << 15))
#define FMODE_CAN_READ ((fmode_t)(1 << 17))
#define FMODE_CAN_WRITE ((fmode_t)(1 << 18))

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif
#ifndef FALLOC_FL_ZERO_RANGE
#define FALLOC_FL_ZERO_RANGE 0x10
#endif

struct inode {
	umode_t i_mode;
	kuid_t i_uid;
	kgid_t i_gid;
	dev_t i_rdev;
	loff_t i_size;
	atomic_t i_count;
	struct address_space *i_mapping;
	void *i_private;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
};

struct file {
	atomic_long_t f_count;
	spinlock_t f_lock;
	fmode_t f_mode;
	const struct file_operations *f_op;
	struct address_space *f_mapping;
	void *private_data;
	struct inode *f_inode;
	unsigned int f_flags;
	unsigned int f_iocb_flags;	// IOCB_* derived from f_flags at open
	struct mutex f_pos_lock;	// serialises read/write/lseek at f_pos
	loff_t f_pos;
	struct callback_head f_task_work;	// the deferred release
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// References and lookups by descriptor in current's table.
struct file *fget(unsigned int fd);
void fput(struct file *file);
// Drops a reference and, for the last one, releases the file now.
void __fput_sync(struct file *file);
// Runs every release that kernel threads and interrupts deferred.
void flush_delayed_fput(void);
static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}
static inline long file_count(struct file *f) { return atomic_long_read(&f->f_count); }

int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int close_fd(unsigned int fd);

// Opens a path as a system call does (device nodes, /proc/kallsyms, host
// files); returns the file or an ERR_PTR.
struct file *filp_open(const char *filename, int flags, umode_t mode);
int filp_close(struct file *filp, fl_owner_t id);

// Reads and writes with a kernel buffer or a user buffer of current.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int vfs_fsync(struct file *file, int datasync);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);

// Inodes are counted too; a file holds one reference on its inode.
struct inode *new_inode_pseudo(void);

#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
// The access an open with these flags asks for (MAY_READ / MAY_WRITE).
int open_flags_to_may(unsigned int f_flags);
// The mode bits of the owner, the group or others, whichever class
// current falls in; CAP_DAC_OVERRIDE grants reading and writing and
// CAP_DAC_READ_SEARCH reading. 0 or -EACCES.
int generic_permission(struct inode *inode, int mask);
void ihold(struct inode *inode);
void iput(struct inode *inode);

namespace kmodel {

// A new file with one reference. inode may be null (the file gets an inode
// of its own); otherwise the file takes a reference on it. f_mode comes
// from the access mode in f_flags. No open is called and no module
// reference is taken: give one with try_module_get(fops->owner) first if
// the file should pin its module.
struct file *new_file(const struct file_operations *fops, struct inode *inode, unsigned int f_flags,
		      void *private_data);

// Frees a file whose open failed: drops the module reference of its
// operations and calls no release.
void discard_unopened_file(struct file *file);

// Installs file in current's table (taking over the caller's reference)
// and returns its descriptor, or -EMFILE. A task without a table gets an
// empty one.
int fd_install(struct file *file);
// The same for another task's table.
int fd_install_task(struct task_struct *task, struct file *file);

// Files alive now (for leak checks).
size_t live_file_count();

// Descriptor tables. Threads of a process share one; fork copies it (each
// copied descriptor takes a reference); the last user closes every file.
struct files_struct *files_new();
struct files_struct *files_share(struct files_struct *files);
struct files_struct *files_copy(struct files_struct *files);
void files_put(struct files_struct *files);
// Gives task its table if it has none.
struct files_struct *task_files(struct task_struct *task);
// Open descriptors of a table, in ascending order.
std::vector<int> files_open_fds(struct files_struct *files);

// The fallocate modes of a memory filesystem (tmpfs) and of a disk
// filesystem that can also zero ranges (ext4, xfs).
#define TMPFS_FALLOCATE_MODES (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)
#define DISKFS_FALLOCATE_MODES (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)

// Memory-backed files with chosen operations and injected errors.
struct TestFileOptions {
	bool read = false;		// f_op->read
	bool write = false;		// f_op->write
	bool read_iter = true;		// f_op->read_iter
	bool write_iter = true;		// f_op->write_iter
	bool fallocate = true;
	int fallocate_modes = TMPFS_FALLOCATE_MODES;	// others: -EOPNOTSUPP
	long enospc_after = -1;		// total bytes writes may store; then -ENOSPC
	int read_error = 0;		// e.g. EIO: reads reaching read_error_from fail
	loff_t read_error_from = 0;
	int write_error = 0;		// e.g. EIO: writes reaching write_error_from fail
	loff_t write_error_from = 0;
	unsigned int f_flags = O_RDWR;
	std::string data;		// initial contents
};
// One read or write that reached a test file's operation.
struct TestFileCall {
	bool write;
	loff_t pos;			// where it was to start (after O_APPEND)
	size_t len;			// bytes asked for
	int ioprio;			// the kiocb's ki_ioprio; -1 for read and write
};
struct TestFileStats {
	long read_calls = 0;		// through read or read_iter
	long write_calls = 0;		// through write or write_iter
	long fallocate_calls = 0;
	long fsync_calls = 0;
	std::vector<TestFileCall> calls;	// every read and write, in order
};
struct file *new_test_file(const TestFileOptions &opts);
bool is_test_file(struct file *file);
std::string test_file_data(struct file *file);
void test_file_set_data(struct file *file, const std::string &data);
TestFileStats test_file_stats(struct file *file);
// Whether the file's release ran (the file itself may be gone; ask by the
// descriptor-independent id returned at creation).
long test_file_id(struct file *file);
bool test_file_released(long id);

// Host files (backing files): read_iter / write_iter / fallocate / fsync
// over a host descriptor, as a disk filesystem offers them.
struct file *open_host_file(const char *path, int flags, umode_t mode);
bool is_host_file(struct file *file);

// A read-only file holding text (what /proc files are made of).
struct file *new_text_file(std::string text);

} // namespace kmodel
