// The agent library against the driver: the typed commands, kernel
// function registration, a session's life, a full backup taken while
// writers run, and every error path of a backup, each with its message
// and nothing left behind.
#include "tests/agent/agent_fixture.h"
#include "kernel/fault.h"
#include "kernel/process.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace {

using ztk_test::AgentTest;

// An empty part is found in any text, so an expected message has to be non-empty for this to check
// anything.
bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

TEST_F(AgentTest, TypedCommandsReachTheDriverAndKernelFunctionsRegisterFromKallsyms)
{
	// The body runs as an agent process. It starts one session on the second partition and uses it
	// for the queries, then stops it and turns to the drain, because the last part needs the queue
	// to itself.
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::ControlDevice &c = agent.control();
		EXPECT_TRUE(machine().log_contains("ztk: INFO: setting default request function"));
		EXPECT_TRUE(machine().log_contains("ztk: INFO: setting get_task_ioprio function"));
		// Zero is no function address: the command refuses it, while the two log lines above come
		// from registrations made before the body ran.
		EXPECT_EQ(c.set_default_request_fn(0), -EINVAL);

		struct version_info vi {};
		EXPECT_EQ(c.get_version(&vi), 0);
		EXPECT_EQ(ztk::version_string(vi), "6.12.0 build 499");
		EXPECT_EQ(c.start_zt_obsolete(), -255);

		ztk::Session session(c);
		std::string error;
		EXPECT_EQ(session.start({.device = "/dev/sda2", .backing_dir = dir_}, &error), 0) << error;
		std::vector<struct session_list> sessions;
		EXPECT_EQ(c.list_sessions(&sessions), 0);
		EXPECT_EQ(sessions.size(), 1u);
		EXPECT_EQ(sessions[0].id, session.id());
		EXPECT_EQ(sessions[0].block_size, 4096u);
		// Masking with the two flags and comparing with the same pair requires both bits to be set
		// and ignores other mode bits.
		EXPECT_EQ(sessions[0].mode & (CHANGE_TRACKING | USER_SPACE_FILE), CHANGE_TRACKING | USER_SPACE_FILE);
		struct session_list fixed[ZTK_MAX_SESSIONS] = {};
		EXPECT_EQ(c.get_zt_list(fixed), 0);
		EXPECT_EQ(fixed[0].id, session.id());

		std::string text;
		EXPECT_EQ(c.get_dev_path(session.id(), &text), 0);
		EXPECT_EQ(text, "/dev/sda2");
		EXPECT_EQ(c.get_backing_file(session.id(), &text), 0);
		EXPECT_EQ(text, session.backing_file());
		EXPECT_EQ(c.get_session_error(session.id(), &text), 0);
		EXPECT_EQ(text, "");
		// An id without a session is no failure for this command: it returns 0 and the text NO
		// ERROR, whereas the live session above gives an empty text. The path query below refuses
		// the same id with -EPERM.
		EXPECT_EQ(c.get_session_error(99, &text), 0);
		EXPECT_EQ(text, "NO ERROR");
		EXPECT_EQ(c.get_dev_path(99, &text), -EPERM);

		// Looks the session up the other way round: the source partition's major and minor go in,
		// the session's id comes back in the same request.
		auto lookup = std::make_unique<struct snap_shot_request>();
		lookup->major = (int)MAJOR(sda_->dev(2));
		lookup->minor = (int)MINOR(sda_->dev(2));
		EXPECT_EQ(c.get_zt_dev(lookup.get()), 0);
		EXPECT_EQ(lookup->id, session.id());
		EXPECT_EQ(c.list_locks(), 0);
		EXPECT_EQ(c.set_cow_file({}), 1);
		EXPECT_EQ(c.thread_wait_timeout(42), -EPERM);
		EXPECT_EQ(c.no_thread_shutdown(42), 0);

		// The session's snapshot reads as the filesystem at its freeze.
		kmodel::FsImage at_freeze = fs(2)->oracle_at_freeze();
		// The oracle was copied before this write, so block 3 now differs between the live
		// filesystem and the snapshot. A snapshot that let the new content through would fail the
		// comparison below.
		EXPECT_EQ(fs(2)->write_pattern(3, 77, kmodel::WriteMode::direct), 0);
		std::vector<char> image = read_whole(session);
		EXPECT_EQ(kmodel::FsImage(4096, {image.begin(), image.end()}).first_difference(at_freeze), -1);
		EXPECT_EQ(image.size(), at_freeze.bytes.size());
		EXPECT_EQ(session.check(&error), 0) << error;
		EXPECT_EQ(session.stop(&error), 0) << error;
		// The session still knows its backing file's path after the stop, which has removed the
		// file itself.
		EXPECT_FALSE(std::filesystem::exists(session.backing_file()));

		// The first form of the drain, the drainer being stopped.
		agent.drainer().stop();
		// With the drainer stopped, nothing else in this agent takes the record, so it is left for
		// the call below.
		EXPECT_EQ(fs(2)->write_pattern(4, 78, kmodel::WriteMode::direct), 0);
		std::vector<struct change_record_usr> records(16);
		struct change_recrod_request reply;
		EXPECT_EQ(c.unblock_change_records(), 0);
		EXPECT_EQ(c.get_changed_records(&records, &reply), 1);
		// A 4096-byte block is 8 sectors of 512 bytes, so block 4 starts at sector 4 * 8 = 32. The
		// sector counts from the start of the partition, not of the disk.
		EXPECT_EQ(records[0].start_sector, 4u * 8);
		EXPECT_EQ(records[0].num_sectors, 8u);
		EXPECT_EQ(reply.tracking, 1);
		expect_nothing_left(agent);
		return 0;
	}), 0);
}

