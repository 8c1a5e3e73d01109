// Saved submit_bio tables: one record per hooked disk holds the table that
// was installed before the hook and the private copy whose submit_bio is
// the driver's handler. Records are found by the disk's device number.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/list.h"

struct bio;
struct block_device;
struct block_device_operations;
struct gendisk;

typedef void (*submit_bio_fn)(struct bio *bio);

typedef struct saved_sb {
	atomic_t users;
	atomic_t mapped;	// mapping shares: set_sb calls not yet undone
	atomic_t count;		// references of the record's holders
	int major;		// whole disk: the lookup key
	int minor;
	const struct block_device_operations *fops_orig; // table before the hook, not owned
	struct block_device_operations *fops;	// private table, installed while hooked
	struct block_device *pinned;	// the whole disk, referenced while mapped
	struct list_head list;	// in its sb_hash bucket, guarded by sb_mapping_lock
} saved_sb_t;

/* The multi-queue entry point, registered at run time (null until then). */
extern submit_bio_fn default_request_fn;

int init_sb_hash(void);
void free_sb_hash(void);
void free_retired_ssbs(void);
void restore_passing_tables(void);
saved_sb_t *find_ssb(struct gendisk *disk);
saved_sb_t *get_ssb(struct gendisk *disk);
void grab_ssb(saved_sb_t *ssb);
void put_ssb(saved_sb_t *ssb);
void inc_mapped(saved_sb_t *ssb);
int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn sb);
void set_sb_privileged(struct block_device *bdev, const struct block_device_operations *fops);
int unset_sb(saved_sb_t *ssb);
submit_bio_fn get_orig_sb(struct gendisk *disk);
bool end_interception(struct gendisk *disk);
bool is_passing_table(const struct block_device_operations *fops);
void pass_to_request_queue(submit_bio_fn fn, struct bio *bio);
