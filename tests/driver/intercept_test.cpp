// Started sessions and the write interception: a start hooks, lists and
// publishes the session while the filesystem is frozen; every write to the
// device then has the old contents of its blocks copied out first and is
// recorded as a change; the stop gives everything back.
#include "tests/common/started_session.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using ztk_test::StartedSessionTest;
using ztk_test::BS;
using Lines = std::vector<std::string>;

using InterceptTest = StartedSessionTest;

TEST_F(InterceptTest, StartHooksListsAndPublishesAndStopGivesBack)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	EXPECT_NE(sda_->disk()->fops, orig_fops_);
	EXPECT_EQ(sda_->disk()->fops->submit_bio, cow_request);
	EXPECT_EQ(cs->clone_id, 1);
	ASSERT_NE(get_blkdev_replica(1), nullptr);
	EXPECT_EQ(get_cow_session_by_id(1), cs);
	EXPECT_EQ(session_count, 1);
	EXPECT_EQ(atomic_read(&cs->cts->started), 1);
	EXPECT_GT(cs->snap_info->snap_time, 0u);
	EXPECT_LT(cs->snap_info->nsec_froze, 1000000000u);

	stop_and_put(cs);
	EXPECT_EQ(session_count, 0);
	EXPECT_EQ(get_blkdev_replica(1), nullptr);
	// The tracker's own share keeps the hook after the session is gone.
	EXPECT_EQ(sda_->disk()->fops->submit_bio, cow_request);
	EXPECT_FALSE(list_empty(&ct_list_head));
}

TEST_F(InterceptTest, WritesCopyEveryOldBlockTheyTouchOnceThenLandAndAreRecorded)
{
	for (u64 b = 4; b <= 8; b++)
		put_medium(b * BS, fill((char)('a' + b)));
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	kmodel::log_clear();

	// 8 KiB from the middle of block 5: blocks 5, 6 and 7.
	const u64 off = 5 * BS + 2048;
	ASSERT_EQ(io(REQ_OP_WRITE, off, fill('N', 8192)), BLK_STS_OK);
	auto copies = drain_copies(cs);
	ASSERT_EQ(copies.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(copies[i].first, 5u + i);
		EXPECT_EQ(copies[i].second, fill((char)('a' + 5 + i))) << "the old contents";
	}
	EXPECT_EQ(medium(off, 8192), fill('N', 8192));
	for (u64 b = 5; b <= 7; b++)
		EXPECT_EQ(spbm_check_bit(cs->cowed, b), 1);
	EXPECT_EQ(spbm_check_bit(cs->cowed, 4), 0);

	// Copied already: passes at once; a read passes without a record.
	ASSERT_EQ(io(REQ_OP_WRITE, 6 * BS, fill('M')), BLK_STS_OK);
	std::string got(BS, 0);
	ASSERT_EQ(io(REQ_OP_READ, 8 * BS, "", &got), BLK_STS_OK);
	EXPECT_EQ(got, fill('a' + 8));
	EXPECT_TRUE(drain_copies(cs).empty());

	auto recs = records();
	ASSERT_EQ(recs.size(), 2u) << "one record per write that passed";
	EXPECT_EQ(recs[0].start_sector, off / 512);
	EXPECT_EQ(recs[0].num_sectors, 16u);
	EXPECT_EQ(recs[1].start_sector, 6 * BS / 512);
	EXPECT_EQ(log_lines(), Lines{});
}

