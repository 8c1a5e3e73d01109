// The hook table: installing the private submit_bio table on a disk,
// sharing it, taking it off, passing bios on, and the records' life.
#include "kernel/types.h"
#include "kernel/bio.h"
#include "kernel/fault.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sync.h"
#include "driver/sb.h"
#include "tests/common/bio_wait.h"
#include "tests/kernel/block_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts the bios that entered hook_handler, so a test can tell a bio that took the hook from one
// that went around it. It is atomic because bios also come from other threads; SetUp zeroes it.
std::atomic<int> handled;

// The interception routine as the driver's would pass bios on.
void hook_handler(struct bio *bio)
{
	handled++;
	// The lookup goes by the whole disk, since a bio's device may be a partition. A null result
	// means there is nowhere to pass the bio, and it must then be completed with an error, or its
	// submitter would wait forever.
	submit_bio_fn next = get_orig_sb(bio->bi_bdev->bd_disk);
	if (!next) {
		bio_io_error(bio);
		return;
	}
	next(bio);
}

// A handler that is distinct from hook_handler and passes nothing on, so a table carrying it
// cannot be mistaken for the hooked one.
void other_handler(struct bio *bio) { bio_io_error(bio); }

// A bio-based RAM disk without fixed numbers (minors 0: the kernel gives
// it a dynamic device number).
struct BioDisk {
	struct gendisk *disk = nullptr;
	// 1 MiB, which add_bio_disk announces as 1048576 >> 9 = 2048 sectors. bio_disk_submit indexes
	// it by byte position.
	std::vector<char> data = std::vector<char>(1 << 20);
};

void bio_disk_submit(struct bio *bio)
{
	// add_bio_disk stores the fixture's BioDisk in private_data before the disk is added, so it is
	// set by the time a bio arrives.
	BioDisk *d = (BioDisk *)bio->bi_bdev->bd_disk->private_data;
	u64 pos = bio->bi_iter.bi_sector << SECTOR_SHIFT;
	struct bio_vec bv;
	struct bvec_iter iter;

	// The walk advances its own copy of the iterator and leaves the bio's untouched, so the disk
	// position has to be moved on by hand after each segment.
	bio_for_each_segment(bv, bio, iter) {
		char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
		if (op_is_write(bio->bi_opf))
			memcpy(&d->data[pos], p, bv.bv_len);
		else
			memcpy(p, &d->data[pos], bv.bv_len);
		pos += bv.bv_len;
	}
	// Completes the bio before the submit call returns. This must happen once per bio, after the
	// last copy, because the waiter may read the page or free it from here on.
	bio_endio(bio);
}

std::atomic<int> bio_disk_releases;

void bio_disk_release(struct gendisk *) { bio_disk_releases++; }

// Having a submit_bio makes the disk bio-based. The counting release shows whether a close still
// reached this function through whatever table was installed at the time.
const struct block_device_operations bio_disk_fops = {.submit_bio = bio_disk_submit, .release = bio_disk_release};

// One page of I/O through the block layer's submission loop.
blk_status_t page_io(struct block_device *bdev, blk_opf_t op, sector_t sector, std::string *bytes)
{
	// The bytes are the source of a write, which must hold at least PAGE_SIZE of them, and the
	// destination of a read. They travel through a page of their own because a bio carries pages,
	// not ordinary pointers.
	struct page *page = alloc_page(GFP_KERNEL);
	if (op_is_write(op))
		memcpy(page_address(page), bytes->data(), PAGE_SIZE);
	struct bio *bio = bio_alloc(bdev, 1, op, GFP_NOIO);
	bio->bi_iter.bi_sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	blk_status_t status = ztk_test::submit_and_wait(bio);
	if (!op_is_write(op))
		bytes->assign((const char *)page_address(page), PAGE_SIZE);
	// The bio does not own the page, so both are released here, after the wait has ended and a
	// read has been copied out.
	bio_put(bio);
	__free_page(page);
	return status;
}

class HookTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		machine_ = std::make_unique<kmodel::Machine>();
		// The hash must exist before the first record is installed or looked up. It comes after
		// the machine, which supplies the kernel allocations it needs.
		ASSERT_EQ(init_sb_hash(), 0);
		kmodel::EmulatedDiskOptions opts;
		opts.name = "sda";
		opts.size = 64ull << 20;
		// Partition 1 starts at 1 MiB and partition 2 at 17 MiB, each 16 MiB long. The tests read
		// the raw disk at these offsets to check where a partition's write landed.
		opts.partitions = {{1ull << 20, 16ull << 20}, {17ull << 20, 16ull << 20}};
		mq_ = kmodel::add_ram_disk(*machine_, opts);
		ASSERT_NE(mq_, nullptr);
		disk_ = mq_->disk();
		// Taken before any hook, so later comparisons with orig_ tell whether the disk has its own
		// table back.
		orig_ = disk_->fops;
		// This global decides two things for a multi-queue disk: where the handler passes its
		// bios, and what the last unset_sb leaves behind. While null, the original table returns;
		// set to blk_mq_submit_bio, a passing table stays. Being global, it is reset around each
		// test.
		default_request_fn = nullptr;
		handled = 0;
		kmodel::log_clear();
	}
	void TearDown() override
	{
		// A test that deletes and puts the disk itself sets this pointer to null, so the disk is
		// not deleted twice.
		if (bio_disk_.disk) {
			del_gendisk(bio_disk_.disk);
			put_disk(bio_disk_.disk);
		}
		default_request_fn = nullptr;
		free_sb_hash();
		// Records whose table a disk may still be using outlive their last put_ssb and are freed
		// here. It has to come before the shutdown, which reports what is still allocated.
		free_retired_ssbs();
		machine_->shutdown();
	}

	struct gendisk *add_bio_disk()
	{
		struct gendisk *disk = blk_alloc_disk(nullptr, -1);
		EXPECT_FALSE(IS_ERR_OR_NULL(disk));
		snprintf(disk->disk_name, sizeof(disk->disk_name), "rbd0");
		// The table, the private data and the capacity are set before add_disk, because from that
		// call on the disk can be opened and can receive bios.
		disk->fops = &bio_disk_fops;
		disk->private_data = &bio_disk_;
		set_capacity(disk, bio_disk_.data.size() >> SECTOR_SHIFT);
		EXPECT_EQ(add_disk(disk), 0);
		bio_disk_.disk = disk;
		return disk;
	}
	// Hooks sda, then lets another component install foreign (a copy of
	// the hooked table with its own submit_bio) over the hook.
	saved_sb_t *hook_then_replace(struct block_device_operations *foreign)
	{
		// The caller receives a record with one reference and one mapping share, and must give
		// back both. It must also take foreign off the disk before that table goes out of scope.
		saved_sb_t *ssb = get_ssb(disk_);
		EXPECT_EQ(set_sb(ssb, mq_->bdev(0), hook_handler), 0);
		*foreign = *disk_->fops;
		foreign->submit_bio = other_handler;
		set_sb_privileged(mq_->bdev(0), foreign);
		kmodel::log_clear();
		return ssb;
	}
	// The mark is kept per block device, not per disk. The block layer tests it first and looks at
	// the disk's submit_bio only when it is set, so a hook must set it on the partitions too.
	bool flag(int partno) const { return bdev_test_flag(mq_->bdev(partno), BD_HAS_SUBMIT_BIO); }
	// Reading empties the whole log, including lines the level filter left out, so each call sees
	// just what was logged since the previous one. Level 3 is errors, 4 warnings, 6 information;
	// -1 takes all.
	static std::vector<std::string> lines(int level = -1)
	{
		std::vector<std::string> out;
		for (auto &r : kmodel::log_records())
			if (level < 0 || r.level == level)
				out.push_back(r.text);
		kmodel::log_clear();
		return out;
	}

	std::unique_ptr<kmodel::Machine> machine_;
	kmodel::EmulatedDisk *mq_ = nullptr;
	struct gendisk *disk_ = nullptr;
	const struct block_device_operations *orig_ = nullptr;
	BioDisk bio_disk_;
};

TEST_F(HookTest, PartitionHooksTheWholeDiskAndTheLastShareRestoresIt)
{
	saved_sb_t *ssb = get_ssb(disk_);
	ASSERT_NE(ssb, nullptr);
	EXPECT_EQ(find_ssb(disk_), nullptr); // not linked before it is installed
	EXPECT_EQ(ssb->major, 8);
	EXPECT_EQ(ssb->minor, 0);

	// The hook is asked for on a partition but goes on the whole disk, as a table belongs to the
	// gendisk that all its partitions share.
	ASSERT_EQ(set_sb(ssb, mq_->bdev(1), hook_handler), 0);
	EXPECT_EQ(lines(), (std::vector<std::string>{"ztk: INFO: using parent block device for mapping",
						     "ztk: INFO: no earlier mapping found. starting mapping"}));
	EXPECT_EQ(disk_->fops, ssb->fops);
	EXPECT_EQ(ssb->fops_orig, orig_);
	// The private table must equal the original in every member but submit_bio, or opens, ioctls
	// and releases of the hooked disk would change their behaviour.
	struct block_device_operations expected = *orig_;
	expected.submit_bio = hook_handler;
	EXPECT_EQ(memcmp(ssb->fops, &expected, sizeof(expected)), 0);
	for (int p = 0; p <= 2; p++)
		EXPECT_TRUE(flag(p)) << p << ": every device of the disk reaches the handler";
	EXPECT_EQ(find_ssb(disk_), ssb);

	// A second session on the same disk shares record and hook.
	saved_sb_t *second = get_ssb(disk_);
	// The record is linked now, so get_ssb finds it and adds a reference. References (count) and
	// installed shares (mapped) are separate: get_ssb and put_ssb move the first, set_sb and
	// unset_sb the second.
	EXPECT_EQ(second, ssb);
	EXPECT_EQ(atomic_read(&ssb->count), 2);
	ASSERT_EQ(set_sb(second, mq_->bdev(0), hook_handler), 0);
	EXPECT_EQ(lines(), std::vector<std::string>{"ztk: INFO: mapping unchanged"});
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	// Mapped goes from 2 to 1, so the table stays and nothing is logged. The next call takes it to
	// 0 and restores the disk.
	EXPECT_EQ(unset_sb(second), 0);
	EXPECT_EQ(disk_->fops, ssb->fops);
	EXPECT_TRUE(lines().empty());
	EXPECT_EQ(find_ssb(disk_), ssb);

	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_->fops, orig_);
	// The second number is the last minor of the disk: first minor 0 plus 16 minors, less 1, is
	// 15.
	EXPECT_EQ(lines(), (std::vector<std::string>{"ztk: INFO: Flushing devices (8,0)->(15)",
						     "ztk: INFO: Done flushing devices."}));
	for (int p = 0; p <= 2; p++)
		EXPECT_FALSE(flag(p)) << p;
	// The last share unlinks the record even though two references remain. Those keep just the
	// memory alive, until both puts below.
	EXPECT_EQ(find_ssb(disk_), nullptr);
	put_ssb(second);
	put_ssb(ssb); // frees: the machine's shutdown reports any leak
}

