// The control unit: module load and unload, the control device, the small
// ioctl commands seen from an agent process, the last-close action and the
// service-thread registry.
#include "tests/common/driver_fixture.h"
#include "agent/ztk_agent.h"
#include "kernel/chrdev.h"
#include "kernel/fault.h"
#include "kernel/module.h"
#include "kernel/percpu.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"
#include "driver/cow.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kmodel::fault::Rule;
using ztk_test::DriverTest;
using ztk_test::MachineTest;

constexpr const char *kFailedLoad = "ztk: ERROR: failed to initialize ztk driver";

/* ---- load and removal ---- */

struct LoadFailure {
	// Serves as the test's name suffix and, through PrintTo, as its printed value.
	const char *name;
	Rule rule;
	// Each of these must appear somewhere in the log; their order is not checked.
	std::vector<const char *> messages;
	// Whether the load also logs kFailedLoad. A failure of the extent slab does not, the two later
	// steps do.
	bool common_exit;
};

// Found by googletest through argument lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

// Built on MachineTest, not DriverTest, because the test has to do the loading itself.
class LoadTest : public MachineTest, public ::testing::WithParamInterface<LoadFailure> {};

// The fault sites are hit in load order: the extent slab is the first
// cache created, the hook table the first kmalloc, the record cache the
// second cache.
TEST_P(LoadTest, FailureIsReportedAndLeavesNothingBehind)
{
	const LoadFailure &c = GetParam();
	{
		// The fault ends with this block, so the second load below runs without it.
		kmodel::fault::Scoped failing(c.rule);
		EXPECT_NE(machine().load_module(ztk_test::kDriverModule), 0);
		// One hit proves that the load failed at the chosen site and not for some unrelated
		// reason.
		EXPECT_EQ(failing.failures(), 1);
	}
	EXPECT_FALSE(machine().module_loaded(ztk_test::kDriverModule));
	for (const char *message : c.messages)
		EXPECT_TRUE(machine().log_contains(message)) << message << "\n" << machine().log_text();
	EXPECT_EQ(machine().log_count(kFailedLoad), c.common_exit ? 1u : 0u) << machine().log_text();

	// Nothing stayed registered: the same caches and the same major can be
	// had again.
	machine().log_clear();
	ASSERT_EQ(machine().load_module(ztk_test::kDriverModule), 0) << machine().log_text();
	EXPECT_TRUE(machine().log_contains("ztk: INFO: ztk driver loaded: 6.12.0 499, NR_CPUS: 8192"));
}

// A skip of 1 lets the first cache creation pass and fails the second. The skips depend on the
// order of allocations during load, so a new cache or kmalloc placed earlier moves the fault to
// another step.
INSTANTIATE_TEST_SUITE_P(
	Steps, LoadTest,
	::testing::Values(
		LoadFailure{"ExtentSlab",
			    {.site = "slab:kmem_cache", .times = 1},
			    {"ztk: ERROR: Failed to create extent_node slab!",
			     "ztk: ERROR: Failed to initialize spbm slabs!"},
			    false},
		LoadFailure{"HookTable",
			    {.site = "kmalloc", .times = 1},
			    {"ztk: ERROR: Could not initialize submit_bio hash!"},
			    true},
		LoadFailure{"RecordCache",
			    {.site = "slab:kmem_cache", .skip = 1, .times = 1},
			    {"ztk: ERROR: Could not create orv record cache."},
			    true}),
	[](const auto &info) { return std::string(info.param.name); });

// Empty, since it merely occupies the major and no file is opened on it.
const struct file_operations other_driver_fops = {};

TEST_F(MachineTest, LoadFailsWhileTheMajorIsTakenAndSucceedsOnceItIsFree)
{
	ASSERT_EQ(__register_chrdev(ZTK_CONTROL_MAJOR, 0, 256, "other", &other_driver_fops), 0);
	EXPECT_NE(machine().load_module(ztk_test::kDriverModule), 0);
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: could not register char device"));
	EXPECT_EQ(machine().log_count(kFailedLoad), 1u);
	// Gives back the same range of 256 minors, after which the load that was just refused must
	// work without any other cleanup.
	__unregister_chrdev(ZTK_CONTROL_MAJOR, 0, 256, "other");

	ASSERT_EQ(machine().load_module(ztk_test::kDriverModule), 0) << machine().log_text();
}

