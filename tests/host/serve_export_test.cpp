// `ztk serve --export` driven through its socket: a backup named by the
// host mountpoint freezes the host's ext4, exports the snapshot disk while
// it runs and, while the host holds that file open, waits and says so
// instead of stopping the session under it; a backing directory on the
// snapshotted filesystem is refused. Needs root, /dev/fuse and loop
// devices; skipped, saying why, where they are missing.
#include "agent/server.h"
#include "host/host_chain.h"
#include "host/host_mounts.h"
#include "host/serve_export.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Each test runs the server inside its own process: runner_ loops in Server::run while the test
// thread sends JSON requests over the socket. start() builds the stack upwards, from server and
// FUSE export to the loop thread and then an ext4 mounted on the exported partition. From there
// the tests act through request() and backup() and look at the reply, the events and the files
// under dir_. TearDown stops the loop and checks that no mount or loop device is left behind.
class ServeExportTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// TearDown runs even after a skip, so dir_ stays empty until the chain is known to be
		// available; that is how TearDown knows nothing was created.
		std::string missing = ztk::host::chain_unavailable();
		if (!missing.empty())
			GTEST_SKIP() << "host chain not available here: " << missing;
		dir_ = "/tmp/ztk-serve-export-" + std::to_string(getpid());
		fs::create_directories(dir_ + "/export");
		fs::create_directories(dir_ + "/mnt");
		// The server gets these in start(), so a test may still change a field before calling it.
		options_ = {.disks = {{.name = "sda", .image_path = dir_ + "/disk.img", .partitions = {64u << 20}, .bare = true}},
			    .socket_path = dir_ + "/ztk.sock",
			    .backing_dir = dir_ + "/backing",
			    .clock_speed = 50};
	}
	void TearDown() override
	{
		if (dir_.empty())
			return;
		// The thread exists only if start() got as far as launching it; otherwise there is no loop
		// to answer a stop.
		if (runner_.joinable()) {
			json reply = request({{"cmd", "stop"}});
			runner_.join();
			EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
			// Read after the join, when the loop's thread can no longer add to the list.
			EXPECT_EQ(server_.problems(), std::vector<std::string>{});
		}
		export_.bridge().shutdown(nullptr);
		// findmnt exits non-zero when it finds no mount, so a status of 0 is the failure here.
		EXPECT_NE(ztk::host::run_command("findmnt -n " + dir_ + "/mnt").status, 0) << "the host fs stayed mounted";
		EXPECT_TRUE(ztk::host::loops_backed_by(dir_ + "/export").empty());
		EXPECT_NE(ztk::host::run_command("findmnt -n " + dir_ + "/export").status, 0) << "FUSE stayed mounted";
		fs::remove_all(dir_);
	}
	// Starts the server with its export and puts ext4 with a few files on sda1.
	void start()
	{
		std::string error;
		ASSERT_EQ(server_.start(options_, &error), 0) << error;
		ASSERT_EQ(export_.attach(server_, dir_ + "/export", &error), 0) << error;
		std::promise<void> ready;
		runner_ = std::thread([&] {
			server_.run([&](const std::string &line) {
				// rfind with position 0 matches only at the start of the line, so this is a prefix
				// test.
				if (line.rfind("serving ", 0) == 0)
					ready.set_value();
			});
		});
		ready.get_future().wait();
		ASSERT_EQ(host_fs_.attach(dir_ + "/export/sda1", false, &error), 0) << error;
		ASSERT_EQ(host_fs_.format_ext4(&error), 0) << error;
		ASSERT_EQ(host_fs_.mount(dir_ + "/mnt", "noatime", &error), 0) << error;
		std::ofstream(dir_ + "/mnt/a") << std::string(3 << 20, 'a');
		std::ofstream(dir_ + "/mnt/b") << "b";
	}
	// Expects only that the exchange itself worked; a refusal by the server arrives as "ok": false
	// in the reply, which callers check themselves.
	json request(const json &req, const std::function<void(const json &)> &on_event = {})
	{
		json reply;
		std::string error;
		EXPECT_EQ(ztk::send_request(options_.socket_path, req, on_event, &reply, &error), 0) << error;
		return reply;
	}
	// Every call names the same chain directory, which is what lets a second backup be
	// incremental.
	json backup(const std::function<void(const json &)> &on_event = {})
	{
		return request({{"cmd", "backup"}, {"device", dir_ + "/mnt"}, {"chain", dir_ + "/chain"}}, on_event);
	}

	std::string dir_;
	ztk::ServeOptions options_;
	ztk::Server server_;
	ztk::host::ServeExport export_;
	ztk::host::HostFilesystem host_fs_;
	std::thread runner_;
};

TEST_F(ServeExportTest, ABackupByMountpointWaitsWhileTheHostHoldsItsSnapshot)
{
	start();
	// An ASSERT inside start() returns only from start(), so the test has to ask whether it
	// failed.
	if (HasFatalFailure())
		return;
	json exports = request({{"cmd", "exports"}});
	ASSERT_EQ(exports["files"].size(), 1u) << exports.dump();
	EXPECT_EQ(exports["files"][0]["host_mountpoint"], dir_ + "/mnt");
	EXPECT_EQ(exports["files"][0]["host_opens"], 1);

	int held = -1;
	std::string snapshot_file, waiting;
	// Opening the file on "snapshot" forces the wait, and closing it on "waiting" ends it; held
	// goes from -1 to a descriptor and back, so a wait that was never announced leaves it open and
	// fails the check below.
	json reply = backup([&](const json &event) {
		if (event.value("event", "") == "snapshot") {
			snapshot_file = event.value("file", "");
			EXPECT_EQ(event.value("host_mountpoint", ""), dir_ + "/mnt");
			held = open(snapshot_file.c_str(), O_RDONLY);
			EXPECT_GE(held, 0) << snapshot_file;
		} else if (event.value("event", "") == "waiting" && held >= 0) {
			waiting = event.value("message", "");
			close(held);
			held = -1;
		}
	});
	ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
	EXPECT_EQ(reply["backup"]["kind"], "full");
	EXPECT_EQ(snapshot_file, dir_ + "/export/ztk1");
	EXPECT_NE(waiting.find("ztk1 is still open on the host"), std::string::npos) << waiting;
	EXPECT_EQ(held, -1);
	EXPECT_FALSE(fs::exists(snapshot_file)) << "withdrawn before the stop";

	std::ofstream(dir_ + "/mnt/b") << "changed";
	reply = backup();
	ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
	EXPECT_EQ(reply["backup"]["kind"], "incremental");
}

TEST_F(ServeExportTest, ABackingDirectoryOnTheSnapshottedFilesystemIsRefused)
{
	// The ext4 under test is mounted at dir_/mnt by the time of the backup, so this path then lies
	// on the filesystem being snapshotted.
	options_.backing_dir = dir_ + "/mnt/backing";
	start();
	if (HasFatalFailure())
		return;
	json reply = backup();
	// The default is true so that a reply without "ok" fails too.
	EXPECT_FALSE(reply.value("ok", true));
	EXPECT_NE(reply.value("error", "").find("put it on another filesystem"), std::string::npos) << reply.dump();
	EXPECT_EQ(request({{"cmd", "status"}})["sessions"].size(), 0u);
}

} // namespace
