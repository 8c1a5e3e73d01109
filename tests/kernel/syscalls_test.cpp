// The system-call surface: ioctl results and errno, the 32-bit rule,
// /proc/kallsyms, descriptor checks, reads and writes through both kinds
// of file operations.
#include "kernel/types.h"
#include <sys/sysmacros.h>
#include <unistd.h>
#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/kallsyms.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include <sys/mman.h>
#include "tests/common/expect_report.h"

namespace {

constexpr unsigned int ioctl_major = 232;

// Count which handler was reached. Atomic because the handlers run in the started process, while
// the test body resets and reads them.
std::atomic<int> native_calls{0}, compat_calls{0};

// The command's argument is the result to give back.
long echo_ioctl(struct file *, unsigned int, unsigned long arg)
{
	native_calls++;
	// The cast undoes the one made by the caller: -EINVAL passed as unsigned long comes back as
	// -EINVAL.
	return (long)arg;
}

long echo_compat_ioctl(struct file *, unsigned int, unsigned long arg)
{
	compat_calls++;
	return (long)arg;
}

// Which entries are set is what the ioctl tests depend on: native only, both, or neither.
const struct file_operations native_only_fops = {.unlocked_ioctl = echo_ioctl};
const struct file_operations both_fops = {.unlocked_ioctl = echo_ioctl, .compat_ioctl = echo_compat_ioctl};
const struct file_operations no_ioctl_fops = {};

// Registers one character device per table before each test, as minors 0, 1 and 2 of one major,
// and makes a node for each. Tests run their system calls inside a process started by run(),
// because errno and the 32-bit flag belong to the caller.
class SyscallsTest : public testing::Test {
protected:
	void SetUp() override
	{
		native_calls = compat_calls = 0;
		ASSERT_EQ(__register_chrdev(ioctl_major, 0, 1, "native", &native_only_fops), 0);
		ASSERT_EQ(__register_chrdev(ioctl_major, 1, 1, "both", &both_fops), 0);
		ASSERT_EQ(__register_chrdev(ioctl_major, 2, 1, "none", &no_ioctl_fops), 0);
		ASSERT_EQ(kmodel::add_device_node("/dev/native", S_IFCHR | 0600, MKDEV(ioctl_major, 0)), 0);
		ASSERT_EQ(kmodel::add_device_node("/dev/both", S_IFCHR | 0600, MKDEV(ioctl_major, 1)), 0);
		ASSERT_EQ(kmodel::add_device_node("/dev/none", S_IFCHR | 0600, MKDEV(ioctl_major, 2)), 0);
	}
	void TearDown() override
	{
		__unregister_chrdev(ioctl_major, 0, 1, "native");
		__unregister_chrdev(ioctl_major, 1, 1, "both");
		__unregister_chrdev(ioctl_major, 2, 1, "none");
	}
	// Runs fn in a fresh process and returns its result.
	int run(std::function<int()> fn, bool compat = false)
	{
		// Blocks until fn has returned, which is why the tests can pass lambdas that capture
		// locals by reference.
		return machine.start_process(std::move(fn), {.comm = "agent", .compat = compat})->join();
	}
	kmodel::Machine machine;
};

TEST_F(SyscallsTest, IoctlResultsBecomeLibcResultsAndErrno)
{
	struct Case {
		long handler_result;
		int result;
		int err;
	};
	// Zero and positive results pass through. A negative one becomes -1 with its positive value in
	// errno, except two that are translated: -ENOIOCTLCMD gives ENOTTY and -ERESTARTSYS gives
	// EINTR.
	const Case cases[] = {
		{0, 0, 0},
		{7, 7, 0},
		{-EINVAL, -1, EINVAL},
		{-EFAULT, -1, EFAULT},
		{-EPERM, -1, EPERM},
		{-ENOIOCTLCMD, -1, ENOTTY},
		{-ERESTARTSYS, -1, EINTR},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.handler_result);
		int err = -1;
		int result = run([&] {
			int fd = sys_open("/dev/native", O_RDWR);
			if (fd < 0)
				return -100;
			errno = 0;
			int r = sys_ioctl(fd, 0x2a01, (unsigned long)c.handler_result);
			// Saved before sys_close, which may set errno itself.
			err = errno;
			sys_close(fd);
			return r;
		});
		EXPECT_EQ(result, c.result);
		// errno says something only after a failure, so successful cases skip it.
		if (c.result == -1) {
			EXPECT_EQ(err, c.err);
		}
	}
	// One handler call for each of the 7 cases, so the -ERESTARTSYS result does not make the call
	// run again.
	EXPECT_EQ(native_calls, (int)ARRAY_SIZE(cases));
}