TEST_F(MachineTest, ModuleCarriesItsMetadataAndIsPinnedByAnOpenControlFile)
{
	ASSERT_EQ(machine().load_module(ztk_test::kDriverModule), 0);
	struct module *mod = kmodel::find_module(ztk_test::kDriverModule);
	ASSERT_NE(mod, nullptr);
	EXPECT_STREQ(mod->version, "6.12.0 build 499");
	EXPECT_STREQ(mod->description, "Linux Zentap Driver");
	EXPECT_STREQ(mod->license, "Proprietary");

	ztk::ControlDevice control;
	// Written inside the agent process and read here after it ends, hence atomic.
	std::atomic<int> removal_while_open{0};
	ASSERT_EQ(run_agent([&] {
			  if (int err = control.open())
				  return err;
			  // Tried while the control file is open. The open file holds a reference on the
			  // module, so removal must be refused now and succeed after the close.
			  removal_while_open = machine().remove_module(ztk_test::kDriverModule);
			  return control.close();
		  }),
		  0);
	EXPECT_EQ(removal_while_open.load(), -EWOULDBLOCK);
	EXPECT_EQ(machine().remove_module(ztk_test::kDriverModule), 0);
	EXPECT_TRUE(machine().log_contains("ztk: INFO: driver unloaded."));
}

/* ---- commands through the control device ---- */

struct CommandResult {
	int ret;
	std::vector<std::string> log;
};

class ControlTest : public DriverTest {
protected:
	// Runs one command from an agent process: the wrapper's result (the
	// call's result, or the negated errno) and the log lines it caused.
	CommandResult command(unsigned int cmd, unsigned long arg, const kmodel::ProcessOptions &opts = {.comm = ztk_test::kAgentComm})
	{
		// Cleared for each command, so the returned lines hold nothing from earlier ones.
		machine().log_clear();
		int ret = run_process(
			[&] {
				ztk::ControlDevice control;
				// The offset keeps a failed open apart from a command's result: an open error of
				// -16 would come back as 984, which no test expects from an ioctl.
				if (int err = control.open())
					return 1000 + err;
				return control.ioctl(cmd, arg);
			},
			opts);
		return {ret, log_lines()};
	}
	CommandResult command(unsigned int cmd, void *arg) { return command(cmd, (unsigned long)arg); }
};

using Lines = std::vector<std::string>;

TEST_F(ControlTest, GetVersionWritesTheWholeRecordOrFailsOnAReadOnlyAddress)
{
	kmodel::UserMapping page(1, PROT_READ | PROT_WRITE);
	// The fill makes untouched bytes visible: the first byte after the record must still be 0xff.
	std::memset(page.data(), 0xff, 64);
	auto ok = command(GetVersion, page.user());
	EXPECT_EQ(ok.ret, 0);
	struct version_info vi;
	std::memcpy(&vi, page.data(), sizeof(vi));
	EXPECT_EQ(vi.major, 6u);
	EXPECT_EQ(vi.minor, 12u);
	EXPECT_EQ(vi.maint, 0u);
	EXPECT_EQ(vi.build, 499u);
	EXPECT_EQ((unsigned char)page.data()[sizeof(vi)], 0xff) << "wrote past the record";
	EXPECT_EQ(ok.log, Lines{});

	page.protect(PROT_READ);
	auto refused = command(GetVersion, page.user());
	// The driver's -1 reaches the process as errno 1, which the wrapper negates back to -1.
	EXPECT_EQ(refused.ret, -1);
	EXPECT_EQ(refused.log, Lines{"ztk: ERROR: Could not copy version info to user space."});
}

