// kiocb and iov_iter: the arguments of read_iter / write_iter.
//
// An ITER_IOVEC iterator walks user iovecs of the current task and copies
// with copy_to_user / copy_from_user, so a bad user address gives a short
// copy, never a crash. An ITER_KVEC iterator walks kernel buffers.
#pragma once
#include "kernel/types.h"
#include "kernel/fs.h"
#include <sys/uio.h>

#define READ 0
#define WRITE 1
#define ITER_SOURCE 1	// data flows out of the iterator (a write)
#define ITER_DEST 0	// data flows into the iterator (a read)

#define IOCB_HIPRI (1 << 0)
#define IOCB_DSYNC (1 << 1)
#define IOCB_SYNC (1 << 2)
#define IOCB_NOWAIT (1 << 3)
#define IOCB_APPEND (1 << 4)
#define IOCB_ATOMIC (1 << 6)
#define IOCB_EVENTFD (1 << 16)
#define IOCB_DIRECT (1 << 17)
#define IOCB_WRITE (1 << 18)
#define IOCB_WAITQ (1 << 19)
#define IOCB_NOIO (1 << 20)

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret);
	void *private_data;
	int ki_flags;
	u16 ki_ioprio;
};

// IOCB_* flags that a file's open flags imply.
static inline int iocb_flags(const struct file *file)
{
	int res = 0;
	if (file->f_flags & O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= IOCB_DIRECT;
	if (file->f_flags & O_DSYNC)
		res |= IOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		res |= IOCB_SYNC;
	return res;
}

int get_current_ioprio(void);

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = (int)filp->f_iocb_flags;
	kiocb->ki_ioprio = (u16)get_current_ioprio();
}

static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return !kiocb->ki_complete; }

struct kvec {
	void *iov_base;
	size_t iov_len;
};

enum iter_type : u8 {
	ITER_UBUF,
	ITER_IOVEC,
	ITER_BVEC,
	ITER_KVEC,
	ITER_DISCARD,
};

struct iov_iter {
	u8 iter_type;
	bool data_source;	// ITER_SOURCE
	size_t iov_offset;	// into the current segment
	union {
		const struct iovec *__iov;
		const struct kvec *kvec;
	};
	size_t count;		// bytes left
	unsigned long nr_segs;	// segments left, the current one included
};

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);

// Copy up to bytes and advance; return the bytes copied (short when a
// user address faults or the iterator runs out).
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
// The addresses and lengths of what is left, or-ed together: aligned to a
// power of two when every segment starts and ends on it.
unsigned long iov_iter_alignment(const struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->data_source ? WRITE : READ; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->iter_type == ITER_KVEC; }
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = count;
}

// The file's read_iter / write_iter with a synchronous kiocb at *pos, as
// the read and write system calls drive them.
ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos);
ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos);
