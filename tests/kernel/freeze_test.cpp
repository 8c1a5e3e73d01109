// Freezing block devices: a mounted filesystem holds new writers until
// the thaw, drains writes in flight and writes dirty data back before the
// freeze returns; freezes nest; a device without a filesystem is only
// synced; thawing a device that is not frozen is refused.
#include <gtest/gtest.h>
#include "kernel/blkdev.h"
#include "kernel/forwardfs.h"
#include "kernel/machine_block.h"
#include "kernel/pagecache.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/workfs.h"

using namespace kmodel;

namespace {

// Waits (up to ten seconds of host time) for another thread to reach a state.
bool eventually(const std::function<bool()> &pred)
{
	for (int i = 0; i < 10000; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return pred();
}

std::vector<u8> pattern(unsigned bs, u64 blk, u64 gen)
{
	std::vector<u8> buf(bs);
	Workfs::fill_pattern(buf.data(), bs, blk, gen);
	return buf;
}

class FreezeTest : public testing::Test {
protected:
	void SetUp() override
	{
		disk = add_ram_disk(machine, {.name = "sda", .size = 1 << 20});
		ASSERT_NE(disk, nullptr);
		bdev = disk->bdev();
		fs = mount_workfs(machine, bdev, {.block_size = 4096});
		ASSERT_NE(fs, nullptr);
		sb = fs->sb();
	}

	long long generation_on_disk(u64 blk)
	{
		std::string s = disk->read_bytes(blk * 4096, 4096);
		return Workfs::pattern_generation(s.data(), 4096, blk);
	}

	// True when a new writer would get in now.
	bool writes_pass()
	{
		if (!sb_start_write_trylock(sb))
			return false;
		sb_end_write(sb);
		return true;
	}

	Machine machine;
	EmulatedDisk *disk = nullptr;
	struct block_device *bdev = nullptr;
	Workfs *fs = nullptr;
	struct super_block *sb = nullptr;
};

TEST_F(FreezeTest, WriterHeldByFreezeResumesAfterThaw)
{
	for (WriteMode mode : {WriteMode::buffered, WriteMode::direct}) {
		SCOPED_TRACE(mode == WriteMode::buffered ? "buffered" : "direct");
		u64 gen = mode == WriteMode::buffered ? 7 : 8;
		ASSERT_EQ(bdev_freeze(bdev), 0);
		EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
		std::atomic<bool> done{false};
		int rc = -1;
		std::thread writer([&] {
			rc = fs->write_pattern(3, gen, mode);
			done = true;
		});
		ASSERT_TRUE(eventually([&] { return sb->s_writers.waiting.load() == 1; }));
		EXPECT_FALSE(done.load());
		EXPECT_NE(Workfs::pattern_generation(fs->snapshot_oracle().block(3), 4096, 3), (long long)gen);

		ASSERT_EQ(bdev_thaw(bdev), 0);
		writer.join();
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(Workfs::pattern_generation(fs->snapshot_oracle().block(3), 4096, 3), (long long)gen);
		ASSERT_EQ(fs->sync(), 0);
		EXPECT_EQ(generation_on_disk(3), (long long)gen);
	}
}

TEST_F(FreezeTest, FreezeWaitsForTheWriteInFlightAndWritesDirtyDataBack)
{
	ASSERT_EQ(fs->write_pattern(1, 1, WriteMode::buffered), 0);
	sb_start_write(sb);	// a write in flight
	std::atomic<bool> frozen{false};
	int rc = -1;
	std::thread freezer([&] {
		rc = bdev_freeze(bdev);
		frozen = true;
	});
	ASSERT_TRUE(eventually([&] { return sb->s_writers.frozen.load() == SB_FREEZE_WRITE; }));
	EXPECT_FALSE(writes_pass());
	EXPECT_FALSE(frozen.load());

	// The write in flight finishes, leaving dirty data behind it.
	auto data = pattern(4096, 2, 5);
	ASSERT_EQ(pagecache_write(bdev, 2 * 4096, data.data(), data.size()), 0);
	sb_end_write(sb);
	freezer.join();
	ASSERT_EQ(rc, 0);

	EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
	EXPECT_EQ(generation_on_disk(1), 1);
	EXPECT_EQ(generation_on_disk(2), 5);
	EXPECT_EQ(fs->freeze_count(), 1u);
	ASSERT_EQ(bdev_thaw(bdev), 0);
}

TEST_F(FreezeTest, FreezesNestAndOnlyTheFirstActs)
{
	ASSERT_EQ(bdev_freeze(bdev), 0);
	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 2);
	EXPECT_EQ(fs->freeze_count(), 1u);
	EXPECT_FALSE(writes_pass());

	EXPECT_EQ(bdev_thaw(bdev), 0);
	EXPECT_FALSE(writes_pass());
	EXPECT_EQ(bdev_thaw(bdev), 0);
	EXPECT_TRUE(writes_pass());
	EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
}

// An administrator's freeze (FIFREEZE) does not nest with itself, but a
// device freeze joins it; the device's thaw then leaves the filesystem as
// the administrator left it, frozen, until the administrator thaws.
TEST_F(FreezeTest, DeviceFreezeNestsInAnAdministratorsFreezeAndItsThawKeepsItFrozen)
{
	ASSERT_EQ(fs->write_pattern(5, 3, WriteMode::buffered), 0);
	ASSERT_EQ(fsfreeze_from_user(sb), 0);
	EXPECT_EQ(fsfreeze_from_user(sb), -EBUSY);
	EXPECT_EQ(generation_on_disk(5), 3);
	EXPECT_FALSE(writes_pass());

	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 1);
	EXPECT_EQ(fs->freeze_count(), 1u) << "only the administrator's freeze acted";
	ASSERT_EQ(bdev_thaw(bdev), 0);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
	EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
	EXPECT_FALSE(writes_pass());
	EXPECT_EQ(bdev_thaw(bdev), -EINVAL);

