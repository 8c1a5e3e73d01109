// Change records: what a recorded write becomes, the two drain commands
// with their waiting, unblocking and failure paths, and records that
// outlive their tracker.
#include "tests/common/driver_fixture.h"
#include "tests/driver/tracked_partition.h"
#include "tests/common/change_records.h"
#include "agent/ztk_agent.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "driver/cow.h"
#include "driver/session.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ztk_test::DriverTest;
using Lines = std::vector<std::string>;

struct Drained {
	int ret = 0;
	s32 tracking = -1;
	s32 inqueue = -1;
	std::vector<struct change_record_usr_v2> records; // the whole array, v1 slots widened
};

// One drain of up to size records, as the agent sends it.
Drained drain(int size, bool v2 = true)
{
	Drained d;
	std::vector<struct change_record_usr> v1(size > 0 ? size : 0);
	d.records.resize(size > 0 ? size : 0);
	struct change_recrod_request_v2 crr {};
	crr.size = size;
	crr.cru = d.records.data();
	if (!v2)
		crr.cru = (struct change_record_usr_v2 *)v1.data();
	ztk::ControlDevice control;
	d.ret = -1000;
	if (control.open())
		return d;
	d.ret = control.ioctl(v2 ? GetChangedRecordsV2 : GetChangedRecords, (unsigned long)&crr);
	control.close();
	d.tracking = crr.tracking;
	d.inqueue = crr.inqueue;
	if (!v2)
		for (size_t i = 0; i < v1.size(); i++)
			d.records[i] = {v1[i].major, v1[i].minor, v1[i].start_sector, v1[i].num_sectors};
	return d;
}

// Keeps the calling thread on the CPU it runs on, so that its records go
// to one CPU's list, until the end of the scope.
struct OnThisCpu {
	OnThisCpu()
	{
		EXPECT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(sched_getcpu(), &one);
		EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	}
	~OnThisCpu() { sched_setaffinity(0, sizeof(allowed), &allowed); }
	cpu_set_t allowed;
};

class RecordsTest : public ztk_test::TrackedPartitionTest {
protected:
	void SetUp() override
	{
		TrackedPartitionTest::SetUp();
		kmodel::log_clear();
	}
	// A write of bytes at whole-disk sector, as the interception sees it.
	void record(sector_t sector, unsigned int bytes, int virt = 0, struct block_device *bdev = nullptr)
	{
		bio_->bi_bdev = bdev ? bdev : sda_->bdev(0);
		bio_->bi_iter.bi_sector = sector;
		bio_->bi_iter.bi_size = bytes;
		record_change(&tracker_, bio_.get(), virt);
	}
	Drained agent_drain(int size, bool v2 = true)
	{
		Drained d;
		EXPECT_EQ(run_agent([&] {
				  d = drain(size, v2);
				  return 0;
			  }),
			  0);
		return d;
	}

	std::unique_ptr<struct bio> bio_ = std::make_unique<struct bio>();
};

TEST_F(RecordsTest, WritesBecomeRecordsOfTheTrackedDeviceInArrivalOrder)
{
	const u64 major = MAJOR(tracker_.dev), minor = MINOR(tracker_.dev);
	record(2048, 4096);		// the partition's first sector
	record(2048, 4096);		// the same sector again: a second record
	record(2048 + 100, 1000);	// rounded up to whole sectors
	// Through a snapshot's virtual disk: that disk's numbers, sector as is.
	record(77, 512, 1, sda_->bdev(0));
	EXPECT_EQ(records_queued(), 4);

	Drained d = agent_drain(3);
	EXPECT_EQ(d.ret, 3);
	EXPECT_EQ(d.tracking, 1);
	EXPECT_EQ(d.inqueue, 1);
	EXPECT_EQ(d.records, (std::vector<struct change_record_usr_v2>{
				     {major, minor, 0, 8}, {major, minor, 0, 8}, {major, minor, 100, 2}}));
	// Asking for more than is queued: what there is, once unblocked.
	ASSERT_EQ(holder_.ioctl(UnblockChangeRecords, 0UL), 0);
	d = agent_drain(2);
	EXPECT_EQ(d.ret, 1);
	EXPECT_EQ(d.records[0], (change_record_usr_v2{(u64)sda_->disk()->major, 0, 77, 1}));
	EXPECT_EQ(d.records[1], change_record_usr_v2{}) << "unfilled slots are zero";
	EXPECT_EQ(d.inqueue, 0);
}

