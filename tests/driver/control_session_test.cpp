// The session control commands as the agent sends them: starts with their
// refusals and reply, stops with and without a session or an open snapshot
// disk, the wait for a service thread, the shutdown of a session without
// one, and unload with sessions.
#include "tests/common/started_session.h"
#include "agent/ztk_agent.h"
#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/sync.h"
#include "kernel/uaccess.h"

#include <sys/mman.h>
#include <sys/sysmacros.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using ztk_test::FastClock;
using ztk_test::StartedSessionTest;
using Lines = std::vector<std::string>;

class ControlSessionTest : public StartedSessionTest {
protected:
	std::unique_ptr<struct snap_shot_request> request(const char *backing = "/b/img")
	{
		// make_unique zeroes the record, so id, time and the rest start at 0 and a nonzero value
		// seen later came from the test or the driver. The target is the disk's first partition,
		// which the log shows as (8,1).
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(1));
		ssr->minor = (int)MINOR(sda_->dev(1));
		ssr->mode = USER_SPACE_FILE;
		std::strcpy(ssr->backing_file, backing);
		return ssr;
	}
	// One command from an agent process; the record goes in and comes back.
	int command(unsigned int cmd, struct snap_shot_request *ssr)
	{
		FastClock fast;
		return run_agent([&] {
			ztk::ControlDevice control;
			// An error from open() is returned as it is, and the command is sent just when open()
			// gave 0. The agent works on the caller's own record, so the driver's reply can be
			// read there after the process has ended.
			return control.open() ?: control.ioctl(cmd, ssr);
		});
	}
	int start_session(const char *backing = "/b/img")
	{
		auto ssr = request(backing);
		EXPECT_EQ(command(StartZT2, ssr.get()), 0) << machine().log_text();
		// A refused start does not stop the test here, but the id it leaves in the record fails
		// the caller's comparison with the expected one.
		return ssr->id;
	}
};

TEST_F(ControlSessionTest, StartAndStopThroughTheControlDevice)
{
	auto ssr = request();
	kmodel::log_clear();
	ASSERT_EQ(command(StartZT2, ssr.get()), 0);
	EXPECT_EQ(ssr->id, 1);
	EXPECT_TRUE(ssr->mode & SESSION_STARTED);
	EXPECT_EQ(ssr->active_sessions, 1);
	EXPECT_GT(ssr->time, 0u);
	Lines log = driver_lines();
	ASSERT_GE(log.size(), 2u);
	EXPECT_EQ(log.front(), "ztk: INFO: starting new session on device:(8,1).");
	EXPECT_EQ(log.back(), "ztk: INFO: session started for device:(8,1) with session id: ztk1");

	auto stop = request("");
	stop->id = 1;
	// Fills the buffer so that the length of the driver's write can be seen. The name takes 15
	// bytes and its terminator the 16th, so the byte at index 16 must still be k.
	std::memset(stop->backing_file, 'k', 64);
	kmodel::log_clear();
	ASSERT_EQ(command(StopZT, stop.get()), 0);
	EXPECT_STREQ(stop->backing_file, "/b/img.cow_ztk1");
	EXPECT_EQ(stop->backing_file[std::strlen("/b/img.cow_ztk1") + 1], 'k') << "bytes after the name stay";
	EXPECT_EQ(stop->active_sessions, 0);
	// (The flush's open of ztk1 is refused first: this agent process did not start it.)
	log = driver_lines();
	// Searched for instead of taken as the first line, because the refused open is logged ahead of
	// it.
	auto stopping = std::find(log.begin(), log.end(), "ztk: INFO: stopping ztk session ztk1.");
	ASSERT_NE(stopping, log.end());
	EXPECT_EQ(log.back(), "ztk: INFO: ztk session ztk1 stopped.");
	EXPECT_TRUE(unhooked()) << "no tracker: the hook is gone";
}

