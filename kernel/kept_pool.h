// Freed items kept for the next allocations, as the kernel's per-CPU lists
// keep them: each thread frees into and takes from a slot of its own, and
// full batches move between slots through a depot of a bounded number of
// batches, so that what one thread frees serves another's allocations.
// Shared by the page allocator and the slab caches. Model-internal.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <vector>

namespace kmodel::mm {

// The slot number of this thread in every pool: the lowest one no live
// thread has, so that numbers stay as few as the threads alive at once and
// a slot is never shared between two of them, as a CPU's list is its own.
// Past KEPT_SLOTS threads at once, and in a thread's own exit after its
// number went back, threads share slot 0; its lock keeps that correct.
constexpr unsigned KEPT_SLOTS = 512;

namespace kept_detail {

struct Numbers {
	std::mutex mutex;
	std::vector<bool> taken = std::vector<bool>(KEPT_SLOTS, false);
};

inline Numbers &numbers()
{
	static Numbers *n = new Numbers;	// never destroyed: threads exit after static destructors
	return *n;
}

inline thread_local unsigned this_number = 0;	// 0: none yet
inline thread_local bool number_returned = false;

struct NumberHolder {
	~NumberHolder()
	{
		Numbers &n = numbers();
		std::lock_guard<std::mutex> guard(n.mutex);
		n.taken[this_number] = false;
		this_number = 0;
		number_returned = true;
	}
};

inline unsigned take_number()
{
	if (number_returned)
		return 0;
	{
		Numbers &n = numbers();
		std::lock_guard<std::mutex> guard(n.mutex);
		auto free = std::find(n.taken.begin() + 1, n.taken.end(), false);
		if (free == n.taken.end())
			return 0;
		*free = true;
		this_number = (unsigned)(free - n.taken.begin());
	}
	static thread_local NumberHolder holder;
	(void)holder;
	return this_number;
}

} // namespace kept_detail

inline unsigned kept_slot_number()
{
	unsigned n = kept_detail::this_number;
	return n ? n : kept_detail::take_number();
}

template <typename T>
	requires std::is_pointer_v<T>
class KeptPool {
public:
	using Batch = std::vector<T>;

	// batch: items a slot hands on at once; max_batches: what the depot holds.
	KeptPool(size_t batch, size_t max_batches) : batch_(batch), max_batches_(max_batches) {}
	KeptPool(const KeptPool &) = delete;
	KeptPool &operator=(const KeptPool &) = delete;
	~KeptPool()
	{
		for (auto &slot : slots_)
			delete slot.load(std::memory_order_relaxed);
	}

	// A kept item, or null. An empty slot takes a batch from the depot;
	// with the depot empty too, refill (called under the slot's lock, not
	// the depot's) may fill the slot, and says whether it could.
	template <typename Refill>
	T take(Refill refill)
	{
		Slot &slot = this_slot();
		std::lock_guard<std::mutex> guard(slot.mutex);
		if (slot.free.empty() && !from_depot(slot.free) && (!refill(slot.free) || slot.free.empty()))
			return nullptr;
		T item = slot.free.back();
		slot.free.pop_back();
		return item;
	}

	T take()
	{
		return take([](Batch &) { return false; });
	}

	// Keeps a freed item in this thread's slot; a full slot hands a batch
	// on to the depot. What the depot has no room for comes back for the
	// caller to dispose of (empty when all was kept).
	Batch keep(T item)
	{
		Batch batch;
		{
			Slot &slot = this_slot();
			std::lock_guard<std::mutex> guard(slot.mutex);
			slot.free.push_back(item);
			if (slot.free.size() < 2 * batch_)
				return batch;
			batch.assign(slot.free.end() - batch_, slot.free.end());
			slot.free.resize(slot.free.size() - batch_);
		}
		std::lock_guard<std::mutex> guard(depot_mutex_);
		if (depot_.size() < max_batches_) {
			depot_.push_back(std::move(batch));
			depot_batches_.store(depot_.size(), std::memory_order_relaxed);
			batch = Batch();
		}
		return batch;
	}

	// Hands every kept item to dispose, a batch at a time, and keeps none.
	template <typename Dispose>
	void drain(Dispose dispose)
	{
		for (auto &entry : slots_) {
			Slot *slot = entry.load(std::memory_order_acquire);
			if (!slot)
				continue;
			std::lock_guard<std::mutex> guard(slot->mutex);
			dispose(slot->free);
			slot->free.clear();
		}
		std::lock_guard<std::mutex> guard(depot_mutex_);
		for (Batch &batch : depot_)
			dispose(batch);
		depot_.clear();
		depot_batches_.store(0, std::memory_order_relaxed);
	}

private:
	struct alignas(64) Slot {
		std::mutex mutex;	// the owner's, but for drain and shared slot 0
		Batch free;
	};

	// A slot is made at its number's first use in this pool and stays
	// until the pool goes; a thread that later gets the number takes over
	// what it holds.
	Slot &this_slot()
	{
		std::atomic<Slot *> &entry = slots_[kept_slot_number()];
		if (Slot *slot = entry.load(std::memory_order_acquire))
			return *slot;
		Slot *fresh = new Slot;
		Slot *expected = nullptr;
		if (entry.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
			return *fresh;
		delete fresh;	// slot 0, made by another thread meanwhile
		return *expected;
	}

	// An empty depot is seen without its lock: while the items run out,
	// every allocation of every thread would take it. A batch that comes
	// meanwhile serves the next look.
	bool from_depot(Batch &free)
	{
		if (!depot_batches_.load(std::memory_order_relaxed))
			return false;
		std::lock_guard<std::mutex> guard(depot_mutex_);
		if (depot_.empty())
			return false;
		free.swap(depot_.back());
		depot_.pop_back();
		depot_batches_.store(depot_.size(), std::memory_order_relaxed);
		return true;
	}

	const size_t batch_;
	const size_t max_batches_;
	std::atomic<Slot *> slots_[KEPT_SLOTS] = {};
	std::mutex depot_mutex_;
	std::vector<Batch> depot_;	// full batches
	std::atomic<size_t> depot_batches_{0};	// depot_.size(), changed under depot_mutex_
};

} // namespace kmodel::mm
