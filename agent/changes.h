// Change tracking between backups. A drainer thread of the agent takes
// the driver's change records (V2 form) while tracking runs and folds them
// into one block bitmap per tracked device, so its memory is bounded by the
// devices' sizes and never by the number of writes.
//
// The boundary between two backups of a device: changes drained before
// the start request of snapshot N+1 belong to incremental N+1; changes
// drained after that request may lie on either side of its freeze, so
// they go into incremental N+1 and also into N+2.
#pragma once
#include "agent/ztk_agent.h"
#include "kernel/process.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ztk {

// Changed blocks of one device, one bit per block.
class ChangeSet {
public:
	ChangeSet() = default;
	ChangeSet(u64 device_bytes, u32 block_size);

	// Marks the blocks that sectors [start, start + count) touch.
	void add_sectors(u64 start_sector, u64 nr_sectors);
	void add(const ChangeSet &other);
	bool test(u64 block) const { return block < nr_blocks_ && (bits_[block / 64] >> (block % 64)) & 1; }
	u64 count() const;
	u64 nr_blocks() const { return nr_blocks_; }
	u32 block_size() const { return block_size_; }
	// Changed runs of blocks, as [first, first + length) pairs.
	std::vector<std::pair<u64, u64>> runs() const;
	size_t memory_bytes() const { return bits_.size() * sizeof(u64); }

private:
	u64 nr_blocks_ = 0;
	u32 block_size_ = 4096;
	std::vector<u64> bits_;
};

// A device's changes since the backup they are relative to.
struct TrackedChanges {
	ChangeSet changes;
	std::string base;	// the image checksum of that backup; empty: none yet
	std::string lost;	// why the changes are incomplete; empty while complete
};

// Changes of the snapshot N+1 being started: what the incremental copies.
struct SnapshotChanges {
	ChangeSet changes;
	std::string base;
	std::string lost;
};

struct DrainerStats {
	u64 drains = 0;
	u64 records = 0;
	int last_inqueue = 0;
	bool tracking = true;
};

class Drainer {
public:
	// control must stay open while the drainer runs.
	explicit Drainer(ControlDevice &control) : control_(control) {}
	~Drainer();
	Drainer(const Drainer &) = delete;
	Drainer &operator=(const Drainer &) = delete;

	// Starts the drainer thread in the calling agent process.
	void start();
	// Ends the thread (after a last drain of what is queued).
	void stop();
	bool running() const { return thread_ != nullptr; }

	// Tracks a device (by major and minor) from now on; nothing is known
	// of its earlier changes, so the next backup of it is a full one.
	void track(const BlockDevice &device, u32 block_size);
	// Writes through a snapshot disk count as changes of its source.
	void map_snapshot(int snapshot_id, const BlockDevice &source);
	// After the snapshot's stop and a flush: its id may name another's.
	void unmap_snapshot(int snapshot_id);
	// Drains every record queued before the call; false when the drainer
	// does not run.
	bool flush();

	// Right before the start request of a snapshot of device: the changes
	// since the device's base move into the snapshot's set, and every
	// later change goes into both.
	void begin_snapshot(const BlockDevice &device);
	// After the start reply and a flush: the snapshot's set, fixed.
	SnapshotChanges end_snapshot(const BlockDevice &device);
	// The start or the backup failed: the snapshot's changes go back.
	void abort_snapshot(const BlockDevice &device, SnapshotChanges changes);
	// The backup of the snapshot was written: changes now count from it.
	void set_base(const BlockDevice &device, const std::string &base);
	// Marks every tracked device's changes incomplete.
	void mark_lost(const std::string &why);

	std::optional<TrackedChanges> tracked(const BlockDevice &device) const;
	DrainerStats stats() const;
	// The drainer's memory for change sets, in bytes.
	size_t memory_bytes() const;

private:
	using DevKey = std::pair<u64, u64>;
	struct Device {
		TrackedChanges now;
		std::optional<SnapshotChanges> starting;
	};
	int loop();
	int drain_once(bool wait);
	void fold(const std::vector<struct change_record_usr_v2> &records, size_t n, bool tracking);
	void lose_all(const std::string &why);	// with mutex_ held

	ControlDevice &control_;
	kmodel::UserThreadRef thread_;
	mutable std::mutex mutex_;
	std::condition_variable cond_;
	std::map<DevKey, Device> devices_;
	std::map<int, DevKey> snapshots_;
	bool stopping_ = false;
	u64 flush_requested_ = 0;
	u64 flush_done_ = 0;
	DrainerStats stats_;
	std::vector<struct change_record_usr_v2> slots_;
};

} // namespace ztk