TEST_F(ControlTest, GetZTListCountWritesZeroOrFailsWithItsMessage)
{
	kmodel::UserMapping page(1, PROT_READ | PROT_WRITE);
	// Makes the count nonzero beforehand, so reading 0 proves that the command wrote it.
	std::memset(page.data(), 0x5a, 4);
	EXPECT_EQ(command(GetZTListCount, page.user()).ret, 0);
	s32 count;
	std::memcpy(&count, page.data(), sizeof(count));
	EXPECT_EQ(count, 0);

	auto refused = command(GetZTListCount, kmodel::unmapped_user_address());
	EXPECT_EQ(refused.ret, -1);
	EXPECT_EQ(refused.log, Lines{"ztk: ERROR: Could not copy session count to user space."});
}

TEST_F(ControlTest, SmallCommandsAnswerAsSpecifiedWhateverTheArgument)
{
	struct Case {
		const char *name;
		unsigned int cmd;
		int ret;
		Lines log;
	};
	const std::string out_of_date =
		"ztk: ERROR: The zentap or orv-agent making this snapshot request is out of date. Please update to the latest version.";
	const Case cases[] = {
		{"StartZT", StartZT, -255, {out_of_date}},
		{"ErrorCTS", ErrorCTS, 0, {}},
		{"UnblockChangeRecords", UnblockChangeRecords, 0, {}},
		{"ListLokcs", ListLokcs, 0, {}},
		{"SetCowFile", SetCowFile, 1, {"ztk: ERROR: Could not copy set file requset from user space."}},
	};
	// An unmapped address shows which commands read their argument: SetCowFile fails with its copy
	// message, while the others give their usual answer.
	void __user *bad = kmodel::unmapped_user_address();
	for (const Case &c : cases) {
		auto r = command(c.cmd, bad);
		EXPECT_EQ(r.ret, c.ret) << c.name;
		EXPECT_EQ(r.log, c.log) << c.name;
	}

	struct set_cow_file request {};
	kmodel::UserMapping page(2, PROT_READ);
	// SetCowFile returns 1 for a readable request as well as for a bad one, so the empty log is
	// what tells the two apart.
	auto ok = command(SetCowFile, page.user());
	EXPECT_EQ(ok.ret, 1);
	EXPECT_EQ(ok.log, Lines{});

	kmodel::fault::Scoped no_memory({.site = "kmalloc", .times = 1});
	auto no_record = command(SetCowFile, &request);
	EXPECT_EQ(no_record.ret, 1);
	EXPECT_EQ(no_record.log, Lines{"ztk: ERROR: Could not allocate set file request."});
}

TEST_F(ControlTest, CommandValuesThatNameNoCommandAreNotFound)
{
	// A command is matched by its whole value, so a difference in direction, type, number or size
	// alone must be enough to miss it.
	const unsigned int values[] = {
		ZTK_IOW('*', 24, 12616),
		ZTK_IOW('*', 24, 4),
		ZTK_IOC(ZTK_IOC_READ, '*', 24, 8),
		ZTK_IOW('*', 43, 8),
		ZTK_IOC(0, '*', 43, 0),
		ZTK_IOW('x', 32, 8),			// GetVersion's number, another type
		ZTK_IOW('*', 32, 32),			// GetVersion's number, another size
		ZTK_IOC(ZTK_IOC_READ, '*', 34, 4),	// GetZTListCount read instead of write
		0,
		0xffffffffU,
	};
	// A writable page rules out a bad address as the reason for the refusal.
	kmodel::UserMapping page(1, PROT_READ | PROT_WRITE);
	for (unsigned int value : values) {
		auto r = command(value, page.user());
		EXPECT_EQ(r.ret, -1) << std::hex << value;
		EXPECT_EQ(r.log, Lines{"ztk: ERROR: ioctl command not found."}) << std::hex << value;
	}
}

TEST_F(ControlTest, CompatProcessGetsEnottyForEveryCommand)
{
	// With no compat_ioctl in the driver's table, the kernel answers -ENOTTY itself. The driver is
	// not reached, which is why even StartZT logs nothing here.
	for (unsigned int cmd : {GetVersion, GetZTListCount, StartZT}) {
		struct version_info vi {};
		auto r = command(cmd, (unsigned long)&vi, {.comm = ztk_test::kAgentComm, .compat = true});
		EXPECT_EQ(r.ret, -ENOTTY);
		EXPECT_EQ(r.log, Lines{});
	}
}