TEST_F(ControlSessionTest, RefusedStartsLeaveNothingBehind)
{
	ASSERT_EQ(start_session(), 1);
	struct Case {
		// A refusal shows up in two places: the command returns -1, and the record's id tells the
		// cases apart, with -2 for a backing file in use and 0 for the others. The number of
		// active sessions is filled in even then.
		const char *what;
		std::function<void(struct snap_shot_request *)> shape;
		const char *message;
		int id;
	} cases[] = {
		{"own device", [](struct snap_shot_request *r) { r->major = 121; },
		 "ztk: ERROR: Can not take snapshot of Zentap Device!", 0},
		{"backing file in use", [](struct snap_shot_request *r) { std::strcpy(r->backing_file, "/b/img.cow_ztk1"); },
		 "ztk: ERROR: Backing file `/b/img.cow_ztk1' is already in use by another active session.", -2},
		{"not mounted", [](struct snap_shot_request *r) { r->minor = 2; },
		 "ztk: ERROR: could not create new session for device:(8,2).", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto ssr = request();
		c.shape(ssr.get());
		kmodel::log_clear();
		EXPECT_EQ(command(StartZT2, ssr.get()), -1);
		EXPECT_EQ(driver_lines().back(), c.message);
		EXPECT_EQ(ssr->id, c.id);
		EXPECT_EQ(ssr->active_sessions, 1);
		EXPECT_EQ(session_count, 1);
	}
	// The same base name as an active session is another name.
	EXPECT_EQ(start_session(), 2);
}

TEST_F(ControlSessionTest, SixteenSessionsAtMost)
{
	// The sessions share one device and one base name, and the ids run from 1 to 16 without a gap.
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(start_session(), i + 1);
	auto ssr = request();
	kmodel::log_clear();
	EXPECT_EQ(command(StartZT2, ssr.get()), -1);
	// Comparing the whole log shows that the limit is checked first: not even the line that
	// announces a new session appears.
	EXPECT_EQ(driver_lines(), Lines{"ztk: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!"});
	EXPECT_EQ(ssr->active_sessions, 16);
}

TEST_F(ControlSessionTest, StopOfAnIdWithoutSessionReturnsAtOnce)
{
	auto stop = request();
	stop->id = 9;
	kmodel::log_clear();
	EXPECT_EQ(command(StopZT, stop.get()), 0);
	// The one line comes from looking up the snapshot disk, where -6 is -ENXIO. Nothing is logged
	// about stopping, and the command still returns 0, so 0 does not prove that a session existed.
	EXPECT_EQ(driver_lines(), Lines{"ztk: INFO: failed to get (121, 9) block device: -6"});
}

TEST_F(ControlSessionTest, AStopWhoseReplyCannotBeDeliveredStillStopsAndSaysSo)
{
	int id = start_session();
	// Protection works on whole pages, so the record gets a mapping of its own, rounded up. With
	// 4096-byte pages a record of 5000 bytes would take 2 pages.
	kmodel::UserMapping record((sizeof(struct snap_shot_request) + PAGE_SIZE - 1) / PAGE_SIZE, PROT_READ | PROT_WRITE);
	auto *ssr = (struct snap_shot_request *)record.data();
	ssr->id = id;
	// The id has to be written before the page becomes read-only. From here on the driver can read
	// the request but cannot write its answer back.
	record.protect(PROT_READ);
	kmodel::log_clear();
	EXPECT_EQ(command(StopZT, ssr), -1);
	Lines log = driver_lines();
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log.back(), "ztk: ERROR: Could not copy snapshot request to user space.");
	EXPECT_EQ(session_count, 0) << "the session was stopped all the same";
}

TEST_F(ControlSessionTest, OpenSnapshotDiskHoldsStopAndUnloadBack)
{
	// A process that starts the session and then keeps its disk open
	// (not the agent: its opens count as users).
	std::atomic<bool> release{false}, opened{false};
	auto holder = machine().start_process(
		[&] {
			ztk::ControlDevice control;
			auto ssr = request();
			{
				FastClock fast;
				if (control.open() || control.ioctl(StartZT2, ssr.get()))
					return 1;
			}
			int fd = sys_open("/dev/ztk1", O_RDONLY);
			if (fd < 0)
				return 2;
			opened = true;
			while (!release)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			return sys_close(fd);
		},
		{.comm = "mounter"});
	// Also ends when the process gives up early with 1 or 2, so a failed start or open shows up in
	// the ASSERT below instead of hanging the test.
	while (!opened && !holder->finished())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(opened.load());

	auto stop = request();
	stop->id = 1;
	kmodel::log_clear();
	EXPECT_EQ(command(StopZT, stop.get()), -1);
	EXPECT_EQ(driver_lines().back(), "ztk: ERROR: Can not stop mounted ztk session ztk1, please unmount and try again.");
	EXPECT_EQ(session_count, 1) << "the session goes on";

	kmodel::log_clear();
	EXPECT_EQ(command(Unload, stop.get()), -1);
	Lines log = driver_lines();
	ASSERT_GE(log.size(), 2u);
	// The refusal for the one session comes first and the failure of the whole unload after it.
	// The session stays, but the driver has already stopped taking new ones.
	EXPECT_EQ(log[log.size() - 2], "ztk: ERROR: Can not stop mounted ztk session ztk1, please unmount and try again.");
	EXPECT_EQ(log.back(), "ztk: ERROR: could not stop all ztk sessions!");

	// The join makes sure that the disk is closed before the stop is sent again, so the same
	// request that was refused above can now succeed.
	release = true;
	EXPECT_EQ(holder->join(), 0);
	EXPECT_EQ(command(StopZT, stop.get()), 0);
	// A failed unload still refuses starts.
	auto again = request();
	kmodel::log_clear();
	EXPECT_EQ(command(StartZT2, again.get()), -1);
	EXPECT_EQ(driver_lines(), Lines{"ztk: ERROR: Driver is currently not accepting new Zentap sessions request."});
}

