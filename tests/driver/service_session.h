// A started session on a mounted workload filesystem (sda1, 4096-byte
// blocks) and an agent process that can send one of its threads into the
// driver as the session's service thread.
#pragma once
#include "tests/common/driver_fixture.h"
#include "tests/common/bio_wait.h"
#include "agent/ztk_agent.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/process.h"
#include "kernel/time.h"
#include "kernel/workfs.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ztk_test {

inline constexpr u64 kPart1 = 1ull << 20;
inline constexpr u32 kBS = 4096;
inline constexpr u32 kChunkBlocks = 131072 / kBS;

class ServiceSessionTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		kmodel::EmulatedDiskOptions opts;
		opts.name = "sda";
		opts.size = 32ull << 20;
		opts.partitions = {{kPart1, 16ull << 20}};
		sda_ = kmodel::add_ram_disk(machine(), opts);
		ASSERT_NE(sda_, nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(1), {.block_size = kBS}), nullptr);
		orig_fops_ = sda_->disk()->fops;
	}
	void TearDown() override
	{
		while (!sessions_.empty())
			stop_and_put(sessions_.back());
		DriverTest::TearDown();
	}
	// As the start command starts a session; null when it did not start.
	struct cow_session *start()
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(1));
		ssr->minor = (int)MINOR(sda_->dev(1));
		ssr->mode = USER_SPACE_FILE;
		std::strcpy(ssr->backing_file, "/b/img");
		struct cow_session *cs = new_cow_session(ssr.get());
		if (!cs)
			return nullptr;
		kmodel::set_clock_speed(100);	// the start's settle and freeze waits
		int ret = start_cow_session(cs);
		kmodel::set_clock_speed(1);
		sessions_.push_back(cs);
		return ret == 0 ? cs : nullptr;
	}
	// As the stop command does: unlink, stop (waits for the users), release.
	void stop_and_put(struct cow_session *cs)
	{
		down(&session_list_lock);
		if (cs->list.next && cs->list.next != LIST_POISON1)
			list_del(&cs->list);
		up(&session_list_lock);
		EXPECT_EQ(stop_cow_session(cs), 0);
		put_cow_session(cs);
		std::erase(sessions_, cs);
	}
	// An agent thread sending the request in with RunIOThread; its result
	// is what the command returned. open_file gives the descriptor to send
	// (the agent opens it in its own process).
	kmodel::UserThreadRef run_io_thread(struct vx_thread_info ti, std::function<int()> open_file = {})
	{
		return machine().start_process(
			[ti, open_file]() mutable {
				ztk::ControlDevice control;
				if (control.open() != 0)
					return -100;
				if (open_file)
					ti.file_fd = open_file();
				return control.ioctl(RunIOThread, &ti);
			},
			{.comm = kAgentComm});
	}
	// One write or read of data.size() (or out->size()) bytes at byte off of sda1.
	blk_status_t io(blk_opf_t op, u64 off, const std::string &data, std::string *out = nullptr)
	{
		size_t len = out ? out->size() : data.size();
		struct page *page = alloc_pages(GFP_KERNEL, 1);
		if (op_is_write(op))
			std::memcpy(page_address(page), data.data(), len);
		struct bio *bio = bio_alloc(sda_->bdev(1), 2, op, GFP_NOIO);
		bio->bi_iter.bi_sector = off / 512;
		for (size_t done = 0; done < len; done += PAGE_SIZE)
			bio_add_page(bio, page + done / PAGE_SIZE, std::min<size_t>(PAGE_SIZE, len - done), 0);
		blk_status_t status = submit_and_wait(bio);
		if (out)
			out->assign((const char *)page_address(page), len);
		bio_put(bio);
		__free_pages(page, 1);
		return status;
	}
	void put_medium(u64 off, const std::string &data) { sda_->write_bytes(kPart1 + off, data.data(), data.size()); }
	static std::string fill(char c, size_t n = kBS) { return std::string(n, c); }

	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
	std::vector<struct cow_session *> sessions_;
};

} // namespace ztk_test
