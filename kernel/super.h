// Super blocks of mounted filesystems and freezing. A mounted filesystem
// is a super_block held as its device's bd_holder; bdev_freeze/bdev_thaw
// freeze it: new writes wait in sb_start_write, writes in flight drain and
// dirty data is written back before the freeze returns.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/list.h"

struct block_device;
struct super_block;

// Freeze levels of sb_writers.frozen.
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_PAGEFAULT 2
#define SB_FREEZE_FS 3
#define SB_FREEZE_COMPLETE 4

namespace kmodel { struct SuperHost; }

// Who freezes a filesystem. Each kind counts its own holds; a freeze with
// FREEZE_MAY_NEST joins a completed freeze of its kind instead of failing
// with -EBUSY, and the filesystem thaws when the last hold of either kind
// goes. Block-device freezes (bdev_freeze) hold as user space with
// FREEZE_MAY_NEST, so they nest with an administrator's FIFREEZE.
enum freeze_holder {
	FREEZE_HOLDER_KERNEL = (1U << 0),
	FREEZE_HOLDER_USERSPACE = (1U << 1),
	FREEZE_MAY_NEST = (1U << 2),
};

struct sb_writers {
	std::atomic<int> frozen;	// SB_UNFROZEN .. SB_FREEZE_COMPLETE
	std::atomic<int> writers;	// tasks between sb_start_write and sb_end_write
	std::atomic<int> waiting;	// tasks held in sb_start_write by a freeze
	unsigned long freeze_count;	// completed freezes, under the super block's freeze lock
	int freeze_kcount;		// kernel holds of the freeze, under the same lock
	int freeze_ucount;		// user-space holds
};

struct super_operations {
	// Called with the filesystem frozen and its dirty data written back.
	int (*freeze_fs)(struct super_block *sb);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	void (*put_super)(struct super_block *sb);
};

struct file_system_type {
	const char *name;
	// Sets the filesystem up on sb (s_bdev and the block size are set).
	int (*fill_super)(struct super_block *sb, void *data);
};

struct super_block {
	dev_t s_dev;
	struct block_device *s_bdev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	const struct file_system_type *s_type;
	const struct super_operations *s_op;
	struct sb_writers s_writers;
	void *s_fs_info;
	char s_id[32];
	kmodel::SuperHost *s_host;	// wait queues and the mounted device file
};

int sb_set_blocksize(struct super_block *sb, int size);
// Writes to a filesystem are bracketed by these; a frozen filesystem
// holds sb_start_write until it is thawed.
void sb_start_write(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);

int sync_filesystem(struct super_block *sb);
// Freezes sb for who (one holder kind, optionally with FREEZE_MAY_NEST).
// A filesystem frozen already takes one more hold when who may nest or
// holds none of its kind yet; otherwise -EBUSY.
int freeze_super(struct super_block *sb, enum freeze_holder who);
// Gives back one hold of who's kind; the last hold thaws. -EINVAL when sb
// is not frozen or who has no hold to give back (without FREEZE_MAY_NEST,
// exactly one).
int thaw_super(struct super_block *sb, enum freeze_holder who);

// Holder operations of a device claimed by a mounted filesystem: a
// device whose bd_holder_ops is &fs_holder_ops is held by a super_block.
struct blk_holder_ops;
extern const struct blk_holder_ops fs_holder_ops;

// Freezes the filesystem mounted on bdev, or only syncs the device when
// none is; calls nest and count under bd_fsfreeze_mutex.
int bdev_freeze(struct block_device *bdev);
// Undoes one bdev_freeze; the last thaws the filesystem. -EINVAL when the
// device is not frozen.
int bdev_thaw(struct block_device *bdev);

namespace kmodel {

// Mounts a filesystem of type on bdev with the given block size: the new
// super block becomes bdev's bd_holder. Returns it or an ERR_PTR:
// -EBUSY when the device already has a holder, -EINVAL for a block size
// that is not a power of two between 512 and PAGE_SIZE or below the
// device's logical block size, or fill_super's error.
struct super_block *mount(struct block_device *bdev, const struct file_system_type *type,
			  unsigned int blocksize, void *data);
// Syncs the filesystem, drops the device's page cache and releases the
// device. -EBUSY while the filesystem is frozen.
int unmount(struct super_block *sb);
// The super block mounted on bdev, or null: tells a filesystem holder
// from any other.
struct super_block *super_of_holder(struct block_device *bdev);

// What the FIFREEZE and FITHAW ioctls (fsfreeze -f / -u) do to a mounted
// filesystem: a user-space freeze that does not nest (a second one is
// -EBUSY) and its thaw.
int fsfreeze_from_user(struct super_block *sb);
int fsthaw_from_user(struct super_block *sb);

} // namespace kmodel
