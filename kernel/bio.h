// Bios: the unit of block I/O, their vectors, lists, pools (bio sets),
// chaining, splitting and completion, with the operation and status
// values of the 6.12 kernel.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/gfp.h"
#include "kernel/spinlock.h"

struct page;
struct bio;
struct bio_set;
struct block_device;
struct request_queue;

typedef u32 blk_opf_t;
typedef void(bio_end_io_t)(struct bio *);

// Completion status.
#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_RESV_CONFLICT ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)
#define BLK_STS_DEV_RESOURCE ((blk_status_t)13)
#define BLK_STS_ZONE_OPEN_RESOURCE ((blk_status_t)14)
#define BLK_STS_ZONE_ACTIVE_RESOURCE ((blk_status_t)15)
#define BLK_STS_OFFLINE ((blk_status_t)16)
#define BLK_STS_DURATION_LIMIT ((blk_status_t)17)

int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);
const char *blk_status_to_str(blk_status_t status);

// Operations: the low 8 bits of bi_opf.
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
enum req_op {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_FLUSH = 2,
	REQ_OP_DISCARD = 3,
	REQ_OP_SECURE_ERASE = 5,
	REQ_OP_ZONE_APPEND = 7,
	REQ_OP_WRITE_ZEROES = 9,
	REQ_OP_ZONE_OPEN = 10,
	REQ_OP_ZONE_CLOSE = 11,
	REQ_OP_ZONE_FINISH = 12,
	REQ_OP_ZONE_RESET = 13,
	REQ_OP_ZONE_RESET_ALL = 15,
	REQ_OP_DRV_IN = 34,
	REQ_OP_DRV_OUT = 35,
	REQ_OP_LAST = 36,
};

// Request flags above the operation bits.
enum req_flag_bits {
	__REQ_FAILFAST_DEV = REQ_OP_BITS,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOMERGE,
	__REQ_IDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	__REQ_BACKGROUND,
	__REQ_NOWAIT,
	__REQ_POLLED,
	__REQ_ALLOC_CACHE,
	__REQ_SWAP,
	__REQ_DRV,
	__REQ_FS_PRIVATE,
	__REQ_ATOMIC,
	__REQ_NOUNMAP,
	__REQ_NR_BITS,
};
#define REQ_FAILFAST_DEV (1u << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1u << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1u << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1u << __REQ_SYNC)
#define REQ_META (1u << __REQ_META)
#define REQ_PRIO (1u << __REQ_PRIO)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_IDLE (1u << __REQ_IDLE)
#define REQ_INTEGRITY (1u << __REQ_INTEGRITY)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_PREFLUSH (1u << __REQ_PREFLUSH)
#define REQ_RAHEAD (1u << __REQ_RAHEAD)
#define REQ_BACKGROUND (1u << __REQ_BACKGROUND)
#define REQ_NOWAIT (1u << __REQ_NOWAIT)
#define REQ_POLLED (1u << __REQ_POLLED)
#define REQ_ALLOC_CACHE (1u << __REQ_ALLOC_CACHE)
#define REQ_SWAP (1u << __REQ_SWAP)
#define REQ_DRV (1u << __REQ_DRV)
#define REQ_FS_PRIVATE (1u << __REQ_FS_PRIVATE)
#define REQ_ATOMIC (1u << __REQ_ATOMIC)
#define REQ_NOUNMAP (1u << __REQ_NOUNMAP)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)

