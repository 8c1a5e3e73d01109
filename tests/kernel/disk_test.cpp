// Disks: completion context of emulated disks, open and release of a
// disk's devices, removal with handles open and submissions in progress,
// injected I/O errors, and device nodes through the system calls, reads
// of them into bad user memory or across failing sectors included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include <sys/mman.h>
#include "tests/common/expect_report.h"
#include "tests/kernel/block_test_util.h"

using namespace blocktest;

namespace {

// Each test gets a machine of its own, built before its body and destroyed after it. The counters
// and completions further down are globals outside the fixture, so a test that uses them must
// reset or initialise them itself.
class DiskTest : public testing::Test {
protected:
	kmodel::Machine machine;
};

// Lives on the test's stack and is filled by irq_endio on another thread. The test may read in_irq
// and pid only after done has been completed.
struct IrqSeen {
	struct completion done;
	bool in_irq = false;
	pid_t pid = 0;
};

void irq_endio(struct bio *bio)
{
	IrqSeen *seen = (IrqSeen *)bio->bi_private;
	// Both must hold: the handler counts as interrupt context and interrupts are off while it
	// runs.
	seen->in_irq = in_irq() && irqs_disabled();
	seen->pid = current->pid;
	// Breaks the no-sleeping rule on purpose, to show that the debug check sees this context as
	// atomic. It leaves one report, which the test has to take.
	might_sleep();
	// Must stay last: once the waiter wakes, the test may return and seen is gone with its stack
	// frame.
	complete(&seen->done);
}

TEST_F(DiskTest, CompletionsRunInInterruptContextOnTheDisksThreads)
{
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(machine, {.name = "sda", .size = 1 << 20, .hw_queues = 2});
	ASSERT_NE(sda, nullptr);
	struct bio *bio = page_bio(sda->bdev(), REQ_OP_WRITE, 0, 1, 7);
	IrqSeen seen;
	// Has to come before submit_bio, since the completion can arrive on a disk thread at once.
	init_completion(&seen.done);
	bio->bi_private = &seen;
	bio->bi_end_io = irq_endio;
	submit_bio(bio);
	wait_for_completion(&seen.done);

	EXPECT_TRUE(seen.in_irq);
	std::vector<pid_t> pids = sda->completion_pids();
	// The handler's pid must be among the disk's own completion threads, and not that of the
	// submitting task.
	EXPECT_NE(std::find(pids.begin(), pids.end(), seen.pid), pids.end());
	EXPECT_NE(seen.pid, current->pid);
	// Taking the report is what keeps this test from failing on it; the count of one shows that
	// nothing else slept where it may not.
	EXPECT_EQ(take_reports_of("might_sleep"), 1u);
	free_bio_pages(bio);
	bio_put(bio);
}

// A bio-based disk that counts its opens and releases.
struct OpenCounts {
	int opens = 0;
	int releases = 0;
	int refuse = 0;			// the next open fails with this
	bool mutex_held = true;		// open_mutex held in every call
	std::atomic<int> submitted{0};
	// The counters outlive a test, so each test that uses them calls this before it adds its disk.
	void reset()
	{
		opens = releases = refuse = 0;
		mutex_held = true;
		submitted = 0;
	}
} counts;
struct gendisk *counted_disk;

int counted_open(struct gendisk *disk, blk_mode_t)
{
	// The &= makes the flag sticky: one call without the mutex leaves it false until the next
	// reset.
	counts.mutex_held &= mutex_is_locked(&disk->open_mutex);
	// The refusal works once: exchange hands back the error and clears it, so the open after it
	// succeeds. A refused open returns before it is counted.
	if (counts.refuse)
		return std::exchange(counts.refuse, 0);
	counts.opens++;
	return 0;
}

void counted_release(struct gendisk *disk)
{
	counts.mutex_held &= mutex_is_locked(&disk->open_mutex);
	counts.releases++;
}

// Ends the bio at once without moving data. A count still at zero therefore proves that a bio was
// stopped before it reached the driver.
void counted_submit(struct bio *bio)
{
	counts.submitted++;
	bio_endio(bio);
}

const struct block_device_operations counted_fops = {
	.submit_bio = counted_submit,
	.open = counted_open,
	.release = counted_release,
};

TEST_F(DiskTest, EveryOpenCallsOpenAndEveryCloseCallsRelease)
{
	counts.reset();
	// The disk has 65536 sectors, and partition 1 covers sectors 2048 to 4095.
	counted_disk = add_bio_disk("cnt", 242, &counted_fops, 1 << 16, {{2048, 2048}});
	dev_t whole = MKDEV(242, 0), part = MKDEV(242, 1);
	// Only the address matters, as the token of an exclusive claim; it is never read, so it needs
	// no value. &counts serves below as a second, different claimant.
	int holder;

	// The first two opens claim nothing and can share the devices with the third, which claims the
	// partition for holder.
	struct file *files[] = {
		bdev_file_open_by_dev(whole, BLK_OPEN_READ, nullptr, nullptr),
		bdev_file_open_by_dev(part, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr),
		bdev_file_open_by_dev(part, BLK_OPEN_READ, &holder, nullptr),
	};
	for (struct file *f : files)
		ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(counts.opens, 3);
	EXPECT_EQ(file_bdev(files[2])->bd_holder, &holder);
	// A claim by someone else fails on the claimed partition and also on the whole disk that
	// contains it. Neither attempt reaches counted_open, as the final count of three opens shows.
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(part, BLK_OPEN_READ, &counts, nullptr)), -EBUSY);
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(whole, BLK_OPEN_READ, &counts, nullptr)), -EBUSY);

	// Used up by the very next open, so the -ENXIO after it comes from the missing minor 5 and not
	// from the driver.
	counts.refuse = -EROFS;
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(whole, BLK_OPEN_WRITE, nullptr, nullptr)), -EROFS);
	EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(242, 5), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
	// An open that failed must not be paired with a release.
	EXPECT_EQ(counts.releases, 0);

	for (struct file *f : files)
		bdev_fput(f);
	// A kernel thread's last close is released by a worker.
	flush_delayed_fput();
	EXPECT_EQ(counts.releases, 3);
	EXPECT_EQ(counts.opens, 3);
	EXPECT_TRUE(counts.mutex_held);
	remove_bio_disk(counted_disk);
}

