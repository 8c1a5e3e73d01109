// Block copy-out: the old contents of a block are read into a page and,
// once the read completes, queued as a write to the session's service
// thread with the block marked copied; failures leave no user count.
#include "tests/common/driver_fixture.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/workfs.h"
#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ztk_test::DriverTest;
using Lines = std::vector<std::string>;

// Byte offsets on the disk, not sectors: sda1 covers 1 to 5 MiB and sda2 8 to 16 MiB, so the two
// do not overlap and both fit the 32 MiB disk.
constexpr u64 P1_START = 1ull << 20;
constexpr u64 P2_START = 8ull << 20;

class CopyOutTest : public DriverTest {
protected:
	// sda1 with 1024-byte blocks, sda2 with 4096-byte blocks.
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(32ull << 20, {{P1_START, 4ull << 20}, {P2_START, 8ull << 20}});
		ASSERT_NE(sda_, nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(1), {.block_size = 1024}), nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(2), {.block_size = 4096}), nullptr);
	}
	void TearDown() override
	{
		// The sessions are put before the base teardown, while the fixture they were created on is
		// still up.
		for (struct cow_session *cs : sessions_)
			put_cow_session(cs);
		DriverTest::TearDown();
	}
	struct cow_session *session(int partno)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(partno));
		ssr->minor = (int)MINOR(sda_->dev(partno));
		ssr->mode = USER_SPACE_FILE;
		// Not an ASSERT, since those return without a value and need a void function. The null
		// goes back to the test, which asserts on it.
		struct cow_session *cs = new_cow_session(ssr.get());
		EXPECT_NE(cs, nullptr) << machine().log_text();
		if (cs)
			sessions_.push_back(cs);
		// Drops what mounting and creation logged, so a later check of the log sees the copy's own
		// lines.
		kmodel::log_clear();
		return cs;
	}
	static struct io_thread *slot(struct cow_session *cs) { return cs->thread_info->io_threads[0]; }
	// Waits for the copy's read to complete and its write to be queued.
	static bool queued(struct cow_session *cs, int n)
	{
		for (int i = 0; i < 5000; i++) {
			// For n of 0 the queue count matches from the start, and the user count alone decides.
			// The loop gives up after 5000 sleeps of at least 1 ms, so a stuck copy fails in
			// seconds instead of hanging.
			if (atomic_read(&slot(cs)->bio_list_count) == n && get_users(cs) == 0)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return false;
	}
	std::string pattern(char c, size_t n) { return std::string(n, c); }

	kmodel::EmulatedDisk *sda_ = nullptr;
	std::vector<struct cow_session *> sessions_;
};

