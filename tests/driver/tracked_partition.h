// A tracked partition (sda1 of a 64 MiB disk) whose writes become change
// records, and a control-device holder that keeps the queue alive: the last
// close would discard it, as the agent keeps the device open between drains.
#pragma once
#include "tests/common/driver_fixture.h"
#include "agent/ztk_agent.h"
#include "kernel/machine_block.h"
#include "driver/cow.h"

#include <gtest/gtest.h>

namespace ztk_test {

class TrackedPartitionTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(64ull << 20, {{1ull << 20, 16ull << 20}});
		ASSERT_NE(sda_, nullptr);
		describe_partition(&tracker_, sda_->bdev(1));
		atomic_set(&tracker_.started, 1);
		list_add_tail(&tracker_.list, &ct_list_head);
		ASSERT_EQ(holder_.open(), 0);
	}
	void TearDown() override
	{
		holder_.close();
		if (tracker_.list.next)
			list_del_init(&tracker_.list);
		DriverTest::TearDown();
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	ztk::ControlDevice holder_;
	struct ct_session tracker_ {};
};

} // namespace ztk_test