TEST_F(RecordsTest, FirstFormKeepsTheLowSixteenBitsOfTheNumbers)
{
	tracker_.dev = MKDEV(259, (1u << 16) + 1);
	record(2048, 4096);
	Drained d = agent_drain(1, false);
	EXPECT_EQ(d.ret, 1);
	EXPECT_EQ(d.records, (std::vector<struct change_record_usr_v2>{{259, 1, 0, 8}}));
}

TEST_F(RecordsTest, EmptyAndNegativeRequests)
{
	record(2048, 4096);
	Drained none = agent_drain(0);
	EXPECT_EQ(none.ret, 0);
	EXPECT_EQ(none.tracking, 1);
	EXPECT_EQ(none.inqueue, 1) << "a drain of size 0 takes nothing";

	kmodel::log_clear();
	Drained negative = agent_drain(-1);
	EXPECT_EQ(negative.ret, -1);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: Could not allocate cru."});
	EXPECT_EQ(records_queued(), 1) << "the queue is untouched";
}

// A drain waiting for more records than are queued ends on each of these.
TEST_F(RecordsTest, WaitingDrainEndsOnRecordsUnblockUnloadOrSignal)
{
	struct Case {
		const char *what;
		std::function<void(kmodel::UserThread &)> end_wait;
		std::vector<int> results;	// what the drain may return
	} cases[] = {
		{"records arrive",
		 [&](kmodel::UserThread &) {
			 struct block_device *whole = sda_->bdev(0);
			 kmodel::run_in_irq([&] { record(2048, 512, 0, whole); });
		 },
		 {2}},
		{"UnblockChangeRecords",
		 [&](kmodel::UserThread &) {
			 EXPECT_EQ(run_agent([] {
					   ztk::ControlDevice c;
					   return c.open() ?: c.ioctl(UnblockChangeRecords, 0UL) ?: c.close();
				   }),
				   0);
		 },
		 {1}},
		{"a signal", [](kmodel::UserThread &t) { t.send_signal(SIGUSR1); }, {1}},
		// Last: the driver stays shut down. The unload wakes the drain before
		// it discards the queue, so the woken drain may take the record first.
		{"Unload",
		 [&](kmodel::UserThread &) {
			 list_del_init(&tracker_.list); // not the unload's to free
			 EXPECT_EQ(holder_.ioctl(Unload, 0UL), 0);
		 },
		 {0, 1}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		record(2048, 512);
		Drained d;
		auto drainer = machine().start_process(
			[&] {
				d = drain(2);
				flush_signals(current);
				return 0;
			},
			{.comm = "orv-agent"});
		while (drainer->task() && drainer->task()->on_rq.load() && !drainer->finished())
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		ASSERT_FALSE(drainer->finished()) << "the drain waits for a second record";
		c.end_wait(*drainer);
		EXPECT_EQ(drainer->join(), 0);
		EXPECT_NE(std::find(c.results.begin(), c.results.end(), d.ret), c.results.end())
			<< "the drain returned " << d.ret;
		EXPECT_EQ(records_queued(), 0);
	}
}

TEST_F(RecordsTest, UnblockWhileNobodyDrainsReleasesTheNextDrainOnce)
{
	EXPECT_EQ(run_agent([] {
			  ztk::ControlDevice c;
			  return c.open() ?: c.ioctl(UnblockChangeRecords, 0UL) ?: c.close();
		  }),
		  0);
	Drained d = agent_drain(5);
	EXPECT_EQ(d.ret, 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0) << "the drain used the unblock up";
}

TEST_F(RecordsTest, LostChangesAreReportedAsTrackingLost)
{
	// A tracker that missed a write records nothing more.
	atomic_set(&tracker_.missed_write, 1);
	record(2048, 4096);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: record_change Error!"});
	EXPECT_EQ(records_queued(), 0);
	EXPECT_EQ(agent_drain(0).tracking, 0);
	atomic_set(&tracker_.missed_write, 0);

	// A record that needs a new block: one failed allocation is retried;
	// two disable the tracker. On one CPU, the records fill one block.
	OnThisCpu pinned;
	{
		kmodel::fault::Scoped once({.site = "slab:orv_record_cache", .times = 1});
		kmodel::log_clear();
		record(2048, 4096);
		EXPECT_EQ(log_lines(), Lines{});
		EXPECT_EQ(records_queued(), 1);
	}
	const int per_block = (int)RECORDS_PER_BLOCK;
	for (int i = 1; i < per_block; i++)
		record(2048, 4096);
	{
		kmodel::fault::Scoped twice({.site = "slab:orv_record_cache", .times = 2});
		record(2048, 4096);
		EXPECT_EQ(log_lines(), (Lines{"ztk: ERROR: record_change Error!",
					      "ztk: INFO: CTS has been disabled 8.0[2048+32768]"}));
		EXPECT_EQ(records_queued(), per_block);
	}
	// The queued records of a now-failed tracker say so too.
	Drained d = agent_drain(per_block);
	EXPECT_EQ(d.ret, per_block);
	EXPECT_EQ(d.tracking, 0);
}

TEST_F(RecordsTest, ALossThatTheNextStartClearsIsStillReportedByTheNextDrain)
{
	struct Case {
		const char *what;
		std::function<void()> lose;
	} cases[] = {
		{"a record that could not be allocated",
		 [&] {
			 kmodel::fault::Scoped twice({.site = "slab:orv_record_cache", .times = 2});
			 record(2048, 4096);
		 }},
		{"the ErrorCTS command",
		 [&] {
			 EXPECT_EQ(run_agent([] {
					   ztk::ControlDevice control;
					   return control.open() ?: control.ioctl(ErrorCTS, 0ul);
				   }),
				   0);
		 }},
	};
	atomic_set(&tracker_.mapped, 1);	// holds its share already: the start takes none
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.lose();
		ASSERT_EQ(atomic_read(&tracker_.missed_write), 1);
		// The next session start on the device makes a new base before any drain.
		down(&session_list_lock);
		start_cts(&tracker_);
		up(&session_list_lock);
		EXPECT_EQ(atomic_read(&tracker_.missed_write), 0);
		record(2048, 4096);

		Drained d = agent_drain(1);
		EXPECT_EQ(d.ret, 1) << "changes are recorded again";
		EXPECT_EQ(d.tracking, 0) << "the agent learns that its incremental misses changes";
		EXPECT_EQ(agent_drain(0).tracking, 1) << "once reported, the loss is told no more";
	}
}

