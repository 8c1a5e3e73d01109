// The page cache of a block device: buffered reads and writes of its bytes,
// dirty tracking per sector, and write-back as bios through submit_bio.
// Also the cache flush of a device and writes from swap-cache pages.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/spinlock.h"

struct block_device;

namespace kmodel { struct MappingHost; }

// One device's cached pages. The pages themselves, their dirty sectors and
// their write-back state live behind host.
struct address_space {
	struct block_device *host;	// the device whose bytes are cached
	atomic_long_t nrpages;		// pages in the cache
	atomic_long_t nrdirty;		// pages with dirty sectors
	atomic_t wb_err;		// first write-back error not yet reported
	kmodel::MappingHost *i_private;
};

// Writes back every dirty page that overlaps bytes lstart..lend (inclusive)
// and waits for it and for write-back already in flight there. Returns 0
// or the first error of the write-back (which it then forgets).
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_write_and_wait(struct address_space *mapping);
// Starts write-back of the dirty pages in the range without waiting.
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);

// Writes back the device's dirty pages and waits for them.
int sync_blockdev(struct block_device *bdev);
int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend);
// Drops the device's clean cached pages (dirty ones stay).
void invalidate_bdev(struct block_device *bdev);
// Drops every cached page from byte lstart on, dirty or not, after
// waiting for write-back in flight.
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);

// Sends an empty REQ_OP_WRITE | REQ_PREFLUSH bio and waits: 0 on success
// (also on a disk without a volatile write cache, where the block layer
// completes it at once), -EOPNOTSUPP when the disk refuses the flush.
int blkdev_issue_flush(struct block_device *bdev);

namespace kmodel {

// The device's mapping, made with the device (bd_mapping is set before
// the device can be reached and never changes).
struct address_space *bdev_mapping(struct block_device *bdev);

// Buffered I/O through the device's page cache. A write copies into cached
// pages (reading a page in first when the write covers only part of it)
// and marks the written sectors dirty; a read serves cached pages and
// reads the others in. Offsets and lengths are in bytes and must stay
// within the device. Return 0 or a negative errno (-ENOSPC past the end,
// -EIO when a read-in fails, -ENOMEM when no page can be had).
int pagecache_write(struct block_device *bdev, loff_t offset, const void *data, size_t len);
int pagecache_read(struct block_device *bdev, loff_t offset, void *buf, size_t len);
// Readies the cache for a direct write of len bytes at offset, as a block
// device's O_DIRECT write does before it sends its bios: dirty cached data
// of the range is written back and every write-back in flight there has
// ended, so that no older copy of those bytes lands on the disk after the
// direct write. Returns 0 or the error of that write-back.
int pagecache_prepare_direct_write(struct block_device *bdev, loff_t offset, size_t len);
// Copies data into pages of the range that are cached, without dirtying
// them: keeps the cache coherent with a write that went to the disk directly.
void pagecache_update_clean(struct block_device *bdev, loff_t offset, const void *data, size_t len);

struct PagecacheStats {
	long cached_pages;
	long dirty_pages;
	long writeback_bios;	// write bios sent by write-back since the mapping was made
};
PagecacheStats pagecache_stats(struct block_device *bdev);

// Synchronous bio I/O of len bytes at sector (len a multiple of 512),
// split into bios of at most 1 MiB. Return 0 or the errno of the status.
int bdev_write_sync(struct block_device *bdev, sector_t sector, const void *data, size_t len);
int bdev_read_sync(struct block_device *bdev, sector_t sector, void *buf, size_t len);

// Writes len bytes (at most one page, a multiple of 512) from a page that
// is in the swap cache, as swap-out does, and waits. Returns 0 or an errno.
int submit_swap_write(struct block_device *bdev, sector_t sector, const void *data, size_t len);

} // namespace kmodel
