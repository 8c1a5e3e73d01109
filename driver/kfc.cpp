// The unit kfc: the service thread's backing-file access. Every transfer
// goes through a buffer in the calling thread's address space: a read fills
// a window of the file into it, writes accumulate in it and reach the file
// one window at a time.
#include "driver/kfc.h"
#include "kernel/atomic.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "driver/log.h"

get_task_ioprio_fn get_task_ioprio_ptr;

/* ---- the file's own operations ---- */

/* What the kernel's __get_task_ioprio gives for p. */
static inline int get_task_ioprio_wrapper(struct task_struct *p)
{
	int prio, level, ioclass;

	if (!p->io_context)
		return 0;
	prio = p->io_context->ioprio;
	if (IOPRIO_PRIO_CLASS(prio) != IOPRIO_CLASS_NONE)
		return prio;
	level = (p->static_prio - MAX_RT_PRIO) / 5;
	if (level >= 8)
		return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
	if (p->policy == SCHED_IDLE)
		ioclass = IOPRIO_CLASS_IDLE;
	else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		ioclass = IOPRIO_CLASS_RT;
	else
		ioclass = IOPRIO_CLASS_BE;
	return IOPRIO_PRIO_VALUE(ioclass, level);
}

void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *filp)
{
	get_task_ioprio_fn get_ioprio = READ_ONCE(get_task_ioprio_ptr);

	memset(kiocb, 0, sizeof(*kiocb));
	kiocb->ki_filp = filp;
	kiocb->ki_flags = iocb_flags(filp);
	kiocb->ki_ioprio = (u16)(get_ioprio ? get_ioprio(current) : get_task_ioprio_wrapper(current));
}

/* One synchronous iter call over a single user segment. */
static ssize_t call_iter(struct file *file, unsigned int direction, char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {.iov_base = buf, .iov_len = len};
	struct kiocb kiocb;
	struct iov_iter iter;
	ssize_t ret;

	init_sync_kiocb_wrapper(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iov_iter_init(&iter, direction, &iov, 1, len);
	if (direction == ITER_DEST)
		ret = file->f_op->read_iter(&kiocb, &iter);
	else
		ret = file->f_op->write_iter(&kiocb, &iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return call_iter(file, ITER_DEST, buf, len, ppos);
}

ssize_t write_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	return call_iter(file, ITER_SOURCE, buf, len, ppos);
}

/*
 * read and write overload the C library's names: they take a struct file,
 * so no call can mean the other.
 */
static inline ssize_t read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, len, pos);
	if (file->f_op->read_iter)
		return read_iter(file, buf, len, pos);
	LOG_ERROR("I don't know how to read with this file!");
	return -EIO;
}

static inline ssize_t write(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, buf, len, pos);
	if (file->f_op->write_iter)
		return write_iter(file, buf, len, pos);
	LOG_ERROR("I don't know how to write with this file!");
	return -EIO;
}

static void report_failed_transfer(int rw, loff_t position, char __user *m_buf, ssize_t s, ssize_t need,
				   ssize_t count)
{
	unsigned long long at = (unsigned long long)position;

	if (rw) {
		if (count > s)
			LOG_ERROR("An IO error occurred while writing to file: offset %llu, length %ld", at, (long)s);
		else if (count == -ENOSPC)
			LOG_ERROR("Out of space on file: offset %llu, length %ld", at, (long)s);
		else
			LOG_ERROR("An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p", at,
				  (long)s, (long)count, (void *)m_buf);
	} else if (count > s) {
		LOG_ERROR("An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld",
			  at, (long)s, (long)need, (long)count);
	} else {
		LOG_ERROR("An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld", at,
			  (long)s, (long)count, (long)need);
	}
}

ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, ssize_t s, ssize_t need)
{
	loff_t position = pos;
	ssize_t count;

	if (!file) {
		LOG_ERROR("An IO error occurred: file no longer exists.");
		return 0;
	}
	if (rw)
		count = write(file, m_buf, (size_t)s, &position);
	else
		count = read(file, m_buf, (size_t)s, &position);
	/* More than was asked for is as wrong as too little: it would overrun the buffer's window. */
	if (count <= s && (count == s || count >= need))
		return count;
	report_failed_transfer(rw, position, m_buf, s, need, count);
	return 0;
}

void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}

/* ---- the buffer ---- */

static inline loff_t ub_window_start(const struct user_buffer *ub)
{
	return ub->file_pos - ub->pos;
}

static inline void *bvec_kaddr(const struct bio_vec *bvec)
{
	return (char *)page_address(bvec->bv_page) + bvec->bv_offset;
}

