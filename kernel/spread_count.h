// A count that each thread changes on a cache line of its own and that is
// summed when read, as the kernel's per-CPU counters are: for statistics
// and leak checks that read it when nothing else runs, on paths that every
// thread takes. A read while threads change it may be off by the changes
// under way. Model-internal.
#pragma once
#include <atomic>

namespace kmodel {

class SpreadCount {
public:
	void add(long d) { slots_[slot()].v.fetch_add(d, std::memory_order_relaxed); }
	SpreadCount &operator+=(long d)
	{
		add(d);
		return *this;
	}
	SpreadCount &operator-=(long d)
	{
		add(-d);
		return *this;
	}
	void operator++() { add(1); }
	void operator--() { add(-1); }
	void operator++(int) { add(1); }
	void operator--(int) { add(-1); }
	long load() const
	{
		long n = 0;
		for (const Slot &s : slots_)
			n += s.v.load(std::memory_order_relaxed);
		return n;
	}
	void reset()
	{
		for (Slot &s : slots_)
			s.v.store(0, std::memory_order_relaxed);
	}

private:
	static constexpr unsigned SLOTS = 64;
	struct alignas(64) Slot {
		std::atomic<long> v{0};
	};
	static unsigned slot()
	{
		static std::atomic<unsigned> next{0};
		thread_local unsigned mine = next++ % SLOTS;
		return mine;
	}
	Slot slots_[SLOTS];
};

} // namespace kmodel
