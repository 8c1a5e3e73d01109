// The machine's disks: kept in the machine's "block" extension slot and
// removed by a shutdown hook.
#include "kernel/machine_block.h"
#include "kernel/time.h"

namespace kmodel {

namespace {

// Tracks the emulated disks of a machine and adds, finds, removes and freezes them. The list is
// created on first use, together with a shutdown hook that destroys the disks still in it, newest
// first. Its lock covers the list alone: disks are created and destroyed outside it.
struct MachineDisks {
	std::mutex lock;
	std::vector<EmulatedDisk *> disks;
};

MachineDisks &machine_disks(Machine &machine)
{
	// Makes lookup and creation one step; otherwise two first callers could each install a list
	// and a hook.
	static std::mutex slot_lock;
	std::lock_guard<std::mutex> guard(slot_lock);
	auto disks = machine.extension_as<MachineDisks>("block");
	if (disks)
		return *disks;
	auto fresh = std::make_shared<MachineDisks>();
	machine.set_extension("block", fresh);
	MachineDisks *raw = fresh.get();
	// The raw pointer stays valid because Machine::shutdown clears the extensions after the hooks.
	machine.add_shutdown_hook([raw] {
		std::vector<EmulatedDisk *> left;
		{
			std::lock_guard<std::mutex> g(raw->lock);
			left.swap(raw->disks);
		}
		for (auto it = left.rbegin(); it != left.rend(); ++it)
			EmulatedDisk::destroy(*it);
	});
	return *raw;
}

EmulatedDisk *add_disk_to(Machine &machine, const EmulatedDiskOptions &opts, int *err)
{
	MachineDisks &md = machine_disks(machine);
	EmulatedDisk *disk = EmulatedDisk::create(opts, err);
	if (!disk)
		return nullptr;
	std::lock_guard<std::mutex> guard(md.lock);
	md.disks.push_back(disk);
	return disk;
}

} // namespace

EmulatedDisk *add_ram_disk(Machine &machine, EmulatedDiskOptions opts, int *err)
{
	opts.image_path.clear();
	return add_disk_to(machine, opts, err);
}

EmulatedDisk *add_image_disk(Machine &machine, const EmulatedDiskOptions &opts, int *err)
{
	if (opts.image_path.empty()) {
		if (err)
			*err = -EINVAL;
		return nullptr;
	}
	return add_disk_to(machine, opts, err);
}

EmulatedDisk *find_disk(Machine &machine, const std::string &name)
{
	MachineDisks &md = machine_disks(machine);
	std::lock_guard<std::mutex> guard(md.lock);
	// Among disks with equal names the one added first is found.
	for (EmulatedDisk *disk : md.disks)
		if (disk->name() == name)
			return disk;
	return nullptr;
}

void remove_disk(Machine &machine, EmulatedDisk *disk)
{
	MachineDisks &md = machine_disks(machine);
	{
		std::lock_guard<std::mutex> guard(md.lock);
		auto it = std::find(md.disks.begin(), md.disks.end(), disk);
		// A disk that is not in the list is left untouched, so the pointer is only compared.
		if (it == md.disks.end())
			return;
		// Taken off the list before it is destroyed, so neither find_disk nor the shutdown hook
		// can reach it any more.
		md.disks.erase(it);
	}
	EmulatedDisk::destroy(disk);
}

bool freeze_disk_queue(Machine &machine, EmulatedDisk *disk, const std::function<void()> &while_frozen,
		       long timeout_ms)
{
	struct request_queue *q = disk->disk()->queue;
	// Capturing while_frozen by reference works because join waits for the process before this
	// function returns.
	auto writer = machine.start_process(
		[q, &while_frozen, timeout_ms] {
			blk_freeze_queue_start(q);
			bool drained = blk_mq_freeze_queue_wait_timeout(q, msecs_to_jiffies((unsigned)timeout_ms)) != 0;
			if (drained && while_frozen)
				while_frozen();
			blk_mq_unfreeze_queue(q);
			return drained ? 0 : 1;
		},
		{.comm = "sysfs-writer"});
	return writer->join() == 0;
}

} // namespace kmodel
