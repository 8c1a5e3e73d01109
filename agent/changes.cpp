// The change sets and the drainer thread.
#include "agent/changes.h"

#include <bit>
#include <cerrno>

namespace ztk {

namespace {

// Also the value by which drain_once() tells loop() that more records may be queued.
constexpr size_t kDrainSlots = 1024;
// Records with this major come from a snapshot disk, and their minor is the snapshot's id.
constexpr u64 kSnapshotMajor = 121;

} // namespace

// Rounds up twice, to blocks and to 64-bit words: 10000 bytes in 4096-byte blocks make 3 blocks in
// one word.
ChangeSet::ChangeSet(u64 device_bytes, u32 block_size)
	: nr_blocks_((device_bytes + block_size - 1) / block_size), block_size_(block_size),
	  bits_((nr_blocks_ + 63) / 64, 0)
{
}

void ChangeSet::add_sectors(u64 start_sector, u64 nr_sectors)
{
	// Without this test an empty range at sector 0 would underflow in the computation of last.
	if (!nr_sectors || !nr_blocks_)
		return;
	u64 first = start_sector * 512 / block_size_;
	// Takes the block of the range's last byte. Sectors 7 and 8 are bytes 3584 to 4607, so with
	// 4096-byte blocks they mark blocks 0 and 1.
	u64 last = ((start_sector + nr_sectors) * 512 - 1) / block_size_;
	if (last >= nr_blocks_)
		last = nr_blocks_ - 1;
	for (u64 b = first; b <= last; b++)
		bits_[b / 64] |= 1ull << (b % 64);
}

void ChangeSet::add(const ChangeSet &other)
{
	// An empty set takes over the other's size and block size too. Otherwise words are merged by
	// position, which is meaningful only for equal block sizes.
	if (bits_.empty()) {
		*this = other;
		return;
	}
	for (size_t i = 0; i < bits_.size() && i < other.bits_.size(); i++)
		bits_[i] |= other.bits_[i];
}

u64 ChangeSet::count() const
{
	u64 n = 0;
	for (u64 word : bits_)
		n += (u64)std::popcount(word);
	return n;
}

// Pairs are first block and length, in ascending order: changed blocks 2, 3, 4 and 9 give (2, 3)
// and (9, 1).
std::vector<std::pair<u64, u64>> ChangeSet::runs() const
{
	std::vector<std::pair<u64, u64>> out;
	for (u64 b = 0; b < nr_blocks_; b++) {
		if (!test(b))
			continue;
		u64 first = b;
		while (b + 1 < nr_blocks_ && test(b + 1))
			b++;
		out.emplace_back(first, b + 1 - first);
	}
	return out;
}

Drainer::~Drainer()
{
	stop();
}

void Drainer::start()
{
	if (thread_)
		return;
	stopping_ = false;
	slots_.assign(kDrainSlots, {});
	thread_ = kmodel::start_thread([this] { return loop(); });
}

void Drainer::stop()
{
	if (!thread_)
		return;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		stopping_ = true;
	}
	// Wakes the thread if it is waiting in the driver for records, so that it sees stopping_;
	// without this the join could wait until the next write.
	control_.unblock_change_records();
	thread_->join();
	thread_.reset();
	cond_.notify_all();
}

void Drainer::track(const BlockDevice &device, u32 block_size)
{
	std::lock_guard<std::mutex> guard(mutex_);
	DevKey key{device.major, device.minor};
	if (!devices_.count(key))
		devices_[key].now.changes = ChangeSet(device.bytes, block_size);
}

void Drainer::map_snapshot(int snapshot_id, const BlockDevice &source)
{
	std::lock_guard<std::mutex> guard(mutex_);
	snapshots_[snapshot_id] = {source.major, source.minor};
}

void Drainer::unmap_snapshot(int snapshot_id)
{
	std::lock_guard<std::mutex> guard(mutex_);
	snapshots_.erase(snapshot_id);
}

// Each call takes a number and waits until the loop has finished a drain that began after seeing
// it. One drain can serve several callers: if it saw request 6, it also completes request 5.
bool Drainer::flush()
{
	std::unique_lock<std::mutex> guard(mutex_);
	if (!thread_ || stopping_)
		return false;
	u64 target = ++flush_requested_;
	// The mutex is released around the driver call, since the drainer thread needs it to fold
	// records and to answer the request.
	guard.unlock();
	control_.unblock_change_records();
	guard.lock();
	cond_.wait(guard, [&] { return flush_done_ >= target || stopping_; });
	return flush_done_ >= target;
}

void Drainer::begin_snapshot(const BlockDevice &device)
{
	std::lock_guard<std::mutex> guard(mutex_);
	Device &d = devices_[{device.major, device.minor}];
	// The fresh set keeps the block size chosen in track(). Its base stays empty until set_base()
	// or abort_snapshot() fills it in.
	u32 block_size = d.now.changes.block_size();
	d.starting = SnapshotChanges{std::move(d.now.changes), d.now.base, d.now.lost};
	d.now = TrackedChanges{ChangeSet(device.bytes, block_size), "", ""};
}