TEST_F(RecordsTest, PastTheQueueBoundTrackersWhoseRecordsDoNotFitLoseTracking)
{
	// A second tracker, on the whole disk.
	struct ct_session disk {};
	ztk_test::describe_partition(&disk, sda_->bdev(0));
	atomic_set(&disk.started, 1);
	list_add_tail(&disk.list, &ct_list_head);
	for (int i = 0; i < MAX_QUEUED_RECORDS - 1; i++)
		record(2048 + (sector_t)(i % 1024) * 8, 4096);
	bio_->bi_iter.bi_sector = 0;
	record_change(&disk, bio_.get(), 0);	// the last record that fits
	EXPECT_EQ(log_lines(), Lines{});
	EXPECT_EQ(records_queued(), MAX_QUEUED_RECORDS);

	record(2048, 4096);
	EXPECT_EQ(log_lines(), (Lines{"ztk: ERROR: record_change Error!",
				      "ztk: INFO: CTS has been disabled 8.0[2048+32768]"}));
	EXPECT_EQ(records_queued(), MAX_QUEUED_RECORDS) << "the queue grows no further";
	EXPECT_EQ(atomic_read(&tracker_.missed_write), 1);
	EXPECT_EQ(atomic_read(&disk.missed_write), 0) << "its records all fitted";

	// Drained, the queue takes records again; the agent learns of the loss.
	Drained d = agent_drain(1024);
	EXPECT_EQ(d.ret, 1024);
	EXPECT_EQ(d.tracking, 0);
	EXPECT_EQ(d.inqueue, MAX_QUEUED_RECORDS - 1024);
	kmodel::log_clear();
	record_change(&disk, bio_.get(), 0);
	EXPECT_EQ(log_lines(), Lines{});
	EXPECT_EQ(records_queued(), MAX_QUEUED_RECORDS - 1023);
	shutdown_flush_changed_recores();
	list_del(&disk.list);
}