TEST_F(AgentTest, FullBackupWhileWritersRunIsTheFilesystemAtTheFreezeAndVerifies)
{
	// The writers start before the agent and stop only after the backup has returned, so the
	// source can change during the whole copy.
	ztk::Writers writers(volumes_, 3);
	kmodel::FsImage at_freeze;
	ztk::BackupReport report;
	std::vector<ztk::Progress> progress;
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::BackupOptions opts = options("sda1");
		// The image is copied in the hook, once the session has started, and kept outside the
		// agent's body for the comparison after the agent has ended.
		opts.on_started = [&](ztk::Session &) { at_freeze = fs(1)->oracle_at_freeze(); };
		opts.progress = [&](const ztk::Progress &p) { progress.push_back(p); };
		std::string error;
		EXPECT_EQ(agent.backup(opts, &report, &error), 0) << error;
		writers.stop();
		expect_nothing_left(agent);
		return 0;
	}), 0);
	EXPECT_EQ(report.kind, "full");
	EXPECT_EQ(report.bytes_read, ztk_test::kPartBytes);
	EXPECT_EQ(report.extents_total, ztk_test::kPartBytes / ztk::kDefaultExtentSize);
	EXPECT_EQ(report.extents_copied, report.extents_total);
	EXPECT_GT(report.frozen_ns, 0u);
	// Must be an ASSERT: back() on an empty vector is undefined.
	ASSERT_FALSE(progress.empty());
	EXPECT_EQ(progress.back().done, progress.back().total);

	std::string image = dir_ + "/chain/000000.full.img";
	std::vector<char> bytes = file_bytes(image);
	EXPECT_EQ(kmodel::FsImage(4096, {bytes.begin(), bytes.end()}).first_difference(at_freeze), -1)
		<< "the image is the filesystem at the snapshot's instant";
	ztk::VerifyReport verified;
	std::string error;
	ASSERT_EQ(ztk::verify_path(image, {}, &verified, &error), 0) << error;
	EXPECT_TRUE(verified.ok());
	// Equal counts show that verification went through each extent of the backup and did not pass
	// by looking at fewer.
	EXPECT_EQ(verified.extents_checked, report.extents_total);
}

