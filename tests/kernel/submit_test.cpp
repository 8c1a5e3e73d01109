// The submission loop: the order in which bios submitted from inside a
// submit_bio handler are handed down, partition remapping, and dispatch
// by BD_HAS_SUBMIT_BIO to a disk's handler or to its request queue.
#include <gtest/gtest.h>
#include "kernel/kallsyms.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "tests/kernel/block_test_util.h"

using namespace blocktest;

namespace {

// What the handlers saw, in order.
std::vector<std::string> seen;
struct gendisk *disk_a, *disk_b;

std::string tag(struct bio *bio)
{
	return (const char *)bio->bi_private;
}

struct bio *tagged_bio(struct block_device *bdev, const char *name)
{
	struct bio *bio = bio_alloc(bdev, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO);
	bio->bi_private = (void *)name;
	return bio;
}

void end_tagged(struct bio *bio)
{
	bio->bi_end_io = nullptr;
	bio_endio(bio);
	bio_put(bio);
}

// Disk A: the first time it sees a1 it resubmits it, submits a2 to itself
// and b1 to disk B. Disk B, handling b1, submits a3 to disk A.
void submit_a(struct bio *bio)
{
	static bool a1_resubmitted;
	seen.push_back("A:" + tag(bio));
	EXPECT_NE(current->bio_list, nullptr);
	if (tag(bio) == "a1" && !a1_resubmitted) {
		a1_resubmitted = true;
		submit_bio_noacct(bio);
		submit_bio_noacct(tagged_bio(disk_a->part0, "a2"));
		submit_bio_noacct(tagged_bio(disk_b->part0, "b1"));
		seen.push_back("A:a1 returns");
		return;
	}
	if (tag(bio) == "a1")
		a1_resubmitted = false;
	end_tagged(bio);
}

void submit_b(struct bio *bio)
{
	seen.push_back("B:" + tag(bio));
	submit_bio_noacct(tagged_bio(disk_a->part0, "a3"));
	seen.push_back("B:b1 returns");
	end_tagged(bio);
}

const struct block_device_operations fops_a = {.submit_bio = submit_a};
const struct block_device_operations fops_b = {.submit_bio = submit_b};

class SubmitTest : public testing::Test {
protected:
	kmodel::Machine machine;
	void SetUp() override { seen.clear(); }
};

TEST_F(SubmitTest, BiosFromAHandlerGoDownAfterItReturnsInLinuxOrder)
{
	// Linux 6.12 order: after a handler returns, the bios it submitted go
	// down with those for other queues first, then those for its own queue
	// (in submission order), then the bios that were pending before it ran.
	disk_a = add_bio_disk("recA", 240, &fops_a, 1 << 20);
	disk_b = add_bio_disk("recB", 241, &fops_b, 1 << 20);
	// The write cache makes the core keep the empty flushes for the handlers.
	disk_a->queue->limits.features |= BLK_FEAT_WRITE_CACHE;
	disk_b->queue->limits.features |= BLK_FEAT_WRITE_CACHE;

	submit_bio(tagged_bio(disk_a->part0, "a1"));

	EXPECT_EQ(current->bio_list, nullptr);
	std::vector<std::string> expected = {"A:a1", "A:a1 returns", "B:b1", "B:b1 returns",
					     "A:a3", "A:a1", "A:a2"};
	EXPECT_EQ(seen, expected);
	remove_bio_disk(disk_a);
	remove_bio_disk(disk_b);
}

// Arrivals at the whole disk's handler for a bio first sent to partition 1.
struct Arrival {
	struct block_device *bdev;
	sector_t sector;
	bool remapped;
};
std::vector<Arrival> arrivals;
struct block_device *remap_part;

void submit_remap(struct bio *bio)
{
	arrivals.push_back({bio->bi_bdev, bio->bi_iter.bi_sector, bio_flagged(bio, BIO_REMAPPED)});
	switch (arrivals.size()) {
	case 1: // resubmitted unchanged
		submit_bio_noacct(bio);
		return;
	case 2: // retargeted at the partition
		bio_set_dev(bio, remap_part);
		submit_bio_noacct(bio);
		return;
	default:
		bio_endio(bio);
	}
}

const struct block_device_operations fops_remap = {.submit_bio = submit_remap};

TEST_F(SubmitTest, PartitionBiosAreRemappedOnceUntilRetargeted)
{
	arrivals.clear();
	const sector_t start = 2048;
	struct gendisk *disk = add_bio_disk("remap", 240, &fops_remap, 1 << 20, {{start, 4096}});
	remap_part = kmodel::disk_part(disk, 1);
	ASSERT_NE(remap_part, nullptr);
	EXPECT_TRUE(bdev_test_flag(remap_part, BD_HAS_SUBMIT_BIO));

	struct bio *bio = page_bio(remap_part, REQ_OP_READ, 8, 1);
	EXPECT_EQ(submit_and_wait(bio), BLK_STS_OK);

	ASSERT_EQ(arrivals.size(), 3u);
	const Arrival expected[] = {
		{remap_part, start + 8, true},	   // remapped on the first submission
		{remap_part, start + 8, true},	   // a resubmission is not remapped again
		{remap_part, 2 * start + 8, true}, // bio_set_dev cleared BIO_REMAPPED
	};
	for (size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(arrivals[i].bdev, expected[i].bdev);
		EXPECT_EQ(arrivals[i].sector, expected[i].sector);
		EXPECT_EQ(arrivals[i].remapped, expected[i].remapped);
	}
	free_bio_pages(bio);
	bio_put(bio);
	remove_bio_disk(disk);
}

// The core's checks: a bio past the end of its device or of an operation
// the queue does not support ends before any handler sees it; on a disk
// without a write cache flush flags are dropped and an empty flush ends
// at once with success.
std::vector<blk_opf_t> reached;
void submit_record(struct bio *bio)
{
	reached.push_back(bio->bi_opf & ~REQ_SYNC);
	bio_endio(bio);
}
const struct block_device_operations fops_record = {.submit_bio = submit_record};

static_assert(REQ_OP_READ == 0 && REQ_OP_WRITE == 1 && REQ_OP_FLUSH == 2 && REQ_OP_DISCARD == 3 &&
		      REQ_OP_SECURE_ERASE == 5 && REQ_OP_WRITE_ZEROES == 9,
	      "operation numbers are the kernel's");

TEST_F(SubmitTest, CoreEndsBiosPastTheEndAndUnsupportedOperationsBeforeTheHandler)
{
	const sector_t part_start = 2048, part_len = 1024;
	struct gendisk *disk = add_bio_disk("chk", 240, &fops_record, part_start + part_len, {{part_start, part_len}});
	struct block_device *whole = disk->part0, *part = kmodel::disk_part(disk, 1);
	ASSERT_NE(part, nullptr);
	struct Case {
		const char *name;
		struct block_device *bdev;
		blk_opf_t opf;
		sector_t sector;
		unsigned bytes;		// data pages for reads and writes, else bi_size
		blk_status_t expected;
		bool reaches;
		blk_opf_t arrives_as;	// bi_opf at the handler
	} cases[] = {
		{"last page of the partition", part, REQ_OP_WRITE, part_len - 8, PAGE_SIZE, BLK_STS_OK, true, REQ_OP_WRITE},
		{"crosses the partition's end", part, REQ_OP_WRITE, part_len - 4, PAGE_SIZE, BLK_STS_IOERR, false, 0},
		{"starts past the disk's end", whole, REQ_OP_READ, part_start + part_len, PAGE_SIZE, BLK_STS_IOERR, false, 0},
		{"flush operation as a bio", whole, REQ_OP_FLUSH, 0, 0, BLK_STS_NOTSUPP, false, 0},
		{"discard", whole, REQ_OP_DISCARD, 0, 4096, BLK_STS_NOTSUPP, false, 0},
		{"secure erase", whole, REQ_OP_SECURE_ERASE, 0, 4096, BLK_STS_NOTSUPP, false, 0},
		{"write zeroes", part, REQ_OP_WRITE_ZEROES, 0, 4096, BLK_STS_NOTSUPP, false, 0},
		{"driver-private operation", whole, REQ_OP_DRV_IN, 0, 0, BLK_STS_NOTSUPP, false, 0},
		{"empty flush, no write cache", part, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, BLK_STS_OK, false, 0},
		{"FUA write, no write cache", whole, REQ_OP_WRITE | REQ_FUA | REQ_PREFLUSH, 8, PAGE_SIZE, BLK_STS_OK,
		 true, REQ_OP_WRITE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reached.clear();
		bool data = bio_op_of(c.opf) == REQ_OP_READ || bio_op_of(c.opf) == REQ_OP_WRITE;
		struct bio *bio = data ? page_bio(c.bdev, c.opf, c.sector, c.bytes / PAGE_SIZE)
				       : bio_alloc(c.bdev, 0, c.opf, GFP_NOIO);
		if (!data) {
			bio->bi_iter.bi_sector = c.sector;
			bio->bi_iter.bi_size = c.bytes;
		}
		EXPECT_EQ(submit_and_wait(bio), c.expected);
		ASSERT_EQ(reached.size(), c.reaches ? 1u : 0u);
		if (c.reaches) {
			EXPECT_EQ(reached[0], c.arrives_as);
		}
		if (data)
			free_bio_pages(bio);
		bio_put(bio);
	}
	remove_bio_disk(disk);
}

// A hook on a multi-queue disk that passes bios on through the queue's
// entry point found by name, as a driver that cannot link against it does.
std::atomic<int> hooked;
void (*mq_entry)(struct bio *);

void hook_submit(struct bio *bio)
{
	hooked++;
	mq_entry(bio);
}

TEST_F(SubmitTest, OnlyFlaggedDevicesReachAReplacedSubmitBio)
{
	hooked = 0;
	mq_entry = (void (*)(struct bio *))kmodel::kallsyms_lookup_name("blk_mq_submit_bio");
	ASSERT_EQ((void *)mq_entry, (void *)&blk_mq_submit_bio);
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(
		machine, {.name = "sda", .size = 8 << 20, .partitions = {{1 << 20, 2 << 20}, {4 << 20, 2 << 20}}});
	ASSERT_NE(sda, nullptr);
	struct gendisk *disk = sda->disk();
	struct block_device *sda1 = sda->bdev(1), *sda2 = sda->bdev(2);

	struct block_device_operations hooked_fops = *disk->fops;
	hooked_fops.submit_bio = hook_submit;
	const struct block_device_operations *saved = disk->fops;
	disk->fops = &hooked_fops;
	bdev_set_flag(sda1, BD_HAS_SUBMIT_BIO);

	struct {
		struct block_device *bdev;
		u64 disk_offset;
		int hooked_after;
	} cases[] = {{sda1, 1 << 20, 1}, {sda2, 4 << 20, 1}};
	for (auto &c : cases) {
		struct bio *bio = page_bio(c.bdev, REQ_OP_WRITE, 0, 2, 0x40);
		EXPECT_EQ(submit_and_wait(bio), BLK_STS_OK);
		EXPECT_EQ(hooked.load(), c.hooked_after);
		EXPECT_EQ(sda->read_bytes(c.disk_offset, 2 * PAGE_SIZE), bio_bytes(bio));
		free_bio_pages(bio);
		bio_put(bio);
	}

	bdev_clear_flag(sda1, BD_HAS_SUBMIT_BIO);
	disk->fops = saved;
}

} // namespace