TEST_F(HookTest, BiosOfAHookedDiskPassThroughTheHandlerToTheDisk)
{
	// Without a registered entry point hook_handler would find no function for a multi-queue disk
	// and fail each bio.
	default_request_fn = blk_mq_submit_bio;
	saved_sb_t *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, mq_->bdev(1), hook_handler), 0);

	std::string data(PAGE_SIZE, '\x5a'), whole(PAGE_SIZE, '\x33'), back;
	EXPECT_EQ(page_io(mq_->bdev(1), REQ_OP_WRITE, 8, &data), BLK_STS_OK);
	EXPECT_EQ(handled, 1);
	// Sector 8 of partition 1 is byte 1048576 + 8 * 512 = 1052672 of the disk. Reading there shows
	// that the handler passed on a bio that still reached the right place.
	EXPECT_EQ(mq_->read_bytes((1ull << 20) + 8 * 512, PAGE_SIZE), data);
	EXPECT_EQ(page_io(mq_->bdev(0), REQ_OP_WRITE, 0, &whole), BLK_STS_OK);
	EXPECT_EQ(handled, 2);
	EXPECT_EQ(mq_->read_bytes(0, PAGE_SIZE), whole);
	EXPECT_EQ(page_io(mq_->bdev(1), REQ_OP_READ, 8, &back), BLK_STS_OK);
	EXPECT_EQ(handled, 3);
	EXPECT_EQ(back, data);

	EXPECT_EQ(unset_sb(ssb), 0);
	put_ssb(ssb);
	// Writes different bytes to the same sector, so the check below cannot succeed on the earlier
	// data; the unchanged count shows that the handler was not entered.
	EXPECT_EQ(page_io(mq_->bdev(1), REQ_OP_WRITE, 8, &whole), BLK_STS_OK);
	EXPECT_EQ(handled, 3);
	EXPECT_EQ(mq_->read_bytes((1ull << 20) + 8 * 512, PAGE_SIZE), whole);
}

std::atomic<int> mq_releases;

void mq_release(struct gendisk *) { mq_releases++; }

// The table a multi-queue disk keeps after the last share: a copy of the
// original but for its submit_bio, which is not the handler's.
void expect_passing_table(struct gendisk *disk, const struct block_device_operations *orig)
{
	ASSERT_NE(disk->fops, orig);
	ASSERT_NE(disk->fops->submit_bio, nullptr);
	EXPECT_NE(disk->fops->submit_bio, hook_handler);
	// The submit_bio is copied from the table under test, so that member alone is exempt from the
	// comparison and the caller's release function, among others, must have survived.
	struct block_device_operations expected = *orig;
	expected.submit_bio = disk->fops->submit_bio;
	EXPECT_EQ(memcmp(disk->fops, &expected, sizeof(expected)), 0);
}