// The owner's own commands, from the agent and from another program: the
// flush before the shutdown opens nothing whose release could still count
// as a user when the shutdown looks, or arrive after the disk is gone.
TEST_F(ControlSessionTest, OwnerStopsAndUnloadsItsOwnSessions)
{
	for (const char *comm : {ztk_test::kAgentComm, "backup"}) {
		SCOPED_TRACE(comm);
		// The unload at the end of a round leaves the driver refusing starts. Loading the module
		// afresh lets the second program name begin from the same state.
		machine().remove_module(ztk_test::kDriverModule);
		ASSERT_EQ(machine().load_module(ztk_test::kDriverModule), 0);
		kmodel::log_clear();
		// Neither command is expected to give -100, so a value left unchanged shows that the
		// process ended before it got there.
		int stop_ret = -100, unload_ret = -100;
		int started = run_process(
			[&] {
				FastClock fast;
				ztk::ControlDevice control;
				auto ssr = request();
				if (control.open() || control.ioctl(StartZT2, ssr.get()))
					return 1;
				auto stop = request();
				stop->id = ssr->id;
				stop_ret = control.ioctl(StopZT, stop.get());
				auto second = request("/c/img");
				if (control.ioctl(StartZT2, second.get()))
					return 2;
				unload_ret = control.ioctl(Unload, 0UL);
				return 0;
			},
			{.comm = comm});
		ASSERT_EQ(started, 0) << machine().log_text();
		EXPECT_EQ(stop_ret, 0);
		EXPECT_EQ(unload_ret, 0);
		Lines log = driver_lines();
		// One of the two lines comes from the stop and the other from the unload. Both name ztk1
		// because the second session took the id that the stop had freed.
		EXPECT_EQ(std::count(log.begin(), log.end(), "ztk: INFO: ztk session ztk1 stopped."), 2) << machine().log_text();
		EXPECT_EQ(std::count(log.begin(), log.end(), "ztk: INFO: Close without clone!"), 0) << machine().log_text();
		EXPECT_EQ(session_count, 0);
		EXPECT_EQ(sda_->disk()->fops, orig_fops_);
	}
}

TEST_F(ControlSessionTest, SessionsWithoutServiceThreadAreWaitedForAndShutDown)
{
	auto none = request();
	none->id = 5;
	kmodel::log_clear();
	// Without a session the two commands differ: the wait fails with -1, while the shutdown has
	// nothing to do and returns 0.
	EXPECT_EQ(command(ThreadWaitTimeout, none.get()), -1);
	EXPECT_EQ(command(NoThreadShutdown, none.get()), 0);
	EXPECT_EQ(driver_lines(), Lines{}) << "no session, no message";

	ASSERT_EQ(start_session(), 1);
	auto ssr = request();
	ssr->id = 1;
	{
		kmodel::log_clear();
		// The 30 s wait, at a clock running 1000 times faster.
		kmodel::set_clock_speed(1000);
		EXPECT_EQ(run_agent([&] {
				  ztk::ControlDevice control;
				  return control.open() ?: control.ioctl(ThreadWaitTimeout, ssr.get());
			  }),
			  -1);
		kmodel::set_clock_speed(1);
		EXPECT_EQ(driver_lines(), Lines{"ztk: ERROR: Backing thread for session 1 did not start after 30000 msecs!"});
	}
	kmodel::log_clear();
	// Here -1 means that a session without a thread was found and shut down. The same command gave
	// 0 above, when there was no such session.
	EXPECT_EQ(command(NoThreadShutdown, ssr.get()), -1);
	Lines log = driver_lines();
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log.front(), "ztk: ERROR: zentap session ztk1 had no threads running, shutting down!");
	EXPECT_EQ(get_cow_session_count(), 0);
	EXPECT_EQ(get_blkdev_replica(1), nullptr);
	EXPECT_TRUE(unhooked());
}

