// A sparse array of pointers indexed by unsigned long, read without locks
// (the model's stand-in for the RCU-read side) and changed by its owner.
// A disk's partitions are in its part_tbl by partition number.
#pragma once
#include "kernel/rcupdate.h"
#include "kernel/types.h"
#include "kernel/gfp.h"

namespace kmodel {
struct XaHost;
}

struct xarray {
	kmodel::XaHost *host;
};

typedef unsigned int xa_mark_t;
#define XA_PRESENT ((xa_mark_t)8U)

void xa_init(struct xarray *xa);
void xa_destroy(struct xarray *xa);
void *xa_load(struct xarray *xa, unsigned long index);
// 0, or -EBUSY when the index holds an entry already.
int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
// The first entry at *index or after it, up to max; *index is set to its index.
void *xa_find(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
// The first entry after *index, up to max; *index is set to its index.
void *xa_find_after(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);

#define xa_for_each_range(xa, index, entry, start, last)                          \
	for ((index) = (start), (entry) = (decltype(entry))xa_find((xa), &(index), (last), XA_PRESENT); (entry); \
	     (entry) = (decltype(entry))xa_find_after((xa), &(index), (last), XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)

