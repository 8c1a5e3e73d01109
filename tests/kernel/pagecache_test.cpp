// The device page cache: buffered writes stay dirty in the cache until
// write-back sends them as bios; write-back sends exactly the dirty
// sectors, reports errors and keeps the data; cache flushes; swap writes.
#include <gtest/gtest.h>
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/pagecache.h"

using namespace kmodel;

namespace {

std::string bytes_of(char c, size_t n)
{
	return std::string(n, c);
}

class PagecacheTest : public testing::Test {
protected:
	void SetUp() override
	{
		disk = add_ram_disk(machine, {.name = "sda", .size = 1 << 20});
		ASSERT_NE(disk, nullptr);
		bdev = disk->bdev();
	}

	std::string medium(u64 offset, size_t len) { return disk->read_bytes(offset, len); }
	std::string cached(loff_t offset, size_t len)
	{
		std::string s(len, '\0');
		EXPECT_EQ(pagecache_read(bdev, offset, s.data(), len), 0);
		return s;
	}
	int write(loff_t offset, const std::string &s) { return pagecache_write(bdev, offset, s.data(), s.size()); }

	Machine machine;
	EmulatedDisk *disk = nullptr;
	struct block_device *bdev = nullptr;
};

TEST_F(PagecacheTest, BufferedWritesStayDirtyUntilTheirRangeIsWrittenBack)
{
	disk->write_bytes(5 * PAGE_SIZE, bytes_of('o', PAGE_SIZE).data(), PAGE_SIZE);
	ASSERT_EQ(write(0, bytes_of('a', PAGE_SIZE)), 0);
	ASSERT_EQ(write(5 * PAGE_SIZE + 100, bytes_of('b', 1000)), 0);		// partial sectors
	ASSERT_EQ(write(11 * PAGE_SIZE - 10, bytes_of('c', 20)), 0);		// crosses pages 10 and 11

	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 4);
	EXPECT_EQ(medium(0, PAGE_SIZE), bytes_of('\0', PAGE_SIZE));
	EXPECT_EQ(cached(5 * PAGE_SIZE, 1200), bytes_of('o', 100) + bytes_of('b', 1000) + bytes_of('o', 100));
	long writes_before = disk->stats().writes;

	ASSERT_EQ(filemap_write_and_wait_range(bdev->bd_mapping, 0, 6 * PAGE_SIZE - 1), 0);
	EXPECT_EQ(medium(0, PAGE_SIZE), bytes_of('a', PAGE_SIZE));
	EXPECT_EQ(medium(5 * PAGE_SIZE, PAGE_SIZE),
		  bytes_of('o', 100) + bytes_of('b', 1000) + bytes_of('o', PAGE_SIZE - 1100));
	EXPECT_EQ(medium(11 * PAGE_SIZE - 10, 20), bytes_of('\0', 20));
	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 2);
	EXPECT_EQ(disk->stats().writes - writes_before, 2);

	ASSERT_EQ(sync_blockdev(bdev), 0);
	EXPECT_EQ(medium(11 * PAGE_SIZE - 10, 20), bytes_of('c', 20));
	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
	// The two halves of the crossing write continue each other: one bio.
	EXPECT_EQ(disk->stats().writes - writes_before, 3);
	EXPECT_EQ(pagecache_stats(bdev).writeback_bios, 3);
}

TEST_F(PagecacheTest, WriteBackSendsOnlyTheDirtySectors)
{
	ASSERT_EQ(write(3 * SECTOR_SIZE, bytes_of('d', SECTOR_SIZE)), 0);
	// The page was read in; the medium changes behind the cache's back in
	// sectors the write did not touch.
	disk->write_bytes(0, bytes_of('x', 3 * SECTOR_SIZE).data(), 3 * SECTOR_SIZE);
	disk->write_bytes(4 * SECTOR_SIZE, bytes_of('y', 4 * SECTOR_SIZE).data(), 4 * SECTOR_SIZE);
	ASSERT_EQ(sync_blockdev(bdev), 0);
	EXPECT_EQ(medium(0, PAGE_SIZE),
		  bytes_of('x', 3 * SECTOR_SIZE) + bytes_of('d', SECTOR_SIZE) + bytes_of('y', 4 * SECTOR_SIZE));
}

TEST_F(PagecacheTest, ContiguousDirtyPagesGoOutAsOneBio)
{
	ASSERT_EQ(write(2 * PAGE_SIZE, bytes_of('e', 16 * PAGE_SIZE)), 0);
	long writes_before = disk->stats().writes;
	ASSERT_EQ(filemap_write_and_wait(bdev->bd_mapping), 0);
	EXPECT_EQ(disk->stats().writes - writes_before, 1);
	EXPECT_EQ(medium(2 * PAGE_SIZE, 16 * PAGE_SIZE), bytes_of('e', 16 * PAGE_SIZE));
}

