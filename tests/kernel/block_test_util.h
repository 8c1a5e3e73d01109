// Helpers shared by the block-layer suites: bios over fresh pages, a
// waiting completion, bio-based test disks, and a task on a thread.
#pragma once
#include <gtest/gtest.h>
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "tests/common/bio_wait.h"

namespace blocktest {

// A bio of pages (each page filled with fill + index), owning its pages.
inline struct bio *page_bio(struct block_device *bdev, blk_opf_t opf, sector_t sector, unsigned pages,
			    u8 fill = 0, struct bio_set *bs = &fs_bio_set)
{
	struct bio *bio = bio_alloc_bioset(bdev, (unsigned short)pages, opf, GFP_NOIO, bs);
	bio->bi_iter.bi_sector = sector;
	for (unsigned i = 0; i < pages; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		memset(page_address(page), fill + i, PAGE_SIZE);
		bio_add_page(bio, page, PAGE_SIZE, 0);
	}
	return bio;
}

inline void free_bio_pages(struct bio *bio)
{
	struct bio_vec *bv;
	struct bvec_iter_all iter;
	bio_for_each_segment_all(bv, bio, iter)
		__free_page(bv->bv_page);
}

inline std::string bio_bytes(struct bio *bio)
{
	std::string out;
	struct bio_vec *bv;
	struct bvec_iter_all iter;
	bio_for_each_segment_all(bv, bio, iter)
		out.append((const char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
	return out;
}

using ztk_test::submit_and_wait;

// A bio-based disk with the given operations, added with partitions of
// part_sectors each.
inline struct gendisk *add_bio_disk(const char *name, int major, const struct block_device_operations *fops,
				    sector_t capacity, std::vector<std::pair<sector_t, sector_t>> parts = {})
{
	struct gendisk *disk = blk_alloc_disk(nullptr, NUMA_NO_NODE);
	EXPECT_FALSE(IS_ERR(disk));
	disk->major = major;
	disk->first_minor = 0;
	disk->minors = 16;
	disk->fops = fops;
	snprintf(disk->disk_name, sizeof(disk->disk_name), "%s", name);
	set_capacity(disk, capacity);
	EXPECT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
	int partno = 1;
	for (auto [start, len] : parts)
		EXPECT_EQ(bdev_add_partition(disk, partno++, start, len), 0);
	return disk;
}

inline void remove_bio_disk(struct gendisk *disk)
{
	del_gendisk(disk);
	put_disk(disk);
}

// A kernel task running body on a thread of its own.
class Task {
public:
	explicit Task(std::function<void()> body, const char *comm = "blk-test")
		: task_(kmodel::create_process_task(nullptr, {.comm = comm}))
	{
		thread_ = std::thread([this, body = std::move(body)] {
			{
				kmodel::TaskBinding binding(task_);
				body();
			}
			finished_ = true;
		});
	}
	~Task()
	{
		join();
		put_task_struct(task_);
	}
	void join()
	{
		if (thread_.joinable())
			thread_.join();
	}
	bool finished() const { return finished_; }
	// Waits until the task sleeps; false if it finished instead.
	bool wait_until_sleeping() const
	{
		while (task_->on_rq.load() && !finished_)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		return !finished_;
	}

private:
	struct task_struct *task_;
	std::atomic<bool> finished_{false};
	std::thread thread_;
};

} // namespace blocktest
