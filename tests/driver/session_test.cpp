// Session records and their registries: which sessions a bio reaches, the
// user references that lookups hand out, the error and shutdown flags,
// change-tracking lookups and the release of a record with what it owns.
#include "tests/common/driver_fixture.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using ztk_test::DriverTest;

// Both constants count 512-byte sectors. The first partition covers sectors 2048 to 34815, so the
// second one begins at 34816, the sector the boundary cases below are built around.
constexpr sector_t P1_START = 2048;	// 1 MiB
constexpr sector_t P1_SECTORS = 32768;	// 16 MiB

// Lookup tests run on hand-built records: the fixture owns the sessions and trackers and links
// them straight into the driver's global lists, without starting anything. Because the driver did
// not allocate these records, tests here only take and return user references and never release a
// record with put_cow_session.
class SessionTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		kmodel::EmulatedDiskOptions opts;
		opts.name = "sda";
		opts.size = 64ull << 20;
		// Partition bounds are given in bytes, hence the shifts. The second partition follows the
		// first with no gap, so a single bio can straddle both.
		opts.partitions = {{P1_START << SECTOR_SHIFT, P1_SECTORS << SECTOR_SHIFT},
				   {(P1_START + P1_SECTORS) << SECTOR_SHIFT, 16ull << 20}};
		sda_ = kmodel::add_ram_disk(machine(), opts);
		ASSERT_NE(sda_, nullptr);
		// The second disk reuses the options, so its partition has the same start and length as
		// the first one on sda. A sector number alone then cannot tell the two apart; a lookup has
		// to compare the disk as well.
		opts.name = "sdb";
		opts.partitions = {{P1_START << SECTOR_SHIFT, P1_SECTORS << SECTOR_SHIFT}};
		sdb_ = kmodel::add_ram_disk(machine(), opts);
		ASSERT_NE(sdb_, nullptr);
		// Tests compare the whole log with an expected list, so anything logged while the disks
		// were added has to go first.
		kmodel::log_clear();
	}
	void TearDown() override
	{
		// The list heads are globals that outlive the fixture, while the records are freed with
		// it; a record left linked would leave dangling pointers for the next test. Records start
		// zeroed, so a null next pointer means the slot was never linked.
		for (struct cow_session &cs : sessions_)
			if (cs.list.next)
				list_del_init(&cs.list);
		for (struct ct_session &cts : trackers_)
			if (cts.list.next)
				list_del_init(&cts.list);
		DriverTest::TearDown();
	}

	// A started session on partition partno of disk, linked at the tail.
	struct cow_session *link_session(kmodel::EmulatedDisk *disk, int partno, int id)
	{
		// Each call takes a fresh slot, and at() throws once the four are used up. The vector is
		// never resized, so pointers handed out earlier stay valid.
		struct cow_session &cs = sessions_.at(next_session_++);
		struct block_device *bdev = disk->bdev(partno);
		cs.dev = bdev->bd_dev;
		cs.major = bdev->bd_disk->major;
		cs.first_minor = bdev->bd_disk->first_minor;
		cs.bdev = bdev;
		cs.clone_id = id;
		// Tail insertion makes the order of the link_session calls the order in which lookups meet
		// the sessions, which several tests rely on.
		list_add_tail(&cs.list, &session_list_head);
		return &cs;
	}
	struct ct_session *link_tracker(kmodel::EmulatedDisk *disk, sector_t start, sector_t sectors)
	{
		// Trackers are described by whole-disk sectors, like the bios they are matched against.
		// There are three slots, and at() throws beyond them.
		struct ct_session &cts = trackers_.at(next_tracker_++);
		cts.major = disk->disk()->major;
		cts.first_minor = disk->disk()->first_minor;
		cts.start_sect = start;
		cts.nr_sects = sectors;
		list_add_tail(&cts.list, &ct_list_head);
		return &cts;
	}
	// A bio as the interception sees it: whole-disk sector numbers.
	struct bio *bio_at(kmodel::EmulatedDisk *disk, sector_t sector)
	{
		// Index 0 is the whole disk, so the partition can only be worked out from the sector.
		bio_->bi_bdev = disk->bdev(0);
		bio_->bi_iter.bi_sector = sector;
		// One bio serves all calls, so the size is reset here; a caller that wants a length sets
		// it after this call. A later call overwrites what an earlier one returned.
		bio_->bi_iter.bi_size = 0;
		return bio_.get();
	}
	// Runs the lookup, copies the session pointers out in list order and gives all references
	// back. The pointers stay usable afterwards because the fixture owns the records. If count is
	// given, it receives the lookup's own return value.
	std::vector<struct cow_session *> matched(struct bio *bio, sector_t *count = nullptr)
	{
		LIST_HEAD(lh);
		sector_t n = get_cow_sessions(bio, &lh);
		if (count)
			*count = n;
		std::vector<struct cow_session *> out;
		struct session_node *node;
		list_for_each_entry(node, &lh, list)
			out.push_back(node->cs);
		// The nodes go away here, so the pointers must have been copied out before. The list head
		// has to end up empty too.
		put_cow_sessions(&lh);
		EXPECT_TRUE(list_empty(&lh));
		return out;
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	kmodel::EmulatedDisk *sdb_ = nullptr;
	std::unique_ptr<struct bio> bio_ = std::make_unique<struct bio>();
	std::vector<struct cow_session> sessions_ = std::vector<struct cow_session>(4);
	std::vector<struct ct_session> trackers_ = std::vector<struct ct_session>(3);
	size_t next_session_ = 0;
	size_t next_tracker_ = 0;
};

