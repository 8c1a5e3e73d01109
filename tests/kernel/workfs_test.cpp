// The workload filesystem: mounting makes its super block the device's
// holder; its oracle says what the device holds once dirty data is
// written back, and what it held at the last freeze.
#include <gtest/gtest.h>
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/pagecache.h"
#include "kernel/super.h"
#include "kernel/workfs.h"

using namespace kmodel;

namespace {

// Checks the workload filesystem on its own, with one thread in the test body except where a
// Workload adds writers. Tests write blocks whose contents encode a generation number, then
// compare three views: a read through the filesystem, the raw device image and the oracle's copy.
// The views may differ while buffered data is dirty, so device comparisons come after a sync,
// inside a freeze, or where the state before the sync is itself under test. The fixture gives each
// of its tests a fresh machine and disk.
constexpr u64 DISK_SIZE = 1 << 20;

// A 64-bit linear congruential generator that relies on unsigned wraparound. It takes the top byte
// of the state because the low bits of such a generator repeat quickly. The same seed gives the
// same bytes.
std::vector<u8> random_bytes(size_t n, u64 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		v[i] = (u8)(seed >> 56);
	}
	return v;
}

// The block number goes into the check as well as the bytes, so a pattern found at the wrong block
// gives -1. The result is signed for that reason.
long long generation_of(const FsImage &image, u64 blk)
{
	return Workfs::pattern_generation(image.block(blk), image.block_size, blk);
}

class WorkfsTest : public testing::Test {
protected:
	void SetUp() override
	{
		disk = add_ram_disk(machine, {.name = "sda", .size = DISK_SIZE});
		ASSERT_NE(disk, nullptr);
		bdev = disk->bdev();
	}

	Machine machine;
	EmulatedDisk *disk = nullptr;
	struct block_device *bdev = nullptr;
};

