// A disk with a mounted workload filesystem on sda1 and sessions started
// on it as the start command starts them; the copies they queue for their
// service thread are drained and completed by the test.
#pragma once
#include "tests/common/driver_fixture.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/percpu.h"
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

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ztk_test {

constexpr u64 P1_START = 1ull << 20;
constexpr u32 BS = 4096;

// Runs the model clock fast while the start settles and freezes.
struct FastClock {
	FastClock() { kmodel::set_clock_speed(100); }
	~FastClock() { kmodel::set_clock_speed(1); }
};

class StartedSessionTest : public ztk_test::DriverTest {
protected:
	void SetUp() override
	{
		ztk_test::DriverTest::SetUp();
		sda_ = add_sda(32ull << 20, {{P1_START, 8ull << 20}, {9ull << 20, 8ull << 20}});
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
		ztk_test::DriverTest::TearDown();
	}
	// The hook is off sda: no device of it is marked, and its table (the
	// original, or the one a multi-queue disk keeps after the last share
	// until the driver shuts down) no longer reaches the driver's handler.
	bool unhooked() const
	{
		for (int partno : {0, 1, 2})
			if (bdev_test_flag(sda_->bdev(partno), BD_HAS_SUBMIT_BIO))
				return false;
		return sda_->disk()->fops->submit_bio != cow_request;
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
		// A session unlinked already (a failed start) keeps its next link
		// for lookups in flight; its prev link is poisoned.
		if (cs->list.prev && cs->list.prev != LIST_POISON2)
			unlink_session(cs);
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
		struct record_block *blk;
		int cpu;
		for_each_possible_cpu(cpu)
			list_for_each_entry(blk, &per_cpu_ptr(record_lists, cpu)->head, list)
				out.insert(out.end(), blk->recs + blk->head, blk->recs + blk->tail);
		std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
		return out;
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
	std::vector<struct cow_session *> sessions_;
};

} // namespace ztk_test
