// A machine with ztkdriver loaded, a RAM disk sda of two partitions with
// a mounted, formatted workload filesystem each, a scratch directory for
// chains and backing files, and a fast model clock (freezes and the
// driver's waits take little host time).
#pragma once
#include "tests/common/driver_fixture.h"
#include "tests/common/test_dir.h"
#include "agent/backup.h"
#include "agent/embedded.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/time.h"
#include "kernel/workfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ztk_test {

inline constexpr u64 kPartBytes = 4ull << 20;

class AgentTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		kmodel::set_clock_speed(50);
		sda_ = add_sda((1ull << 20) + 2 * kPartBytes, {{1ull << 20, kPartBytes}, {(1ull << 20) + kPartBytes, kPartBytes}});
		ASSERT_NE(sda_, nullptr);
		orig_fops_ = sda_->disk()->fops;
		for (int p = 1; p <= 2; p++) {
			kmodel::Workfs *fs = kmodel::mount_workfs(machine(), sda_->bdev(p));
			ASSERT_NE(fs, nullptr);
			for (u64 b = 0; b < fs->nr_blocks(); b++)
				ASSERT_EQ(fs->write_pattern(b, 1, kmodel::WriteMode::buffered), 0);
			ASSERT_EQ(fs->sync(), 0);
			volumes_.push_back({"sda" + std::to_string(p), fs});
		}
		dir_ = ztk_test::fresh_test_dir("ztk_agent");
	}
	void TearDown() override
	{
		// The driver's removal stops all change tracking: no hook is left.
		EXPECT_EQ(machine().remove_module(kDriverModule), 0) << machine().log_text();
		EXPECT_EQ(sda_->disk()->fops, orig_fops_) << "a hook was left on sda";
		DriverTest::TearDown();
		kmodel::set_clock_speed(1);
		if (!HasFailure())
			std::filesystem::remove_all(dir_);
	}

	kmodel::Workfs *fs(int partno) const { return volumes_[partno - 1].fs; }
	ztk::BackupOptions options(const std::string &device, const std::string &chain = "chain") const
	{
		return {.device = device, .chain_dir = dir_ + "/" + chain, .backing_dir = dir_};
	}
	// Runs fn with an open agent in a new agent process.
	int with_agent(const std::function<int(ztk::Agent &)> &fn, const std::string &comm = kAgentComm)
	{
		int result = run_process(
			[&]() -> int {
				ztk::Agent agent;
				std::string error;
				if (int err = agent.open(&error)) {
					ADD_FAILURE() << error;
					return err;
				}
				EXPECT_EQ(agent.warnings(), std::vector<std::string>{});
				return fn(agent);
			},
			{.comm = comm});
		EXPECT_EQ(kmodel::running_user_threads(), 0u) << "no service thread or drainer is left";
		return result;
	}
	static std::vector<char> file_bytes(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}
	// The snapshot disk, whole, read by the task that started the session.
	static std::vector<char> read_whole(ztk::Session &session)
	{
		std::vector<char> bytes(session.size());
		EXPECT_EQ(session.read(0, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		return bytes;
	}
	// Nothing of a session left in the driver or the scratch directory.
	void expect_nothing_left(ztk::Agent &agent)
	{
		int count = -1;
		EXPECT_EQ(agent.control().get_zt_list_count(&count), 0);
		EXPECT_EQ(count, 0) << "no session left";
		EXPECT_EQ(agent.stuck_sessions(), 0u);
		for (const auto &entry : std::filesystem::directory_iterator(dir_))
			EXPECT_EQ(entry.path().string().find(".cow_ztk"), std::string::npos)
				<< "backing file left: " << entry.path();
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
	std::vector<ztk::Volume> volumes_;
	std::string dir_;
};

} // namespace ztk_test