/* Writes every held byte out at the window start; with reset the buffer is emptied. 0 or 1. */
static inline int flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t held = ub->pos;
	ssize_t count = buf_to_file_f_op(1, file, (char __user *)ub->addr, ub_window_start(ub), held, held);

	ub->dirty = 0;
	if (reset) {
		ub->used = 0;
		ub->pos = 0;
		ub->file_pos = 0;
	}
	return count < 0 || count != held;
}

/*
 * Fills the buffer from the file at pos; at least size bytes must come. 0 or
 * 1. The buffer is clean here. It is emptied first: a fill that fails may
 * still have overwritten part of it, so the old window is no longer held.
 */
static inline int populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size)
{
	ssize_t count;

	ub->pos = 0;
	ub->file_pos = 0;
	count = buf_to_file_f_op(0, file, (char __user *)ub->addr, pos, ub->size, size);
	if (count < size)
		return 1;
	ub->pos = (int)count;
	ub->file_pos = pos + count;
	return 0;
}

static inline bool ub_holds(const struct user_buffer *ub, loff_t pos, ssize_t size)
{
	return ub->pos > 0 && ub_window_start(ub) <= pos && pos < ub->file_pos && pos + size <= ub->file_pos;
}

/* Overwrites held bytes or appends right after them, within the buffer. */
static inline bool ub_write_fits(const struct user_buffer *ub, loff_t pos, ssize_t size)
{
	loff_t start = ub_window_start(ub);

	return start <= pos && pos <= ub->file_pos && pos + size <= start + ub->size;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	ssize_t size = bvec->bv_len;
	char __user *src;
	int fill;

	for (fill = 0; fill < 2; fill++) {
		if (ub_holds(ub, pos, size)) {
			src = (char __user *)(ub->addr + (unsigned long)(pos - ub_window_start(ub)));
			if (copy_from_user(bvec_kaddr(bvec), src, (unsigned long)size)) {
				LOG_ERROR("Error copying %ld bytes from user space at address %p!", (long)size,
					  (void *)src);
				return 0;
			}
			return size;
		}
		if (ub->dirty && ub->pos && flush_ub(file, ub, 1))
			return -1;
		if (populate_ub(file, ub, pos, size))
			return -1;
	}
	return 0;
}

int fill_ub_quietly(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t len, ssize_t need)
{
	loff_t position = pos;
	ssize_t count;

	ub->pos = 0;
	ub->file_pos = 0;
	if (!file || len > ub->size || (!file->f_op->read && !file->f_op->read_iter))
		return 1;
	count = read(file, (char __user *)ub->addr, (size_t)len, &position);
	if (count < need || count > len)
		return 1;
	ub->pos = (int)count;
	ub->file_pos = pos + count;
	return 0;
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	ssize_t size = bvec->bv_len;
	unsigned long dest = ub->addr;
	loff_t file_diff = 0;
	bool new_window = true;

	if (ub->pos) {
		if (ub_write_fits(ub, pos, size)) {
			dest = ub->addr + (unsigned long)(pos - ub_window_start(ub));
			file_diff = ub->file_pos - pos;
			new_window = false;
		} else if (ub->dirty) {
			if (flush_ub(file, ub, 1))
				return -1;
		} else {
			ub->pos = 0;
			ub->file_pos = 0;
		}
	}
	if (!size)
		return 0;
	if (copy_to_user((void __user *)dest, bvec_kaddr(bvec), (unsigned long)size)) {
		LOG_ERROR("Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)", (long)size,
			  (void *)dest, (long)PAGE_SIZE);
		return 0;
	}
	ub->used = 1;
	ub->dirty = 1;
	if (new_window) {
		ub->pos = (int)size;
		ub->file_pos = pos + size;
	} else if (pos + size > ub->file_pos) {
		ub->file_pos = pos + size;
		ub->pos += (int)(size - file_diff);	// the bytes appended
	}
	if (ub->size && ub->pos == ub->size && flush_ub(file, ub, 0))
		return -1;
	return size;
}

ssize_t bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	ssize_t ret;

	if (rw) {
		ret = bvec_buffered_write(file, ub, bvec, pos);
		if (ret <= 0) {
			LOG_ERROR("An error occurred while writing to backing buffer!");
			return 0;
		}
	} else {
		ret = bvec_buffered_read(file, ub, bvec, pos);
		if (ret <= 0) {
			LOG_ERROR("An error occurred while reading from backing buffer!");
			return 0;
		}
	}
	return ret;
}
