// Super blocks, mounting and freezing. A writer holds a count in
// s_writers.writers between sb_start_write and sb_end_write; a freezer
// raises s_writers.frozen first (new writers back off and wait for the
// thaw), waits for the count to drain, writes dirty data back and calls
// the filesystem's freeze_fs.
#include "kernel/super.h"
#include "kernel/blkdev.h"
#include "kernel/pagecache.h"
#include "kernel/sync.h"

namespace kmodel {

struct SuperHost {
	wait_queue_head_t wait_unfrozen;	// writers waiting for the thaw
	wait_queue_head_t wait_drain;		// the freezer waiting for writers to leave
	struct mutex freeze_mutex;		// freeze, thaw and unmount
	struct file *bdev_file;			// the device, opened with this sb as holder
};

} // namespace kmodel

using kmodel::SuperHost;

namespace {

bool valid_blocksize(struct block_device *bdev, unsigned int size)
{
	if (size < SECTOR_SIZE || size > PAGE_SIZE || (size & (size - 1)))
		return false;
	return size >= bdev_logical_block_size(bdev);
}

void writer_leave(struct super_block *sb)
{
	if (sb->s_writers.writers.fetch_sub(1) == 1)
		wake_up_all(&sb->s_host->wait_drain);
}

// Lets writers through again and wakes those that wait.
void unfreeze_writers(struct super_block *sb)
{
	sb->s_writers.frozen.store(SB_UNFROZEN);
	wake_up_all(&sb->s_host->wait_unfrozen);
}

// Block-device freezes count as user space and may nest, so that one
// joins a freeze the administrator made.
const enum freeze_holder bdev_freeze_holder = (enum freeze_holder)(FREEZE_MAY_NEST | FREEZE_HOLDER_USERSPACE);

int fs_bdev_freeze(struct block_device *bdev)
{
	auto *sb = static_cast<struct super_block *>(bdev->bd_holder);
	mutex_unlock(&bdev->bd_holder_lock);
	int error = freeze_super(sb, bdev_freeze_holder);
	if (!error)
		error = sync_blockdev(bdev);
	return error;
}

int fs_bdev_thaw(struct block_device *bdev)
{
	auto *sb = static_cast<struct super_block *>(bdev->bd_holder);
	mutex_unlock(&bdev->bd_holder_lock);
	return thaw_super(sb, bdev_freeze_holder);
}

// The hold count of who's kind.
int &freeze_holds(struct super_block *sb, enum freeze_holder who)
{
	return (who & FREEZE_HOLDER_KERNEL) ? sb->s_writers.freeze_kcount : sb->s_writers.freeze_ucount;
}

bool may_freeze(struct super_block *sb, enum freeze_holder who)
{
	return (who & FREEZE_MAY_NEST) || freeze_holds(sb, who) == 0;
}

bool may_unfreeze(struct super_block *sb, enum freeze_holder who)
{
	int holds = freeze_holds(sb, who);
	return (who & FREEZE_MAY_NEST) ? holds > 0 : holds == 1;
}

bool one_holder_kind(enum freeze_holder who)
{
	unsigned kinds = who & (FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE);
	return kinds && !(kinds & (kinds - 1));
}

} // namespace

const struct blk_holder_ops fs_holder_ops = {
	.mark_dead = nullptr,
	.sync = nullptr,
	.freeze = fs_bdev_freeze,
	.thaw = fs_bdev_thaw,
};

int sb_set_blocksize(struct super_block *sb, int size)
{
	if (size <= 0 || !valid_blocksize(sb->s_bdev, (unsigned int)size))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)__builtin_ctz((unsigned int)size);
	return size;
}