TEST_F(WorkfsTest, MountedSuperBlockIsTheDevicesHolder)
{
	for (unsigned bs : {1024u, 2048u, 4096u}) {
		SCOPED_TRACE(bs);
		int err = 0;
		Workfs *fs = workfs_mount(bdev, {.block_size = bs}, &err);
		ASSERT_NE(fs, nullptr);
		EXPECT_EQ(bdev->bd_holder, fs->sb());
		EXPECT_EQ(bdev->bd_holder_ops, &fs_holder_ops);
		EXPECT_EQ(super_of_holder(bdev), fs->sb());
		EXPECT_EQ(fs->sb()->s_blocksize, bs);
		EXPECT_EQ(1u << fs->sb()->s_blocksize_bits, bs);
		EXPECT_EQ(fs->nr_blocks(), DISK_SIZE / bs);

		// The device still has its holder here, so a second mount must fail. The unmount below
		// frees it for the next block size.
		EXPECT_EQ(workfs_mount(bdev, {.block_size = bs}, &err), nullptr);
		EXPECT_EQ(err, -EBUSY);
		ASSERT_EQ(workfs_unmount(fs), 0);
		EXPECT_EQ(bdev->bd_holder, nullptr);
		EXPECT_EQ(super_of_holder(bdev), nullptr);
	}
	int err = 0;
	// The loop left the device unmounted, so this refusal comes from the block size and not from a
	// busy device.
	EXPECT_EQ(workfs_mount(bdev, {.block_size = 512}, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
}

TEST_F(WorkfsTest, OracleMatchesTheDeviceOnceWrittenBack)
{
	auto initial = random_bytes(DISK_SIZE, 3);
	for (unsigned bs : {1024u, 4096u}) {
		for (WriteMode mode : {WriteMode::buffered, WriteMode::direct}) {
			SCOPED_TRACE(testing::Message() << bs << (mode == WriteMode::buffered ? " buffered" : " direct"));
			// Resets what the previous pass wrote. It must come before the mount, whose oracle is
			// expected to start out equal to these bytes.
			disk->write_bytes(0, initial.data(), initial.size());
			Workfs *fs = workfs_mount(bdev, {.block_size = bs});
			ASSERT_NE(fs, nullptr);
			EXPECT_EQ(fs->snapshot_oracle().bytes, initial);

			for (u64 blk : {(u64)0, (u64)1, (u64)5, fs->nr_blocks() - 1})
				ASSERT_EQ(fs->write_pattern(blk, blk + 100, mode), 0);
			FsImage oracle = fs->snapshot_oracle();
			EXPECT_EQ(generation_of(oracle, 5), 105);
			// Block 2 is not among those written, so it must keep its initial contents.
			EXPECT_EQ(oracle.block(2)[0], initial[2 * bs]);
			std::vector<u8> buf(bs);
			ASSERT_EQ(fs->read_block(5, buf.data()), 0);
			EXPECT_EQ(memcmp(buf.data(), oracle.block(5), bs), 0);

			// Block 0 was written, so with buffered writes it is the first difference, its new
			// data being still in the cache. Direct writes have already reached the device, which
			// gives -1.
			long long before_sync = fs->read_device().first_difference(oracle);
			if (mode == WriteMode::buffered)
				EXPECT_EQ(before_sync, 0);
			else
				EXPECT_EQ(before_sync, -1);
			ASSERT_EQ(fs->sync(), 0);
			EXPECT_EQ(fs->read_device().first_difference(oracle), -1);
			ASSERT_EQ(workfs_unmount(fs), 0);
		}
	}
}

TEST_F(WorkfsTest, LastWriteOfABlockWinsAcrossBufferedAndDirectWrites)
{
	Workfs *fs = mount_workfs(machine, bdev, {.block_size = 1024});
	ASSERT_NE(fs, nullptr);
	struct Step {
		WriteMode mode;
		u64 gen;
	} steps[] = {
		{WriteMode::buffered, 1}, {WriteMode::direct, 2},  // the dirty cached copy follows the direct write
		{WriteMode::direct, 3},	  {WriteMode::buffered, 4}, // and so does a clean one
	};
	std::vector<u8> buf(1024);
	for (auto &s : steps) {
		ASSERT_EQ(fs->write_pattern(9, s.gen, s.mode), 0);
		// Read before any sync, so the newest generation must show whichever path wrote it.
		ASSERT_EQ(fs->read_block(9, buf.data()), 0);
		EXPECT_EQ(Workfs::pattern_generation(buf.data(), 1024, 9), (long long)s.gen);
		// A neighbour in the same page stays dirty in the cache meanwhile.
		ASSERT_EQ(fs->write_pattern(8, s.gen, WriteMode::buffered), 0);
	}
	ASSERT_EQ(fs->sync(), 0);
	FsImage device = fs->read_device();
	// The last step wrote generation 4 to both blocks, so one sync must bring both to the device.
	EXPECT_EQ(generation_of(device, 9), 4);
	EXPECT_EQ(generation_of(device, 8), 4);
	EXPECT_EQ(device.first_difference(fs->snapshot_oracle()), -1);
}

TEST_F(WorkfsTest, OracleAtFreezeKeepsTheContentsOfThatInstant)
{
	Workfs *fs = mount_workfs(machine, bdev, {.block_size = 4096});
	ASSERT_NE(fs, nullptr);
	ASSERT_EQ(fs->write_pattern(2, 1, WriteMode::buffered), 0);
	ASSERT_EQ(bdev_freeze(bdev), 0);
	FsImage at_freeze = fs->oracle_at_freeze();
	// No sync was called, so the freeze itself must have written the buffered block back.
	EXPECT_EQ(fs->read_device().first_difference(at_freeze), -1);
	EXPECT_EQ(generation_of(at_freeze, 2), 1);
	ASSERT_EQ(bdev_thaw(bdev), 0);

	ASSERT_EQ(fs->write_pattern(2, 2, WriteMode::direct), 0);
	EXPECT_EQ(generation_of(fs->oracle_at_freeze(), 2), 1);
	EXPECT_EQ(generation_of(fs->snapshot_oracle(), 2), 2);
	EXPECT_EQ(fs->freeze_count(), 1u);

	// A second freeze takes the contents of its own instant, which later
	// writes, however many, leave alone.
	ASSERT_EQ(bdev_freeze(bdev), 0);
	// Taken before the thaw, because the direct write to block 5 below changes the device at once.
	FsImage device_at_freeze = fs->read_device();
	ASSERT_EQ(bdev_thaw(bdev), 0);
	for (u64 gen : {3, 4})
		ASSERT_EQ(fs->write_pattern(2, gen, WriteMode::buffered), 0);
	ASSERT_EQ(fs->write_pattern(5, 4, WriteMode::direct), 0);
	EXPECT_EQ(device_at_freeze.first_difference(fs->oracle_at_freeze()), -1);
	// The direct write before the second freeze left generation 2; generations 3 and 4 came after
	// it.
	EXPECT_EQ(generation_of(fs->oracle_at_freeze(), 2), 2);
	EXPECT_EQ(generation_of(fs->snapshot_oracle(), 2), 4);
	EXPECT_EQ(generation_of(fs->snapshot_oracle(), 5), 4);
}

TEST_F(WorkfsTest, WorkloadWritersLeaveVerifiableBlocks)
{
	Workfs *fs = mount_workfs(machine, bdev, {.block_size = 2048});
	ASSERT_NE(fs, nullptr);
	for (bool sequential : {true, false}) {
		Workload w(fs, {.threads = 3, .sequential = sequential, .first_block = 10, .nr_blocks = 30,
				.writes_per_thread = 40});
		w.wait();
		EXPECT_EQ(w.first_error(), 0);
		// 3 threads of 40 writes each make 120.
		EXPECT_EQ(w.writes_done(), 120u);
	}
	ASSERT_EQ(fs->sync(), 0);
	FsImage device = fs->read_device();
	EXPECT_EQ(device.first_difference(fs->snapshot_oracle()), -1);
	// The sequential run covered every block of the range.
	for (u64 blk = 10; blk < 40; blk++)
		EXPECT_GT(generation_of(device, blk), 0) << blk;
	// Blocks 9 and 40 lie just outside the range 10 to 39, so a pattern in either would mean a
	// writer overran it.
	EXPECT_LT(generation_of(device, 9), 0);
	EXPECT_LT(generation_of(device, 40), 0);
}

TEST(Workfs, CorruptedPatternIsNotRecognised)
{
	std::vector<u8> buf(1024);
	Workfs::fill_pattern(buf.data(), 1024, 7, 42);
	EXPECT_EQ(Workfs::pattern_generation(buf.data(), 1024, 7), 42);
	EXPECT_EQ(Workfs::pattern_generation(buf.data(), 1024, 8), -1);
	// One flipped bit far into the block must be enough, which a check of the block's start alone
	// would miss.
	buf[700] ^= 1;
	EXPECT_EQ(Workfs::pattern_generation(buf.data(), 1024, 7), -1);
}

} // namespace