// Commands queued on workLock one by one, while the test holds it, get it
// in that order once the test lets it go.
class CommandRaceTest : public ControlSessionTest {
protected:
	// Sends cmd from an agent process of its own and waits until it waits
	// for workLock behind `ahead` others.
	kmodel::UserThreadRef queue_command(unsigned int cmd, void *record, size_t ahead)
	{
		auto agent = machine().start_process(
			[cmd, record] {
				ztk::ControlDevice control;
				return control.open() ?: control.ioctl(cmd, record);
			},
			{.comm = ztk_test::kAgentComm});
		bool queued = false;
		for (int i = 0; i < 200000 && !queued && !agent->finished(); i++) {
			// The caller must already hold workLock. With ahead at 0 this waits for one waiter,
			// with 1 for two, so the next command is not sent before this one has its place in the
			// queue.
			queued = kmodel::semaphore_waiters(&workLock) == ahead + 1;
			if (!queued)
				std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
		// A command that ends early or does not queue within the 200000 tries is reported here.
		// The process is returned all the same, so the caller can join it.
		EXPECT_TRUE(queued) << "command " << cmd << " never waited for workLock";
		return agent;
	}
};

TEST_F(CommandRaceTest, AStartWhoseReplyIsLostTakesBackItsOwnSessionBeforeAWaitingStopOrUnload)
{
	struct Case {
		const char *what;
		unsigned int racer;
	} cases[] = {
		{"a stop of the id the start is about to give", StopZT},
		{"an unload", Unload},	// last: it ends all starts
	};
	FastClock fast;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The caller can read its record but not take the reply.
		kmodel::UserMapping reply((sizeof(struct snap_shot_request) + PAGE_SIZE - 1) / PAGE_SIZE,
					  PROT_READ | PROT_WRITE);
		std::memcpy(reply.data(), request().get(), sizeof(struct snap_shot_request));
		// The start can copy its request in but not its reply out, so it fails after the session
		// has been created.
		reply.protect(PROT_READ);
		auto stop = request();
		stop->id = 1;
		kmodel::log_clear();

		// Holding workLock fixes the order: the start gets it first and the racer next. The start
		// has to take its session back before it lets the lock go, or the racer would find session
		// 1 and stop it.
		down(&workLock);
		auto starter = queue_command(StartZT2, reply.data(), 0);
		auto racer = queue_command(c.racer, stop.get(), 1);
		up(&workLock);
		EXPECT_EQ(starter->join(), -1);
		// With the session already taken back, the stop finds no such id and the unload finds
		// nothing to end, so both return 0.
		EXPECT_EQ(racer->join(), 0);

		EXPECT_TRUE(kmodel::log_contains("ztk: ERROR: Could not copy snapshot request to user space."));
		EXPECT_FALSE(kmodel::log_contains("ztk: INFO: stopping ztk session ztk1."))
			<< "the racer found no session: the start had taken it back";
		EXPECT_EQ(session_count, 0);
		EXPECT_EQ(get_cow_session_count(), 0);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
		EXPECT_TRUE(unhooked());
	}
}

TEST_F(CommandRaceTest, NoThreadShutdownStopsTheSessionItFoundNotTheNextOneWithItsId)
{
	ASSERT_EQ(start_session(), 1);
	auto give_up = request();
	give_up->id = 1;
	auto stop = request();
	stop->id = 1;
	auto next = request("/c/img");
	FastClock fast;

	// The shutdown, the stop and the new start get the lock in this order, and the new session
	// reuses id 1. A shutdown that looked the session up again by id after giving up the lock
	// could end the new one.
	down(&workLock);
	auto giver = queue_command(NoThreadShutdown, give_up.get(), 0);
	auto stopper = queue_command(StopZT, stop.get(), 1);
	auto starter = queue_command(StartZT2, next.get(), 2);
	up(&workLock);
	EXPECT_EQ(giver->join(), -1);
	EXPECT_EQ(stopper->join(), 0);
	EXPECT_EQ(starter->join(), 0);

	EXPECT_EQ(next->id, 1) << "the new session took the freed id";
	EXPECT_EQ(session_count, 1) << "the new session still runs";
	EXPECT_NE(get_blkdev_replica(1), nullptr);
	struct cow_session *cs = get_cow_session_by_id(1);
	ASSERT_NE(cs, nullptr);
	// The id is the same for both sessions, so the backing file is what proves that the survivor
	// is the one started last.
	EXPECT_STREQ(cs->other_info->backing_file, "/c/img.cow_ztk1");
	EXPECT_FALSE(is_error(cs));
}