// Sessions match by half-open sector ranges. A 1024-byte bio at sector 2047 covers 2047 and 2048
// and so reaches the first partition, while one at 2046 ends just before it. An empty bio matches
// the device that holds its sector.
TEST_F(SessionTest, BioReachesEverySessionWhoseDeviceItOverlaps)
{
	struct cow_session *p1 = link_session(sda_, 1, 1);
	struct cow_session *p2 = link_session(sda_, 2, 2);
	struct cow_session *other_disk = link_session(sdb_, 1, 3);
	struct Case {
		const char *what;
		kmodel::EmulatedDisk *disk;
		sector_t sector;
		unsigned int bytes;
		std::vector<struct cow_session *> sessions;
	} cases[] = {
		{"first sector", sda_, P1_START, 512, {p1}},
		{"inside", sda_, P1_START + 100, 4096, {p1}},
		{"empty, inside", sda_, P1_START + 100, 0, {p1}},
		{"the last sector", sda_, P1_START + P1_SECTORS - 1, 512, {p1}},
		{"one past the end: the next partition's first sector", sda_, P1_START + P1_SECTORS, 512, {p2}},
		{"empty, one past the end", sda_, P1_START + P1_SECTORS, 0, {p2}},
		{"over the boundary", sda_, P1_START + P1_SECTORS - 1, 1024, {p1, p2}},
		{"before the start, reaching in", sda_, P1_START - 1, 1024, {p1}},
		{"before the start", sda_, P1_START - 2, 1024, {}},
		{"the other disk", sdb_, P1_START + 100, 512, {other_disk}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct bio *bio = bio_at(c.disk, c.sector);
		bio->bi_iter.bi_size = c.bytes;
		EXPECT_EQ(matched(bio), c.sessions);
		// The single lookup returns the first match in list order, so the bio over the boundary
		// gives p1, which was linked before p2.
		EXPECT_EQ(get_cow_session(bio), c.sessions.empty() ? nullptr : c.sessions[0]);
	}
	EXPECT_EQ(get_users(p1), 0u) << "every node gave its reference back";
}

TEST_F(SessionTest, NodesHoldUserReferencesInStartOrderUntilPut)
{
	struct cow_session *first = link_session(sda_, 1, 1);
	struct cow_session *second = link_session(sda_, 1, 2);
	LIST_HEAD(lh);
	// Both sessions sit on the same partition, so one bio yields two nodes, and each node holds
	// one user reference until the put.
	EXPECT_EQ(get_cow_sessions(bio_at(sda_, P1_START), &lh), 2u);
	std::vector<struct cow_session *> order;
	struct session_node *node;
	list_for_each_entry(node, &lh, list)
		order.push_back(node->cs);
	EXPECT_EQ(order, (std::vector<struct cow_session *>{first, second}));
	EXPECT_EQ(get_users(first), 1u);
	EXPECT_EQ(get_users(second), 1u);
	put_cow_sessions(&lh);
	EXPECT_EQ(get_users(first), 0u);
	EXPECT_EQ(get_users(second), 0u);

	dec_users(first);
	EXPECT_EQ(get_users(first), 0u) << "the count never goes below zero";
}

TEST_F(SessionTest, FailedAndStoppingSessionsMatchNoBio)
{
	struct cow_session *failed = link_session(sda_, 1, 1);
	struct cow_session *stopping = link_session(sda_, 1, 2);
	struct cow_session *valid = link_session(sda_, 1, 3);
	// This record has no message buffer, so the failure is seen in the error flag alone.
	invalidate_session(failed, "gone");
	atomic_inc(&stopping->sd);

	EXPECT_EQ(matched(bio_at(sda_, P1_START)), std::vector<struct cow_session *>{valid});
	// The single lookup skips only failed sessions.
	EXPECT_EQ(get_cow_session(bio_at(sda_, P1_START)), stopping);
	EXPECT_EQ(is_valid_session(failed), 0);
	EXPECT_EQ(is_valid_session(stopping), 0);
	EXPECT_EQ(is_valid_session(valid), 1);
	EXPECT_EQ(is_shutdown(stopping), 1);
	EXPECT_EQ(is_error(failed), 1);

	// Listing and counting see every session, whatever its state.
	LIST_HEAD(lh);
	// Listing takes a user reference on each session too, even a failed one, so this list needs
	// its put as well.
	EXPECT_EQ(get_all_sessions(&lh), 3);
	EXPECT_EQ(get_users(failed), 1u);
	put_cow_sessions(&lh);
	EXPECT_EQ(get_cow_session_count(), 3);
	EXPECT_EQ(get_cow_session_by_id(2), stopping);
	EXPECT_EQ(get_cow_session_by_id(7), nullptr);
}

TEST_F(SessionTest, NodeAllocationIsRetriedOnceThenTheSessionFails)
{
	char text[256] = {};
	struct cow_session *cs = link_session(sda_, 1, 1);
	cs->errorMsg = text;
	{
		// One failure hits the first allocation and the retry succeeds: the session is found as
		// usual, with no log line and no error.
		kmodel::fault::Scoped once({.site = "kmalloc", .times = 1});
		EXPECT_EQ(matched(bio_at(sda_, P1_START)), std::vector<struct cow_session *>{cs});
		EXPECT_EQ(once.failures(), 1);
	}
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(is_error(cs), 0);
	{
		// Two failures use up both the attempt and its retry. The count starts at 99 so that the 0
		// checked below must come from the lookup.
		kmodel::fault::Scoped twice({.site = "kmalloc", .times = 2});
		sector_t count = 99;
		EXPECT_TRUE(matched(bio_at(sda_, P1_START), &count).empty());
		EXPECT_EQ(count, 0u);
	}
	EXPECT_EQ(log_lines(), std::vector<std::string>{"ztk: ERROR: Could not allocate session node!"});
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_EQ(is_error(cs), 1) << "a session that cannot see the write does not hold it back silently";
	EXPECT_STREQ(text, "COW_REQ NODE ALLOC FAILED");
	// The buffer is a local array, while the record lives on until the fixture is destroyed, so
	// the pointer is cleared before it dangles.
	cs->errorMsg = nullptr;

	// A tracker that no walk of the listed trackers reaches would miss the write.
	struct ct_session unlisted = {};
	ztk_test::describe_partition(&unlisted, sda_->bdev(2));
	// This session is on the second partition because the one on the first has already failed and
	// would be skipped before any node is allocated. Its tracker is not in the global list and can
	// be reached only through the session's cts pointer.
	struct cow_session *other = link_session(sda_, 2, 2);
	other->cts = &unlisted;
	kmodel::log_clear();
	{
		kmodel::fault::Scoped twice({.site = "kmalloc", .times = 2});
		EXPECT_TRUE(matched(bio_at(sda_, P1_START + P1_SECTORS)).empty());
	}
	EXPECT_EQ(is_error(other), 1);
	EXPECT_EQ(atomic_read(&unlisted.missed_write), 1) << "its changes are known to be incomplete";
	other->cts = nullptr;
}

TEST_F(SessionTest, FirstFailureKeepsItsMessage)
{
	struct cow_session *cs = link_session(sda_, 1, 1);
	char buf[256] = {};
	cs->errorMsg = buf;
	invalidate_session(cs, "backing file full");
	invalidate_session(cs, "second failure");
	EXPECT_STREQ(buf, "backing file full");
	EXPECT_TRUE(is_error(cs));
	// A null session is accepted and ignored.
	invalidate_session(nullptr, "nothing to mark");

	// A message as long as the buffer still leaves it a terminated string.
	struct cow_session *other = link_session(sda_, 1, 2);
	char long_buf[256];
	// Filling the buffer with non-zero bytes means that only a terminator written by the call can
	// end the string: of 300 characters, 255 are kept and the last byte becomes the zero.
	std::memset(long_buf, 'x', sizeof(long_buf));
	other->errorMsg = long_buf;
	invalidate_session(other, std::string(300, 'e').c_str());
	EXPECT_EQ(std::string(long_buf), std::string(255, 'e'));
	cs->errorMsg = nullptr;
	other->errorMsg = nullptr;
}

TEST_F(SessionTest, ChangeTrackingLookups)
{
	// The first tracker of a range decides, even when it missed a write.
	struct ct_session *broken = link_tracker(sda_, P1_START, P1_SECTORS);
	struct ct_session *shadowed = link_tracker(sda_, P1_START, P1_SECTORS);
	struct ct_session *p2 = link_tracker(sda_, P1_START + P1_SECTORS, 32768);
	atomic_set(&broken->missed_write, 1);
	// The lookup stops at broken and returns nothing; it does not fall through to shadowed, which
	// covers the same range and has missed no write.
	EXPECT_EQ(get_cts_session_bio(bio_at(sda_, P1_START + 8)), nullptr);
	EXPECT_EQ(get_cts_session_bio(bio_at(sda_, P1_START + P1_SECTORS + 1)), p2);
	EXPECT_EQ(get_cts_session_bio(bio_at(sdb_, P1_START + 8)), nullptr);
	atomic_set(&broken->missed_write, 0);
	EXPECT_EQ(get_cts_session_bio(bio_at(sda_, P1_START + P1_SECTORS - 1)), broken);
	EXPECT_EQ(get_cts_session_bio(bio_at(sda_, P1_START + P1_SECTORS)), p2) << "the end is the next device's";
	(void)shadowed;

	// A session's tracker has its partition's exact place and length.
	struct cow_session *cs = link_session(sda_, 1, 1);
	atomic_set(&broken->missed_write, 1);
	EXPECT_EQ(get_cts_session_cs(cs), broken) << "a missed write does not hide it";
	// With one sector fewer, broken no longer has the partition's exact length, so the search goes
	// on to shadowed.
	broken->nr_sects--;
	EXPECT_EQ(get_cts_session_cs(cs), shadowed) << "a resized partition needs another tracker";
	EXPECT_EQ(get_cts_session_cs(link_session(sda_, 2, 2)), p2);
}

// The match is a case-sensitive prefix test on the first three characters: "orvx" passes, "or" is
// too short and "xorv" has the text in the wrong place.
TEST_F(SessionTest, OrvProcessesAreRecognisedByTheirCommandName)
{
	struct Case {
		const char *comm;
		int expected;
	} cases[] = {{"orv", 1}, {"orv-agent", 1}, {"orvx", 1}, {"or", 0}, {"xorv", 0}, {"ORV", 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.comm);
		// The check takes no argument and judges the process that calls it, so each name needs a
		// process of its own.
		EXPECT_EQ(run_process([] { return is_orv_process(); }, {.comm = c.comm}), c.expected);
	}
}

// A record released with what it owns; the machine's leak checks at
// shutdown catch whatever was left behind.
class SessionReleaseTest : public SessionTest {
protected:
	// Runs the first stages steps in order on a new record, so 0 gives a bare record and 7 a fully
	// equipped one. The caller must release the result with put_cow_session, which also frees
	// everything attached here.
	struct cow_session *build(int stages)
	{
		struct cow_session *cs = alloc_cow_session();
		EXPECT_NE(cs, nullptr);
		struct Stage {
			bool (*make)(struct cow_session *, kmodel::EmulatedDisk *);
		} all[] = {
			{[](struct cow_session *cs, kmodel::EmulatedDisk *) {
				 return (cs->errorMsg = (char *)kzalloc(256, GFP_KERNEL)) != nullptr;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *) {
				 cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
				 // Only the first thread slot is filled; the others stay null, and the release has
				 // to cope with both.
				 cs->thread_info->io_threads[0] =
					 (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
				 cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
				 cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
				 return true;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *disk) {
				 cs->ssb = get_ssb(disk->disk());
				 return cs->ssb != nullptr;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *) {
				 // Setting a bit gives the release one bitmap with contents next to two that are
				 // still empty.
				 return init_spbm(&cs->copying, 1000) == 0 && spbm_set_bit(cs->copying, 7) == 1 &&
					init_spbm(&cs->cowed, 1000) == 0 && init_spbm(&cs->reading, 1000) == 0;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *) {
				 return init_extent_map(&cs->em) == 1 && extent_add(cs->em, 3, 4) != nullptr;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *) {
				 return bioset_init(&cs->bioset, 16, 0, BIOSET_NEED_BVECS) == 0;
			 }},
			{[](struct cow_session *cs, kmodel::EmulatedDisk *disk) {
				 cs->bdev_file = bdev_file_open_by_dev(disk->bdev(1)->bd_dev, BLK_OPEN_READ, nullptr,
								       nullptr);
				 if (IS_ERR(cs->bdev_file))
					 return false;
				 // The block device comes from the open file and is not a separate reference;
				 // closing the file is what gives it back.
				 cs->bdev = file_bdev(cs->bdev_file);
				 return true;
			 }},
		};
		for (int i = 0; i < stages && i < (int)std::size(all); i++)
			EXPECT_TRUE(all[i].make(cs, sda_)) << "stage " << i;
		return cs;
	}
};

TEST_F(SessionReleaseTest, RecordsBuiltToAnyStageReleaseExactlyWhatTheyOwn)
{
	// Eight records, from nothing attached to all seven stages, each released before the next is
	// built. A field the release wrongly assumes to be set would show up at the stage before the
	// one that fills it.
	for (int stages = 0; stages <= 7; stages++) {
		SCOPED_TRACE(stages);
		put_cow_session(build(stages));
	}
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(SessionReleaseTest, NullRecordIsReported)
{
	// Releasing a null record must return after logging one error line, without touching the
	// pointer.
	put_cow_session(nullptr);
	EXPECT_EQ(log_lines(), std::vector<std::string>{"ztk: ERROR: put_cow_session: cs == NULL!"});
}

} // namespace