TEST_F(HookTest, LastShareOfAMultiQueueDiskLeavesAPassingTableUntilTheModuleGoes)
{
	default_request_fn = blk_mq_submit_bio;
	struct block_device_operations counted = *orig_;
	counted.release = mq_release;
	// The call is repeated for each device because it updates the mark of the device it is given,
	// while the table itself is shared by the disk.
	for (int p = 0; p <= 2; p++)
		set_sb_privileged(mq_->bdev(p), &counted);
	struct gendisk *bdisk = add_bio_disk();
	saved_sb_t *ssb = get_ssb(disk_), *bio_ssb = get_ssb(bdisk);
	ASSERT_EQ(set_sb(ssb, mq_->bdev(1), hook_handler), 0);
	ASSERT_EQ(set_sb(bio_ssb, bdisk->part0, hook_handler), 0);
	kmodel::log_clear();

	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(lines(), (std::vector<std::string>{"ztk: INFO: Flushing devices (8,0)->(15)",
						     "ztk: INFO: Done flushing devices."}));
	expect_passing_table(disk_, &counted);
	for (int p = 0; p <= 2; p++)
		EXPECT_FALSE(flag(p)) << p << ": new bios go straight to the request queue";
	EXPECT_EQ(find_ssb(disk_), nullptr);
	EXPECT_EQ(get_orig_sb(disk_), blk_mq_submit_bio) << "a bio already in the handler still passes";
	// A share given back twice leaves the passing table where it is.
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_TRUE(kmodel::log_contains("ztk: INFO: not resetting mapping because mapping has changed on device (8,0)!"));
	expect_passing_table(disk_, &counted);
	EXPECT_FALSE(flag(0));
	put_ssb(ssb);
	// A bio-based disk gets its own table back: it has a submit_bio.
	EXPECT_EQ(unset_sb(bio_ssb), 0);
	EXPECT_EQ(bdisk->fops, &bio_disk_fops);
	put_ssb(bio_ssb);

	std::string direct(PAGE_SIZE, 'd'), late(PAGE_SIZE, 'l');
	EXPECT_EQ(page_io(mq_->bdev(1), REQ_OP_WRITE, 8, &direct), BLK_STS_OK);
	EXPECT_EQ(mq_->read_bytes((1ull << 20) + 8 * 512, PAGE_SIZE), direct);
	// A bio that tested its device's mark before it was cleared.
	bdev_set_flag(mq_->bdev(2), BD_HAS_SUBMIT_BIO);
	EXPECT_EQ(page_io(mq_->bdev(2), REQ_OP_WRITE, 0, &late), BLK_STS_OK);
	bdev_clear_flag(mq_->bdev(2), BD_HAS_SUBMIT_BIO);
	EXPECT_EQ(mq_->read_bytes(17ull << 20, PAGE_SIZE), late);
	// Neither write went through the handler: the first saw a cleared mark, and the second, with
	// its mark set by hand, went through the passing table.
	EXPECT_EQ(handled, 0);

	// A removed disk's closes still find the original's release.
	struct file *holder = bdev_file_open_by_dev(MKDEV(8, 0), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(holder));
	kmodel::remove_disk(*machine_, mq_);
	mq_ = nullptr;
	flush_delayed_fput(); // the closes of the stop's own opens
	// Read after the flush, so that releases caused by the removal are already counted and the
	// difference of 1 belongs to the holder's close.
	int releases = mq_releases;
	bdev_fput(holder);
	flush_delayed_fput();
	EXPECT_EQ(mq_releases, releases + 1);

	// The module goes: the record gives back the table and the last
	// reference to the removed disk.
	free_retired_ssbs();
}

TEST_F(HookTest, HookOverAPassingTableSavesTheRealOriginalAndItsLastShareReusesTheTable)
{
	default_request_fn = blk_mq_submit_bio;
	saved_sb_t *first = get_ssb(disk_);
	ASSERT_EQ(set_sb(first, mq_->bdev(0), hook_handler), 0);
	ASSERT_EQ(unset_sb(first), 0);
	const struct block_device_operations *passing = disk_->fops;
	// The first round hooks again with the record already held. The second asks get_ssb, which
	// makes a new one because the old record was unlinked with its last share.
	for (bool same_record : {true, false}) {
		SCOPED_TRACE(same_record ? "same record" : "new record");
		saved_sb_t *again = same_record ? first : get_ssb(disk_);
		kmodel::log_clear();

		ASSERT_EQ(set_sb(again, mq_->bdev(1), hook_handler), 0);
		EXPECT_EQ(lines(), (std::vector<std::string>{"ztk: INFO: using parent block device for mapping",
							     "ztk: INFO: no earlier mapping found. starting mapping"}));
		// Had the passing table been saved as the original, each hook and unhook would stack
		// another table on the last, and the real one could not be restored.
		EXPECT_EQ(again->fops_orig, orig_) << "never the passing table";
		EXPECT_EQ(disk_->fops, again->fops);
		EXPECT_EQ(disk_->fops->submit_bio, hook_handler);
		for (int p = 0; p <= 2; p++)
			EXPECT_TRUE(flag(p)) << p;
		std::string data(PAGE_SIZE, same_record ? 's' : 'n');
		int before = handled;
		EXPECT_EQ(page_io(mq_->bdev(2), REQ_OP_WRITE, 0, &data), BLK_STS_OK);
		EXPECT_EQ(handled, before + 1);
		EXPECT_EQ(mq_->read_bytes(17ull << 20, PAGE_SIZE), data);

		ASSERT_EQ(unset_sb(again), 0);
		EXPECT_EQ(disk_->fops, passing) << "one passing table per disk and original";
		if (!same_record)
			put_ssb(again);
	}
	put_ssb(first);
	restore_passing_tables();
	EXPECT_EQ(disk_->fops, orig_) << "the driver's shutdown puts the original back";
	for (int p = 0; p <= 2; p++)
		EXPECT_FALSE(flag(p)) << p;
}