TEST_F(ControlSessionTest, UnloadStopsEverySession)
{
	ASSERT_EQ(start_session(), 1);
	ASSERT_EQ(start_session("/c/img"), 2);
	auto ssr = request();
	kmodel::log_clear();
	EXPECT_EQ(command(Unload, ssr.get()), 0);
	Lines log = driver_lines();
	EXPECT_EQ(std::count(log.begin(), log.end(), "ztk: INFO: ztk session ztk1 stopped."), 1);
	EXPECT_EQ(std::count(log.begin(), log.end(), "ztk: INFO: ztk session ztk2 stopped."), 1);
	EXPECT_EQ(log.back(), "ztk: INFO: ztk driver has been shutdown.");
	EXPECT_EQ(session_count, 0);
	// With the last session gone, the disk has its own operations table back, so the driver no
	// longer stands in the path of its requests.
	EXPECT_EQ(sda_->disk()->fops, orig_fops_);
}

} // namespace

namespace {

// What a process that is neither root nor holds a capability gets from
// the control device, the snapshot disks and mknod, even as a child of
// the agent that started the sessions (so the disks' own open policy
// would admit it).
TEST_F(ControlSessionTest, UnprivilegedProcessIsRefusedTheDevicesAndMknodWhileTheRootAgentWorks)
{
	// Puts a known pattern into block 0 before the sessions start, so that the agent's read
	// through ztk1 can be checked against it at the end.
	put_medium(0, fill('r'));
	struct Attempt {
		const char *name;
		std::function<int()> call;	// -1 and errno, as libc
		int expected_errno;
	};
	const Attempt attempts[] = {
		{"control device", [] { return sys_open(ztk::kControlPath, O_RDWR); }, EACCES},
		{"control device, read only", [] { return sys_open(ztk::kControlPath, O_RDONLY); }, EACCES},
		{"ztk1", [] { return sys_open("/dev/ztk1", O_RDONLY); }, EACCES},
		{"ztk2", [] { return sys_open("/dev/ztk2", O_RDWR); }, EACCES},
		{"mknod of a snapshot disk", [] { return sys_mknod("/dev/myztk1", S_IFBLK | 0666, makedev(121, 1)); },
		 EPERM},
		{"mknod of the control device",
		 [] { return sys_mknod("/dev/myctl", S_IFCHR | 0666, makedev(ZTK_CONTROL_MAJOR, 0)); }, EPERM},
	};
	std::vector<int> errnos;
	std::string image;
	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice control;
			  int err = control.open();
			  // Two sessions are started because the attempts below open both ztk1 and ztk2. The
			  // loop stops at the first error, which then becomes the agent's exit code.
			  for (int i = 0; !err && i < 2; i++) {
				  auto ssr = request();
				  err = control.ioctl(StartZT2, ssr.get());
			  }
			  if (err)
				  return err;
			  auto user = kmodel::start_process(
				  [&] {
					  for (const Attempt &a : attempts)
						  errnos.push_back(a.call() < 0 ? errno : 0);
					  return 0;
				  },
				  {.comm = "user", .ids = kmodel::UserIds::unprivileged()});
			  user->join();
			  // The agent itself still reads its snapshot.
			  int fd = sys_open("/dev/ztk1", O_RDONLY);
			  if (fd < 0)
				  return -errno;
			  image.assign(ztk_test::BS, '\0');
			  ssize_t n = sys_pread(fd, image.data(), ztk_test::BS, 0);
			  sys_close(fd);
			  // A short read is turned into -EIO, so a partly filled image fails here and not just
			  // in the comparison.
			  return n == (ssize_t)ztk_test::BS ? 0 : -EIO;
		  }),
		  0)
		<< machine().log_text();
	// Checked first because the loop below uses the position in errnos to find the attempt it
	// belongs to.
	ASSERT_EQ(errnos.size(), std::size(attempts));
	for (size_t i = 0; i < errnos.size(); i++)
		EXPECT_EQ(errnos[i], attempts[i].expected_errno) << attempts[i].name;
	EXPECT_EQ(image, fill('r'));
	// An EPERM alone would not show that no node was left behind, so both names are looked up as
	// well.
	EXPECT_FALSE(kmodel::find_device_node("/dev/myztk1", nullptr));
	EXPECT_FALSE(kmodel::find_device_node("/dev/myctl", nullptr));
	EXPECT_EQ(session_count, 2);
}

} // namespace