TEST_F(SyscallsTest, CompatTaskNeedsACompatEntry)
{
	int err = 0;
	// A 32-bit caller does not fall back to the native entry: the call fails with ENOTTY and the
	// native handler is not reached.
	EXPECT_EQ(run([&] {
		int fd = sys_open("/dev/native", O_RDWR);
		int r = sys_ioctl(fd, 0x2a01, 0);
		err = errno;
		sys_close(fd);
		return r;
	}, true), -1);
	EXPECT_EQ(err, ENOTTY);
	EXPECT_EQ(native_calls, 0);

	// With both entries present, the 32-bit caller gets the compat one and its result 3.
	EXPECT_EQ(run([] {
		int fd = sys_open("/dev/both", O_RDWR);
		int r = sys_ioctl(fd, 0x2a01, 3);
		sys_close(fd);
		return r;
	}, true), 3);
	EXPECT_EQ(compat_calls, 1);
	EXPECT_EQ(native_calls, 0);

	// A native caller on a device without any ioctl entry gets the same ENOTTY.
	EXPECT_EQ(run([&] {
		int fd = sys_open("/dev/none", O_RDWR);
		int r = sys_ioctl(fd, 0x2a01, 0);
		err = errno;
		sys_close(fd);
		return r;
	}), -1);
	EXPECT_EQ(err, ENOTTY);
}

// Exists only to have a known name and address to look for in the listing.
void syscalls_test_marker_symbol() {}

TEST_F(SyscallsTest, ProcKallsymsListsRegisteredSymbols)
{
	KALLSYMS_ADD(syscalls_test_marker_symbol);
	std::string text;
	int write_errno = 0;
	// The numbers 1 to 4 tell which step failed; 0 means that all went through.
	ASSERT_EQ(run([&] {
		int fd = sys_open("/proc/kallsyms", O_RDONLY);
		if (fd < 0)
			return 1;
		// A line may be split between two reads, so the pieces are joined in text before the
		// search.
		char buf[100];	// small reads, as a line reader would do
		ssize_t n;
		while ((n = sys_read(fd, buf, sizeof(buf))) > 0)
			text.append(buf, (size_t)n);
		if (n < 0)
			return 2;
		// The descriptor was opened for reading only, so the write fails on the descriptor with
		// EBADF. Opening for writing fails earlier, with EACCES.
		if (sys_write(fd, "x", 1) != -1)
			return 3;
		write_errno = errno;
		sys_close(fd);
		if (sys_open("/proc/kallsyms", O_RDWR) != -1 || errno != EACCES)
			return 4;
		return 0;
	}), 0);
	EXPECT_EQ(write_errno, EBADF);
	char line[128];
	// The address is padded to 16 hex digits, followed by the type letter T and the name.
	snprintf(line, sizeof(line), "%016lx T syscalls_test_marker_symbol\n",
		 (unsigned long)(void *)&syscalls_test_marker_symbol);
	EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 400);
}

