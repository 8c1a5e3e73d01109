// I/O errors under a running session, as an agent meets them: the source
// disk failing reads for a copy-out or a snapshot read and failing a write
// it was passed, the backing file filling up or failing writes or reads,
// and the source disk taken away. A session whose snapshot can no longer be
// served whole fails with a text that GetSessionError returns; the source
// keeps being written and loses nothing; nothing hangs or leaks.
#include "tests/system/agent_rig.h"

#include <gtest/gtest.h>

namespace {

using namespace ztk_sys;

constexpr int kModeCT = USER_SPACE_FILE | CHANGE_TRACKING;
constexpr sector_t kSectorsPerBlock = kBlock / 512;

class IoFaultTest : public testing::Test {
protected:
	void SetUp() override
	{
		rig_ = std::make_unique<Rig>(RigOptions{.second_disk = true});
		ASSERT_TRUE(rig_->ready());
		ASSERT_EQ(rig_->load(), 0) << rig_->machine().log_text();
	}
	void TearDown() override
	{
		rig_->finish(ledger_);
		EXPECT_TRUE(ledger_.problems.empty()) << testing::PrintToString(ledger_.problems);
		rig_.reset();
	}
	// Runs fn as the agent, with a served session on filesystem part.
	void with_session(int part, const std::function<void(Agent &, Session *)> &fn,
			  std::function<int()> open_backing = nullptr)
	{
		auto agent = rig_->machine().start_process(
			[&] {
				Agent a(*rig_, ledger_);
				if (!a.open())
					return 1;
				a.register_functions();
				Session *s = a.start(part, kModeCT);
				if (!s)
					return 2;
				a.serve(s, open_backing);
				if (!s->served)
					return 3;
				fn(a, s);
				a.clean_up();
				a.close();
				return 0;
			},
			{.comm = "orv-agent"});
		EXPECT_EQ(agent->join(), 0) << rig_->machine().log_text();
	}
	// The whole-disk sectors of block blk of filesystem part.
	sector_t disk_sector(int part, u64 blk) const
	{
		return rig_->bdev(part)->bd_start_sect + blk * kSectorsPerBlock;
	}
	kmodel::EmulatedDisk *disk_of(int part) { return part < 2 ? rig_->sda() : rig_->sdb(); }
	int fail_io(int part, u64 blk, kmodel::IoDir dir)
	{
		return disk_of(part)->add_io_error({.sector = disk_sector(part, blk), .nr_sectors = kSectorsPerBlock, .dir = dir});
	}
	// The session's error text, taken before its stop.
	std::string error_of(Agent &a, Session *s)
	{
		auto err = a.session_error(s);
		return err ? *err : "(query failed)";
	}
	// Writes still reach the source, here and on its neighbour.
	void writes_go_on(Agent &a)
	{
		a.write_source(0, 6, 77);
		a.write_source(1, 6, 78);
	}
	// A descriptor for a backing file with injected errors.
	static std::function<int()> test_backing(const kmodel::TestFileOptions &opts)
	{
		return [opts] { return kmodel::fd_install(kmodel::new_test_file(opts)); };
	}

