// Session creation: a start request becomes a complete, unstarted session
// of a mounted device, or fails after its message with nothing left open
// or allocated; change tracking is found again, shared or repaired.
#include "tests/common/driver_fixture.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/workfs.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ztk_test::DriverTest;
using Lines = std::vector<std::string>;

class CreationTest : public DriverTest {
protected:
	// sda1: 1000 sectors, sda2: 1001 sectors, sda3: 16 MiB; filesystems on
	// the first two (1024- and 4096-byte blocks), sda3 left unmounted.
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(64ull << 20, {{1ull << 20, 1000 * 512}, {2ull << 20, 1001 * 512}, {4ull << 20, 16ull << 20}});
		ASSERT_NE(sda_, nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(1), {.block_size = 1024}), nullptr);
		ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(2), {.block_size = 4096}), nullptr);
		kmodel::log_clear();
	}
	void TearDown() override
	{
		for (struct cow_session *cs : sessions_)
			put_cow_session(cs);
		sessions_.clear();
		DriverTest::TearDown();
	}
	std::unique_ptr<struct snap_shot_request> request(int partno, int mode = USER_SPACE_FILE)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		dev_t dev = sda_->bdev(partno)->bd_dev;
		ssr->major = (int)MAJOR(dev);
		ssr->minor = (int)MINOR(dev);
		ssr->mode = mode;
		ssr->bfree = 77;
		std::strcpy(ssr->device_name, "sda");
		std::strcpy(ssr->device_path, "/dev/sda");
		std::strcpy(ssr->backing_file, "/b/img");
		std::strcpy(ssr->backing_dev, "/dev/sdz");
		return ssr;
	}
	struct cow_session *create(struct snap_shot_request *ssr)
	{
		struct cow_session *cs = new_cow_session(ssr);
		if (cs)
			sessions_.push_back(cs);
		return cs;
	}
	// Links the session's tracker as its start does, with the hook installed.
	void start_tracking(struct cow_session *cs)
	{
		ASSERT_EQ(set_sb(cs->ssb, cs->bdev, sink), 0);
		start_cts(cs->cts);
		ASSERT_EQ(unset_sb(cs->ssb), 0) << "the session's own share";
	}
	static void sink(struct bio *bio) { bio_io_error(bio); }

	kmodel::EmulatedDisk *sda_ = nullptr;
	std::vector<struct cow_session *> sessions_;
};

TEST_F(CreationTest, RequestBecomesACompleteUnstartedSession)
{
	struct Case {
		int partno;
		u32 blk_size, chunk_len;
		u64 bits;
	} cases[] = {
		{1, 1024, 128, 1000 * 512 / 1024 + 1},
		{2, 4096, 32, 125 + 1},	// 1001 sectors: still 125 whole blocks
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.partno);
		auto ssr = request(c.partno);
		struct cow_session *cs = create(ssr.get());
		ASSERT_NE(cs, nullptr) << machine().log_text();
		struct block_device *part = sda_->bdev(c.partno);
		EXPECT_EQ(cs->dev, part->bd_dev);
		EXPECT_EQ(cs->major, 8);
		EXPECT_EQ(cs->first_minor, 0);
		EXPECT_EQ(cs->bdev, part);
		EXPECT_EQ(file_bdev(cs->bdev_file), part);
		EXPECT_EQ(cs->blk_size, c.blk_size);
		EXPECT_EQ(cs->chunk_len, c.chunk_len);
		EXPECT_EQ(cs->hw_sector_size, 4096u);
		for (struct sp_bitmap *bm : {cs->copying, cs->cowed, cs->reading}) {
			ASSERT_NE(bm, nullptr);
			EXPECT_EQ(bm->bits, c.bits);
		}
		EXPECT_STREQ(cs->other_info->backing_file, "/b/img.cow_ztk1") << "no replica exists yet";
		EXPECT_STREQ(cs->other_info->device_name, "sda");
		EXPECT_STREQ(cs->other_info->device_path, "/dev/sda");
		EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdz");
		EXPECT_EQ(cs->bfree, 77u);
		EXPECT_EQ(cs->mode, USER_SPACE_FILE);
		EXPECT_EQ(cs->cts, nullptr);
		ASSERT_NE(cs->ssb, nullptr);
		EXPECT_EQ(cs->ssb->major, 8);
		EXPECT_NE(cs->em, nullptr);
		EXPECT_EQ(cs->clone_id, 0);
		EXPECT_EQ(get_users(cs), 0u);
		EXPECT_EQ(is_valid_session(cs), 1);
		EXPECT_EQ(cs->errorMsg[0], 0);
		struct io_thread_info *ti = cs->thread_info;
		ASSERT_NE(ti, nullptr);
		ASSERT_NE(ti->io_threads[0], nullptr);
		EXPECT_EQ(atomic_read(&ti->io_threads[0]->bio_list_count), 0);
		EXPECT_EQ(atomic_read(&ti->io_threads_stop), 0);
		EXPECT_FALSE(completion_done(&ti->io_thread_done));
		EXPECT_TRUE(list_empty(&session_list_head)) << "creation links nothing";
		EXPECT_EQ(atomic_read(&cs->ssb->mapped), 0) << "creation installs nothing";
	}
	EXPECT_EQ(log_lines(), Lines{});
}

