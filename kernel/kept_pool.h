// Freed items kept for the next allocations, as the kernel's per-CPU lists
// keep them: each thread frees into and takes from a slot of its own, and
// full batches move between slots through a depot of a bounded number of
// batches, so that what one thread frees serves another's allocations.
// Shared by the page allocator and the slab caches. Model-internal.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <vector>

namespace kmodel::mm {

template <typename T, unsigned Slots>
	requires std::is_pointer_v<T>
class KeptPool {
public:
	using Batch = std::vector<T>;

	// batch: items a slot hands on at once; max_batches: what the depot holds.
	KeptPool(size_t batch, size_t max_batches) : batch_(batch), max_batches_(max_batches) {}
	KeptPool(const KeptPool &) = delete;
	KeptPool &operator=(const KeptPool &) = delete;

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
			batch = Batch();
		}
		return batch;
	}

	// Hands every kept item to dispose, a batch at a time, and keeps none.
	template <typename Dispose>
	void drain(Dispose dispose)
	{
		for (Slot &slot : slots_) {
			std::lock_guard<std::mutex> guard(slot.mutex);
			dispose(slot.free);
			slot.free.clear();
		}
		std::lock_guard<std::mutex> guard(depot_mutex_);
		for (Batch &batch : depot_)
			dispose(batch);
		depot_.clear();
	}

private:
	struct alignas(64) Slot {
		std::mutex mutex;
		Batch free;
	};

	// A thread keeps its slot for life; threads are spread over the slots
	// in the order they first come.
	Slot &this_slot()
	{
		static std::atomic<unsigned> next{0};
		thread_local unsigned mine = next++ % Slots;
		return slots_[mine];
	}

	bool from_depot(Batch &free)
	{
		std::lock_guard<std::mutex> guard(depot_mutex_);
		if (depot_.empty())
			return false;
		free.swap(depot_.back());
		depot_.pop_back();
		return true;
	}

	const size_t batch_;
	const size_t max_batches_;
	Slot slots_[Slots];
	std::mutex depot_mutex_;
	std::vector<Batch> depot_;	// full batches
};

} // namespace kmodel::mm