// A session without a tracker: a write whose first block is copied already
// still copies the block after it before it lands.
TEST_F(InterceptTest, AWriteOverACopiedAndAnUncopiedBlockCopiesTheSecondFirst)
{
	put_medium(20 * BS, fill('c'));
	put_medium(21 * BS, fill('d'));
	struct cow_session *cs = start(USER_SPACE_FILE);
	ASSERT_NE(cs, nullptr);
	kmodel::log_clear();
	ASSERT_EQ(io(REQ_OP_WRITE, 20 * BS, fill('x')), BLK_STS_OK);
	ASSERT_EQ(drain_copies(cs).size(), 1u);

	ASSERT_EQ(io(REQ_OP_WRITE, 20 * BS, fill('y', 2 * BS)), BLK_STS_OK);
	auto copies = drain_copies(cs);
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_EQ(copies[0].first, 21u);
	EXPECT_EQ(copies[0].second, fill('d')) << "the old contents";
	EXPECT_EQ(spbm_check_bit(cs->cowed, 21), 1);
	EXPECT_EQ(medium(20 * BS, 2 * BS), fill('y', 2 * BS));
	EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(InterceptTest, ServiceThreadAndSwapWritesPassUntouched)
{
	put_medium(10 * BS, fill('o'));
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	ASSERT_EQ(run_agent([&] {
			  if (add_cow_thread())
				  return 1;
			  blk_status_t st = io(REQ_OP_WRITE, 10 * BS, fill('t'));
			  remove_cow_thread();
			  return st == BLK_STS_OK ? 0 : 2;
		  }),
		  0);
	ASSERT_EQ(io(REQ_OP_WRITE, 11 * BS, fill('s'), nullptr, true), BLK_STS_OK);
	EXPECT_EQ(medium(10 * BS, BS), fill('t'));
	EXPECT_EQ(medium(11 * BS, BS), fill('s'));
	EXPECT_TRUE(drain_copies(cs).empty());
	EXPECT_TRUE(records().empty());
}

// A write into a block that somebody else is copying waits until the copy
// ends, or until the session fails: a failed session holds nothing back.
TEST_F(InterceptTest, WriteIntoABlockInCopyWaitsUntilTheCopyEndsOrTheSessionFails)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	const struct {
		u64 blk;
		bool session_fails;
	} cases[] = {{20, false}, {21, true}};
	for (const auto &c : cases) {
		put_medium(c.blk * BS, fill('o'));
		ASSERT_EQ(spbm_set_bit(cs->copying, c.blk), 1);
		std::atomic<bool> done{false};
		std::thread writer([&] {
			EXPECT_EQ(io(REQ_OP_WRITE, c.blk * BS, fill('w')), BLK_STS_OK);
			done = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_FALSE(done.load()) << "held back while the copy runs, block " << c.blk;
		EXPECT_EQ(medium(c.blk * BS, BS), fill('o'));
		if (c.session_fails) {
			invalidate_session(cs, "TEST FAILED");
		} else {
			spbm_set_bit(cs->cowed, c.blk);
			release_block_bit(cs, cs->copying, c.blk);
		}
		writer.join();
		EXPECT_EQ(medium(c.blk * BS, BS), fill('w'));
		EXPECT_TRUE(drain_copies(cs).empty()) << "the waiting write copied nothing itself";
		if (!c.session_fails) {
			EXPECT_EQ(records().size(), 1u);
		}
	}
}

// Sessions of one device take the old contents of a block from one read
// of the source, each into its own queue; a failed read fails them all.
TEST_F(InterceptTest, SessionsOfOneDeviceShareOneReadOfEachOldBlock)
{
	put_medium(9 * BS, fill('o'));
	put_medium(10 * BS, fill('p'));
	struct cow_session *a = start(), *b = start(USER_SPACE_FILE);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	long reads = sda_->stats().reads;
	ASSERT_EQ(io(REQ_OP_WRITE, 9 * BS, fill('n')), BLK_STS_OK);
	EXPECT_EQ(sda_->stats().reads - reads, 1) << "one read for both sessions";
	for (struct cow_session *cs : {a, b}) {
		auto copies = drain_copies(cs);
		ASSERT_EQ(copies.size(), 1u);
		EXPECT_EQ(copies[0].first, 9u);
		EXPECT_EQ(copies[0].second, fill('o'));
		EXPECT_EQ(spbm_check_bit(cs->cowed, 9), 1);
		EXPECT_EQ(spbm_check_bit(cs->copying, 9), 0);
		EXPECT_EQ(get_users(cs), 0u);
	}
	EXPECT_EQ(medium(9 * BS, BS), fill('n'));
	EXPECT_EQ(records().size(), 1u);

	sda_->add_io_error({.sector = (ztk_test::P1_START + 10 * BS) / 512, .nr_sectors = BS / 512, .dir = kmodel::IoDir::read});
	io(REQ_OP_WRITE, 10 * BS, fill('q'));
	for (struct cow_session *cs : {a, b}) {
		EXPECT_EQ(is_error(cs), 1);
		EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ FAILED");
		EXPECT_EQ(spbm_check_bit(cs->cowed, 10), 0) << "no copy was stored";
		EXPECT_TRUE(drain_copies(cs).empty());
		EXPECT_EQ(get_users(cs), 0u);
	}
	sda_->clear_io_errors();
}

// A write over more blocks than one examination waits for the reads of
// itself: the first copies are stored by the writer, the rest by their
// completions; each block is read once for both sessions and queued once
// to each, in block order, before the write lands.
TEST_F(InterceptTest, AWriteOverManyBlocksCopiesEachOnceBeforeItLands)
{
	constexpr u64 first = 40, nr = 24;
	for (u64 b = 0; b < nr; b++)
		put_medium((first + b) * BS, fill((char)('a' + b)));
	struct cow_session *a = start(), *b = start(USER_SPACE_FILE);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	kmodel::log_clear();
	long reads = sda_->stats().reads;

	struct bio *bio = bio_alloc(sda_->bdev(1), nr, REQ_OP_WRITE, GFP_NOIO);
	std::vector<struct page *> pages;
	for (u64 i = 0; i < nr; i++) {
		pages.push_back(alloc_page(GFP_KERNEL));
		std::memset(page_address(pages.back()), 'W', BS);
		ASSERT_EQ(bio_add_page(bio, pages.back(), BS, 0), (int)BS);
	}
	bio->bi_iter.bi_sector = first * BS / 512;
	EXPECT_EQ(ztk_test::submit_and_wait(bio), BLK_STS_OK);
	bio_put(bio);
	for (struct page *page : pages)
		__free_page(page);

	EXPECT_EQ(sda_->stats().reads - reads, (long)nr) << "one read per block for both sessions";
	for (struct cow_session *cs : {a, b}) {
		auto copies = drain_copies(cs);
		ASSERT_EQ(copies.size(), nr);
		for (u64 i = 0; i < nr; i++) {
			EXPECT_EQ(copies[i].first, first + i);
			EXPECT_EQ(copies[i].second, fill((char)('a' + i))) << "the old contents of block " << first + i;
			EXPECT_EQ(spbm_check_bit(cs->cowed, first + i), 1);
			EXPECT_EQ(spbm_check_bit(cs->copying, first + i), 0);
		}
		EXPECT_EQ(get_users(cs), 0u);
	}
	EXPECT_EQ(medium(first * BS, nr * BS), fill('W', nr * BS));
	EXPECT_EQ(records().size(), 1u);
	EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(InterceptTest, AfterTheSessionTheTrackerAloneRecordsChanges)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	stop_and_put(cs);
	ASSERT_EQ(io(REQ_OP_WRITE, 3 * BS, fill('c')), BLK_STS_OK);
	EXPECT_EQ(medium(3 * BS, BS), fill('c'));
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].start_sector, 3u * BS / 512);
}