TEST_F(ControlTest, ReadWritePollAndMmapDoNothing)
{
	char buffer[16];
	std::memset(buffer, 0x7e, sizeof(buffer));
	// Starts at -2, a value neither call returns, so a call that was skipped would show.
	ssize_t nread = -2, nwritten = -2;
	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice control;
			  if (int err = control.open())
				  return err;
			  nread = sys_read(control.fd(), buffer, sizeof(buffer));
			  nwritten = sys_write(control.fd(), buffer, sizeof(buffer));
			  return 0;
		  }),
		  0);
	EXPECT_EQ(nread, 0);
	EXPECT_EQ(nwritten, 0);
	EXPECT_EQ(buffer[0], 0x7e);
	// Called directly with null pointers, so these two must not look at their arguments.
	EXPECT_EQ(cow_file_opts.poll(nullptr, nullptr), 0u);
	EXPECT_EQ(cow_file_opts.mmap(nullptr, nullptr), 0);
	EXPECT_EQ(cow_file_opts.compat_ioctl, nullptr);
	EXPECT_EQ(cow_file_opts.llseek, nullptr);
}

TEST_F(ControlTest, UnloadShutsDownOnceAndLeavesTheDriverRefusingStarts)
{
	auto first = command(Unload, 0UL);
	EXPECT_EQ(first.ret, 0);
	EXPECT_EQ(first.log, Lines{"ztk: INFO: ztk driver has been shutdown."});
	EXPECT_EQ(shutdown_requested, 1);

	// A repeated Unload succeeds and logs the same line again; shutdown has to tolerate finding
	// everything already released.
	auto second = command(Unload, 0UL);
	EXPECT_EQ(second.ret, 0);
	EXPECT_EQ(second.log, Lines{"ztk: INFO: ztk driver has been shutdown."});

	// Removal after the unloads: the teardown's leak checks show that
	// nothing was released twice or left behind.
	machine().log_clear();
	EXPECT_EQ(machine().remove_module(ztk_test::kDriverModule), 0);
	// Removal runs the shutdown as well, so its message appears here a third time, before the
	// unload line.
	EXPECT_EQ(log_lines(), (Lines{"ztk: INFO: ztk driver has been shutdown.", "ztk: INFO: driver unloaded."}));
}

TEST_F(ControlTest, UnblockWithoutDrainersRaisesTheCounterForTheNextDrain)
{
	int before = -1, after = -1;
	// The file stays open: a last close would raise the counter too.
	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice control;
			  if (int err = control.open())
				  return err;
			  // Read after the open and compared within the same process; command() would not do,
			  // as its file is closed by the time it returns.
			  before = atomic_read(&record_list_unblock);
			  int ret = control.unblock_change_records();
			  after = atomic_read(&record_list_unblock);
			  return ret;
		  }),
		  0);
	EXPECT_EQ(after, before + 1);
}

/* ---- state the commands and the last close act on ---- */

// Session and change-tracking records linked by hand, as a started
// session would link them, and unlinked again before the driver unloads.
class LinkedStateTest : public ControlTest {
protected:
	void SetUp() override
	{
		ControlTest::SetUp();
		// Self-linked heads let TearDown unlink all three records, including those a test did not
		// put on a list.
		INIT_LIST_HEAD(&session.list);
		INIT_LIST_HEAD(&tracked.list);
		INIT_LIST_HEAD(&idle.list);
	}
	void TearDown() override
	{
		// The records are members of the fixture. Left on the driver's lists, they would be walked
		// during unload and dangle once the fixture is gone.
		list_del_init(&session.list);
		list_del_init(&tracked.list);
		list_del_init(&idle.list);
		ControlTest::TearDown();
	}