TEST_F(DiskTest, AfterDelGendiskOpensFailIoFailsAndHandlesStillRelease)
{
	counts.reset();
	counted_disk = add_bio_disk("cnt", 242, &counted_fops, 1 << 16, {{2048, 2048}});
	// Held across the removal, so that the partition's block device can still be used for the bio
	// below.
	struct file *held = bdev_file_open_by_dev(MKDEV(242, 1), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(held));

	// Called apart from put_disk, unlike in remove_bio_disk, because the steps between the two are
	// what this test is about.
	del_gendisk(counted_disk);

	for (unsigned minor : {0u, 1u})
		EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(242, minor), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
	kmodel::DeviceNode node;
	EXPECT_FALSE(kmodel::find_device_node("/dev/cnt1", &node));
	struct bio *bio = page_bio(file_bdev(held), REQ_OP_READ, 0, 1);
	EXPECT_EQ(submit_and_wait(bio), BLK_STS_IOERR);
	// The I/O error came from the block layer: the driver never saw the bio.
	EXPECT_EQ(counts.submitted.load(), 0);
	free_bio_pages(bio);
	bio_put(bio);

	// The driver's release still runs after the removal and looks at the disk's open_mutex, so the
	// test drops its own reference to the disk only once the queued release is done.
	bdev_fput(held);
	flush_delayed_fput();
	EXPECT_EQ(counts.opens, 1);
	EXPECT_EQ(counts.releases, 1);
	put_disk(counted_disk);
}

// A handler that stays inside submit_bio until told to go on.
struct completion entered, go_on;
// Signals entered, then keeps the submission in progress until the test completes go_on. Both
// completions must be initialised before the first bio is sent.
void blocking_submit(struct bio *bio)
{
	complete(&entered);
	wait_for_completion(&go_on);
	bio_endio(bio);
}
const struct block_device_operations blocking_fops = {.submit_bio = blocking_submit};