void sb_start_write(struct super_block *sb)
{
	might_sleep();
	for (;;) {
		if (sb->s_writers.frozen.load() != SB_UNFROZEN) {
			sb->s_writers.waiting.fetch_add(1);
			wait_event(sb->s_host->wait_unfrozen, sb->s_writers.frozen.load() == SB_UNFROZEN);
			sb->s_writers.waiting.fetch_sub(1);
		}
		sb->s_writers.writers.fetch_add(1);
		if (sb->s_writers.frozen.load() == SB_UNFROZEN)
			return;
		// A freeze began between the test and the count: back off.
		writer_leave(sb);
	}
}

bool sb_start_write_trylock(struct super_block *sb)
{
	sb->s_writers.writers.fetch_add(1);
	if (sb->s_writers.frozen.load() == SB_UNFROZEN)
		return true;
	writer_leave(sb);
	return false;
}

void sb_end_write(struct super_block *sb)
{
	writer_leave(sb);
}

int sync_filesystem(struct super_block *sb)
{
	might_sleep();
	if (sb->s_op && sb->s_op->sync_fs) {
		int err = sb->s_op->sync_fs(sb, 1);
		if (err)
			return err;
	}
	return sync_blockdev(sb->s_bdev);
}

int freeze_super(struct super_block *sb, enum freeze_holder who)
{
	SuperHost *h = sb->s_host;
	if (WARN_ON(!one_holder_kind(who)))
		return -EINVAL;
	mutex_lock(&h->freeze_mutex);
	// Freezes are serialised by freeze_mutex, so a frozen filesystem here
	// is frozen completely.
	if (sb->s_writers.frozen.load() == SB_FREEZE_COMPLETE) {
		int err = -EBUSY;
		if (may_freeze(sb, who)) {
			freeze_holds(sb, who)++;
			err = 0;
		}
		mutex_unlock(&h->freeze_mutex);
		return err;
	}
	sb->s_writers.frozen.store(SB_FREEZE_WRITE);
	wait_event(h->wait_drain, sb->s_writers.writers.load() == 0);
	sb->s_writers.frozen.store(SB_FREEZE_PAGEFAULT);
	// No writer is left, so nothing is dirty once this returns.
	int err = sync_filesystem(sb);
	if (!err) {
		sb->s_writers.frozen.store(SB_FREEZE_FS);
		if (sb->s_op && sb->s_op->freeze_fs)
			err = sb->s_op->freeze_fs(sb);
	}
	if (err) {
		unfreeze_writers(sb);
	} else {
		sb->s_writers.frozen.store(SB_FREEZE_COMPLETE);
		sb->s_writers.freeze_count++;
		freeze_holds(sb, who) = 1;
	}
	mutex_unlock(&h->freeze_mutex);
	return err;
}

int thaw_super(struct super_block *sb, enum freeze_holder who)
{
	SuperHost *h = sb->s_host;
	if (WARN_ON(!one_holder_kind(who)))
		return -EINVAL;
	mutex_lock(&h->freeze_mutex);
	int err = 0;
	if (sb->s_writers.frozen.load() != SB_FREEZE_COMPLETE || !may_unfreeze(sb, who)) {
		err = -EINVAL;
		goto out;
	}
	freeze_holds(sb, who)--;
	// Another hold keeps the filesystem frozen.
	if (sb->s_writers.freeze_kcount || sb->s_writers.freeze_ucount)
		goto out;
	if (sb->s_op && sb->s_op->unfreeze_fs) {
		err = sb->s_op->unfreeze_fs(sb);
		if (err) {
			freeze_holds(sb, who)++;
			goto out;
		}
	}
	unfreeze_writers(sb);
out:
	mutex_unlock(&h->freeze_mutex);
	return err;
}

int bdev_freeze(struct block_device *bdev)
{
	int error = 0;
	might_sleep();
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (atomic_inc_return(&bdev->bd_fsfreeze_count) > 1) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return 0;
	}
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->freeze) {
		// The holder's freeze releases bd_holder_lock.
		error = bdev->bd_holder_ops->freeze(bdev);
	} else {
		mutex_unlock(&bdev->bd_holder_lock);
		error = sync_blockdev(bdev);
	}
	if (error)
		atomic_dec(&bdev->bd_fsfreeze_count);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