// A bio tests its device's mark, then sleeps in the queue's entry while a
// freeze lasts, and reads the disk's table only after the thaw. The last
// share goes meanwhile, without waiting for the freeze: the woken bio must
// still reach the disk.
TEST_F(HookTest, BioThatSawTheMarkBeforeTheLastShareWentReachesTheDiskAfterAThaw)
{
	default_request_fn = blk_mq_submit_bio;
	saved_sb_t *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, mq_->bdev(0), hook_handler), 0);
	struct request_queue *q = disk_->queue;
	struct bio *bio = blocktest::page_bio(mq_->bdev(1), REQ_OP_WRITE, 0, 1, 'w');
	ztk_test::BioDone done;
	init_completion(&done.done);
	bio->bi_private = &done;
	bio->bi_end_io = ztk_test::bio_done_endio;
	std::unique_ptr<blocktest::Task> submitter;
	kmodel::UserThreadRef stopper;
	bool stopped_while_frozen = false;

	bool frozen = kmodel::freeze_disk_queue(*machine_, mq_, [&] {
		submitter = std::make_unique<blocktest::Task>([&] { submit_bio(bio); });
		// Once the submitter sleeps, it has already tested the mark while the hook was installed.
		// Unhooking earlier would let the bio see a cleared mark and miss the case.
		ASSERT_TRUE(submitter->wait_until_sleeping());
		ASSERT_TRUE(waitqueue_active(&q->mq_freeze_wq)) << "the bio waits in the queue's entry";
		// The unhook runs in its own process so that, if it did wait for the freeze, the loop
		// would give up after 30 seconds and the thaw would still follow, instead of a deadlock.
		stopper = machine_->start_process([&] { return unset_sb(ssb); });
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!stopper->finished() && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		stopped_while_frozen = stopper->finished();
	});
	EXPECT_TRUE(frozen);
	EXPECT_TRUE(stopped_while_frozen) << "the last share went without waiting for the thaw";
	wait_for_completion(&done.done);
	EXPECT_EQ(done.status, BLK_STS_OK);
	// The woken bio read the disk's table after the unhook, so it passed through the table left
	// behind and not through the handler.
	EXPECT_EQ(handled, 0);
	EXPECT_EQ(mq_->read_bytes(1ull << 20, PAGE_SIZE), blocktest::bio_bytes(bio));
	EXPECT_EQ(stopper->join(), 0);
	submitter.reset();
	blocktest::free_bio_pages(bio);
	bio_put(bio);
	put_ssb(ssb);
}

TEST_F(HookTest, SavedSubmitBioOfMultiQueueAndBioBasedDisks)
{
	EXPECT_EQ(get_orig_sb(nullptr), nullptr);
	EXPECT_EQ(get_orig_sb(disk_), nullptr);
	// A null disk and a disk without a record both yield null, each with its own error line; the
	// caller must be ready for null in either case.
	EXPECT_EQ(lines(3), (std::vector<std::string>{"ztk: ERROR: submit_bio undefined for null disk!",
						      "ztk: ERROR: Could not find saved submit_bio for device (8,0)"}));

	struct gendisk *bdisk = add_bio_disk();
	saved_sb_t *mq_ssb = get_ssb(disk_), *bio_ssb = get_ssb(bdisk);
	ASSERT_EQ(set_sb(mq_ssb, mq_->bdev(0), hook_handler), 0);
	ASSERT_EQ(set_sb(bio_ssb, bdisk->part0, hook_handler), 0);

	// A multi-queue disk's bios go to the registered entry point, null before.
	EXPECT_EQ(get_orig_sb(disk_), nullptr);
	EXPECT_EQ(get_orig_sb(bdisk), bio_disk_submit);
	default_request_fn = blk_mq_submit_bio;
	EXPECT_EQ(get_orig_sb(disk_), blk_mq_submit_bio);
	EXPECT_EQ(get_orig_sb(bdisk), bio_disk_submit);

	// Without a registered entry point the handler can only fail the bio.
	default_request_fn = nullptr;
	std::string data(PAGE_SIZE, 'x');
	EXPECT_EQ(page_io(mq_->bdev(0), REQ_OP_WRITE, 0, &data), BLK_STS_IOERR);
	EXPECT_EQ(page_io(bdisk->part0, REQ_OP_WRITE, 0, &data), BLK_STS_OK);
	EXPECT_EQ(std::string(bio_disk_.data.data(), PAGE_SIZE), data);
	// Both bios entered the handler, including the one it failed for want of an entry point.
	EXPECT_EQ(handled, 2);

	EXPECT_EQ(unset_sb(mq_ssb), 0);
	EXPECT_EQ(unset_sb(bio_ssb), 0);
	EXPECT_EQ(bdisk->fops, &bio_disk_fops);
	EXPECT_TRUE(bdev_test_flag(bdisk->part0, BD_HAS_SUBMIT_BIO));
	put_ssb(mq_ssb);
	put_ssb(bio_ssb);
}