TEST_F(DiskTest, DelGendiskWaitsForSubmissionsInProgressOnly)
{
	init_completion(&entered);
	init_completion(&go_on);
	struct gendisk *disk = add_bio_disk("blk", 243, &blocking_fops, 1 << 16);
	// A value that is not BLK_STS_OK, so a submitter that never stored its result fails the check
	// at the end.
	blk_status_t status = 0xff;
	Task submitter([&] {
		struct bio *bio = page_bio(disk->part0, REQ_OP_WRITE, 0, 1);
		status = submit_and_wait(bio);
		free_bio_pages(bio);
		bio_put(bio);
	});
	// Without this wait del_gendisk could start before the bio is inside the handler and would
	// have nothing to wait for.
	wait_for_completion(&entered);

	Task remover([&] { del_gendisk(disk); });
	// Gives false if del_gendisk returned without sleeping, which would mean it did not wait for
	// the submission.
	ASSERT_TRUE(remover.wait_until_sleeping());
	EXPECT_FALSE(remover.finished());
	// Lets the handler end its bio; only then can the remover finish. The bio was accepted before
	// the removal, so it still succeeds.
	complete(&go_on);
	remover.join();
	submitter.join();
	EXPECT_EQ(status, BLK_STS_OK);
	put_disk(disk);
}

