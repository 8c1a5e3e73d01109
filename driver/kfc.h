// The unit kfc: backing-file access through a buffer in the service thread's
// own address space. Block data moves between a bio's page and that buffer
// with user copies, and between the buffer and the file with the file's own
// read and write operations on user memory, as the agent's own I/O would.
#pragma once
#include "kernel/types.h"
#include "kernel/bio.h"
#include "kernel/fs.h"
#include "kernel/uio.h"

struct task_struct;

/*
 * A window of the backing file held in a user buffer: buffer bytes 0 to
 * pos - 1 mirror file bytes file_pos - pos to file_pos - 1. Owned by one
 * service thread; no lock.
 */
struct user_buffer {
	unsigned long addr;	// user address in the service thread's process
	int size;		// capacity in bytes
	int pos;		// bytes held from the buffer's start; 0: empty
	int used;		// set and cleared with dirty; never consulted
	int dirty;		// held bytes not yet written to the file
	loff_t file_pos;	// file offset just past the held bytes
};

typedef int (*get_task_ioprio_fn)(struct task_struct *p);
/* The kernel's __get_task_ioprio once the agent registered it; null until then. */
extern get_task_ioprio_fn get_task_ioprio_ptr;

/* One bio segment to (rw 1) or from (rw 0) the file at pos: bv_len, or 0 on failure. */
ssize_t bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
/* The segment length, 0 or -1. */
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
/*
 * Fills a clean buffer with up to len bytes (at most its size) of the file
 * at pos, without a message: 0 when at least need bytes came; otherwise 1,
 * and the buffer is left empty.
 */
int fill_ub_quietly(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t len, ssize_t need);

/* s bytes between m_buf and the file at pos: the count when it is s or at least need, else 0. */
ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, ssize_t s, ssize_t need);

/* The file's read_iter / write_iter on user memory; *ppos advanced when positive. */
ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
/* A synchronous kiocb for filp with current's I/O priority. */
void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *filp);

void kernel_close_file(struct file *file);