// Each failing backup says what failed and leaves no session, service
// thread, hook share or backing file behind.
TEST_F(AgentTest, FailingBackupsSayWhyAndLeaveNothingBehind)
{
	// A regular file in the directory's place makes creating a file below it fail for any user,
	// root included, which permission bits would not.
	std::string not_a_dir = dir_ + "/plain-file";
	std::ofstream(not_a_dir) << "x";
	struct Case {
		const char *name;
		std::string device;
		std::string backing_dir;
		int sessions_before;	// started first, stopped after
		std::string expected;
	};
	std::vector<Case> cases = {
		{"source device missing", "sdz1", dir_, 0, "source device sdz1 does not exist"},
		{"sixteen sessions", "sda1", dir_, 16, "the driver already runs 16 sessions, its limit"},
		{"backing directory unwritable", "sda1", not_a_dir, 0,
		 "cannot create the backing file " + not_a_dir + "/ztk-sda1.cow_ztk"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets an agent of its own, but they share the chain directory, so a manifest
		// left by one case would also show up in the next.
		ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
			std::vector<std::unique_ptr<ztk::Session>> others;
			std::string error;
			for (int i = 0; i < c.sessions_before; i++) {
				others.push_back(std::make_unique<ztk::Session>(agent.control()));
				// The sessions alternate between the two partitions, and the index in the name
				// (other0, other1 and so on) keeps their backing files apart.
				EXPECT_EQ(others.back()->start({.device = i % 2 ? "sda2" : "sda1", .backing_dir = dir_,
								 .backing_name = "other" + std::to_string(i)},
							       &error),
					  0)
					<< error;
			}
			ztk::BackupOptions opts = options(c.device);
			opts.backing_dir = c.backing_dir;
			ztk::BackupReport report;
			// Any non-zero code will do here; it is the message that tells the cases apart.
			EXPECT_NE(agent.backup(opts, &report, &error), 0);
			EXPECT_TRUE(contains(error, c.expected)) << error;
			// These sessions are the test's own and must be gone before the check that nothing is
			// left. The loop reuses error, which is why the backup's message is checked first.
			for (auto &s : others)
				EXPECT_EQ(s->stop(&error), 0) << error;
			expect_nothing_left(agent);
			EXPECT_FALSE(std::filesystem::exists(dir_ + "/chain/000000.full.json"));
			return 0;
		}), 0);
	}
}

TEST_F(AgentTest, BackingFileNameInUseIsRefused)
{
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::Session first(agent.control()), second(agent.control());
		std::string error;
		EXPECT_EQ(first.start({.device = "sda1", .backing_dir = dir_, .backing_name = "b"}, &error), 0) << error;
		// The file of the first session carries .cow_ztk and the session's id after the given
		// name. The second session asks for exactly that name in the same directory, which forces
		// the clash although the sources differ.
		std::string taken = "b.cow_ztk" + std::to_string(first.id());
		EXPECT_NE(second.start({.device = "sda2", .backing_dir = dir_, .backing_name = taken}, &error), 0);
		EXPECT_TRUE(contains(error, "the backing file " + dir_ + "/" + taken + " is in use by another session"))
			<< error;
		// The refused start leaves no running session, so only the first one has to be stopped.
		EXPECT_FALSE(second.running());
		EXPECT_EQ(first.stop(&error), 0) << error;
		expect_nothing_left(agent);
		return 0;
	}), 0);
}

