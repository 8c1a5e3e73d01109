// The snapshot device's reads and writes: unchanged blocks come from the
// source device, copied blocks from the service thread (served here by the
// test from the copies it drained), reads go as runs of blocks read alike,
// writes are cut at block boundaries and change the image, copying a block
// first unless they replace it.
#include "tests/common/started_session.h"
#include "tests/common/served_image.h"

#include <chrono>
#include <map>
#include <thread>

namespace {

using ztk_test::BS;
using ztk_test::StartedSessionTest;
using Lines = std::vector<std::string>;

class SnapshotIoTest : public StartedSessionTest {
protected:
	void SetUp() override
	{
		StartedSessionTest::SetUp();
		for (u64 b = 0; b < 32; b++)
			put_medium(b * BS, fill((char)('A' + b % 26)));
		cs_ = start();
		ASSERT_NE(cs_, nullptr);
		// The snapshot device, opened by the task that started the session.
		file_ = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, cs_->clone_id), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr,
					      nullptr);
		ASSERT_FALSE(IS_ERR(file_));
		kmodel::log_clear();
	}
	void TearDown() override
	{
		if (file_ && !IS_ERR(file_))
			bdev_fput(file_);
		StartedSessionTest::TearDown();
	}
	void serve() { served_ += ztk_test::serve_from_image(cs_, image_); }
	// One bio on the snapshot device, served until it completes.
	blk_status_t snap_io(blk_opf_t op, u64 off, std::string *data)
	{
		size_t len = data->size();
		struct page *page = alloc_pages(GFP_KERNEL, 5);
		if (op_is_write(op))
			std::memcpy(page_address(page), data->data(), len);
		struct bio *bio = bio_alloc(file_bdev(file_), 32, op, GFP_NOIO);
		bio->bi_iter.bi_sector = off / 512;
		for (size_t done = 0; done < len; done += PAGE_SIZE)
			bio_add_page(bio, page + done / PAGE_SIZE, std::min<size_t>(PAGE_SIZE, len - done), 0);
		blk_status_t status = ztk_test::submit_served(bio, cs_, image_, &served_);
		if (!op_is_write(op))
			data->assign((const char *)page_address(page), len);
		bio_put(bio);
		__free_pages(page, 5);
		return status;
	}
	long source_reads() const { return sda_->stats().reads; }
	// A bio over two blocks of the snapshot device from block first, on the
	// two pages of page, ending into done; the caller submits it.
	struct bio *two_block_bio(blk_opf_t op, u64 first, struct page *page, ztk_test::BioDone *done)
	{
		struct bio *bio = bio_alloc(file_bdev(file_), 2, op, GFP_NOIO);
		bio->bi_iter.bi_sector = first * BS / 512;
		for (int i = 0; i < 2; i++)
			bio_add_page(bio, page + i, BS, 0);
		init_completion(&done->done);
		bio->bi_private = done;
		bio->bi_end_io = ztk_test::bio_done_endio;
		return bio;
	}

	struct cow_session *cs_ = nullptr;
	struct file *file_ = nullptr;
	std::map<u64, char> image_;	// the backing file, by byte of the device
	int served_ = 0;
};

