// The sparse pointer array. Readers and writers meet under one host
// mutex, which stands in for RCU: a reader never waits for long and may
// run in any context.
#include "kernel/xarray.h"
#include "kernel/sched.h"

#include <map>
#include <mutex>

namespace kmodel {
// Keeps the entries in an ordered map from index to pointer, with each lookup or change made under
// the array's own lock. The ordering is what lets the two find calls step through a sparse range,
// passing the index of one hit to the next call. The array must be set up by xa_init before use.
struct XaHost {
	std::mutex lock;
	std::map<unsigned long, void *> entries;
};
} // namespace kmodel

void xa_init(struct xarray *xa)
{
	xa->host = new kmodel::XaHost;
}

void xa_destroy(struct xarray *xa)
{
	// Frees the map only; the objects its entries point to stay with their owner.
	delete xa->host;
	xa->host = nullptr;
}

void *xa_load(struct xarray *xa, unsigned long index)
{
	std::lock_guard<std::mutex> guard(xa->host->lock);
	auto it = xa->host->entries.find(index);
	return it == xa->host->entries.end() ? nullptr : it->second;
}

int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t)
{
	std::lock_guard<std::mutex> guard(xa->host->lock);
	// emplace leaves an existing entry untouched.
	return xa->host->entries.emplace(index, entry).second ? 0 : -EBUSY;
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	std::lock_guard<std::mutex> guard(xa->host->lock);
	auto it = xa->host->entries.find(index);
	if (it == xa->host->entries.end())
		return nullptr;
	void *entry = it->second;
	xa->host->entries.erase(it);
	return entry;
}

void *xa_find(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t)
{
	std::lock_guard<std::mutex> guard(xa->host->lock);
	// lower_bound includes *index itself: with entries 1 and 5, starting at 1 finds 1, while
	// xa_find_after finds 5.
	auto it = xa->host->entries.lower_bound(*index);
	if (it == xa->host->entries.end() || it->first > max)
		return nullptr;
	*index = it->first;
	return it->second;
}

void *xa_find_after(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t)
{
	std::lock_guard<std::mutex> guard(xa->host->lock);
	auto it = xa->host->entries.upper_bound(*index);
	if (it == xa->host->entries.end() || it->first > max)
		return nullptr;
	*index = it->first;
	return it->second;
}