TEST_F(SyscallsTest, DescriptorsAndAccessModesAreChecked)
{
	// The process id in the name keeps test runs at the same time from sharing the file.
	std::string path = testing::TempDir() + "syscalls_test_" + std::to_string(getpid());
	EXPECT_EQ(run([&] {
		std::vector<int> errs;
		// Turns a result into one list entry: errno for -1, otherwise 0. Calls with another good
		// result are first compared with it, so that success also gives 0.
		auto record = [&](long r) { errs.push_back(r == -1 ? errno : 0); };
		record(sys_close(42));
		record(sys_ioctl(42, 1, 0));
		char c;
		record(sys_read(-1, &c, 1));
		int fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		record(sys_read(fd, &c, 1));
		// Writes bytes 10 to 14 and leaves bytes 0 to 9 as a hole. The file position stays at 0,
		// as pwrite does not move it.
		record(sys_pwrite(fd, "hello", 5, 10) == 5 ? 0 : -1);
		record(sys_pwrite(fd, "x", 1, -1));
		// The end is 10 + 5 = 15, so the "!" that follows lands in byte 15 and the file has 16
		// bytes.
		record(sys_lseek(fd, 0, SEEK_END) == 15 ? 0 : -1);
		record(sys_write(fd, "!", 1) == 1 ? 0 : -1);
		record(sys_fsync(fd));
		sys_close(fd);
		fd = sys_open(path.c_str(), O_RDONLY);
		char buf[32] = {};
		// Asks for 32 bytes from offset 8 but only 8 are left: two zeros from the hole, "hello"
		// and "!".
		record(sys_pread(fd, buf, sizeof(buf), 8) == 8 ? 0 : -1);
		record(memcmp(buf, "\0\0hello!", 8) ? -1 : 0);
		// Refused with EBADF because the file is now open for reading only.
		record(sys_fallocate(fd, 0, 0, 100));
		sys_close(fd);
		record(sys_open("/nonexistent-dir/x", O_RDONLY));
		record(sys_mknod("/dev/native", S_IFCHR | 0600, makedev(ioctl_major, 0)));
		// One entry per record() call, in the same order, so a new check has to be added at the
		// same place in both.
		const std::vector<int> want = {EBADF, EBADF, EBADF, EBADF, 0, EINVAL, 0, 0, 0, 0, 0, EBADF, ENOENT, EEXIST};
		EXPECT_EQ(errs, want);
		return 0;
	}), 0);
	unlink(path.c_str());
}

TEST_F(SyscallsTest, ReadAndWriteReachEitherKindOfOperation)
{
	struct file *plain = kmodel::new_test_file({.read = true, .write = true, .read_iter = false, .write_iter = false});
	struct file *iter = kmodel::new_test_file({});
	EXPECT_EQ(run([&] {
		// Each descriptor gets a reference of its own. The test keeps the first one, so the files
		// are still there for the statistics after the process has ended.
		int fds[2] = {kmodel::fd_install(get_file(plain)), kmodel::fd_install(get_file(iter))};
		for (int fd : fds) {
			// pwrite fills bytes 2 to 4 and leaves the position at 0, where write then puts "zz".
			// The file holds "zzabc", 5 bytes, although the read asks for 8.
			if (sys_pwrite(fd, "abc", 3, 2) != 3 || sys_write(fd, "zz", 2) != 2)
				return 1;
			char buf[8] = {};
			if (sys_pread(fd, buf, sizeof(buf), 0) != 5 || memcmp(buf, "zzabc", 5))
				return 2;
		}
		return 0;
	}), 0);
	// One call from pwrite and one from write, for both kinds of file.
	EXPECT_EQ(kmodel::test_file_stats(plain).write_calls, 2);
	EXPECT_EQ(kmodel::test_file_stats(iter).write_calls, 2);
	fput(plain);
	fput(iter);
}

TEST_F(SyscallsTest, BadUserBuffersFailWithEfaultAndTheProcessGoesOn)
{
	struct file *f = kmodel::new_test_file({.data = "0123456789"});
	kmodel::UserMapping ro(1, PROT_READ);
	void *unmapped = kmodel::unmapped_user_address();
	EXPECT_EQ(run([&] {
		int fd = kmodel::fd_install(get_file(f));
		std::vector<int> errs;
		auto record = [&](ssize_t r) { errs.push_back(r == -1 ? errno : 0); };
		record(sys_pread(fd, ro.data(), 4, 0));		// copy_to_user to a read-only page
		record(sys_pwrite(fd, unmapped, 4, 0));		// copy_from_user from nothing
		record(sys_pread(fd, unmapped, 4, 0));
		char buf[4];
		// A normal read and write follow the three faults, to show that the descriptor still works
		// afterwards.
		record(sys_pread(fd, buf, 4, 6) == 4 && !memcmp(buf, "6789", 4) ? 0 : -1);
		record(sys_pwrite(fd, "ab", 2, 0) == 2 ? 0 : -1);
		const std::vector<int> want = {EFAULT, EFAULT, EFAULT, 0, 0};
		EXPECT_EQ(errs, want);
		// A value that no failure path here returns, so it proves the process reached its end.
		return 7;
	}), 7);
	// Only "ab" was written: the pwrite that faulted left the data as it was.
	EXPECT_EQ(kmodel::test_file_data(f), "ab23456789");
	EXPECT_EQ(ro.data()[0], 0);
	fput(f);
}