TEST_F(InterceptTest, StartWithoutUserSpaceFileFailsAfterFreezingAndHooking)
{
	kmodel::log_clear();
	struct cow_session *cs = start(0, 1);
	ASSERT_NE(cs, nullptr);
	Lines log = log_lines();
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log.back(), "ztk: ERROR: Error: USER_SPACE_FILE was not set!");
	EXPECT_EQ(sda_->disk()->fops->submit_bio, cow_request) << "hooked before the refusal";
	EXPECT_TRUE(list_empty(&session_list_head));
	EXPECT_EQ(session_count, 0);
	stop_and_put(cs);
	EXPECT_TRUE(unhooked()) << "the stop gave the share back";
	EXPECT_EQ(session_count, 0);
}

// The start's freeze joins a freeze the administrator made, and neither its
// thaw nor the stop thaws what the administrator froze.
TEST_F(InterceptTest, StartOnAFilesystemTheAdministratorFrozeLeavesItFrozen)
{
	struct super_block *sb = kmodel::super_of_holder(sda_->bdev(1));
	ASSERT_NE(sb, nullptr);
	auto writes_pass = [sb] {
		if (!sb_start_write_trylock(sb))
			return false;
		sb_end_write(sb);
		return true;
	};
	ASSERT_EQ(kmodel::fsfreeze_from_user(sb), 0);
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(get_cow_session_by_id(1), cs);
	EXPECT_FALSE(writes_pass()) << "still frozen after the start";
	stop_and_put(cs);
	EXPECT_FALSE(writes_pass()) << "still frozen after the stop";
	EXPECT_EQ(atomic_read(&sda_->bdev(1)->bd_fsfreeze_count), 0);
	ASSERT_EQ(kmodel::fsthaw_from_user(sb), 0);
	EXPECT_TRUE(writes_pass());
}

TEST_F(InterceptTest, WithNowhereToPassBiosInterceptionEnds)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	default_request_fn = nullptr;	// the entry point was never registered
	kmodel::log_clear();
	ASSERT_EQ(io(REQ_OP_WRITE, 30 * BS, fill('x')), BLK_STS_OK);
	EXPECT_EQ(medium(30 * BS, BS), fill('x'));
	EXPECT_EQ(log_lines(), (Lines{"ztk: ERROR: failed to get default request fn for device, incrementals would fail",
				      "ztk: INFO: CTS has been disabled 8.0[2048+16384]"}));
	EXPECT_EQ(sda_->disk()->fops, orig_fops_);
	for (int partno : {0, 1, 2})
		EXPECT_FALSE(bdev_test_flag(sda_->bdev(partno), BD_HAS_SUBMIT_BIO)) << partno;
	EXPECT_STREQ(cs->errorMsg, "INTERCEPTION ENDED") << "its snapshot no longer holds";
	// Later bios go straight to the request queue.
	kmodel::log_clear();
	ASSERT_EQ(io(REQ_OP_WRITE, 31 * BS, fill('y')), BLK_STS_OK);
	EXPECT_EQ(log_lines(), Lines{});
	drain_copies(cs);
}

} // namespace
