// A filesystem that lives outside the model: the model mounts it on a
// device so that the device has a holder with a block size, and forwards
// its freeze and thaw to whoever mounted it. It writes nothing itself.
#pragma once
#include "kernel/super.h"

#include <functional>

struct block_device;

namespace kmodel {

// Called in the task that freezes or thaws the device (bdev_freeze and
// bdev_thaw), with the model's super block frozen (before the thaw's
// writers are let through). 0 or a negative errno: a failed freeze leaves
// the device unfrozen; a failed thaw leaves it frozen, as Linux does.
struct ForwardFsOps {
	std::function<int()> freeze;
	std::function<int()> thaw;
};

// Mounts the forwarding filesystem on bdev. Null on failure, with *err set
// to the negative errno when given (-EBUSY for a device with a holder).
struct super_block *forwardfs_mount(struct block_device *bdev, unsigned int blocksize, ForwardFsOps ops,
				    int *err = nullptr);
// 0, or -EBUSY while frozen (the filesystem stays mounted).
int forwardfs_unmount(struct super_block *sb);
// How many freezes and thaws were forwarded.
unsigned long forwardfs_freezes(struct super_block *sb);
unsigned long forwardfs_thaws(struct super_block *sb);

} // namespace kmodel
