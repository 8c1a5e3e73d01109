// The change-record queue over several CPUs: a writer that moves from CPU
// to CPU, and writers on different CPUs with a drain running beside them.
// Every record is drained once, in the order its writer wrote it.
#include "tests/driver/tracked_partition.h"
#include "agent/ztk_agent.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/percpu.h"
#include "driver/cow.h"
#include "driver/session.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr sector_t PART_START = 2048;	// the tracked partition, in whole-disk sectors

class RecordsConcurrencyTest : public ztk_test::TrackedPartitionTest {
protected:
	void SetUp() override
	{
		TrackedPartitionTest::SetUp();
		ASSERT_EQ(sched_getaffinity(0, sizeof(allowed_), &allowed_), 0);
		for (int c = 0; c < CPU_SETSIZE && cpus_.size() < 4; c++)
			if (CPU_ISSET(c, &allowed_))
				cpus_.push_back(c);
	}
	void TearDown() override
	{
		sched_setaffinity(0, sizeof(allowed_), &allowed_);
		TrackedPartitionTest::TearDown();
	}

	static void run_on(int cpu)
	{
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	}
	// A 4 KiB write of the partition's block tag, as the interception records it.
	void record(struct bio *bio, u64 tag)
	{
		bio->bi_bdev = sda_->bdev(0);
		bio->bi_iter.bi_sector = PART_START + tag * 8;
		bio->bi_iter.bi_size = 4096;
		record_change(&tracker_, bio, 0);
	}
	// Up to size records as the drain command takes them, as block tags.
	static std::vector<u64> drain(int size, s32 *inqueue)
	{
		struct change_recrod_request_v2 crr {};
		crr.size = size;
		std::vector<struct change_record_usr_v2> slots(size);
		int n = ioctl_get_changed_records_v2(&crr, slots.data());
		std::vector<u64> tags;
		for (int i = 0; i < n; i++)
			tags.push_back(slots[i].start_sector / 8);
		EXPECT_EQ(crr.tracking, 1);
		*inqueue = crr.inqueue;
		return tags;
	}
	static int lists_in_use()
	{
		int cpu, used = 0;
		for_each_possible_cpu(cpu)
			used += !list_empty(&per_cpu_ptr(record_lists, cpu)->head);
		return used;
	}

	cpu_set_t allowed_;
	std::vector<int> cpus_;
};

TEST_F(RecordsConcurrencyTest, AWriterMovingBetweenCpusIsDrainedInTheOrderItWrote)
{
	if (cpus_.size() < 2)
		GTEST_SKIP() << "needs two CPUs";
	constexpr int N = 40;
	auto bio = std::make_unique<struct bio>();
	for (int i = 0; i < N; i++) {
		run_on(cpus_[(i * i + i / 3) % cpus_.size()]);
		record(bio.get(), i);
	}
	ASSERT_GE(lists_in_use(), 2) << "the records are on more than one CPU's list";
	ASSERT_EQ(records_queued(), N);

	std::vector<u64> got;
	for (int size : {1, 7, 13, 19}) {
		s32 inqueue = -1;
		std::vector<u64> part = drain(size, &inqueue);
		EXPECT_EQ(part.size(), (size_t)size);
		got.insert(got.end(), part.begin(), part.end());
		EXPECT_EQ(inqueue, N - (int)got.size());
	}
	std::vector<u64> written(N);
	for (int i = 0; i < N; i++)
		written[i] = i;
	EXPECT_EQ(got, written);
	EXPECT_EQ(lists_in_use(), 0);
}

TEST_F(RecordsConcurrencyTest, WritersOnSeveralCpusWithADrainRunningLoseAndReorderNothing)
{
	constexpr int WRITERS = 4, PER_WRITER = 1000;
	std::atomic<int> writing{WRITERS};
	std::vector<std::thread> writers;
	for (int w = 0; w < WRITERS; w++)
		writers.emplace_back([&, w] {
			run_on(cpus_[w % cpus_.size()]);
			auto bio = std::make_unique<struct bio>();
			for (int i = 0; i < PER_WRITER; i++)
				record(bio.get(), (u64)w * PER_WRITER + i);
			writing--;
		});

	std::vector<u64> got;
	s32 inqueue = -1;
	for (;;) {
		bool last = writing.load() == 0;
		int queued = records_queued();
		if (queued > 0) {
			std::vector<u64> part = drain(std::min(queued, 97), &inqueue);
			got.insert(got.end(), part.begin(), part.end());
		} else if (last) {
			break;
		} else {
			std::this_thread::yield();
		}
	}
	for (auto &t : writers)
		t.join();

	EXPECT_EQ(inqueue, 0);
	ASSERT_EQ(got.size(), (size_t)WRITERS * PER_WRITER);
	std::vector<int> next(WRITERS, 0);
	for (u64 tag : got) {
		int w = (int)(tag / PER_WRITER);
		ASSERT_LT(w, WRITERS);
		ASSERT_EQ(tag % PER_WRITER, (u64)next[w]) << "writer " << w << "'s records in its order, once each";
		next[w]++;
	}
}

} // namespace