TEST_F(RecordsTest, ADisabledTrackerReportsTheFirstWritesAndThenHowManyItHeldBack)
{
	atomic_set(&tracker_.missed_write, 1);
	for (int i = 0; i < 25; i++)
		record(2048, 4096);
	EXPECT_EQ(log_lines(), Lines(DEFAULT_RATELIMIT_BURST, "ztk: ERROR: record_change Error!"));
	kmodel::log_clear();
	kmodel::set_clock_speed(1000);
	msleep(DEFAULT_RATELIMIT_INTERVAL + 10);
	kmodel::set_clock_speed(1);
	record(2048, 4096);
	EXPECT_EQ(log_lines(), (Lines{"record_change: 15 callbacks suppressed", "ztk: ERROR: record_change Error!"}));
	EXPECT_EQ(records_queued(), 0);
}

TEST_F(RecordsTest, UndeliverableRecordsAreLostAndTrackingIsMarkedFailed)
{
	struct Case {
		const char *what;
		int request_prot;	// the page holding the request
		int array_prot;		// the page holding the array
		const char *message;
	} cases[] = {
		{"array not writable", PROT_READ | PROT_WRITE, PROT_READ,
		 "ztk: ERROR: failed to copy cru to user space, change tracking is now being disabled."},
		{"request not writable", PROT_READ, PROT_READ | PROT_WRITE,
		 "ztk: ERROR: Failed to copy crr to user space, change tracking is now being disabled."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		atomic_set(&tracker_.missed_write, 0);
		record(2048, 4096);
		kmodel::UserMapping req(1, PROT_READ | PROT_WRITE), array(1, PROT_READ | PROT_WRITE);
		struct change_recrod_request_v2 crr {};
		crr.size = 1;
		crr.cru = (struct change_record_usr_v2 *)array.user();
		std::memcpy(req.data(), &crr, sizeof(crr));
		req.protect(c.request_prot);
		array.protect(c.array_prot);
		kmodel::log_clear();
		int ret = run_agent([&] {
			ztk::ControlDevice control;
			return control.open() ?: control.ioctl(GetChangedRecordsV2, (unsigned long)req.user());
		});
		EXPECT_EQ(ret, -1);
		EXPECT_EQ(log_lines(), (Lines{c.message, "ztk: INFO: CTS has been disabled 8.0[2048+32768]"}));
		EXPECT_EQ(records_queued(), 0) << "the record is gone";
		EXPECT_EQ(atomic_read(&tracker_.missed_write), 1);
	}
}

TEST_F(RecordsTest, AfterTheLastCloseTheQueueIsEmptyAndTrackingLost)
{
	struct cow_session cs {};
	cs.cts = &tracker_;
	list_add_tail(&cs.list, &session_list_head);
	record(2048, 4096);
	EXPECT_EQ(holder_.close(), 0);	// the last close
	flush_delayed_fput();		// released by a worker: this thread is a kernel thread
	ASSERT_EQ(holder_.open(), 0);
	Drained d = agent_drain(0);
	EXPECT_EQ(d.inqueue, 0);
	EXPECT_EQ(d.tracking, 0);
	list_del(&cs.list);
}

TEST_F(RecordsTest, RecordsOutliveTheirTrackerWithoutReadingIt)
{
	// A tracker as session creation makes it, so that unload's stop can free it.
	list_del_init(&tracker_.list);
	auto *cts = (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
	cts->dev = tracker_.dev;
	cts->ssb = get_ssb(sda_->disk());
	atomic_set(&cts->mapped, 1);
	inc_mapped(cts->ssb);
	atomic_set(&cts->started, 1);
	list_add_tail(&cts->list, &ct_list_head);
	bio_->bi_bdev = sda_->bdev(0);
	bio_->bi_iter.bi_sector = 0;
	bio_->bi_iter.bi_size = 4096;
	record_change(cts, bio_.get(), 0);

	down(&workLock);
	stop_all_cts();	// unload's step that frees the trackers
	up(&workLock);
	// A drain in the middle of the unload finds the record, not its tracker.
	Drained d = agent_drain(1);
	EXPECT_EQ(d.ret, 1);
	EXPECT_EQ(d.tracking, 1);
}

} // namespace