static inline enum req_op bio_op_of(blk_opf_t opf) { return (enum req_op)(opf & REQ_OP_MASK); }
static inline bool op_is_write(blk_opf_t op) { return op & 1; }
static inline bool op_is_flush(blk_opf_t op) { return op & (REQ_FUA | REQ_PREFLUSH); }
static inline bool op_is_sync(blk_opf_t op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(blk_opf_t op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }

// Bio flags (bits of bi_flags).
enum {
	BIO_PAGE_PINNED,
	BIO_CLONED,
	BIO_BOUNCED,
	BIO_QUIET,
	BIO_CHAIN,
	BIO_REFFED,
	BIO_BPS_THROTTLED,
	BIO_TRACE_COMPLETION,
	BIO_CGROUP_ACCT,
	BIO_QOS_THROTTLED,
	BIO_QOS_MERGED,
	BIO_REMAPPED,
	BIO_ZONE_WRITE_PLUGGING,
	BIO_EMULATES_ZONE_APPEND,
	BIO_FLAG_LAST
};

#define BIO_MAX_VECS 256U
#define BIO_INLINE_VECS 4
#define BIO_POOL_SIZE 2

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bvec_iter {
	sector_t bi_sector;		// device address in 512-byte sectors
	unsigned int bi_size;		// residual I/O count in bytes
	unsigned int bi_idx;		// current index into bi_io_vec
	unsigned int bi_bvec_done;	// bytes completed in the current bvec
};

// A block cgroup's association with one queue. The model has only the
// root group of each queue.
struct blkcg_gq {
	struct request_queue *q;
	atomic_t refcnt;
};

struct bio {
	struct bio *bi_next;		// request queue link
	struct block_device *bi_bdev;
	blk_opf_t bi_opf;		// bottom bits REQ_OP, top bits req_flag_bits
	unsigned short bi_flags;	// BIO_* below
	unsigned short bi_ioprio;
	blk_status_t bi_status;
	atomic_t __bi_remaining;

	struct bvec_iter bi_iter;

	bio_end_io_t *bi_end_io;
	void *bi_private;

	struct blkcg_gq *bi_blkg;

	unsigned short bi_vcnt;		// how many bio_vec's
	unsigned short bi_max_vecs;	// max bvl_vecs we can hold
	atomic_t __bi_cnt;		// pin count

	struct bio_vec *bi_io_vec;	// the actual vec list
	struct bio_set *bi_pool;

	// Room for a few vectors, allocated with the bio when its pool has vectors.
	struct bio_vec bi_inline_vecs[];
};

// A completion may test a parent's flags while its submitter still chains
// more children to it; relaxed atomics keep such reads well defined.
static inline bool bio_flagged(const struct bio *bio, unsigned int bit)
{
	return __atomic_load_n(&bio->bi_flags, __ATOMIC_RELAXED) & (1U << bit);
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit)
{
	__atomic_fetch_or(&bio->bi_flags, (unsigned short)(1U << bit), __ATOMIC_RELAXED);
}
static inline void bio_clear_flag(struct bio *bio, unsigned int bit)
{
	__atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1U << bit), __ATOMIC_RELAXED);
}

static inline enum req_op bio_op(const struct bio *bio) { return bio_op_of(bio->bi_opf); }
static inline int bio_data_dir(const struct bio *bio) { return op_is_write(bio->bi_opf) ? 1 : 0; }
#define READ 0
#define WRITE 1

#define bio_sectors(bio) ((unsigned int)((bio)->bi_iter.bi_size >> 9))
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors((bio)))

static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&
	       bio_op(bio) != REQ_OP_SECURE_ERASE && bio_op(bio) != REQ_OP_WRITE_ZEROES;
}
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	return bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE ||
	       bio_op(bio) == REQ_OP_WRITE_ZEROES;
}

// Segment iteration: each step yields one bio_vec inside one page (the
// model's vectors never cross a page).
// Advances iter by bytes over vec (not the bio itself).
void bvec_iter_advance(const struct bio_vec *vec, struct bvec_iter *iter, unsigned int bytes);
// One page-bounded segment of the vector at iter.
struct bio_vec bvec_iter_page_seg(const struct bio_vec *vec, struct bvec_iter iter);
static inline struct bio_vec bio_iter_iovec(const struct bio *bio, struct bvec_iter iter)
{
	return bvec_iter_page_seg(bio->bi_io_vec, iter);
}