TEST_F(HookTest, RecordThatNeverSavedATableNeverFollowsIt)
{
	struct gendisk *bdisk = add_bio_disk();
	default_request_fn = blk_mq_submit_bio;
	struct Case {
		struct gendisk *disk;
		bool copied; // the hooked table was replaced by a copy before the late record joined
		submit_bio_fn expected;
	} cases[] = {
		{disk_, false, blk_mq_submit_bio},
		{bdisk, false, bio_disk_submit}, // the installed record's saved table
		{disk_, true, blk_mq_submit_bio},
		{bdisk, true, nullptr}, // no saved table anywhere: the caller fails the bio
	};

	for (auto &c : cases) {
		// Each round ends by putting this table back, so the next case on the same disk starts
		// from the unhooked state.
		const struct block_device_operations *orig = c.disk->fops;
		struct block_device_operations copy;
		// Two records made before either is installed.
		saved_sb_t *first = get_ssb(c.disk), *late = get_ssb(c.disk);
		// A record is linked only when it is installed, so the second get_ssb cannot find the
		// first and returns a separate one.
		ASSERT_NE(first, late);
		ASSERT_EQ(set_sb(first, c.disk->part0, hook_handler), 0);
		if (c.copied) {
			copy = *c.disk->fops;
			// The copy still has hook_handler as its submit_bio, so the late set_sb sees an
			// unchanged mapping, although the table is no longer the one the first record owns.
			set_sb_privileged(c.disk->part0, &copy);
		}
		kmodel::log_clear();
		ASSERT_EQ(set_sb(late, c.disk->part0, hook_handler), 0);
		EXPECT_EQ(lines(), std::vector<std::string>{"ztk: INFO: mapping unchanged"});
		ASSERT_EQ(find_ssb(c.disk), late);
		EXPECT_EQ(late->fops_orig, nullptr);
		// The late record is found first but has no saved table. For bdisk the answer then comes
		// from the record whose table is installed, giving bio_disk_submit; once a copy is
		// installed no record matches, giving null. The multi-queue disk uses default_request_fn
		// either way.
		EXPECT_EQ(get_orig_sb(c.disk), c.expected) << c.disk->disk_name << " copied " << c.copied;

		// The late record's own table was never on the disk, so its share leaves the table alone
		// and just unlinks it, which makes the first record the one found again.
		EXPECT_EQ(unset_sb(late), 0);
		EXPECT_TRUE(kmodel::log_contains("ztk: INFO: not resetting mapping because mapping has changed on device"));
		EXPECT_EQ(find_ssb(c.disk), first);
		EXPECT_EQ(unset_sb(first), 0);
		EXPECT_EQ(find_ssb(c.disk), nullptr);
		if (c.copied)
			EXPECT_EQ(c.disk->fops, &copy);
		else if (c.disk == disk_)
			expect_passing_table(disk_, orig);
		else
			EXPECT_EQ(c.disk->fops, orig);
		// The releases of the files the unhooks opened read the disk's
		// table: they end before these tables go or the copy is reused.
		flush_delayed_fput();
		put_ssb(late);
		put_ssb(first);
		// Put the original table back with every block device's flag.
		for (int p = 0; p <= (c.disk == disk_ ? 2 : 0); p++)
			set_sb_privileged(p ? mq_->bdev(p) : c.disk->part0, orig);
	}
	EXPECT_EQ(disk_->fops, orig_);
	EXPECT_EQ(bdisk->fops, &bio_disk_fops);
	for (int p = 0; p <= 2; p++)
		EXPECT_FALSE(flag(p)) << p;
}

TEST_F(HookTest, TableReplacedByAnotherComponentIsLeftAlone)
{
	struct block_device_operations foreign;
	saved_sb_t *ssb = hook_then_replace(&foreign);
	ASSERT_FALSE(HasFailure());

	// The disk's table is not the record's, so it is left in place. The share is still given up:
	// the devices are flushed and the record is unlinked.
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_->fops, &foreign);
	EXPECT_EQ(lines(6), (std::vector<std::string>{
				    "ztk: INFO: not resetting mapping because mapping has changed on device (8,0)!",
				    "ztk: INFO: Flushing devices (8,0)->(15)", "ztk: INFO: Done flushing devices."}));
	// Every minor's flag follows the table that is installed now.
	for (int p = 0; p <= 2; p++)
		EXPECT_TRUE(flag(p)) << p;
	EXPECT_EQ(find_ssb(disk_), nullptr);
	put_ssb(ssb);
	// The foreign table lives on this function's stack and must be off the disk before the test
	// returns.
	set_sb_privileged(mq_->bdev(0), orig_);
	EXPECT_FALSE(flag(0));
}