	std::unique_ptr<Rig> rig_;
	Ledger ledger_;
};

TEST_F(IoFaultTest, ASourceReadErrorDuringACopyOutFailsTheSession)
{
	with_session(0, [&](Agent &a, Session *s) {
		fail_io(0, 3, kmodel::IoDir::read);
		if (int err = rig_->fs(0)->write_pattern(3, 50, kmodel::WriteMode::direct))
			ledger_.problem("the write whose copy-out failed failed too: " + std::to_string(err));
		EXPECT_NE(error_of(a, s), "");
		writes_go_on(a);
		a.check_snapshot(s);
		rig_->sda()->clear_io_errors();
	});
}

TEST_F(IoFaultTest, ASourceReadErrorDuringASnapshotReadFailsTheSessionAndIsLogged)
{
	with_session(1, [&](Agent &a, Session *s) {
		fail_io(1, 7, kmodel::IoDir::read);
		a.check_snapshot(s);
		EXPECT_EQ(error_of(a, s), "VIRT READ SOURCE IO ERROR");
		bool logged = false;
		for (auto &r : rig_->machine().log_records()) {
			unsigned long long first = 0, last = 0;
			int id = 0, err = 0;
			if (sscanf(r.text.c_str(), "ztk: ERROR: Snapshot read of blocks %llu to %llu on ztk%d failed on the source device: %d",
				   &first, &last, &id, &err) == 4)
				logged |= first <= 7 && 7 <= last && id == s->id && err == -EIO;
		}
		EXPECT_TRUE(logged) << rig_->machine().log_text();
		writes_go_on(a);
		rig_->sda()->clear_io_errors();
	});
}

TEST_F(IoFaultTest, APassedWriteThatTheDiskFailsLeavesTheSnapshotExact)
{
	with_session(0, [&](Agent &a, Session *s) {
		fail_io(0, 9, kmodel::IoDir::write);
		EXPECT_EQ(rig_->fs(0)->write_pattern(9, 60, kmodel::WriteMode::direct), -EIO);
		rig_->sda()->clear_io_errors();
		writes_go_on(a);
		// The copy-out came first: the snapshot still shows the block as it was.
		a.check_snapshot(s);
		EXPECT_EQ(error_of(a, s), "");
		// The disk holds whatever the failed write left; write the block again.
		EXPECT_EQ(rig_->fs(0)->write_pattern(9, 61, kmodel::WriteMode::direct), 0);
		a.drain(true);
		a.check_records();
	});
}

struct BackingCase {
	const char *name;
	kmodel::TestFileOptions file;
	int blocks;		// written after the snapshot, block 0 up
	const char *message;	// in the log
};

class BackingFaultTest : public IoFaultTest, public testing::WithParamInterface<BackingCase> {};

TEST_P(BackingFaultTest, FailsTheSessionWhileTheSourceGoesOn)
{
	const BackingCase &c = GetParam();
	with_session(0, [&](Agent &a, Session *s) {
		for (int b = 0; b < c.blocks; b++)
			if (int err = rig_->fs(0)->write_pattern(b, 100 + b, kmodel::WriteMode::direct))
				ledger_.problem("a source write failed: " + std::to_string(err));
		// Reading the snapshot makes the thread read its copies back.
		a.check_snapshot(s);
		EXPECT_NE(error_of(a, s), "");
		EXPECT_TRUE(rig_->machine().log_contains(c.message)) << rig_->machine().log_text();
		writes_go_on(a);
	}, test_backing(c.file));
}

INSTANTIATE_TEST_SUITE_P(
	IoFaults, BackingFaultTest,
	testing::Values(BackingCase{"full", {.enospc_after = 0}, 20, "ztk: ERROR: Out of space on file"},
			BackingCase{"write_error_at_second_slot", {.write_error = EIO, .write_error_from = 128 * 1024}, 64,
				    "ztk: ERROR: An error occurred while writing to file"},
			BackingCase{"read_error", {.read_error = EIO, .read_error_from = 0}, 20,
				    "ztk: ERROR: An error occurred while reading from file"}),
	[](const testing::TestParamInfo<BackingCase> &info) { return std::string(info.param.name); });

TEST_F(IoFaultTest, ASourceDiskTakenAwayFailsItsSessionWhichStillStops)
{
	// The mounted filesystem keeps the removed disk's memory until shutdown.
	struct gendisk *disk = rig_->sdb()->disk();
	const struct block_device_operations *own_table = disk->fops;
	with_session(2, [&](Agent &a, Session *s) {
		a.write_source(2, 4, 90);
		rig_->remove_sdb();
		a.check_snapshot(s);
		EXPECT_NE(error_of(a, s), "");
		writes_go_on(a);
	});
	EXPECT_EQ(disk->fops, own_table) << "the removed disk got its own table back before the module went";
}

} // namespace