TEST_F(SnapshotIoTest, ReadsShowTheImageOfTheSnapshotInstant)
{
	// Block 3 is overwritten on the source after the snapshot: its copy
	// holds the old contents.
	ASSERT_EQ(io(REQ_OP_WRITE, 3 * BS, fill('z')), BLK_STS_OK);
	serve();
	ASSERT_EQ(served_, 1);

	// A read from the middle of block 2 into block 3: cut at the boundary,
	// each part from its own place.
	std::string got(BS, 0);
	EXPECT_EQ(snap_io(REQ_OP_READ, 2 * BS + 1024, &got), BLK_STS_OK);
	EXPECT_EQ(got, fill('C', BS - 1024) + fill('D', 1024));
	for (u64 b = 0; b < 32; b++)
		EXPECT_EQ(spbm_check_bit(cs_->reading, b), 0) << b;
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(SnapshotIoTest, LargeReadsGoAsRunsOfBlocksThatAreReadAlike)
{
	// Blocks 12 and 13 are copied; the rest of 8 .. 23 is unchanged.
	for (u64 b : {12, 13})
		ASSERT_EQ(io(REQ_OP_WRITE, b * BS, fill('z')), BLK_STS_OK);
	serve();
	ASSERT_EQ(served_, 2);
	long before = source_reads();
	std::string got(64 * 1024, 0);
	EXPECT_EQ(snap_io(REQ_OP_READ, 8 * BS, &got), BLK_STS_OK);
	std::string expected;
	for (u64 b = 8; b < 24; b++)
		expected += fill((char)('A' + b % 26));
	EXPECT_EQ(got, expected);
	EXPECT_EQ(source_reads() - before, 2) << "blocks 8 .. 11 and 14 .. 23, one forwarded read each";
	EXPECT_EQ(served_, 3) << "blocks 12 and 13 in one bio for the service thread";
	for (u64 b = 0; b < 32; b++)
		EXPECT_EQ(spbm_check_bit(cs_->reading, b), 0) << b;
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(SnapshotIoTest, AForwardedReadGivesItsBlocksBackWhileAPieceWaitsForTheServiceThread)
{
	// Block 12 is copied, 13 is not: a read of both queues 12 for the
	// service thread and forwards 13, the end of the bio, to the source.
	ASSERT_EQ(io(REQ_OP_WRITE, 12 * BS, fill('z')), BLK_STS_OK);
	serve();
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	ztk_test::BioDone d;
	struct bio *bio = two_block_bio(REQ_OP_READ, 12, page, &d);
	submit_bio(bio);

	// The source read ends on its own: block 13 is free for writes and the
	// session has no user left, while block 12 still waits to be served.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while ((spbm_check_bit(cs_->reading, 13) || get_users(cs_)) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(spbm_check_bit(cs_->reading, 13), 0);
	ASSERT_EQ(get_users(cs_), 0u);
	EXPECT_FALSE(try_wait_for_completion(&d.done));
	ASSERT_EQ(io(REQ_OP_WRITE, 13 * BS, fill('y')), BLK_STS_OK);

	while (!try_wait_for_completion(&d.done)) {
		serve();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	EXPECT_EQ(d.status, BLK_STS_OK);
	EXPECT_EQ(std::string((const char *)page_address(page), 2 * BS), fill('M') + fill('N'));
	bio_put(bio);
	__free_pages(page, 1);
}

TEST_F(SnapshotIoTest, WritesChangeTheImageAndCopyPartialBlocksFirst)
{
	long before = source_reads();
	// A whole block never copied: stored without reading the source.
	std::string whole = fill('W');
	EXPECT_EQ(snap_io(REQ_OP_WRITE, 5 * BS, &whole), BLK_STS_OK);
	EXPECT_EQ(source_reads(), before);
	EXPECT_EQ(spbm_check_bit(cs_->cowed, 5), 1);

	// Part of a block never copied: the old block is copied, then the write goes over it.
	std::string part = fill('p', 1024);
	EXPECT_EQ(snap_io(REQ_OP_WRITE, 6 * BS + 1024, &part), BLK_STS_OK);
	EXPECT_EQ(source_reads() - before, 1);

	std::string got(2 * BS, 0);
	EXPECT_EQ(snap_io(REQ_OP_READ, 5 * BS, &got), BLK_STS_OK);
	EXPECT_EQ(got, fill('W') + fill('G', 1024) + fill('p', 1024) + fill('G', 2048));
	EXPECT_EQ(medium(5 * BS, 2 * BS), fill('F') + fill('G')) << "the source device is untouched";

	// Each examination of a snapshot write is recorded as a change of the snapshot device.
	auto recs = records();
	ASSERT_GE(recs.size(), 2u);
	EXPECT_EQ(recs[0].major, (u64)CLONE_MAJOR);
	EXPECT_EQ(recs[0].minor, (u64)cs_->clone_id);
	EXPECT_EQ(recs[0].start_sector, 5u * BS / 512);
	EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(SnapshotIoTest, PiecesOfAWriteThatOutliveTheirSessionFailWithoutIt)
{
	// A write over two blocks is cut; its pieces wait in the submitter's
	// list, as they do after the handler returns, while the session stops.
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	ztk_test::BioDone d;
	struct bio *bio = two_block_bio(REQ_OP_WRITE, 3, page, &d);
	struct bio_list pending[2];
	bio_list_init(&pending[0]);
	bio_list_init(&pending[1]);
	current->bio_list = pending;
	virt_request(bio);
	current->bio_list = nullptr;
	ASSERT_EQ(bio_list_size(&pending[0]), 2u);

	stop_and_put(cs_);
	while (struct bio *piece = bio_list_pop(&pending[0]))
		submit_bio_noacct(piece);
	ASSERT_TRUE(try_wait_for_completion(&d.done));
	EXPECT_EQ(d.status, BLK_STS_IOERR);
	bio_put(bio);
	__free_pages(page, 1);
}

TEST_F(SnapshotIoTest, BiosOfAStoppingSessionFailQuietly)
{
	atomic_inc(&cs_->sd);
	std::string got(BS, 0);
	EXPECT_EQ(snap_io(REQ_OP_READ, 0, &got), BLK_STS_IOERR);
	EXPECT_EQ(log_lines(), Lines{});
}

} // namespace