TEST_F(HookTest, RestartOverAReplacedTableSavesTheReplacement)
{
	struct block_device_operations foreign;
	saved_sb_t *ssb = hook_then_replace(&foreign);
	ASSERT_FALSE(HasFailure());

	ASSERT_EQ(set_sb(ssb, mq_->bdev(0), bio_disk_submit), 0);
	auto records = kmodel::log_records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(records[0].level, 4);
	EXPECT_EQ(records[0].text, "ztk: INFO: new mapping differs from old");
	EXPECT_EQ(records[1].level, 6);
	EXPECT_EQ(records[1].text, "ztk: INFO: restarting mapping");
	// The saved original is now the replacement, not the disk's first table, so the last of the
	// two shares gives back foreign.
	EXPECT_EQ(ssb->fops_orig, &foreign);
	EXPECT_EQ(disk_->fops, ssb->fops);
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(disk_->fops, &foreign);
	set_sb_privileged(mq_->bdev(0), orig_);
	put_ssb(ssb);
}

TEST_F(HookTest, StartRefusesMissingPieces)
{
	saved_sb_t *ssb = get_ssb(disk_);
	// Zeroed, so its disk pointer is null: a device that exists but belongs to no disk.
	struct block_device diskless{};
	struct Case {
		saved_sb_t *ssb;
		struct block_device *bdev;
		submit_bio_fn sb;
		const char *message;
	} cases[] = {
		{nullptr, mq_->bdev(0), hook_handler,
		 "ztk: ERROR: can not start mapping: no container allocated for saving submit_bio!"},
		{ssb, mq_->bdev(0), nullptr,
		 "ztk: ERROR: can not start mapping: no submit_bio provided for handling cow data"},
		{ssb, nullptr, hook_handler, "ztk: ERROR: can not start mapping: no block device"},
		{ssb, &diskless, hook_handler, "ztk: ERROR: can not start mapping: no disk"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(set_sb(c.ssb, c.bdev, c.sb), 1);
		EXPECT_EQ(lines(), std::vector<std::string>{c.message});
		EXPECT_EQ(disk_->fops, orig_);
		// A refused start takes no share, so one put_ssb at the end is enough to free the record.
		EXPECT_EQ(atomic_read(&ssb->mapped), 0);
		EXPECT_EQ(find_ssb(disk_), nullptr);
	}
	put_ssb(ssb);
}

TEST_F(HookTest, MismatchedNumbersAreReportedAtWarningLevel)
{
	struct gendisk *bdisk = add_bio_disk();
	saved_sb_t *ssb = get_ssb(disk_);
	// The mismatch is a warning, not a refusal: the table goes on the disk of the given device,
	// while the record keeps the numbers 8,0 of sda.
	ASSERT_EQ(set_sb(ssb, bdisk->part0, hook_handler), 0);
	auto records = kmodel::log_records();
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records[0].level, 4);
	EXPECT_EQ(records[0].text, "ztk: INFO: starting mapping submit_bio with mismatched device numbers (" +
					   std::to_string(bdisk->major) + "," + std::to_string(bdisk->first_minor) +
					   ") -> (8,0).");
	EXPECT_EQ(bdisk->fops, ssb->fops);
	// The record's own disk is looked at when the share is given back.
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(bdisk->fops, ssb->fops);
	// The unhook looked at sda and left this disk's table alone, so it is replaced by hand before
	// put_ssb can free the table it still points to.
	set_sb_privileged(bdisk->part0, &bio_disk_fops);
	put_ssb(ssb);
}

TEST_F(HookTest, RecordWithMappingSharesIsNotFreed)
{
	saved_sb_t *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, mq_->bdev(0), hook_handler), 0);
	kmodel::log_clear();
	put_ssb(ssb);
	EXPECT_EQ(lines(3),
		  std::vector<std::string>{"ztk: ERROR: Freeing of saved submit_bio while mapped present is not allowed!"});
	EXPECT_EQ(find_ssb(disk_), ssb);
	EXPECT_EQ(disk_->fops, ssb->fops);

	// The refused put had already used up the record's one reference, so another is taken for the
	// put that really frees it.
	grab_ssb(ssb);
	EXPECT_EQ(unset_sb(ssb), 0);
	put_ssb(ssb);
	EXPECT_EQ(disk_->fops, orig_);
}