std::atomic<int> handled_sig{0};
std::atomic<pid_t> handled_on{0};

void record_signal(int sig)
{
	handled_sig = sig;
	// Recorded in the handler to show that it runs on the task the signal was sent to.
	handled_on = current->pid;
}

TEST_F(SyscallsTest, PendingSignalsAreDeliveredOnReturnToUserSpace)
{
	EXPECT_EQ(run([] {
		struct sigaction sa = {};
		sa.sa_handler = record_signal;
		if (sys_sigaction(SIGUSR1, &sa, nullptr))
			return 1;
		sa.sa_handler = SIG_DFL;
		sys_sigaction(SIGUSR2, &sa, nullptr);
		send_sig(SIGUSR2, current, 0);
		// Any system call would do; what matters is the return from it, where pending signals are
		// handled.
		sys_getpid();
		if (handled_sig != 0 || signal_pending(current))
			return 2;	// default action: discarded
		send_sig(SIGUSR1, current, 0);
		if (handled_sig != 0)
			return 3;	// not before the return to user space
		sys_gettid();
		// By now the handler has run, on this task, and the signal is no longer pending.
		if (handled_sig != SIGUSR1 || handled_on != current->pid || signal_pending(current))
			return 4;
		return 0;
	}), 0);
}

} // namespace

namespace {

// Runs fn in a fresh process with the given ids; its result.
int run_as(const kmodel::UserIds &ids, std::function<int()> fn)
{
	auto p = kmodel::start_process(std::move(fn), {.comm = "user", .ids = ids});
	return p->join();
}

// Opens path as the process would and closes it again: 0 or errno.
int open_errno(const char *path, int flags)
{
	int fd = sys_open(path, flags);
	if (fd < 0)
		return errno;
	sys_close(fd);
	return 0;
}

} // namespace