TEST_F(CopyOutTest, CopyReadsTheOldBlockAndQueuesItsWriteToSlotZero)
{
	struct Case {
		int partno;
		u64 part_start;
		u64 blk;
	} cases[] = {{1, P1_START, 37}, {2, P2_START, 5}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.partno);
		struct cow_session *cs = session(c.partno);
		ASSERT_NE(cs, nullptr);
		const u32 bs = cs->blk_size;
		// The block's old contents, and its neighbours, on the medium.
		sda_->write_bytes(c.part_start + c.blk * bs, pattern('o', bs).data(), bs);
		// A read that lands one block too far would bring back 'n' bytes and fail the comparison
		// below.
		sda_->write_bytes(c.part_start + (c.blk + 1) * bs, pattern('n', bs).data(), bs);

		// The test plays the caller, who claims the block in copying before cow_block. Once the
		// read is done the claim is gone and the block stands in cowed instead.
		ASSERT_EQ(spbm_set_bit(cs->copying, c.blk), 1);
		ASSERT_EQ(cow_block(cs, c.blk, cs->bdev), 1);
		ASSERT_TRUE(queued(cs, 1));
		EXPECT_EQ(spbm_check_bit(cs->cowed, c.blk), 1);
		EXPECT_EQ(spbm_check_bit(cs->copying, c.blk), 0);

		struct bio *bio = dequeue_bio(cs->thread_info);
		ASSERT_NE(bio, nullptr);
		EXPECT_EQ(bio_op(bio), REQ_OP_WRITE);
		// Block 37 of 1024 bytes starts at byte 37888, sector 74; block 5 of 4096 bytes at byte
		// 20480, sector 40. The partition's own start (sector 2048 or 16384) is not added.
		EXPECT_EQ(bio->bi_iter.bi_sector, c.blk * bs / 512) << "relative to the device";
		EXPECT_EQ(bio->bi_iter.bi_size, bs);
		EXPECT_EQ(bio->bi_end_io, write_block_endIO);
		EXPECT_EQ(bio->bi_private, nullptr);
		struct bio_vec bv = bio->bi_io_vec[0];
		EXPECT_EQ(bio->bi_vcnt, 1);
		EXPECT_EQ(bv.bv_offset, 0u);
		EXPECT_EQ(bv.bv_len, bs);
		EXPECT_EQ(std::string((const char *)page_address(bv.bv_page), bs), pattern('o', bs));
		// The service thread completes what it stored; page and bio go.
		bio_endio(bio);
	}
	EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(CopyOutTest, FailuresAreReportedAndTakeNoUserCount)
{
	struct cow_session *cs = session(2);
	ASSERT_NE(cs, nullptr);
	struct Case {
		kmodel::fault::Rule rule;
		const char *message;
	} cases[] = {
		{{.site = "bio_alloc"}, "ztk: ERROR: COPY_BIO: Failed to allocate bio"},
		{{.site = "kmalloc"}, "ztk: ERROR: COPY_BIO: Failed to allocate cbi."},
		{{.site = "alloc_page", .times = 2}, "ztk: ERROR: COPY_BIO: Failed to allocate page!"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		// From the second round on, block 3 is still claimed from the round before, so a result of
		// 1 does not mean that the bit was newly set.
		ASSERT_EQ(spbm_set_bit(cs->copying, 3), 1);
		kmodel::log_clear();
		{
			// The inner scope ends the fault before the checks run. The page rule needs two
			// failures because a single one is made good by the retry tested below.
			kmodel::fault::Scoped fail(c.rule);
			EXPECT_EQ(cow_block(cs, 3, cs->bdev), 0);
		}
		EXPECT_EQ(driver_lines(), Lines{c.message});
		EXPECT_EQ(get_users(cs), 0u);
		EXPECT_EQ(spbm_check_bit(cs->copying, 3), 1) << "the caller's claim stays";
		EXPECT_EQ(atomic_read(&slot(cs)->bio_list_count), 0);
	}
	// One failed page allocation is retried from the reserves.
	{
		// No new claim is needed, as the one from the loop is still in place.
		kmodel::fault::Scoped once({.site = "alloc_page", .times = 1});
		EXPECT_EQ(cow_block(cs, 3, cs->bdev), 1);
	}
	ASSERT_TRUE(queued(cs, 1));
	bio_endio(dequeue_bio(cs->thread_info));
}

TEST_F(CopyOutTest, FailedReadStoresNothingAndFailsTheSession)
{
	struct cow_session *cs = session(2);
	ASSERT_NE(cs, nullptr);
	const u64 blk = 9;
	// The error is placed on the whole disk, so the partition start counts here: 16384 + 9 * 8 =
	// sector 16456, with 8 sectors to a 4096-byte block.
	sector_t disk_sector = P2_START / 512 + blk * 8;
	sda_->add_io_error({.sector = disk_sector, .nr_sectors = 8, .dir = kmodel::IoDir::read});
	ASSERT_EQ(spbm_set_bit(cs->copying, blk), 1);
	// A result of 1 says that the read was submitted. Its failure shows up later, at completion,
	// through the session's error state.
	ASSERT_EQ(cow_block(cs, blk, cs->bdev), 1);
	// Waits for the error first, because a queue count of 0 also holds before the read has
	// completed.
	for (int i = 0; i < 5000 && !is_error(cs); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(queued(cs, 0));
	EXPECT_EQ(is_error(cs), 1);
	EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ FAILED");
	EXPECT_EQ(spbm_check_bit(cs->cowed, blk), 0) << "no copy was stored";
	EXPECT_EQ(dequeue_bio(cs->thread_info), nullptr);
}

} // namespace