SnapshotChanges Drainer::end_snapshot(const BlockDevice &device)
{
	std::lock_guard<std::mutex> guard(mutex_);
	Device &d = devices_[{device.major, device.minor}];
	SnapshotChanges out = d.starting ? std::move(*d.starting) : SnapshotChanges{};
	d.starting.reset();
	return out;
}

void Drainer::abort_snapshot(const BlockDevice &device, SnapshotChanges changes)
{
	std::lock_guard<std::mutex> guard(mutex_);
	Device &d = devices_[{device.major, device.minor}];
	// A set still held here means the start failed before end_snapshot(), and it replaces the
	// argument. Otherwise the argument is the set end_snapshot() gave out. Either way it is merged
	// into what was gathered since, so no change is dropped.
	if (d.starting) {
		changes = std::move(*d.starting);
		d.starting.reset();
	}
	d.now.changes.add(changes.changes);
	d.now.base = changes.base;
	if (d.now.lost.empty())
		d.now.lost = changes.lost;
}

void Drainer::set_base(const BlockDevice &device, const std::string &base)
{
	std::lock_guard<std::mutex> guard(mutex_);
	// The lost text stays as it is: a loss during the copy still makes the next backup a full one.
	devices_[{device.major, device.minor}].now.base = base;
}

void Drainer::mark_lost(const std::string &why)
{
	std::lock_guard<std::mutex> guard(mutex_);
	lose_all(why);
}

void Drainer::lose_all(const std::string &why)
{
	for (auto &[key, d] : devices_) {
		// Keeps the first reason, the one that made the set incomplete.
		if (d.now.lost.empty())
			d.now.lost = why;
		if (d.starting && d.starting->lost.empty())
			d.starting->lost = why;
	}
}

std::optional<TrackedChanges> Drainer::tracked(const BlockDevice &device) const
{
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = devices_.find({device.major, device.minor});
	if (it == devices_.end())
		return std::nullopt;
	return it->second.now;
}

DrainerStats Drainer::stats() const
{
	std::lock_guard<std::mutex> guard(mutex_);
	return stats_;
}

size_t Drainer::memory_bytes() const
{
	std::lock_guard<std::mutex> guard(mutex_);
	size_t n = 0;
	for (const auto &[key, d] : devices_)
		n += d.now.changes.memory_bytes() + (d.starting ? d.starting->changes.memory_bytes() : 0);
	return n;
}

// One drain: the number of records taken, or a negative errno.
int Drainer::drain_once(bool wait)
{
	// Unblocking beforehand keeps the request below from waiting when nothing is queued.
	if (!wait)
		control_.unblock_change_records();
	struct change_recrod_request_v2 reply;
	int n = control_.get_changed_records_v2(&slots_, &reply);
	// Taken only after the driver call, which may wait for long; holding the mutex there would
	// stall every other method.
	std::lock_guard<std::mutex> guard(mutex_);
	stats_.drains++;
	if (n < 0) {
		lose_all("a drain of change records failed (" + errno_text(n) + "); the records it took are lost");
		return n;
	}
	stats_.records += (u64)n;
	stats_.last_inqueue = reply.inqueue;
	stats_.tracking = reply.tracking != 0;
	fold(slots_, (size_t)n, reply.tracking != 0);
	// Reports a full batch whenever records remain queued, even if fewer were taken, so that the
	// loop drains again.
	return reply.inqueue > 0 ? (int)kDrainSlots : n;
}

// With mutex_ held.
void Drainer::fold(const std::vector<struct change_record_usr_v2> &records, size_t n, bool tracking)
{
	if (!tracking)
		lose_all("the driver reported change tracking lost (a write went unrecorded)");
	for (size_t i = 0; i < n; i++) {
		const auto &r = records[i];
		DevKey key{r.major, r.minor};
		// A write to a snapshot disk is charged to its source at the same sectors. Records of
		// unmapped snapshots and of untracked devices are skipped.
		if (r.major == kSnapshotMajor) {
			auto it = snapshots_.find((int)r.minor);
			if (it == snapshots_.end())
				continue;
			key = it->second;
		}
		auto it = devices_.find(key);
		if (it == devices_.end())
			continue;
		it->second.now.changes.add_sectors(r.start_sector, r.num_sectors);
		if (it->second.starting)
			it->second.starting->changes.add_sectors(r.start_sector, r.num_sectors);
	}
}

int Drainer::loop()
{
	for (;;) {
		u64 target;
		bool stopping;
		{
			std::lock_guard<std::mutex> guard(mutex_);
			target = flush_requested_;
			stopping = stopping_;
		}
		// Only this thread writes flush_done_, so it can be read here without the mutex.
		if (target > flush_done_ || stopping) {
			// Everything queued before the request, without waiting.
			while (drain_once(false) == (int)kDrainSlots)
				;
			std::lock_guard<std::mutex> guard(mutex_);
			// Stores the number seen before the drain, not the current one: a request that arrived
			// meanwhile gets a round of its own.
			flush_done_ = target;
			cond_.notify_all();
			if (stopping)
				return 0;
			continue;
		}
		drain_once(true);
	}
}

} // namespace ztk