	void link_session(int started_threads)
	{
		init_io_thread(&thread);
		ti.io_threads[0] = &thread;
		init_io_thread_info(&ti);
		atomic_set(&ti.io_threads_started, started_threads);
		session.clone_id = 3;
		session.thread_info = &ti;
		// Ties the tracker to the session, so the last close can reach it although it is not on
		// ct_list_head.
		session.cts = &tracked;
		// Linked last, when the session is filled in and can be found by the driver.
		list_add_tail(&session.list, &session_list_head);
	}

	void link_ct_sessions()
	{
		tracked.major = 8;
		tracked.first_minor = 16;
		tracked.start_sect = 2048;
		tracked.nr_sects = 4096;
		// Just this one counts as started; idle keeps its zero and is there to be passed over.
		atomic_set(&tracked.started, 1);
		list_add_tail(&tracked.list, &ct_list_head);
		list_add_tail(&idle.list, &ct_list_head);
	}

	// A queued change of a ct_session with no running snapshot session.
	void queue_record(struct ct_session *cts)
	{
		struct change_record rec {};
		rec.cts = cts;
		ASSERT_EQ(::queue_record(&rec), 0);
	}

	static bool queue_lists_empty()
	{
		int cpu;
		for_each_possible_cpu(cpu)
			if (!list_empty(&per_cpu_ptr(record_lists, cpu)->head))
				return false;
		return true;
	}

	struct io_thread thread {};
	struct io_thread_info ti {};
	struct cow_session session {};
	struct ct_session tracked {};
	struct ct_session idle {};
	// On no list at all; the driver can get to it only through the cts of a queued record.
	struct ct_session orphan {};
};

TEST_F(LinkedStateTest, CountAndLockListingSeeLinkedSessions)
{
	link_session(0);
	kmodel::UserMapping page(1, PROT_READ | PROT_WRITE);
	EXPECT_EQ(command(GetZTListCount, page.user()).ret, 0);
	s32 count;
	std::memcpy(&count, page.data(), sizeof(count));
	EXPECT_EQ(count, 1);

	EXPECT_EQ(command(ListLokcs, 0UL).log, Lines{}) << "no service thread has started";

	atomic_set(&ti.io_threads_started, 1);
	// Only the counter is set and no bio is queued, so the listing must report the counter rather
	// than walk the list.
	atomic_set(&thread.bio_list_count, 7);
	auto listed = command(ListLokcs, 0UL);
	EXPECT_EQ(listed.ret, 0);
	EXPECT_EQ(listed.log, Lines{"ztk: INFO: SESSION 3: tid: 0, bio_list_count: 7"});
}

TEST_F(LinkedStateTest, ErrorCtsFlagsEveryStartedChangeTracking)
{
	link_ct_sessions();
	auto r = command(ErrorCTS, 0UL);
	EXPECT_EQ(r.ret, 0);
	// The line reads major.first_minor[start_sect+nr_sects], taken from the values set in
	// link_ct_sessions().
	EXPECT_EQ(r.log, Lines{"ztk: INFO: CTS has been disabled 8.16[2048+4096]"});
	EXPECT_EQ(atomic_read(&tracked.missed_write), 1);
	EXPECT_EQ(atomic_read(&idle.missed_write), 0);
}

TEST_F(LinkedStateTest, OnlyTheLastCloseFlagsTrackingAndDiscardsTheQueue)
{
	link_session(0);
	queue_record(&orphan);
	queue_record(&orphan);
	int unblock_before = atomic_read(&record_list_unblock);

	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice first, second;
			  if (first.open() || second.open())
				  return 1;
			  first.close();
			  // One file is still open: nothing happened.
			  if (atomic_read(&tracked.missed_write) || records_queued() != 2)
				  return 2;
			  return second.close();
		  }),
		  0);

	EXPECT_EQ(atomic_read(&tracked.missed_write), 1);
	EXPECT_EQ(atomic_read(&orphan.missed_write), 1);
	EXPECT_TRUE(queue_lists_empty());
	EXPECT_EQ(records_queued(), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), unblock_before + 1);
	EXPECT_EQ(atomic_read(&users), 0);
}