static inline void bio_advance_iter_single(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_sector += bytes >> 9;
	if (bio_no_advance_iter(bio))
		iter->bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

#define __bio_for_each_segment(bvl, bio, iter, start)                                      \
	for (iter = (start); (iter).bi_size &&                                                \
			     ((bvl = bvec_iter_page_seg((bio)->bi_io_vec, (iter))), 1);          \
	     bio_advance_iter_single((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// Every segment the bio was built with, regardless of bi_iter; for the
// bio's owner only (not for clones).
struct bvec_iter_all {
	int idx;
	unsigned int done;
	struct bio_vec bv;
};
bool bio_next_segment_all(const struct bio *bio, struct bvec_iter_all *iter);
#define bio_for_each_segment_all(bvl, bio, iter) \
	for ((iter) = bvec_iter_all{0, 0, {}}; bio_next_segment_all((bio), &(iter)) && ((bvl) = &(iter).bv);)

void bio_advance(struct bio *bio, unsigned int bytes);

// Singly linked lists of bios through bi_next.
struct bio_list {
	struct bio *head;
	struct bio *tail;
};
#define BIO_EMPTY_LIST { nullptr, nullptr }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline unsigned bio_list_size(const struct bio_list *bl)
{
	unsigned n = 0;
	for (struct bio *b = bl->head; b; b = b->bi_next)
		n++;
	return n;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = bl->head;
	bl->head = bio;
	if (!bl->tail)
		bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}
static inline void bio_list_merge_init(struct bio_list *bl, struct bio_list *bl2)
{
	bio_list_merge(bl, bl2);
	bio_list_init(bl2);
}
static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	bl->head = bl->tail = nullptr;
	return bio;
}
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

// Bio sets: pools that keep pool_size bios in reserve so that allocations
// that may sleep always succeed eventually.
enum {
	BIOSET_NEED_BVECS = (1 << 0),
	BIOSET_NEED_RESCUER = (1 << 1),
	BIOSET_PERCPU_CACHE = (1 << 2),
};

namespace kmodel { struct BioPool; }

struct bio_set {
	unsigned int front_pad;		// bytes the owner keeps in front of each bio
	unsigned int back_pad;		// inline vectors after each bio
	unsigned int pool_size;
	int flags;			// BIOSET_*
	kmodel::BioPool *pool;		// null until bioset_init
};

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);
static inline bool bioset_initialized(const struct bio_set *bs) { return bs->pool != nullptr; }

// The general-purpose pool behind bio_alloc.
extern struct bio_set fs_bio_set;

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
			     gfp_t gfp_mask, struct bio_set *bs);
static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp_mask)
{
	return bio_alloc_bioset(bdev, nr_vecs, opf, gfp_mask, &fs_bio_set);
}
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *bio_src, gfp_t gfp, struct bio_set *bs);

// For bios embedded in other objects: sets up table and counters.
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
	      blk_opf_t opf);
void bio_uninit(struct bio *bio);
void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf);

void bio_put(struct bio *bio);
static inline void bio_get(struct bio *bio)
{
	bio_set_flag(bio, BIO_REFFED);
	atomic_inc(&bio->__bi_cnt);
}

// Adds len bytes of page at offset; returns the bytes added (0 when full).
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_chain(struct bio *bio, struct bio *parent);
static inline void bio_inc_remaining(struct bio *bio)
{
	bio_set_flag(bio, BIO_CHAIN);
	smp_mb();
	atomic_inc(&bio->__bi_remaining);
}
void bio_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_IOERR;
	bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_AGAIN;
	bio_endio(bio);
}

void bio_set_dev(struct bio *bio, struct block_device *bdev);
void bio_associate_blkg(struct bio *bio);
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
void blkg_get(struct blkcg_gq *blkg);
void blkg_put(struct blkcg_gq *blkg);

// Submission (blk_core.cpp).
void submit_bio(struct bio *bio);
void submit_bio_noacct(struct bio *bio);
int submit_bio_wait(struct bio *bio);

namespace kmodel {
// Bios allocated from pools and not yet freed.
long live_bio_count();
}