TEST_F(CreationTest, DevicesThatCannotBeSnapshottedAreRefused)
{
	// sda3 is claimed by another driver: a holder that is no filesystem.
	static const struct blk_holder_ops other_driver = {};
	int claim = 0;
	struct file *claimed = bdev_file_open_by_dev(sda_->bdev(3)->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, &claim,
						     &other_driver);
	ASSERT_FALSE(IS_ERR(claimed));
	struct Case {
		const char *what;
		int major, minor;
		Lines log;
	} cases[] = {
		{"no such device", 8, 9, {"ztk: ERROR: could not get block device info for (8,9), please check that the device is mounted: -6"}},
		{"held by another driver", 8, 3, {"ztk: ERROR: please check that the device (8,3) is mounted!"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto ssr = request(1);
		ssr->major = c.major;
		ssr->minor = c.minor;
		kmodel::log_clear();
		EXPECT_EQ(create(ssr.get()), nullptr);
		EXPECT_EQ(log_lines(), c.log);
	}
	bdev_fput(claimed);

	// Unmounted: nothing holds it.
	auto ssr = request(3);
	kmodel::log_clear();
	EXPECT_EQ(create(ssr.get()), nullptr);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: please check that the device (8,3) is mounted!"});
	// The machine's shutdown checks that no device file was left open.
}

TEST_F(CreationTest, RequestStringsThatDoNotFitAreRefused)
{
	struct Case {
		const char *what;
		void (*spoil)(struct snap_shot_request *);
		const char *message;
	} cases[] = {
		{"device name", [](struct snap_shot_request *r) { std::memset(r->device_name, 'n', sizeof(r->device_name)); },
		 "ztk: ERROR: snapshot request for (8,1) has an unterminated device name."},
		{"device path", [](struct snap_shot_request *r) { std::memset(r->device_path, 'p', sizeof(r->device_path)); },
		 "ztk: ERROR: snapshot request for (8,1) has an unterminated device path."},
		{"backing device", [](struct snap_shot_request *r) { std::memset(r->backing_dev, 'd', sizeof(r->backing_dev)); },
		 "ztk: ERROR: snapshot request for (8,1) has an unterminated backing device."},
		{"backing file without room for its suffix",
		 [](struct snap_shot_request *r) {
			 std::memset(r->backing_file, 'f', sizeof(r->backing_file) - 5);
			 r->backing_file[sizeof(r->backing_file) - 5] = 0;
		 },
		 "ztk: ERROR: backing file name for (8,1) is too long."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto ssr = request(1);
		c.spoil(ssr.get());
		kmodel::log_clear();
		EXPECT_EQ(create(ssr.get()), nullptr);
		EXPECT_EQ(log_lines(), Lines{c.message});
	}
}

TEST_F(CreationTest, EveryFailedAllocationIsReportedAndReleasesEverything)
{
	// The Nth fault point of the creation fails, for every N until one
	// creation gets through; each failure logs an error and leaks nothing
	// (the machine's shutdown checks the leaks).
	int failures = 0;
	for (long skip = 0;; skip++) {
		SCOPED_TRACE(skip);
		auto ssr = request(2, USER_SPACE_FILE | CHANGE_TRACKING);
		kmodel::log_clear();
		struct cow_session *cs;
		{
			kmodel::fault::Scoped nth({.site = "", .skip = skip, .times = 1});
			cs = new_cow_session(ssr.get());
			if (nth.failures() == 0) {
				ASSERT_NE(cs, nullptr);
				put_cow_session(cs); // its unstarted tracker goes with it
				break;
			}
		}
		failures++;
		EXPECT_EQ(cs, nullptr);
		bool reported = false;
		for (auto &line : log_lines())
			reported |= line.rfind("ztk: ERROR: ", 0) == 0;
		EXPECT_TRUE(reported) << machine().log_text();
		ASSERT_LT(skip, 200);
	}
	EXPECT_GT(failures, 10) << "the sweep reached the allocations";
}

TEST_F(CreationTest, ChangeTrackingIsFoundAgainPerPartition)
{
	auto tracked = request(2, USER_SPACE_FILE | CHANGE_TRACKING);
	struct cow_session *first = create(tracked.get());
	ASSERT_NE(first, nullptr);
	ASSERT_NE(first->cts, nullptr);
	EXPECT_EQ(first->cts->ssb, first->ssb);
	EXPECT_EQ(atomic_read(&first->ssb->count), 2) << "the tracker holds its own reference";
	EXPECT_EQ(first->cts->start_sect, sda_->bdev(2)->bd_start_sect);
	EXPECT_EQ(first->cts->nr_sects, 1001u);
	EXPECT_EQ(atomic_read(&first->cts->started), 0) << "it joins the list when the session starts";
	start_tracking(first);

	// Later sessions of the partition find the same tracker; one without
	// change tracking leaves it alone.
	struct cow_session *second = create(tracked.get());
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->cts, first->cts);
	auto plain = request(2);
	struct cow_session *untracked = create(plain.get());
	ASSERT_NE(untracked, nullptr);
	EXPECT_EQ(untracked->cts, nullptr);

	// A partition whose place or size changed gets a tracker of its own.
	first->cts->nr_sects--;
	struct cow_session *resized = create(tracked.get());
	ASSERT_NE(resized, nullptr);
	ASSERT_NE(resized->cts, first->cts);
	EXPECT_EQ(list_count_nodes(&ct_list_head), 1u);
	// Never started, it goes with its session; the leak check sees it.
}

TEST_F(CreationTest, TrackerOnAStaleHookRecordMovesToTheDisksRecord)
{
	// A listed tracker whose record the disk no longer links.
	struct block_device *part = sda_->bdev(2);
	auto *cts = (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
	ztk_test::describe_partition(cts, part);
	cts->ssb = get_ssb(part->bd_disk);
	atomic_set(&cts->mapped, 1);
	inc_mapped(cts->ssb);
	atomic_set(&cts->started, 1);
	list_add_tail(&cts->list, &ct_list_head);
	saved_sb_t *stale = cts->ssb;

	auto tracked = request(2, USER_SPACE_FILE | CHANGE_TRACKING);
	kmodel::log_clear();
	struct cow_session *cs = create(tracked.get());
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts);
	EXPECT_NE(cs->ssb, stale);
	EXPECT_EQ(cts->ssb, cs->ssb);
	EXPECT_EQ(atomic_read(&cs->ssb->count), 2);
	EXPECT_EQ(atomic_read(&cts->mapped), 0) << "the next start takes a share of the new record";
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	Lines log = log_lines();
	ASSERT_GE(log.size(), 3u);
	EXPECT_EQ(log[0], "ztk: INFO: Found old chage tracking with stale ssb!");
	EXPECT_EQ(log[1], "ztk: INFO: Attempting to unmapp stale ssb!");
	EXPECT_EQ(log.back(), "ztk: INFO: CTS has been disabled 8.0[4096+1001]");
	// The stale record was given back and freed (the leak check sees it).
	start_tracking(cs);
}

} // namespace