TEST_F(LinkedStateTest, UnloadDiscardsQueuedRecords)
{
	queue_record(&orphan);
	EXPECT_EQ(command(Unload, 0UL).ret, 0);
	EXPECT_TRUE(queue_lists_empty());
	EXPECT_EQ(records_queued(), 0);
	EXPECT_EQ(atomic_read(&orphan.missed_write), 0) << "unload leaves the records' sessions alone";
}

/* ---- RunIOThread's request ---- */

TEST_F(DriverTest, ThreadRequestIsCopiedInOrRefusedWithItsMessage)
{
	struct vx_thread_info sent = {.id = 2, .session_id = 5, .file_fd = 9, .buffer_size = 1 << 20, .user_addr = 0x7000};
	struct vx_thread_info got {};
	struct vx_thread_info unread {};
	int ok = -1, refused = -1;
	ASSERT_EQ(run_agent([&] {
			  // Runs in the agent because the copy needs the address space of a process.
			  ok = get_vx_thread_info(&got, (unsigned long)&sent);
			  refused = get_vx_thread_info(&unread, (unsigned long)kmodel::unmapped_user_address());
			  return 0;
		  }),
		  0);
	EXPECT_EQ(ok, 0);
	EXPECT_EQ(std::memcmp(&got, &sent, sizeof(got)), 0);
	// A refusal is 1 and not a negative errno, so callers have to test for nonzero.
	EXPECT_EQ(refused, 1);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: Could not get session ID from user space."});
}

/* ---- the service-thread registry ---- */

TEST_F(DriverTest, RegistryHoldsOneEntryPerThreadUntilItLeaves)
{
	// -1 is neither answer of is_cow_thread(), so a step that did not run fails its check.
	int registered_twice = -1, after_remove = -1, other_thread = -1, failed_add = -1;
	ASSERT_EQ(run_agent([&] {
			  if (add_cow_thread() || add_cow_thread())
				  return 1;
			  registered_twice = (int)list_count_nodes(&cow_pids_list);
			  // A second thread of the same process is not registered, which shows that entries
			  // belong to threads and not to processes.
			  auto other = kmodel::start_thread([&] {
				  other_thread = is_cow_thread();
				  return 0;
			  });
			  other->join();
			  if (!is_cow_thread())
				  return 2;
			  remove_cow_thread();
			  after_remove = is_cow_thread();
			  // Injected after the removal, when adding has to allocate a new entry; while the
			  // thread was registered, a second add created none.
			  kmodel::fault::Scoped no_memory({.site = "kmalloc", .times = 1});
			  failed_add = add_cow_thread();
			  return 0;
		  }),
		  0);
	EXPECT_EQ(registered_twice, 1);
	EXPECT_EQ(other_thread, 0);
	EXPECT_EQ(after_remove, 0);
	EXPECT_NE(failed_add, 0);
	EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(DriverTest, RegistrationsOfManyThreadsStayApart)
{
	constexpr int kThreads = 8;
	std::atomic<int> wrong{0};
	ASSERT_EQ(run_agent([&] {
			  std::vector<kmodel::UserThreadRef> threads;
			  for (int i = 0; i < kThreads; i++) {
				  threads.push_back(kmodel::start_thread([&, i] {
					  for (int round = 0; round < 200; round++) {
						  // Neighbouring threads alternate: in round 0 the even ones register, in
						  // round 1 the odd ones. Additions, lookups and removals of different
						  // threads thus overlap.
						  bool registers = (round + i) % 2 == 0;
						  if (registers && add_cow_thread())
							  return 1;
						  if (is_cow_thread() != (registers ? 1 : 0))
							  wrong++;
						  // Also called in rounds that did not register, so removing a thread
						  // without an entry must do nothing.
						  remove_cow_thread();
					  }
					  return 0;
				  }));
			  }
			  // Sums the threads' return codes; 0 means that no registration failed.
			  int failed = 0;
			  for (auto &t : threads)
				  failed += t->join();
			  return failed;
		  }),
		  0);
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_TRUE(list_empty(&cow_pids_list));
}

} // namespace