TEST_F(DiskTest, RemovingADiskWithOpenHandlesCompletes)
{
	// A partition size of 0 means up to the end of the disk: 4 MiB less the 1 MiB start leaves 3
	// MiB, or 6144 sectors.
	kmodel::EmulatedDisk *sdb = kmodel::add_ram_disk(
		machine, {.name = "sdb", .size = 4 << 20, .partitions = {{1 << 20, 0}}});
	ASSERT_NE(sdb, nullptr);
	dev_t part = sdb->dev(1);
	struct file *f = bdev_file_open_by_dev(part, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(bdev_nr_sectors(file_bdev(f)), (3u << 20) >> 9);

	// From here on only the open file is used and no longer sdb.
	kmodel::remove_disk(machine, sdb);

	struct bio *bio = page_bio(file_bdev(f), REQ_OP_WRITE, 0, 1);
	EXPECT_EQ(submit_and_wait(bio), BLK_STS_IOERR);
	free_bio_pages(bio);
	bio_put(bio);
	bdev_fput(f);
	EXPECT_EQ(kmodel::find_disk(machine, "sdb"), nullptr);
}

TEST_F(DiskTest, InjectedErrorsEndExactlyTheAffectedBios)
{
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(machine, {.name = "sda", .size = 1 << 20});
	ASSERT_NE(sda, nullptr);
	// Bad for writes are sectors 100 to 107. Each bio is one page, 8 sectors: a write at 92 ends
	// at 99 and passes, those at 96 and 104 overlap the range, and one at 108 starts just behind
	// it. The read at 100 passes because only writes fail.
	sda->add_io_error({.sector = 100, .nr_sectors = 8, .dir = kmodel::IoDir::write});
	struct {
		blk_opf_t op;
		sector_t sector;
		blk_status_t expected;
	} cases[] = {
		{REQ_OP_WRITE, 0, BLK_STS_OK},	    {REQ_OP_WRITE, 92, BLK_STS_OK},
		{REQ_OP_WRITE, 96, BLK_STS_IOERR},  {REQ_OP_WRITE, 104, BLK_STS_IOERR},
		{REQ_OP_WRITE, 108, BLK_STS_OK},    {REQ_OP_READ, 100, BLK_STS_OK},
	};
	// A new fill for each case keeps the data of one write from being taken for that of another.
	// The read's pages are filled too, so a match with the medium shows that they were really
	// overwritten.
	u8 fill = 0x20;
	for (auto &c : cases) {
		SCOPED_TRACE(c.sector);
		std::string before = sda->read_bytes(c.sector * 512, PAGE_SIZE);
		struct bio *bio = page_bio(sda->bdev(), c.op, c.sector, 1, fill++);
		EXPECT_EQ(submit_and_wait(bio), c.expected);
		std::string after = sda->read_bytes(c.sector * 512, PAGE_SIZE);
		if (c.op == REQ_OP_WRITE && c.expected == BLK_STS_OK) {
			EXPECT_EQ(after, bio_bytes(bio));
		} else {
			// A failing write leaves the medium alone as a whole: for the write at 96, sectors 96
			// to 99 stay unchanged too, although they lie outside the bad range.
			EXPECT_EQ(after, before) << "a failed or read bio changed the medium";
		}
		if (c.op == REQ_OP_READ) {
			EXPECT_EQ(bio_bytes(bio), before);
		}
		free_bio_pages(bio);
		bio_put(bio);
	}
	EXPECT_EQ(sda->stats().errors, 2);
}

TEST_F(DiskTest, FlushesFollowTheWriteCacheAndTheDisksRefusal)
{
	// Without a write cache a flush succeeds and the disk counts none; with one it is counted; a
	// disk that refuses it gives BLK_STS_NOTSUPP and counts none.
	struct {
		bool write_cache, refuse;
		blk_status_t expected;
		long disk_flushes;
	} cases[] = {{false, false, BLK_STS_OK, 0}, {true, false, BLK_STS_OK, 1}, {true, true, BLK_STS_NOTSUPP, 0}};
	for (auto &c : cases) {
		kmodel::EmulatedDisk *sdc = kmodel::add_ram_disk(
			machine, {.name = "sdc", .size = 1 << 20, .write_cache = c.write_cache,
				  .flush_not_supported = c.refuse});
		ASSERT_NE(sdc, nullptr);
		// Room for no pages: the bio carries the flush flag and no data.
		struct bio *flush = bio_alloc(sdc->bdev(), 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO);
		EXPECT_EQ(submit_and_wait(flush), c.expected);
		EXPECT_EQ(sdc->stats().flushes, c.disk_flushes);
		bio_put(flush);
		struct bio *discard = bio_alloc(sdc->bdev(), 0, REQ_OP_DISCARD, GFP_NOIO);
		// A discard has no pages to add up, so its length is set by hand. This disk was added
		// without discard support and must refuse it.
		discard->bi_iter.bi_size = 4096;
		EXPECT_EQ(submit_and_wait(discard), BLK_STS_NOTSUPP);
		bio_put(discard);
		// The next case adds its disk under the same name and expects counters that start from
		// zero.
		kmodel::remove_disk(machine, sdc);
	}
}

TEST_F(DiskTest, TakenMajorsAndBadPartitionsAreRefused)
{
	EXPECT_EQ(register_blkdev(250, "first"), 0);
	EXPECT_EQ(register_blkdev(250, "second"), -EBUSY);
	// The maximum itself is already out of range.
	EXPECT_EQ(register_blkdev(BLKDEV_MAJOR_MAX, "big"), -EINVAL);
	// Major 0 asks for any free number, which is the return value and is needed again to
	// unregister.
	int dynamic = register_blkdev(0, "dyn");
	EXPECT_GT(dynamic, 0);
	EXPECT_NE(dynamic, 250);
	unregister_blkdev(250, "first");
	EXPECT_EQ(register_blkdev(250, "second"), 0);
	unregister_blkdev(250, "second");
	unregister_blkdev((unsigned)dynamic, "dyn");

	counts.reset();
	struct gendisk *disk = add_bio_disk("cnt", 242, &counted_fops, 1 << 16, {{2048, 2048}});
	// Partition 1 ends at sector 4095, so 4000 to 4099 overlaps it; 65000 + 1000 is 66000, past
	// the 65536 sectors; with 16 minors the highest partition number is 15. The refused rows leave
	// nothing behind, so the last one can still take number 2.
	struct {
		const char *name;
		int partno;
		sector_t start, length;
		int expected;
	} cases[] = {
		{"number taken", 1, 8192, 100, -EBUSY},	      {"overlaps partition 1", 2, 4000, 100, -EBUSY},
		{"past the disk's end", 2, 65000, 1000, -EINVAL}, {"empty", 2, 8192, 0, -EINVAL},
		{"number past minors", 16, 8192, 100, -EINVAL},   {"fits", 2, 8192, 100, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(bdev_add_partition(disk, c.partno, c.start, c.length), c.expected) << c.name;
	struct file *f = bdev_file_open_by_dev(MKDEV(242, 2), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(bdev_nr_sectors(file_bdev(f)), 100u);
	EXPECT_EQ(file_bdev(f)->bd_start_sect, 8192u);
	bdev_fput(f);

	// The range 16384 to 16483 is free and number 3 is unused, so the flag alone causes the
	// refusal.
	disk->flags |= GENHD_FL_NO_PART;
	EXPECT_EQ(bdev_add_partition(disk, 3, 16384, 100), -EINVAL);
	remove_bio_disk(disk);
}

TEST_F(DiskTest, DiscardAndWriteZeroesZeroAlignedRangesWhenSupported)
{
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(
		machine, {.name = "sda", .size = 1 << 20, .logical_block_size = 4096, .discard = true, .write_zeroes = true});
	ASSERT_NE(sda, nullptr);
	const std::string ones(8 * PAGE_SIZE, '\x11');
	sda->write_bytes(0, ones.data(), ones.size());
	// A logical block is 4096 bytes, or 8 sectors. Sector 41 is no multiple of 8 and 512 bytes is
	// no whole block, so the last two rows fail.
	struct {
		const char *name;
		enum req_op op;
		sector_t sector;
		unsigned bytes;
		blk_status_t expected;
	} cases[] = {
		{"discard", REQ_OP_DISCARD, 0, 4096, BLK_STS_OK},
		{"write zeroes", REQ_OP_WRITE_ZEROES, 16, 8192, BLK_STS_OK},
		{"start not on a logical block", REQ_OP_WRITE_ZEROES, 41, 4096, BLK_STS_IOERR},
		{"size not of logical blocks", REQ_OP_DISCARD, 56, 512, BLK_STS_IOERR},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct bio *bio = bio_alloc(sda->bdev(), 0, c.op, GFP_NOIO);
		bio->bi_iter.bi_sector = c.sector;
		bio->bi_iter.bi_size = c.bytes;
		EXPECT_EQ(submit_and_wait(bio), c.expected);
		bio_put(bio);
	}
	const std::string zero(PAGE_SIZE, '\0'), one(PAGE_SIZE, '\x11');
	// Page 0 was discarded, and pages 2 and 3 (sectors 16 to 31) were zeroed. Pages 5 and 7, which
	// the refused bios aimed at, keep their old bytes.
	EXPECT_EQ(sda->read_bytes(0, 8 * PAGE_SIZE), zero + one + zero + zero + one + one + one + one);
	// Refused requests are not counted.
	EXPECT_EQ(sda->stats().discards, 1);
	EXPECT_EQ(sda->stats().write_zeroes, 1);
}

TEST_F(DiskTest, ImageFileDiskKeepsItsDataInTheFile)
{
	const std::string path = testing::TempDir() + "disk_test_image.img";
	unlink(path.c_str());
	const std::string before(PAGE_SIZE, 'i');
	{
		std::ofstream out(path, std::ios::binary);
		// The file starts out with one page of data behind a gap of 4096 bytes, 8192 bytes in all.
		// Adding the disk must grow it to 2 MiB and keep that data.
		out.seekp(8 * SECTOR_SIZE);
		out.write(before.data(), (std::streamsize)before.size());
	}
	kmodel::EmulatedDisk *sdi =
		kmodel::add_image_disk(machine, {.name = "sdi", .size = 2 << 20, .image_path = path});
	ASSERT_NE(sdi, nullptr);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 2 << 20);

	struct bio *rd = page_bio(sdi->bdev(), REQ_OP_READ, 8, 1);
	EXPECT_EQ(submit_and_wait(rd), BLK_STS_OK);
	EXPECT_EQ(bio_bytes(rd), before);
	struct bio *wr = page_bio(sdi->bdev(), REQ_OP_WRITE, 64, 2, 0x30);
	EXPECT_EQ(submit_and_wait(wr), BLK_STS_OK);
	// The disk goes before the file is read back. The pages of wr belong to the bio, so they can
	// still be compared afterwards.
	kmodel::remove_disk(machine, sdi);

	std::ifstream in(path, std::ios::binary);
	std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(file.substr(64 * SECTOR_SIZE, 2 * PAGE_SIZE), bio_bytes(wr));
	for (struct bio *bio : {rd, wr}) {
		free_bio_pages(bio);
		bio_put(bio);
	}
	unlink(path.c_str());
}

TEST_F(DiskTest, PartitionNodeThroughSystemCalls)
{
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(
		machine, {.name = "sda", .size = 8 << 20, .partitions = {{1 << 20, 4 << 20}}});
	ASSERT_NE(sda, nullptr);
	std::string data(3000, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)('a' + i % 26);
	std::string readback(3000, '\0');
	// No system call returns -2, so a call that was never made cannot pass for a result.
	ssize_t wrote = -2, read = -2, past_end = -2;
	int past_errno = 0;
	auto proc = machine.start_process([&] {
		int fd = sys_open("/dev/sda1", O_RDWR);
		if (fd < 0)
			return errno;
		// Bytes 1000 to 3999 begin and end inside a sector, so the rest of those sectors has to
		// survive the write; the check of byte 999 below looks at the near side.
		wrote = sys_pwrite(fd, data.data(), data.size(), 1000);
		read = sys_pread(fd, readback.data(), readback.size(), 1000);
		// This is the first byte past the 4 MiB partition. The disk itself goes on to 8 MiB, so
		// the partition's end is what stops the write.
		past_end = sys_pwrite(fd, data.data(), 10, 4 << 20);
		// Saved before sys_close, which could change it.
		past_errno = errno;
		sys_close(fd);
		return 0;
	});
	EXPECT_EQ(proc->join(), 0);
	EXPECT_EQ(wrote, 3000);
	EXPECT_EQ(read, 3000);
	EXPECT_EQ(readback, data);
	EXPECT_EQ(sda->read_bytes((1 << 20) + 1000, 3000), data);
	EXPECT_EQ(sda->read_bytes((1 << 20) + 999, 1), std::string(1, '\0'));
	EXPECT_EQ(past_end, -1);
	EXPECT_EQ(past_errno, ENOSPC);
}

// A read goes straight into user memory when its place and buffer are
// aligned to the logical block and through a bounce otherwise; either way
// it stops at the first page that cannot be written (EFAULT when that is
// the first) and at the first chunk the disk fails (EIO when that is the
// first), and delivers the disk's bytes before that.
TEST_F(DiskTest, PartitionReadsStopAtBadUserPagesAndFailingSectors)
{
	constexpr u64 PART = 1 << 20, MIB = 1 << 20;
	kmodel::EmulatedDisk *sda = kmodel::add_ram_disk(machine, {.name = "sda", .size = 8 << 20,
								    .partitions = {{PART, 4 << 20}}});
	ASSERT_NE(sda, nullptr);
	std::string image(4 << 20, '\0');
	// The i / 4096 term shifts the pattern from page to page, so bytes delivered from a
	// neighbouring page do not match.
	for (size_t i = 0; i < image.size(); i++)
		image[i] = (char)(i * 7 + i / 4096);
	sda->write_bytes(PART, image.data(), image.size());
	// One page fails for reads, 8192 bytes into the last MiB of the partition. A 2 MiB read from 2
	// MiB on gets its first chunk and stops at the second; a read from 3 MiB on fails in its first
	// chunk.
	sda->add_io_error({.sector = (PART + 3 * MIB + 8192) >> SECTOR_SHIFT, .nr_sectors = 8, .dir = kmodel::IoDir::read});
	const size_t P = PAGE_SIZE;
	struct Case {
		const char *what;
		size_t buf_off;	// of the buffer into its mapping
		loff_t pos;
		size_t len;
		// A bad_page of -1 leaves the whole mapping writable.
		int bad_page, bad_prot;	// a page of the mapping made inaccessible or read-only
		ssize_t expected;
		int err;
	} cases[] = {
		{"aligned", 0, 8192, 4 * P, -1, 0, 4 * P, 0},
		{"aligned, third page without access", 0, 8192, 4 * P, 2, PROT_NONE, 2 * P, 0},
		{"aligned, third page read-only", 0, 8192, 4 * P, 2, PROT_READ, 2 * P, 0},
		{"aligned, first page read-only", 0, 8192, 4 * P, 0, PROT_READ, -1, EFAULT},
		{"unaligned buffer, third page without access", 100, 8192, 4 * P - 100, 2, PROT_NONE, 2 * P - 100, 0},
		{"unaligned place, third page without access", 0, 8292, 4 * P, 2, PROT_NONE, 2 * P, 0},
		{"aligned, across a failing chunk", 0, 2 * MIB, 2 * MIB, -1, 0, MIB, 0},
		// Straight reads take whole user pages, so the first chunk ends on a page of the buffer.
		{"buffer aligned to the block only, across a failing chunk", 512, 2 * MIB, 2 * MIB, -1, 0, MIB - 512, 0},
		{"unaligned buffer, across a failing chunk", 100, 2 * MIB, 2 * MIB, -1, 0, MIB, 0},
		{"aligned, at the failing chunk", 0, 3 * MIB, MIB, -1, 0, -1, EIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// One page more than the longest read, which leaves room for buf_off.
		kmodel::UserMapping buf(2 * MIB / P + 1, PROT_READ | PROT_WRITE);
		// Filled before any page is protected, since the test's own write would fault afterwards.
		memset(buf.data(), 'x', buf.size());
		if (c.bad_page >= 0)
			buf.protect_page((size_t)c.bad_page, c.bad_prot);
		ssize_t got = -2;
		int err = 0;
		auto proc = machine.start_process([&] {
			int fd = sys_open("/dev/sda1", O_RDONLY);
			if (fd < 0)
				return errno;
			got = sys_pread(fd, buf.data() + c.buf_off, c.len, c.pos);
			// A successful call does not clear errno, so it counts only after a failure.
			err = got < 0 ? errno : 0;
			sys_close(fd);
			return 0;
		});
		ASSERT_EQ(proc->join(), 0);
		EXPECT_EQ(got, c.expected);
		EXPECT_EQ(err, c.err);
		if (c.bad_page >= 0)
			buf.protect_page((size_t)c.bad_page, PROT_READ | PROT_WRITE);
		// A short read is checked for exactly the bytes it reported, and a failed one for none.
		size_t good = got > 0 ? (size_t)got : 0;
		EXPECT_EQ(std::string(buf.data() + c.buf_off, good), image.substr((size_t)c.pos, good));
		// The read-only page must still hold its fill, so nothing was written past its protection.
		// Rows without a bad page have 0 here and never use -1 as an index.
		if (c.bad_prot == PROT_READ) {
			EXPECT_EQ(std::string(buf.data() + (size_t)c.bad_page * P, P), std::string(P, 'x'));
		}
	}

	// Memory of the kernel is no user memory, aligned or not.
	void *kernel = kmalloc(2 * P, GFP_KERNEL);
	ssize_t got[2] = {-2, -2};
	int errs[2] = {};
	auto proc = machine.start_process([&] {
		int fd = sys_open("/dev/sda1", O_RDONLY);
		// The first round has an aligned buffer and takes the straight path, the second is 100
		// bytes off and takes the bounce. Two pages were allocated so that both ranges lie inside
		// kernel memory.
		for (int i = 0; i < 2; i++) {
			got[i] = sys_pread(fd, (char *)kernel + i * 100, P, 0);
			errs[i] = errno;
		}
		sys_close(fd);
		return 0;
	});
	ASSERT_EQ(proc->join(), 0);
	kfree(kernel);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(got[i], -1);
		EXPECT_EQ(errs[i], EFAULT);
	}
}

} // namespace
