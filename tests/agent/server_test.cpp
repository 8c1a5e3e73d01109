// The server behind `ztk serve`, driven through its socket: the command
// dispatcher, and backups that fail inside the served machine (sixteen
// sessions already running, a backing file that fails mid-backup) with
// the driver's reasons, leaving the server sound and its shutdown clean.
#include "agent/server.h"
#include "kernel/fault.h"
#include "kernel/process.h"
#include "tests/common/test_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the server on a thread of its own while the test body talks to it through the socket. A
// test calls start() itself; TearDown stops the server if its thread exists, so the checks of a
// clean shutdown in stop() apply to each test that started one.
class ServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = ztk_test::fresh_test_dir("ztk_server");
		options_ = {.disks = {{.name = "sda", .image_path = dir_ + "/disk.img", .partitions = {4u << 20, 4u << 20}}},
			    .socket_path = dir_ + "/ztk.sock",
			    .backing_dir = dir_ + "/backing",
			    .clock_speed = 50};
	}
	void TearDown() override
	{
		if (runner_.joinable())
			stop();
		// The stop comes first, so a failure found during shutdown also keeps the directory for
		// inspection.
		if (!HasFailure())
			fs::remove_all(dir_);
	}
	void start()
	{
		std::string error;
		// A failed start returns before the thread is created, and TearDown then has nothing to
		// join.
		ASSERT_EQ(server_.start(options_, &error), 0) << error;
		std::promise<void> ready;
		runner_ = std::thread([&] {
			rc_ = server_.run([&](const std::string &line) {
				// Matches only at the start of the line. The test thread waits for this line, so
				// no request is sent before the server reports that it is serving.
				if (line.rfind("serving ", 0) == 0)
					ready.set_value();
			});
		});
		ready.get_future().wait();
	}
	json request(const json &req)
	{
		json reply;
		std::string error;
		// The return code covers only the exchange: a request the server refuses still gives 0
		// here, with ok false and the error in the reply.
		EXPECT_EQ(ztk::send_request(options_.socket_path, req, {}, &reply, &error), 0) << error;
		return reply;
	}
	void stop()
	{
		json reply = request({{"cmd", "stop"}});
		// The join comes before the checks because the thread writes rc_ and the cleanup has to be
		// over when files are looked for.
		runner_.join();
		// The default counts a reply without ok as a failure. Tests that expect a refusal use true
		// as the default for the same reason.
		EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
		EXPECT_EQ(rc_, 0);
		EXPECT_EQ(server_.problems(), std::vector<std::string>{});
		EXPECT_FALSE(fs::exists(options_.socket_path));
		EXPECT_FALSE(fs::exists(dir_ + "/disk.img.lock"));
		EXPECT_TRUE(fs::is_empty(options_.backing_dir)) << "backing files left";
	}
	json backup(const std::string &device)
	{
		// One chain directory per device, so backups of different partitions never share a chain.
		return request({{"cmd", "backup"}, {"device", device}, {"chain", dir_ + "/chain-" + device}});
	}

	std::string dir_;
	ztk::ServeOptions options_;
	ztk::Server server_;
	std::thread runner_;
	int rc_ = -1;
};

TEST_F(ServerTest, DispatcherAnswersEveryRequestAndTakesNewCommands)
{
	// Registered before the server starts. An event reaches the client ahead of the reply, which
	// is the value the handler returns.
	server_.add_command("echo", [](const json &req, ztk::Replier &reply) {
		reply.event({{"event", "note"}, {"text", "first"}});
		return json{{"ok", true}, {"said", req.at("text")}};
	});
	start();
	std::vector<json> events;
	json reply;
	std::string error;
	// Called directly, as request() passes no callback for events.
	ASSERT_EQ(ztk::send_request(options_.socket_path, {{"cmd", "echo"}, {"text", "hi"}},
				    [&](const json &e) { events.push_back(e); }, &reply, &error),
		  0)
		<< error;
	EXPECT_EQ(reply, (json{{"ok", true}, {"said", "hi"}}));
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0]["text"], "first");

	// The error is matched as a part of the reply's text, so "bad request: " leaves the detail
	// after it open. The list of known commands includes echo, which this test added.
	struct Case {
		json request;
		std::string error;
	} cases[] = {
		{{{"cmd", "frobnicate"}}, "unknown command frobnicate (known: stop, backup, echo, status, version, workload)"},
		{{{"nocmd", 1}}, "bad request: "},
		{{{"cmd", "backup"}, {"device", "sda1"}}, "bad request: "},
		{{{"cmd", "backup"}, {"device", "sda1"}, {"chain", dir_ + "/c"}, {"mode", "sideways"}},
		 "mode must be auto, full or incremental, not sideways"},
		{{{"cmd", "workload"}, {"device", "sdz9"}}, "no filesystem of this server is on sdz9"},
	};
	for (const auto &c : cases) {
		json r = request(c.request);
		EXPECT_FALSE(r.value("ok", true)) << c.request.dump();
		EXPECT_NE(r.value("error", std::string()).find(c.error), std::string::npos) << r.dump();
	}
	// The server still answers after the refused requests.
	EXPECT_TRUE(request({{"cmd", "status"}}).value("ok", false));
}