	ASSERT_EQ(fsthaw_from_user(sb), 0);
	EXPECT_TRUE(writes_pass());
	EXPECT_EQ(fsthaw_from_user(sb), -EINVAL);
}

TEST_F(FreezeTest, FailedWriteBackFailsTheFreezeAndLeavesTheFilesystemWritable)
{
	ASSERT_EQ(fs->write_pattern(4, 9, WriteMode::buffered), 0);
	int id = disk->add_io_error({.sector = 4 * 8, .nr_sectors = 8, .dir = IoDir::write});
	EXPECT_EQ(bdev_freeze(bdev), -EIO);
	disk->remove_io_error(id);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
	EXPECT_TRUE(writes_pass());
	EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
	// The data was kept and goes out at the next freeze.
	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(generation_on_disk(4), 9);
	ASSERT_EQ(bdev_thaw(bdev), 0);
}

TEST_F(FreezeTest, FrozenFilesystemCannotBeUnmountedNorItsDeviceMounted)
{
	EmulatedDisk *other = add_ram_disk(machine, {.name = "sdb", .size = 1 << 20});
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(bdev_freeze(other->bdev()), 0);
	int err = 0;
	EXPECT_EQ(workfs_mount(other->bdev(), {}, &err), nullptr);
	EXPECT_EQ(err, -EBUSY);
	EXPECT_EQ(bdev_thaw(other->bdev()), 0);

	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(workfs_unmount(fs), -EBUSY);
	EXPECT_EQ(bdev->bd_holder, sb);
	ASSERT_EQ(bdev_thaw(bdev), 0);
}

TEST(FreezeWithoutFilesystem, OnlySyncsTheDevice)
{
	Machine machine;
	EmulatedDisk *disk = add_ram_disk(machine, {.name = "sda", .size = 1 << 20});
	ASSERT_NE(disk, nullptr);
	struct block_device *bdev = disk->bdev();
	std::string a(PAGE_SIZE, 'a');
	ASSERT_EQ(pagecache_write(bdev, 0, a.data(), a.size()), 0);

	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(pagecache_stats(bdev).dirty_pages, 0);
	EXPECT_EQ(disk->read_bytes(0, PAGE_SIZE), a);
	// Nothing holds writers back.
	std::string b(PAGE_SIZE, 'b');
	EXPECT_EQ(pagecache_write(bdev, PAGE_SIZE, b.data(), b.size()), 0);
	EXPECT_EQ(bdev_write_sync(bdev, 16, b.data(), b.size()), 0);
	EXPECT_EQ(disk->read_bytes(16 * SECTOR_SIZE, PAGE_SIZE), b);

	EXPECT_EQ(bdev_thaw(bdev), 0);
	EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
	ASSERT_EQ(sync_blockdev(bdev), 0);
}

} // namespace

// A filesystem outside the model: freeze and thaw are forwarded to its
// mounter in the freezing task, once per outermost freeze; a refused
// freeze leaves the device unfrozen, a refused thaw leaves it frozen.
TEST(ForwardedFreeze, FreezeAndThawCallTheMounterInTheFreezingTask)
{
	Machine machine;
	EmulatedDisk *disk = add_ram_disk(machine, {.name = "sda", .size = 1 << 20});
	ASSERT_NE(disk, nullptr);
	struct block_device *bdev = disk->bdev();
	std::vector<std::string> calls;
	int freeze_result = 0, thaw_result = 0;
	struct task_struct *caller = nullptr;
	ForwardFsOps ops{
		.freeze = [&] { calls.push_back("freeze"); caller = current; return freeze_result; },
		.thaw = [&] { calls.push_back("thaw"); return thaw_result; },
	};
	int err = 0;
	struct super_block *sb = forwardfs_mount(bdev, 4096, ops, &err);
	ASSERT_NE(sb, nullptr) << err;
	EXPECT_EQ(super_of_holder(bdev), sb);
	EXPECT_EQ(sb->s_blocksize, 4096u);
	EXPECT_EQ(forwardfs_mount(bdev, 4096, ops, &err), nullptr);
	EXPECT_EQ(err, -EBUSY);

	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(caller, current);
	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(forwardfs_unmount(sb), -EBUSY);
	ASSERT_EQ(bdev_thaw(bdev), 0);
	ASSERT_EQ(bdev_thaw(bdev), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"freeze", "thaw"}));

	freeze_result = -ETIMEDOUT;
	EXPECT_EQ(bdev_freeze(bdev), -ETIMEDOUT);
	EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
	EXPECT_EQ(sb->s_writers.frozen.load(), SB_UNFROZEN);

	freeze_result = 0;
	thaw_result = -EIO;
	ASSERT_EQ(bdev_freeze(bdev), 0);
	EXPECT_EQ(bdev_thaw(bdev), -EIO);
	EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
	thaw_result = 0;
	ASSERT_EQ(bdev_thaw(bdev), 0);
	EXPECT_EQ(forwardfs_freezes(sb), 2u);
	EXPECT_EQ(forwardfs_thaws(sb), 2u);
	EXPECT_EQ(forwardfs_unmount(sb), 0);
	EXPECT_EQ(bdev->bd_holder, nullptr);
}