TEST_F(HookTest, RecordLeftLinkedByAnUnreachableDiskLeavesItsBucketWhenFreed)
{
	saved_sb_t *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, mq_->bdev(1), hook_handler), 0);
	kmodel::remove_disk(*machine_, mq_);
	mq_ = nullptr;
	kmodel::log_clear();

	// The disk can no longer be opened by its numbers, yet the share is given back and 0 returned.
	// The record stays linked, so put_ssb has to unlink it before freeing it.
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(lines(), std::vector<std::string>{"ztk: INFO: failed to get (8, 0) block device"});
	put_ssb(ssb);

	// A lookup of the same numbers walks the bucket the record was in.
	struct gendisk probe{};
	// The lookup compares device numbers, so a zeroed disk with 8 and 0 filled in is enough to
	// reach the old bucket.
	probe.major = 8;
	probe.first_minor = 0;
	EXPECT_EQ(find_ssb(&probe), nullptr);
}

TEST_F(HookTest, DeletedDiskStillOpenKeepsTheTableItsClosesGoThrough)
{
	struct gendisk *bdisk = add_bio_disk();
	saved_sb_t *ssb = get_ssb(bdisk);
	ASSERT_EQ(set_sb(ssb, bdisk->part0, hook_handler), 0);
	// This open file keeps the gendisk alive past del_gendisk, so its close will still call
	// release through the installed table.
	struct file *holder = bdev_file_open_by_dev(disk_devt(bdisk), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(holder));
	del_gendisk(bdisk);
	EXPECT_EQ(unset_sb(ssb), 0);
	// Nothing finds or hooks the record again: a new disk with the same
	// numbers must not overwrite the table the old one still uses.
	EXPECT_EQ(find_ssb(bdisk), nullptr);
	kmodel::log_clear();
	EXPECT_EQ(set_sb(ssb, bdisk->part0, hook_handler), 1);
	EXPECT_EQ(lines(), std::vector<std::string>{
				   "ztk: ERROR: can not start mapping: saved submit_bio of (" + std::to_string(bdisk->major) +
				   "," + std::to_string(bdisk->first_minor) + ") belongs to a removed device"});
	put_ssb(ssb);

	// The close reads the private table the record left installed.
	int releases = bio_disk_releases;
	bdev_fput(holder);
	flush_delayed_fput();
	EXPECT_EQ(bio_disk_releases, releases + 1);
	put_disk(bdisk);
	// The disk has been deleted and put here, so TearDown must not do it again.
	bio_disk_.disk = nullptr;
}

TEST_F(HookTest, DiskWithoutMinorsFlushesNone)
{
	struct gendisk *bdisk = add_bio_disk();
	ASSERT_EQ(bdisk->minors, 0);
	saved_sb_t *ssb = get_ssb(bdisk);
	ASSERT_EQ(set_sb(ssb, bdisk->part0, hook_handler), 0);
	std::string data(PAGE_SIZE, 'q');
	kmodel::log_clear();
	EXPECT_EQ(unset_sb(ssb), 0);
	// With no minors the range ends one before it starts. The cast mirrors the unsigned printout:
	// a first minor of 0 would give 18446744073709551615, not -1.
	EXPECT_EQ(lines(), (std::vector<std::string>{
				   "ztk: INFO: Flushing devices (" + std::to_string(bdisk->major) + "," +
					   std::to_string(bdisk->first_minor) + ")->(" +
					   std::to_string((unsigned long long)(bdisk->first_minor - 1)) + ")",
				   "ztk: INFO: Done flushing devices."}));
	EXPECT_EQ(bdisk->fops, &bio_disk_fops);
	EXPECT_TRUE(bdev_test_flag(bdisk->part0, BD_HAS_SUBMIT_BIO));
	put_ssb(ssb);
}

TEST_F(HookTest, AllocationFailuresAreReported)
{
	struct Case {
		// The number of allocations let through before one fails. get_ssb allocates the record and
		// then its table, so 0 fails the record and 1 the table; in the second case get_ssb has a
		// record to undo.
		long skip;
		std::string message;
	} cases[] = {
		{0, "ztk: ERROR: failed to allocate saved_sb, size: " + std::to_string(sizeof(saved_sb_t)) + "."},
		{1, "ztk: ERROR: failed to allocate fops for saved_sb, size: " +
			    std::to_string(sizeof(struct block_device_operations)) + "."},
	};
	for (auto &c : cases) {
		kmodel::fault::Scoped fail({"kmalloc", kmodel::fault::GfpClass::any, c.skip, 1});
		EXPECT_EQ(get_ssb(disk_), nullptr);
		EXPECT_EQ(lines(3), std::vector<std::string>{c.message});
	}
	// The hash made by SetUp is released first, so that the failing init_sb_hash starts with none.
	free_sb_hash();
	{
		kmodel::fault::Scoped fail({"kmalloc"});
		EXPECT_EQ(init_sb_hash(), 1);
		EXPECT_EQ(lines(3), std::vector<std::string>{"ztk: ERROR: Failed to allocate submit_bio hash, size: 16."});
	}
	// Makes the hash again for TearDown, which frees it.
	ASSERT_EQ(init_sb_hash(), 0);
}

} // namespace