TEST_F(AgentTest, BackingFileFailingMidBackupFailsItWithTheDriversTextAndSparesTheSource)
{
	std::string error;
	ztk::BackupReport report;
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::BackupOptions opts = options("sda1");
		// The fault lasts until the end of this body, so it covers the backup and its cleanup, but
		// not the comparison of the source further down.
		kmodel::fault::Scoped failing({.site = "host_write"});
		// Writes after the start make the driver copy blocks out to the
		// backing file, whose writes now fail.
		opts.on_started = [&](ztk::Session &) {
			// The blocks lie 31 apart (0, 31, 62, up to 31 * 31 = 961, wrapped to the filesystem's
			// size), so the copying out is spread over the partition. Each write must itself
			// succeed: a broken backing file may not fail the source's writers.
			for (u64 b = 0; b < 32; b++)
				EXPECT_EQ(fs(1)->write_pattern(b * 31 % fs(1)->nr_blocks(), 500 + b, kmodel::WriteMode::direct), 0);
		};
		EXPECT_EQ(agent.backup(opts, &report, &error), -EIO);
		expect_nothing_left(agent);
		return 0;
	}), 0);
	EXPECT_TRUE(contains(error, "the driver failed snapshot /dev/ztk")) << error;
	// Either of the two driver texts passes, as the test does not fix which one is reported.
	EXPECT_TRUE(contains(error, "FILE IO ERROR") || contains(error, "FILE ERROR")) << error;
	EXPECT_FALSE(std::filesystem::exists(dir_ + "/chain/000000.full.json"));
	EXPECT_FALSE(std::filesystem::exists(dir_ + "/chain/000000.full.img"));
	// Sync first, so that the device holds what the filesystem expects before the two are
	// compared.
	ASSERT_EQ(fs(1)->sync(), 0);
	EXPECT_EQ(fs(1)->read_device().first_difference(fs(1)->snapshot_oracle()), -1) << "the source is intact";
}

// An open of the snapshot disk by a process that is not the agent holds
// the stop back; the session stays until the disk is closed.
TEST_F(AgentTest, SnapshotDiskHeldOpenAtStopIsReportedAndStoppedOnceClosed)
{
	ASSERT_EQ(with_agent(
			  [&](ztk::Agent &agent) {
				  // Both flags and the holder live outside the hook, because the other process has
				  // to keep the disk open after the hook has returned and the stop has been tried.
				  std::atomic<bool> opened{false}, release{false};
				  kmodel::UserThreadRef holder;
				  ztk::BackupOptions opts = options("sda1");
				  opts.before_stop = [&](ztk::Session &session) {
					  std::string node = session.snapshot_path();
					  // The path is captured by value since it is local to the hook, which returns
					  // while the process still runs. The flags are captured by reference and
					  // outlive the process, which is joined below.
					  holder = kmodel::fork_process([&, node] {
						  int fd = sys_open(node.c_str(), O_RDONLY);
						  opened = fd >= 0;
						  while (fd >= 0 && !release)
							  std::this_thread::sleep_for(std::chrono::milliseconds(1));
						  return fd >= 0 ? sys_close(fd) : -1;
					  });
					  // Also ends when the holder has finished, or a failed open would leave this
					  // loop waiting for ever.
					  while (!opened && !holder->finished())
						  std::this_thread::sleep_for(std::chrono::milliseconds(1));
					  return opened ? 0 : 1;
				  };
				  ztk::BackupReport report;
				  std::string error;
				  EXPECT_EQ(agent.backup(opts, &report, &error), -EBUSY);
				  EXPECT_TRUE(contains(error, "the snapshot disk is still open")) << error;
				  EXPECT_TRUE(contains(error, "close it, then stop again")) << error;
				  // The backup has failed, yet the agent keeps the session on its list of stuck
				  // ones, from which retry_stops takes it later.
				  EXPECT_EQ(agent.stuck_sessions(), 1u);
				  int count = 0;
				  EXPECT_EQ(agent.control().get_zt_list_count(&count), 0);
				  EXPECT_EQ(count, 1) << "the session goes on while its disk is open";

				  // The order matters: the holder closes the disk before it ends, so after the
				  // join the retried stop no longer finds it open.
				  release = true;
				  EXPECT_EQ(holder->join(), 0);
				  EXPECT_EQ(agent.retry_stops(&error), 0) << error;
				  expect_nothing_left(agent);
				  return 0;
			  },
			  "backup-tool"),
		  0);
}

} // namespace