TEST_F(ServerTest, BackupRefusedBySixteenRunningSessionsSaysSoAndTheNextOneWorks)
{
	start();
	std::atomic<int> started{0};
	std::atomic<bool> release{false};
	// Another agent of the served machine holds sixteen sessions.
	auto holder = server_.machine().start_agent([&] {
		// This process opens its own control device. Its return codes 1, 2 and 3 tell a failed
		// open, start and stop apart when it is joined.
		ztk::ControlDevice control;
		if (control.open())
			return 1;
		std::vector<std::unique_ptr<ztk::Session>> sessions;
		std::string error;
		for (int i = 0; i < 16; i++) {
			sessions.push_back(std::make_unique<ztk::Session>(control));
			if (sessions.back()->start({.device = "sda2", .backing_dir = options_.backing_dir,
						    .backing_name = "held" + std::to_string(i)},
						   &error))
				return 2;
			started++;
		}
		// The sessions have to stay up until the test has seen the refusal and the status.
		while (!release)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		for (auto &s : sessions)
			if (s->stop(&error))
				return 3;
		return 0;
	});
	// A holder that fails early ends this wait too, and the check of the count then reports it.
	while (started < 16 && !holder->finished())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(started.load(), 16);
	json refused = backup("sda1");
	EXPECT_FALSE(refused.value("ok", true));
	EXPECT_NE(refused.value("error", "").find("the driver already runs 16 sessions, its limit"), std::string::npos)
		<< refused.dump();
	// The status counts the driver's sessions, including those that another agent started.
	EXPECT_EQ(request({{"cmd", "status"}})["sessions"].size(), 16u);
	release = true;
	// After the join all sixteen stops are done, so the next backup finds room.
	EXPECT_EQ(holder->join(), 0);
	EXPECT_TRUE(backup("sda1").value("ok", false));
}

TEST_F(ServerTest, BackingFileFailingMidBackupFailsTheBackupWithTheDriversText)
{
	start();
	kmodel::Workfs *sda1 = server_.machine().volume("sda1");
	ASSERT_NE(sda1, nullptr);
	// Declared outside the block, so the fault is lifted before the reply is examined and before
	// the next backup, which needs working writes.
	json reply;
	{
		kmodel::fault::Scoped failing({.site = "host_write"});
		// Writes after the start make the driver copy blocks out.
		reply = request({{"cmd", "backup"}, {"device", "sda1"}, {"chain", dir_ + "/chain-sda1"}, {"writes_during", 64}});
	}
	EXPECT_FALSE(reply.value("ok", true));
	std::string error = reply.value("error", "");
	EXPECT_NE(error.find("the driver failed snapshot /dev/ztk"), std::string::npos) << error;
	EXPECT_NE(error.find("ERROR"), std::string::npos) << "the driver's own reason: " << error;
	EXPECT_NE(error.find("the source filesystem is untouched"), std::string::npos) << error;
	json status = request({{"cmd", "status"}});
	EXPECT_EQ(status["sessions"].size(), 0u);
	// Without a manifest the failed attempt does not count as a backup in the chain.
	EXPECT_FALSE(fs::exists(dir_ + "/chain-sda1/000000.full.json"));
	// The server goes on: the next backup works.
	EXPECT_TRUE(backup("sda1").value("ok", false));
	ASSERT_EQ(sda1->sync(), 0);
	EXPECT_EQ(sda1->read_device().first_difference(sda1->snapshot_oracle()), -1) << "the source is intact";
}

} // namespace
