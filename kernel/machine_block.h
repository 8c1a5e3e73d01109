// Disks on a machine: one call adds an emulated disk with its partitions;
// the machine removes every disk still there when it shuts down.
#pragma once
#include "kernel/types.h"
#include "kernel/disk_emul.h"
#include "kernel/machine.h"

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

} // namespace kmodel
