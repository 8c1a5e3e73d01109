// The workload filesystem under concurrent writers: at every freeze the
// device holds exactly the oracle's contents, and after the writers stop
// and the data is written back, the device and the oracle agree.
#include <gtest/gtest.h>
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/pagecache.h"
#include "kernel/super.h"
#include "kernel/workfs.h"

using namespace kmodel;

namespace {

TEST(WorkfsConcurrency, DeviceEqualsTheOracleAtEveryFreezeUnderConcurrentWriters)
{
	Machine machine;
	EmulatedDisk *disk = add_ram_disk(machine, {.name = "sda", .size = 2 << 20, .latency_us = 20});
	ASSERT_NE(disk, nullptr);
	struct block_device *bdev = disk->bdev();
	// 1 KiB blocks: several writers share each cached page.
	Workfs *fs = mount_workfs(machine, bdev, {.block_size = 1024});
	ASSERT_NE(fs, nullptr);
	const u64 hot = 256;	// blocks the writers share, so they meet often

	Workload buffered(fs, {.threads = 4, .mode = WriteMode::buffered, .nr_blocks = hot, .seed = 1});
	Workload direct(fs, {.threads = 2, .mode = WriteMode::direct, .nr_blocks = hot, .seed = 2});
	Workload sequential(fs, {.threads = 1, .sequential = true, .first_block = hot, .seed = 3});
	u64 last_writes = 0;
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		// Let the writers make progress between freezes.
		while (buffered.writes_done() + direct.writes_done() < last_writes + 200)
			std::this_thread::yield();
		ASSERT_EQ(bdev_freeze(bdev), 0);
		last_writes = buffered.writes_done() + direct.writes_done();
		EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
		EXPECT_EQ(fs->read_device().first_difference(fs->oracle_at_freeze()), -1);
		ASSERT_EQ(bdev_thaw(bdev), 0);
	}
	buffered.stop();
	direct.stop();
	sequential.stop();
	EXPECT_EQ(buffered.first_error(), 0);
	EXPECT_EQ(direct.first_error(), 0);
	EXPECT_EQ(sequential.first_error(), 0);
	EXPECT_EQ(fs->freeze_count(), 8u);

	ASSERT_EQ(fs->sync(), 0);
	FsImage device = fs->read_device();
	EXPECT_EQ(device.first_difference(fs->snapshot_oracle()), -1);
	for (u64 blk = 0; blk < hot; blk++) {
		const u8 *b = device.block(blk);
		bool untouched = std::all_of(b, b + 1024, [](u8 c) { return c == 0; });
		EXPECT_TRUE(untouched || Workfs::pattern_generation(b, 1024, blk) > 0) << blk;
	}
}

} // namespace
