// Change-tracking sessions: a start makes a new base and keeps the disk's
// hook for the tracker, errors disable tracking until the next start, and
// unload takes every hook off and frees every tracker.
#include "tests/common/driver_fixture.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"

#include <gtest/gtest.h>

namespace {

using ztk_test::DriverTest;

void pass_on(struct bio *bio)
{
	submit_bio_fn next = get_orig_sb(bio->bi_bdev->bd_disk);
	if (next)
		next(bio);
	else
		bio_io_error(bio);
}

class CtsTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(64ull << 20, {{1ull << 20, 16ull << 20}});
		ASSERT_NE(sda_, nullptr);
		orig_fops_ = sda_->disk()->fops;
		kmodel::log_clear();
	}

	// A tracker of sda1 as session creation makes it: one reference on
	// the disk's hook record, not linked, no share.
	struct ct_session *make_tracker()
	{
		struct block_device *part = sda_->bdev(1);
		auto *cts = (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
		ztk_test::describe_partition(cts, part);
		cts->ssb = get_ssb(part->bd_disk);
		return cts;
	}
	// A snapshot session's own share of the hook, as its start takes it.
	void session_hooks(struct ct_session *cts) { ASSERT_EQ(set_sb(cts->ssb, sda_->bdev(1), pass_on), 0); }
	bool hooked() const { return sda_->disk()->fops != orig_fops_; }

	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
};

TEST_F(CtsTest, TrackerKeepsTheHookAfterItsSessionsEndUntilUnload)
{
	struct ct_session *cts = make_tracker();
	for (int start = 0; start < 2; start++) {
		SCOPED_TRACE(start);
		session_hooks(cts);
		atomic_set(&cts->missed_write, 1);
		down(&session_list_lock);
		start_cts(cts);
		up(&session_list_lock);
		EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "every start is a new base";
		EXPECT_EQ(atomic_read(&cts->started), 1);
		EXPECT_EQ(list_count_nodes(&ct_list_head), 1u) << "linked once";
		// The session's share plus one share of the tracker, whatever the starts.
		EXPECT_EQ(atomic_read(&cts->ssb->mapped), 2);
		// The session ends; its share goes, the tracker's keeps the hook.
		EXPECT_EQ(unset_sb(cts->ssb), 0);
		EXPECT_TRUE(hooked());
	}

	kmodel::log_clear();
	EXPECT_EQ(ztk_unload(), 0);
	EXPECT_FALSE(hooked()) << "unload gave back the tracker's share";
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(find_ssb(sda_->disk()), nullptr);
	// The machine's leak check at shutdown sees whether the tracker was freed.
}

TEST_F(CtsTest, TrackerWithResetIsStartedButNotListed)
{
	struct ct_session *cts = make_tracker();
	atomic_set(&cts->reset, 1);
	session_hooks(cts);
	start_cts(cts);
	EXPECT_EQ(atomic_read(&cts->started), 1);
	EXPECT_TRUE(list_empty(&ct_list_head));
	// Not listed, so unload cannot reach it: release it as its owner would.
	EXPECT_EQ(unset_sb(cts->ssb), 0);
	EXPECT_EQ(unset_sb(cts->ssb), 0);
	put_ssb(cts->ssb);
	kfree(cts);
	EXPECT_FALSE(hooked());
}

TEST_F(CtsTest, ErrorsOfStartedTrackersAreReportedUntilCleared)
{
	struct ct_session *started = make_tracker();
	session_hooks(started);
	start_cts(started);
	EXPECT_EQ(unset_sb(started->ssb), 0);
	// Another tracker that has not started yet (its record is linked only
	// so that the walk meets it): its error does not count.
	struct ct_session idle {};
	atomic_set(&idle.missed_write, 1);
	list_add_tail(&idle.list, &ct_list_head);

	EXPECT_EQ(any_cts_has_error(), 0);
	kmodel::log_clear();
	error_all_cts();
	EXPECT_EQ(log_lines(), std::vector<std::string>{"ztk: INFO: CTS has been disabled 8.0[2048+32768]"});
	EXPECT_EQ(any_cts_has_error(), 1);
	cts_clear_error(started);
	EXPECT_EQ(any_cts_has_error(), 0);
	cts_clear_error(nullptr);
	cts_set_error(nullptr);

	list_del(&idle.list);
}

} // namespace