// Opening a node checks its owner, group and mode against the caller's
// ids; only the privileged pass without a matching class.
TEST_F(SyscallsTest, OpeningANodeChecksItsOwnerGroupAndMode)
{
	// Both new nodes lead to the same device as /dev/native, so only owner, group and mode can
	// make the results differ.
	ASSERT_EQ(kmodel::add_device_node("/dev/disky", S_IFCHR | 0660, MKDEV(ioctl_major, 0), GLOBAL_ROOT_UID,
					  KGIDT_INIT(DISK_GID)),
		  0);
	ASSERT_EQ(kmodel::add_device_node("/dev/users", S_IFCHR | 0604, MKDEV(ioctl_major, 0), KUIDT_INIT(1000),
					  KGIDT_INIT(1000)),
		  0);
	// in_disk has DISK_GID in its list of further groups while its own gid is 1001, so access has
	// to come from that list.
	const kmodel::UserIds root{}, plain = kmodel::UserIds::unprivileged(), in_disk{1001, 1001, {DISK_GID}, 0},
			      owner = kmodel::UserIds::unprivileged(1000, 1000);
	// Mode 0604 lets the owner read and write and others only read. Uid 0 without capabilities is
	// treated as any other user there, while CAP_DAC_OVERRIDE opens a 0600 node to uid 1003.
	struct Case {
		const char *name;
		kmodel::UserIds ids;
		const char *path;
		int flags;
		int expected_errno;
	} cases[] = {
		{"root, 0600", root, "/dev/native", O_RDWR, 0},
		{"unprivileged, 0600 of root", plain, "/dev/native", O_RDONLY, EACCES},
		{"unprivileged, 0660 root:disk", plain, "/dev/disky", O_RDONLY, EACCES},
		{"group disk, 0660 root:disk", in_disk, "/dev/disky", O_RDWR, 0},
		{"owner, 0604", owner, "/dev/users", O_RDWR, 0},
		{"other, reading 0604", plain, "/dev/users", O_RDONLY, 0},
		{"other, writing 0604", kmodel::UserIds::unprivileged(1002, 1002), "/dev/users", O_WRONLY, EACCES},
		{"root without capabilities, 0604 of another", {0, 0, {}, 0}, "/dev/users", O_WRONLY, EACCES},
		{"unprivileged with CAP_DAC_OVERRIDE", {1003, 1003, {}, CAP_TO_MASK(CAP_DAC_OVERRIDE)}, "/dev/native",
		 O_RDWR, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(run_as(c.ids, [&] { return open_errno(c.path, c.flags); }), c.expected_errno);
	}
}

// Making a device node needs CAP_MKNOD; the node belongs to its maker.
TEST_F(SyscallsTest, MakingADeviceNodeNeedsCapMknodAndTheNodeIsTheMakers)
{
	// Mode 0666 would let anyone use the node, but making it is what needs the capability. The
	// errno is handed back as the result of the process.
	EXPECT_EQ(run_as(kmodel::UserIds::unprivileged(), [] {
			  return sys_mknod("/dev/mine", S_IFCHR | 0666, makedev(ioctl_major, 0)) ? errno : 0;
		  }),
		  EPERM);
	EXPECT_EQ(run_as(kmodel::UserIds::unprivileged(), [] {
			  return sys_mknod("/dev/mineb", S_IFBLK | 0666, makedev(8, 0)) ? errno : 0;
		  }),
		  EPERM);
	// A refused call must not leave a node behind.
	EXPECT_FALSE(kmodel::find_device_node("/dev/mine", nullptr));
	EXPECT_FALSE(kmodel::find_device_node("/dev/mineb", nullptr));

	// An ordinary user with this one capability, so that the node's owner can be told apart from
	// root.
	const kmodel::UserIds maker{1000, 1000, {}, CAP_TO_MASK(CAP_MKNOD)};
	ASSERT_EQ(run_as(maker, [] { return sys_mknod("/dev/mine", S_IFCHR | 0600, makedev(ioctl_major, 0)) ? errno : 0; }),
		  0);
	kmodel::DeviceNode node;
	ASSERT_TRUE(kmodel::find_device_node("/dev/mine", &node));
	EXPECT_EQ(node.mode, S_IFCHR | 0600);
	EXPECT_EQ(__kuid_val(node.uid), 1000u);
	EXPECT_EQ(__kgid_val(node.gid), 1000u);
	// This process has the maker's ids but no capability, so it gets in as the owner. Uid 1001
	// below is refused by the same 0600.
	EXPECT_EQ(run_as(kmodel::UserIds::unprivileged(1000, 1000), [] { return open_errno("/dev/mine", O_RDWR); }), 0);
	EXPECT_EQ(run_as({}, [] { return open_errno("/dev/mine", O_RDWR); }), 0) << "root overrides";
	EXPECT_EQ(run_as(kmodel::UserIds::unprivileged(1001, 1001), [] { return open_errno("/dev/mine", O_RDWR); }),
		  EACCES);
}

// A process and its children carry the ids they were started with.
TEST(Credentials, ProcessesInheritIdsAndCapabilities)
{
	kmodel::Machine machine;
	uid_t child_uid = 0;
	// Both start as true, so the checks for false cannot pass if a process never ran.
	bool child_capable = true, parent_capable = true;
	auto p = kmodel::start_process(
		[&] {
			parent_capable = capable(CAP_SYS_ADMIN);
			// No ids are passed here; the child has to take them from the process that forks it.
			auto child = kmodel::fork_process([&] {
				child_uid = __kuid_val(current_fsuid());
				child_capable = capable(CAP_MKNOD);
				return 0;
			});
			// Hands the child's result on, so the join below covers both processes.
			return child->join();
		},
		{.ids = kmodel::UserIds::unprivileged(1234, 1234)});
	EXPECT_EQ(p->join(), 0);
	EXPECT_EQ(child_uid, 1234u);
	EXPECT_FALSE(child_capable);
	EXPECT_FALSE(parent_capable);
	bool root_capable = false;
	// Started without ids, a process has root's capabilities, the counterpart to the restricted
	// one above.
	EXPECT_EQ(kmodel::start_process([&] { return (root_capable = capable(CAP_MKNOD)) ? 0 : 1; })->join(), 0);
	EXPECT_TRUE(root_capable);
}
