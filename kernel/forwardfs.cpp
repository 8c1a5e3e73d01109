// The forwarding filesystem: its super operations call the functions its
// mounter gave, and count the calls.
#include "kernel/forwardfs.h"
#include "kernel/blkdev.h"

namespace kmodel {

namespace {

// Mounts a filesystem whose freeze and thaw run callbacks given at mount time. forwardfs_mount()
// puts the callbacks and two counters in one heap object and hands it to mount() as fill_super
// data; forward_fill_super() stores it in s_fs_info, where the super operations and the counter
// readers find it. forwardfs_unmount() frees it, so the counters must be read before a successful
// unmount.
struct ForwardFsInfo {
	ForwardFsOps ops;
	std::atomic<unsigned long> freezes{0};
	std::atomic<unsigned long> thaws{0};
};

ForwardFsInfo *info_of(struct super_block *sb)
{
	return static_cast<ForwardFsInfo *>(sb->s_fs_info);
}

// Runs the mounter's step, if it gave one, and counts it when it succeeds.
int forward_step(const std::function<int()> &step, std::atomic<unsigned long> *done)
{
	// A missing callback yields 0, so the step still succeeds and is counted.
	int err = step ? step() : 0;
	if (!err)
		(*done)++;
	return err;
}

int forward_freeze(struct super_block *sb)
{
	ForwardFsInfo *fi = info_of(sb);
	return forward_step(fi->ops.freeze, &fi->freezes);
}

int forward_thaw(struct super_block *sb)
{
	ForwardFsInfo *fi = info_of(sb);
	return forward_step(fi->ops.thaw, &fi->thaws);
}

const struct super_operations forward_super_ops = {
	.freeze_fs = forward_freeze,
	.unfreeze_fs = forward_thaw,
	.sync_fs = nullptr,
	.put_super = nullptr,
};

int forward_fill_super(struct super_block *sb, void *data)
{
	sb->s_op = &forward_super_ops;
	sb->s_fs_info = data;
	return 0;
}

const struct file_system_type forward_fs_type = {
	.name = "forwardfs",
	.fill_super = forward_fill_super,
};

} // namespace

struct super_block *forwardfs_mount(struct block_device *bdev, unsigned int blocksize, ForwardFsOps ops, int *err)
{
	auto *fi = new ForwardFsInfo{};
	fi->ops = std::move(ops);
	struct super_block *sb = mount(bdev, &forward_fs_type, blocksize, fi);
	if (IS_ERR(sb)) {
		if (err)
			*err = (int)PTR_ERR(sb);
		delete fi;
		return nullptr;
	}
	return sb;
}

int forwardfs_unmount(struct super_block *sb)
{
	// Fetched first so that sb is not touched after unmount().
	ForwardFsInfo *fi = info_of(sb);
	int err = unmount(sb);
	// The filesystem is still mounted here and its operations still use fi, so it must not be
	// freed.
	if (err == -EBUSY)
		return err;
	delete fi;
	return err;
}

unsigned long forwardfs_freezes(struct super_block *sb)
{
	return info_of(sb)->freezes.load();
}

unsigned long forwardfs_thaws(struct super_block *sb)
{
	return info_of(sb)->thaws.load();
}

} // namespace kmodel
