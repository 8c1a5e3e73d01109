// Many tasks submitting to one RAM disk at once, through the whole disk
// and a partition, with completions on the disk's interrupt threads and a
// queue depth small enough that submitters wait for slots.
#include <gtest/gtest.h>
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "tests/kernel/block_test_util.h"

using namespace blocktest;

namespace {

TEST(BlockConcurrency, ParallelWritersReadBackTheirOwnData)
{
	kmodel::Machine machine;
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(
		machine, {.name = "sda", .size = 32 << 20, .queue_depth = 4, .hw_queues = 3, .max_sectors = 16,
			  .partitions = {{16 << 20, 0}}});
	ASSERT_NE(sda, nullptr);
	constexpr int tasks = 8, rounds = 24;
	constexpr sector_t region = (2 << 20) >> 9;	// sectors per task
	std::atomic<int> mismatches{0}, failures{0};
	{
		std::vector<std::unique_ptr<Task>> workers;
		for (int t = 0; t < tasks; t++) {
			workers.push_back(std::make_unique<Task>([&, t] {
				// Even tasks use the whole disk, odd ones the partition.
				struct block_device *bdev = sda->bdev(t % 2 ? 1 : 0);
				sector_t base = (t / 2) * region;
				for (int r = 0; r < rounds; r++) {
					unsigned pages = 1 + (t + r) % 5;
					sector_t sector = base + (sector_t)((r * 37) % 200) * 8;
					struct bio *w = page_bio(bdev, REQ_OP_WRITE, sector, pages, (u8)(t * 16 + r));
					if (submit_and_wait(w) != BLK_STS_OK)
						failures++;
					struct bio *rd = page_bio(bdev, REQ_OP_READ, sector, pages, 0);
					if (submit_and_wait(rd) != BLK_STS_OK)
						failures++;
					if (bio_bytes(rd) != bio_bytes(w))
						mismatches++;
					free_bio_pages(w);
					free_bio_pages(rd);
					bio_put(w);
					bio_put(rd);
				}
			}));
		}
		for (auto &w : workers)
			w->join();
	}
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(mismatches.load(), 0);
	kmodel::EmulatedDiskStats st = sda->stats();
	EXPECT_LE(st.max_in_flight, 4);
	// Bios of up to 5 pages were split into 8-sector pieces by the queue.
	EXPECT_GT(st.writes, (long)tasks * rounds);
}

} // namespace