TEST_F(PagecacheTest, FailedWriteBackReportsItsErrorAndKeepsTheDataDirty)
{
	struct Case {
		const char *name;
		std::function<int()> arm;	// returns a handle for disarm
		std::function<void(int)> disarm;
		int expect;
	};
	std::unique_ptr<fault::Scoped> page_fault;
	Case cases[] = {
		{"io error", [&] { return disk->add_io_error({.sector = 8, .nr_sectors = 8, .dir = IoDir::write}); },
		 [&](int id) { disk->remove_io_error(id); }, -EIO},
		{"no page for the copy",
		 [&] {
			 page_fault = std::make_unique<fault::Scoped>(fault::Rule{.site = "alloc_page"});
			 return 0;
		 },
		 [&](int) { page_fault.reset(); }, -ENOMEM},
	};
	char fill = 'f';
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(write(PAGE_SIZE, bytes_of(fill, PAGE_SIZE)), 0);
		int id = c.arm();
		EXPECT_EQ(filemap_write_and_wait(bdev->bd_mapping), c.expect);
		c.disarm(id);
		EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 1);
		EXPECT_NE(medium(PAGE_SIZE, PAGE_SIZE), bytes_of(fill, PAGE_SIZE));
		// The error was reported once; the next write-back succeeds.
		EXPECT_EQ(sync_blockdev(bdev), 0);
		EXPECT_EQ(medium(PAGE_SIZE, PAGE_SIZE), bytes_of(fill, PAGE_SIZE));
		fill++;
	}
}

TEST_F(PagecacheTest, AccessOutsideTheDeviceIsRefused)
{
	char buf[SECTOR_SIZE] = {};
	EXPECT_EQ(pagecache_write(bdev, (1 << 20) - 100, buf, sizeof(buf)), -ENOSPC);
	EXPECT_EQ(pagecache_read(bdev, (1 << 20) - 100, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(pagecache_write(bdev, -1, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
}

TEST(BlkdevIssueFlush, ResultFollowsTheDiskCache)
{
	struct Case {
		bool write_cache;
		bool flush_not_supported;
		int expect;
		long disk_flushes;	// -1: refused, not counted as done
	} cases[] = {
		{false, false, 0, 0},		// the core completes it
		{false, true, 0, 0},		// no cache: never reaches the disk
		{true, false, 0, 1},
		{true, true, -EOPNOTSUPP, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "write_cache " << c.write_cache << " notsupp " << c.flush_not_supported);
		Machine machine;
		EmulatedDisk *disk = add_ram_disk(machine, {.size = 1 << 20, .write_cache = c.write_cache,
							   .flush_not_supported = c.flush_not_supported});
		ASSERT_NE(disk, nullptr);
		EXPECT_EQ(blkdev_issue_flush(disk->bdev()), c.expect);
		if (c.disk_flushes >= 0) {
			EXPECT_EQ(disk->stats().flushes, c.disk_flushes);
		}
	}
}

// A bio-based disk that notes, for every write it gets, whether its pages
// are in the swap cache.
struct SwapProbe {
	static inline std::vector<bool> swapcache_writes;
	static void submit(struct bio *bio)
	{
		struct bio_vec bv;
		struct bvec_iter iter;
		bool swap = false;
		bio_for_each_segment(bv, bio, iter)
			swap |= folio_test_swapcache(page_folio(bv.bv_page));
		if (op_is_write(bio->bi_opf))
			swapcache_writes.push_back(swap);
		bio_endio(bio);
	}
};

const struct block_device_operations swap_probe_fops = {.submit_bio = SwapProbe::submit};

TEST(SwapWrite, PagesOfASwapWriteAreInTheSwapCache)
{
	Machine machine;
	struct queue_limits lim = {};
	struct gendisk *disk = blk_alloc_disk(&lim, -1);
	ASSERT_FALSE(IS_ERR_OR_NULL(disk));
	disk->fops = &swap_probe_fops;
	snprintf(disk->disk_name, sizeof(disk->disk_name), "probe0");
	set_capacity(disk, 2048);
	ASSERT_EQ(add_disk(disk), 0);
	SwapProbe::swapcache_writes.clear();

	char data[PAGE_SIZE] = {};
	EXPECT_EQ(submit_swap_write(disk->part0, 8, data, sizeof(data)), 0);
	EXPECT_EQ(bdev_write_sync(disk->part0, 16, data, sizeof(data)), 0);
	EXPECT_EQ(SwapProbe::swapcache_writes, (std::vector<bool>{true, false}));

	del_gendisk(disk);
	put_disk(disk);
}

} // namespace