int bdev_thaw(struct block_device *bdev)
{
	int error = -EINVAL;
	might_sleep();
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	int count = atomic_read(&bdev->bd_fsfreeze_count);
	if (count <= 0)
		goto out;
	atomic_dec(&bdev->bd_fsfreeze_count);
	error = 0;
	if (count > 1)
		goto out;
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->thaw)
		error = bdev->bd_holder_ops->thaw(bdev);
	else
		mutex_unlock(&bdev->bd_holder_lock);
	if (error)
		atomic_inc(&bdev->bd_fsfreeze_count);
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

namespace kmodel {

namespace {

struct super_block *alloc_super(struct block_device *bdev, const struct file_system_type *type)
{
	auto *sb = new super_block{};
	sb->s_dev = bdev->bd_dev;
	sb->s_bdev = bdev;
	sb->s_type = type;
	snprintf(sb->s_id, sizeof(sb->s_id), "%s", bdev_name(bdev));
	auto *h = new SuperHost{};
	init_waitqueue_head(&h->wait_unfrozen);
	init_waitqueue_head(&h->wait_drain);
	mutex_init(&h->freeze_mutex);
	sb->s_host = h;
	return sb;
}

void free_super(struct super_block *sb)
{
	delete sb->s_host;
	delete sb;
}

// Opens the device with sb as its holder, unless it is frozen.
int claim_device(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	int err = 0;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (atomic_read(&bdev->bd_fsfreeze_count) > 0) {
		err = -EBUSY;
		goto out;
	}
	{
		struct file *file = bdev_file_open_by_dev(bdev->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, sb,
							  &fs_holder_ops);
		if (IS_ERR(file)) {
			err = (int)PTR_ERR(file);
			goto out;
		}
		sb->s_host->bdev_file = file;
	}
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return err;
}

void release_device(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	struct file *file = sb->s_host->bdev_file;
	sb->s_host->bdev_file = nullptr;
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	// The last reference of a removed disk may go with it.
	bdev_fput(file);
}

} // namespace

struct super_block *mount(struct block_device *bdev, const struct file_system_type *type, unsigned int blocksize,
			  void *data)
{
	might_sleep();
	if (!valid_blocksize(bdev, blocksize))
		return static_cast<struct super_block *>(ERR_PTR(-EINVAL));
	struct super_block *sb = alloc_super(bdev, type);
	int err = claim_device(sb);
	if (err)
		goto out_free;
	sb_set_blocksize(sb, (int)blocksize);
	if (type && type->fill_super) {
		err = type->fill_super(sb, data);
		if (err)
			goto out_release;
	}
	return sb;

out_release:
	release_device(sb);
out_free:
	free_super(sb);
	return static_cast<struct super_block *>(ERR_PTR(err));
}

int unmount(struct super_block *sb)
{
	might_sleep();
	struct block_device *bdev = sb->s_bdev;
	mutex_lock(&sb->s_host->freeze_mutex);
	if (sb->s_writers.frozen.load() != SB_UNFROZEN) {
		mutex_unlock(&sb->s_host->freeze_mutex);
		return -EBUSY;
	}
	int err = sync_filesystem(sb);
	if (sb->s_op && sb->s_op->put_super)
		sb->s_op->put_super(sb);
	mutex_unlock(&sb->s_host->freeze_mutex);
	// The last user of the device goes: its cache goes with it.
	truncate_inode_pages(bdev->bd_mapping, 0);
	release_device(sb);
	free_super(sb);
	return err;
}

struct super_block *super_of_holder(struct block_device *bdev)
{
	if (bdev->bd_holder_ops != &fs_holder_ops)
		return nullptr;
	return static_cast<struct super_block *>(bdev->bd_holder);
}

int fsfreeze_from_user(struct super_block *sb)
{
	might_sleep();
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

int fsthaw_from_user(struct super_block *sb)
{
	might_sleep();
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

} // namespace kmodel
