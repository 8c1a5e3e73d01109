// Started sessions and the write interception: a start hooks, lists and
// publishes the session while the filesystem is frozen; every write to the
// device then has the old contents of its blocks copied out first and is
// recorded as a change; the stop gives everything back.
#include "tests/common/driver_fixture.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/time.h"
#include "kernel/workfs.h"
#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "tests/common/bio_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ztk_test::DriverTest;
using Lines = std::vector<std::string>;

constexpr u64 P1_START = 1ull << 20;
constexpr u32 BS = 4096;

// Runs the model clock fast while the start settles and freezes.
struct FastClock {
	FastClock() { kmodel::set_clock_speed(100); }
	~FastClock() { kmodel::set_clock_speed(1); }
};

class InterceptTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		kmodel::EmulatedDiskOptions opts;
		opts.name = "sda";
		opts.size = 32ull << 20;
		opts.partitions = {{P1_START, 8ull << 20}, {9ull << 20, 8ull << 20}};
		sda_ = kmodel::add_ram_disk(machine(), opts);
		ASSERT_NE(sda_, nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(1), {.block_size = BS}), nullptr);
		orig_fops_ = sda_->disk()->fops;
		default_request_fn = blk_mq_submit_bio;
	}
	void TearDown() override
	{
		while (!sessions_.empty())
			stop_and_put(sessions_.back());
		ASSERT_EQ(ztk_unload(), 0);
		EXPECT_EQ(sda_->disk()->fops, orig_fops_) << "unload took every hook off";
		DriverTest::TearDown();
	}
	struct cow_session *start(int mode = USER_SPACE_FILE | CHANGE_TRACKING, int expected = 0)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(1));
		ssr->minor = (int)MINOR(sda_->dev(1));
		ssr->mode = mode;
		std::strcpy(ssr->backing_file, "/b/img");
		struct cow_session *cs = new_cow_session(ssr.get());
		EXPECT_NE(cs, nullptr) << machine().log_text();
		if (!cs)
			return nullptr;
		{
			FastClock fast;
			EXPECT_EQ(start_cow_session(cs), expected) << machine().log_text();
		}
		sessions_.push_back(cs);
		return cs;
	}
	// As the stop command does: unlink, stop, release.
	void stop_and_put(struct cow_session *cs)
	{
		down(&session_list_lock);
		if (cs->list.next && cs->list.next != LIST_POISON1)
			list_del(&cs->list);
		up(&session_list_lock);
		drain_copies(cs);
		EXPECT_EQ(stop_cow_session(cs), 0);
		put_cow_session(cs);
		std::erase(sessions_, cs);
	}
	// One write or read of len bytes at byte offset off of sda1.
	blk_status_t io(blk_opf_t op, u64 off, const std::string &data, std::string *out = nullptr,
			bool swap = false)
	{
		size_t len = data.empty() && out ? out->size() : data.size();
		struct page *page = alloc_pages(GFP_KERNEL, 1);
		if (op_is_write(op))
			std::memcpy(page_address(page), data.data(), len);
		if (swap)
			folio_set_swapcache(page_folio(page));
		struct bio *bio = bio_alloc(sda_->bdev(1), 2, op, GFP_NOIO);
		bio->bi_iter.bi_sector = off / 512;
		for (size_t done = 0; done < len; done += PAGE_SIZE)
			bio_add_page(bio, page + done / PAGE_SIZE, std::min<size_t>(PAGE_SIZE, len - done), 0);
		blk_status_t status = ztk_test::submit_and_wait(bio);
		if (out)
			out->assign((const char *)page_address(page), len);
		bio_put(bio);
		if (swap)
			ClearPageSwapCache(page);
		__free_pages(page, 1);
		return status;
	}
	// The copies queued for the session's service thread: their blocks
	// and contents, completed as the service thread would.
	std::vector<std::pair<u64, std::string>> drain_copies(struct cow_session *cs)
	{
		std::vector<std::pair<u64, std::string>> out;
		while (struct bio *bio = dequeue_bio(cs->thread_info)) {
			out.emplace_back(bio->bi_iter.bi_sector * 512 / cs->blk_size,
					 std::string((const char *)page_address(bio->bi_io_vec[0].bv_page), bio->bi_iter.bi_size));
			bio_endio(bio);
		}
		return out;
	}
	std::string medium(u64 off, size_t len) const { return sda_->read_bytes(P1_START + off, len); }
	void put_medium(u64 off, const std::string &data) { sda_->write_bytes(P1_START + off, data.data(), data.size()); }
	static std::string fill(char c, size_t n = BS) { return std::string(n, c); }
	std::vector<struct change_record> records() const
	{
		std::vector<struct change_record> out;
		struct change_record *rec;
		list_for_each_entry(rec, &record_list, list)
			out.push_back(*rec);
		return out;
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
	std::vector<struct cow_session *> sessions_;
};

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

TEST_F(InterceptTest, WriteIntoABlockInCopyWaitsUntilItIsCopied)
{
	put_medium(20 * BS, fill('o'));
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	// Somebody else's copy of block 20 is in progress.
	ASSERT_EQ(spbm_set_bit(cs->copying, 20), 1);
	std::atomic<bool> done{false};
	std::thread writer([&] {
		EXPECT_EQ(io(REQ_OP_WRITE, 20 * BS, fill('w')), BLK_STS_OK);
		done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(done.load()) << "held back while the copy runs";
	EXPECT_EQ(medium(20 * BS, BS), fill('o'));
	// The copy completes.
	spbm_set_bit(cs->cowed, 20);
	spbm_unset_bit(cs->copying, 20);
	writer.join();
	EXPECT_EQ(medium(20 * BS, BS), fill('w'));
	EXPECT_TRUE(drain_copies(cs).empty()) << "the waiting write copied nothing itself";
	EXPECT_EQ(records().size(), 1u);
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
	EXPECT_EQ(sda_->disk()->fops, orig_fops_) << "the stop gave the share back";
	EXPECT_EQ(session_count, 0);
}

TEST_F(InterceptTest, WithNowhereToPassBiosInterceptionEnds)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	default_request_fn = nullptr;	// the entry point was never registered
	kmodel::log_clear();
	ASSERT_EQ(io(REQ_OP_WRITE, 30 * BS, fill('x')), BLK_STS_OK);
	EXPECT_EQ(medium(30 * BS, BS), fill('x'));
	EXPECT_EQ(log_lines(),
		  Lines{"ztk: ERROR: failed to get default request fn for device, incrementals would fail"});
	EXPECT_EQ(sda_->disk()->fops, orig_fops_);
	for (int partno : {0, 1, 2})
		EXPECT_FALSE(bdev_test_flag(sda_->bdev(partno), BD_HAS_SUBMIT_BIO)) << partno;
	// Later bios go straight to the request queue.
	ASSERT_EQ(io(REQ_OP_WRITE, 31 * BS, fill('y')), BLK_STS_OK);
	EXPECT_EQ(log_lines().size(), 1u);
	drain_copies(cs);
}

} // namespace
