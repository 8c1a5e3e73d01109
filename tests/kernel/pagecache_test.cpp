// The device page cache: buffered writes stay dirty in the cache until
// write-back sends them as bios; write-back sends exactly the dirty
// sectors, reports errors and keeps the data; cache flushes; swap writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/pagecache.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/workfs.h"
#include "tests/kernel/block_test_util.h"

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

// Readers such as a flush before a freeze take bd_mapping as it is, with
// no lock: it must be there from the start and stay the same.
TEST(PagecacheMapping, EveryDeviceHasItsMappingFromTheStart)
{
	Machine machine;
	EmulatedDisk *sdb = add_ram_disk(machine, {.name = "sdb", .size = 2 << 20, .partitions = {{1 << 20, 0}}});
	ASSERT_NE(sdb, nullptr);
	for (int partno : {0, 1}) {
		SCOPED_TRACE(partno);
		struct block_device *bdev = sdb->bdev(partno);
		struct address_space *mapping = bdev->bd_mapping;
		ASSERT_NE(mapping, nullptr);
		EXPECT_EQ(mapping->host, bdev);
		char data[SECTOR_SIZE] = {'m'};
		ASSERT_EQ(pagecache_write(bdev, 0, data, sizeof(data)), 0);
		EXPECT_EQ(bdev->bd_mapping, mapping);
		EXPECT_EQ(bdev_mapping(bdev), mapping);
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

// A RAM disk of its own that can hold the write bio of one sector inside
// submit_bio until told to go on, and notes the first byte of every write
// that reaches its medium, in order.
struct GatedDisk {
	static constexpr sector_t CAPACITY = 64;
	static inline std::mutex mutex;
	static inline std::vector<u8> medium;
	static inline std::vector<std::pair<sector_t, u8>> writes;
	static inline std::atomic<sector_t> gate_sector{~(sector_t)0};
	static inline struct completion held, go_on;

	static void reset(sector_t gate)
	{
		medium.assign(CAPACITY << SECTOR_SHIFT, 0);
		writes.clear();
		gate_sector = gate;
		init_completion(&held);
		init_completion(&go_on);
	}
	static std::vector<std::pair<sector_t, u8>> writes_seen()
	{
		std::lock_guard<std::mutex> guard(mutex);
		return writes;
	}
	static void submit(struct bio *bio)
	{
		bool write = op_is_write(bio->bi_opf);
		if (write && bio->bi_iter.bi_sector == gate_sector) {
			gate_sector = ~(sector_t)0;
			complete(&held);
			wait_for_completion(&go_on);
		}
		std::lock_guard<std::mutex> guard(mutex);
		sector_t sector = bio->bi_iter.bi_sector;
		size_t at = sector << SECTOR_SHIFT;
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			u8 *page = (u8 *)page_address(bv.bv_page) + bv.bv_offset;
			if (write && at == sector << SECTOR_SHIFT)
				writes.emplace_back(sector, page[0]);
			if (write)
				memcpy(medium.data() + at, page, bv.bv_len);
			else
				memcpy(page, medium.data() + at, bv.bv_len);
			at += bv.bv_len;
		}
		bio_endio(bio);
	}
};

const struct block_device_operations gated_fops = {.submit_bio = GatedDisk::submit};

// Write-back of pages 0 and 2 goes out as two bios; the first is held in
// the disk while the second page has already given up its dirty bits.
// A direct write of page 2 in that moment must wait for the older copy's
// write-back, or that copy lands on the disk after it.
TEST(PagecacheWriteBack, ADirectWriteWaitsForWriteBackInFlightOfItsRange)
{
	struct Case {
		const char *name;
		std::function<int(Workfs *)> direct_write;	// of 'c' over page 2
	} cases[] = {
		{"workload filesystem",
		 [](Workfs *fs) {
			 std::string c(PAGE_SIZE, 'c');
			 return fs->write_block(2, c.data(), WriteMode::direct);
		 }},
		{"block device file",
		 [](Workfs *) {
			 std::string c(PAGE_SIZE, 'c');
			 int fd = sys_open("/dev/gated0", O_RDWR | O_DIRECT);
			 if (fd < 0)
				 return -errno;
			 long n = sys_pwrite(fd, c.data(), c.size(), 2 * PAGE_SIZE);
			 sys_close(fd);
			 return n == (long)c.size() ? 0 : -EIO;
		 }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine machine;
		GatedDisk::reset(0);
		struct gendisk *disk = blocktest::add_bio_disk("gated0", 240, &gated_fops, GatedDisk::CAPACITY);
		struct block_device *bdev = disk->part0;
		Workfs *fs = mount_workfs(machine, bdev, {.block_size = PAGE_SIZE});
		ASSERT_NE(fs, nullptr);
		std::string a(PAGE_SIZE, 'a'), b(PAGE_SIZE, 'b');
		ASSERT_EQ(fs->write_block(0, a.data(), WriteMode::buffered), 0);
		ASSERT_EQ(fs->write_block(2, b.data(), WriteMode::buffered), 0);

		blocktest::Task writeback([&] { EXPECT_EQ(sync_blockdev(bdev), 0); }, "flush");
		wait_for_completion(&GatedDisk::held);
		UserThreadRef writer = machine.start_process([&] { return c.direct_write(fs); });
		while (!writer->finished() && writer->task()->on_rq.load())
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		EXPECT_FALSE(writer->finished()) << "the direct write did not wait for the write-back in flight";
		EXPECT_TRUE(GatedDisk::writes_seen().empty());

		complete(&GatedDisk::go_on);
		writeback.join();
		EXPECT_EQ(writer->join(), 0);
		using Writes = std::vector<std::pair<sector_t, u8>>;
		EXPECT_EQ(GatedDisk::writes_seen(), (Writes{{0, 'a'}, {16, 'b'}, {16, 'c'}}));
		std::string on_disk(PAGE_SIZE, '\0');
		ASSERT_EQ(bdev_read_sync(bdev, 16, on_disk.data(), PAGE_SIZE), 0);
		EXPECT_EQ(on_disk, std::string(PAGE_SIZE, 'c'));
		std::string cached(PAGE_SIZE, '\0');
		ASSERT_EQ(fs->read_block(2, cached.data()), 0);
		EXPECT_EQ(cached, std::string(PAGE_SIZE, 'c'));
		EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
		EXPECT_EQ(workfs_unmount(fs), 0);
		blocktest::remove_bio_disk(disk);
	}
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
