// Disks on a machine: one call adds an emulated disk with its partitions;
// the machine removes every disk still there when it shuts down.
#pragma once
#include "kernel/types.h"
#include "kernel/disk_emul.h"
#include "kernel/machine.h"
#include <functional>

namespace kmodel {

// A RAM-backed disk (opts.image_path is ignored). Null on failure, with
// *err set to the negative errno when err is given.
EmulatedDisk *add_ram_disk(Machine &machine, EmulatedDiskOptions opts, int *err = nullptr);
// An image-file-backed disk: opts.image_path is created (or extended) to
// opts.size bytes.
EmulatedDisk *add_image_disk(Machine &machine, const EmulatedDiskOptions &opts, int *err = nullptr);
// The machine's disk of that name, or null.
EmulatedDisk *find_disk(Machine &machine, const std::string &name);
// Removes a disk now (del_gendisk and the hardware's end); open handles
// stay valid until closed.
void remove_disk(Machine &machine, EmulatedDisk *disk);

// Freezes the disk's request queue as a write to one of its queue
// attributes in sysfs does (a scheduler or queue-limit change): in a user
// process of its own, blk_freeze_queue_start, the wait for everything
// inside the queue to leave, while_frozen (the change), then
// blk_mq_unfreeze_queue. Submissions meanwhile wait for the thaw. False
// when the queue did not drain within timeout_ms of model time (the
// queue is thawed again all the same, so that waiters go on).
bool freeze_disk_queue(Machine &machine, EmulatedDisk *disk, const std::function<void()> &while_frozen = {},
		       long timeout_ms = 30000);

} // namespace kmodel
