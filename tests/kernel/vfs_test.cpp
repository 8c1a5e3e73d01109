// Files: host files through read_iter / write_iter / fallocate, test files
// with chosen operations and injected errors, references and release.
#include "kernel/types.h"
#include <unistd.h>
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/module.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"
#include "kernel/process.h"
#include "tests/common/expect_report.h"
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>

namespace {

// The process id keeps test programs running at the same time apart, and name keeps the tests
// within one program apart.
std::string temp_path(const char *name)
{
	return testing::TempDir() + "vfs_test_" + std::to_string(getpid()) + "_" + name;
}

// Reads through the host's stdio and not through the struct file under test, so comparisons see
// what really reached the host file. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string host_read_all(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	// Appending by count keeps zero bytes, which the range-zeroing tests compare.
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

// A read_iter / write_iter call as a driver makes it: user iovecs, a
// synchronous kiocb at pos.
ssize_t call_iter(struct file *f, int dir, std::vector<struct iovec> iov, loff_t pos, loff_t *end_pos)
{
	size_t total = 0;
	for (auto &v : iov)
		total += v.iov_len;
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, f);
	kiocb.ki_pos = pos;
	// The iterator refers to the iovec array instead of owning it; iov is a by-value parameter and
	// so lives until the operation has returned.
	iov_iter_init(&iter, dir, iov.data(), iov.size(), total);
	// The direction is named from the buffers' side: ITER_SOURCE buffers supply data, which makes
	// the call a write. The operation is called without a null check, so the file must have it.
	ssize_t ret = dir == ITER_SOURCE ? f->f_op->write_iter(&kiocb, &iter) : f->f_op->read_iter(&kiocb, &iter);
	// Handed out on failure too, so callers can check that a failed transfer left the position
	// where it was.
	if (end_pos)
		*end_pos = kiocb.ki_pos;
	return ret;
}

// Whether the host filesystem under dir zeroes ranges with fallocate.
bool host_zeroes_ranges(const std::string &dir)
{
	std::string probe = dir + "vfs_test_probe_" + std::to_string(getpid());
	int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	// Tries the real call on a scratch file, since support depends on the filesystem. A probe file
	// that cannot be created counts as no support.
	bool ok = fd >= 0 && ::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 4096) == 0;
	if (fd >= 0)
		close(fd);
	unlink(probe.c_str());
	return ok;
}

// Members are built in order and destroyed in reverse, so the machine exists before the user
// process scope begins and until after it ends.
class VfsTest : public testing::Test {
protected:
	kmodel::Machine machine;
	kmodel::UserTaskScope process;	// the calls act for a user process
};

TEST_F(VfsTest, HostFileMovesBytesThroughUserIovecsAndZeroesRanges)
{
	std::string path = temp_path("host");
	// The open below does not truncate, so a file left by an earlier run has to go first or its
	// old bytes would upset the size checks.
	unlink(path.c_str());
	struct file *f = kmodel::open_host_file(path.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	// Host files offer only the iter operations, which is why these tests go through call_iter.
	EXPECT_EQ(f->f_op->read, nullptr);
	EXPECT_EQ(f->f_op->write, nullptr);

	std::string a(5000, 'a'), b(3000, 'b');
	loff_t end = 0;
	// Writing at 4096 in an empty file leaves a hole that reads as zeros. The two segments follow
	// back to back, a at 4096 and b at 9096, and end at 12096.
	ASSERT_EQ(call_iter(f, ITER_SOURCE, {{a.data(), a.size()}, {b.data(), b.size()}}, 4096, &end), 8000);
	EXPECT_EQ(end, 4096 + 8000);
	std::string on_disk = host_read_all(path);
	ASSERT_EQ(on_disk.size(), 12096u);
	EXPECT_EQ(on_disk.substr(0, 4096), std::string(4096, '\0'));
	EXPECT_EQ(on_disk.substr(4096, 5000), a);
	EXPECT_EQ(on_disk.substr(9096), b);

	// Read back across the segment boundary into two user buffers.
	std::string r1(4500, '?'), r2(4000, '?');
	// From 4596, r1 takes the last 4500 bytes of a and r2 the 3000 of b. The file ends there, so
	// the result is 7500 and the last 1000 bytes of r2 keep their '?'.
	ASSERT_EQ(call_iter(f, ITER_DEST, {{r1.data(), r1.size()}, {r2.data(), r2.size()}}, 4596, &end), 7500);
	EXPECT_EQ(end, 12096);
	EXPECT_EQ(r1, a.substr(500));
	EXPECT_EQ(r2.substr(0, 3000), b);
	EXPECT_EQ(r2.substr(3000), std::string(1000, '?'));

	// Zero a range inside the file, keeping the size; then beyond its end.
	// A host filesystem without the mode refuses it, and so does the file.
	if (!host_zeroes_ranges(testing::TempDir())) {
		EXPECT_EQ(f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), -EOPNOTSUPP);
		fput(f);
		unlink(path.c_str());
		return;
	}
	// Zeroes 5000 up to 11000, across the seam between a and b. The first 904 bytes of a survive
	// (5000 - 4096), as does b from its byte 1904 on (11000 - 9096).
	ASSERT_EQ(f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 5000, 6000), 0);
	on_disk = host_read_all(path);
	ASSERT_EQ(on_disk.size(), 12096u);
	EXPECT_EQ(on_disk.substr(4096, 904), a.substr(0, 904));
	EXPECT_EQ(on_disk.substr(5000, 6000), std::string(6000, '\0'));
	EXPECT_EQ(on_disk.substr(11000), b.substr(1904));
	// Without FALLOC_FL_KEEP_SIZE a range past the end extends the file: 12000 + 8000 = 20000.
	ASSERT_EQ(f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, 12000, 8000), 0);
	EXPECT_EQ(host_read_all(path).size(), 20000u);
	EXPECT_EQ(vfs_fsync(f, 1), 0);

	fput(f);
	unlink(path.c_str());
}

// Direct transfers need the position, the length and every buffer aligned
// to the file's block size; the same calls work without O_DIRECT.
TEST_F(VfsTest, DirectIoOnAHostFileNeedsBlockAlignment)
{
	std::string path = temp_path("direct");
	unlink(path.c_str());
	struct file *f = kmodel::open_host_file(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_TRUE(f->f_iocb_flags & IOCB_DIRECT);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// The file's preferred block size serves as the alignment unit. The refused cases are off by
	// 512, so they are misaligned only when this unit is larger than 512.
	const size_t bs = (size_t)st.st_blksize;
	// aligned_alloc wants a size that is a multiple of the alignment. Four blocks leave room for
	// the cases that start 512 bytes in.
	char *mem = static_cast<char *>(aligned_alloc(bs, 4 * bs));
	memset(mem, 'd', 4 * bs);
	struct Case {
		const char *name;
		char *buf;
		size_t len;
		loff_t pos;
		ssize_t result;
	} cases[] = {
		{"aligned", mem, 2 * bs, (loff_t)bs, (ssize_t)(2 * bs)},
		{"position off by 512", mem, bs, 512, -EINVAL},
		{"length not whole blocks", mem, bs + 512, 0, -EINVAL},
		{"buffer off by 512", mem + 512, bs, 0, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The write goes first, so in the aligned case the read finds two full blocks to return.
		EXPECT_EQ(call_iter(f, ITER_SOURCE, {{c.buf, c.len}}, c.pos, nullptr), c.result);
		EXPECT_EQ(call_iter(f, ITER_DEST, {{c.buf, c.len}}, c.pos, nullptr), c.result);
	}
	// Only the aligned write took effect: it began at one block and was two long. A refused write
	// that still stored bytes could show up here as another size.
	EXPECT_EQ(host_read_all(path).size(), 3 * bs);
	fput(f);
	struct file *buffered = kmodel::open_host_file(path.c_str(), O_RDWR, 0);
	ASSERT_FALSE(IS_ERR(buffered));
	// Buffer, position and length are all off by 512 at once, and the buffered file still takes
	// the whole transfer.
	EXPECT_EQ(call_iter(buffered, ITER_SOURCE, {{mem + 512, bs + 512}}, 512, nullptr), (ssize_t)(bs + 512));
	fput(buffered);
	free(mem);
	unlink(path.c_str());
}

// tmpfs can punch holes but cannot zero ranges: a backing file there gets
// -EOPNOTSUPP for FALLOC_FL_ZERO_RANGE, as a memory-backed test file does.
TEST_F(VfsTest, FallocateModesAFilesystemLacksAreRefused)
{
	struct file *t = kmodel::new_test_file({.data = "abcdefgh"});
	EXPECT_EQ(vfs_fallocate(t, FALLOC_FL_ZERO_RANGE, 0, 4), -EOPNOTSUPP);
	// Punching clears the first four bytes and leaves the size at 8. The expected string is built
	// with an explicit length because it starts with zero bytes.
	EXPECT_EQ(vfs_fallocate(t, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4), 0);
	EXPECT_EQ(kmodel::test_file_data(t), std::string("\0\0\0\0efgh", 8));
	fput(t);

	struct statfs fs;
	if (statfs("/dev/shm", &fs) || fs.f_type != TMPFS_MAGIC)
		GTEST_SKIP() << "no tmpfs at /dev/shm";
	std::string path = "/dev/shm/vfs_test_" + std::to_string(getpid());
	struct file *f = kmodel::open_host_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), -EOPNOTSUPP);
	// Plain preallocation works on the same file, so the refusal before it concerns the mode and
	// not fallocate as a whole.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
	fput(f);
	unlink(path.c_str());
}

// A transfer ends at the first byte of the buffer that the process cannot
// reach: short after good bytes, -EFAULT when none moved; kernel memory
// passed as a user buffer is never reached.
TEST_F(VfsTest, HostFileTransferEndsAtTheFirstUnreachableByte)
{
	std::string path = temp_path("fault");
	struct file *f = kmodel::open_host_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_FALSE(IS_ERR(f));
	// The two pages of 'x' are the state each case starts from; the write at the end of the loop
	// restores it.
	std::string data(2 * PAGE_SIZE, 'x');
	ASSERT_EQ(call_iter(f, ITER_SOURCE, {{data.data(), data.size()}}, 0, nullptr), (ssize_t)data.size());

	kmodel::UserMapping mem(2, PROT_READ | PROT_WRITE);
	memset(mem.data(), 'm', 2 * PAGE_SIZE);
	void *kernel = kmalloc(PAGE_SIZE, GFP_KERNEL);
	struct Case {
		const char *name;
		int dir;
		std::vector<struct iovec> iov;
		// Applied to page 1 just before the transfer. PROT_NONE stops a write from reading that
		// page, while PROT_READ is enough to stop a read from filling it.
		int second_page_prot;	// of mem
		ssize_t result;
	} cases[] = {
		{"write from unmapped memory", ITER_SOURCE, {{kmodel::unmapped_user_address(), PAGE_SIZE}},
		 PROT_READ | PROT_WRITE, -EFAULT},
		{"read into unmapped memory", ITER_DEST, {{kmodel::unmapped_user_address(), PAGE_SIZE}},
		 PROT_READ | PROT_WRITE, -EFAULT},
		{"write whose second page faults", ITER_SOURCE, {{mem.data(), 2 * PAGE_SIZE}}, PROT_NONE,
		 (ssize_t)PAGE_SIZE},
		{"read whose second page is read-only", ITER_DEST, {{mem.data(), 2 * PAGE_SIZE}}, PROT_READ,
		 (ssize_t)PAGE_SIZE},
		{"write after a good segment from a bad one", ITER_SOURCE,
		 {{mem.data(), PAGE_SIZE}, {kmodel::unmapped_user_address(), PAGE_SIZE}}, PROT_READ | PROT_WRITE,
		 (ssize_t)PAGE_SIZE},
		{"write from kernel memory", ITER_SOURCE, {{kernel, PAGE_SIZE}}, PROT_READ | PROT_WRITE, -EFAULT},
		{"read into kernel memory", ITER_DEST, {{kernel, PAGE_SIZE}}, PROT_READ | PROT_WRITE, -EFAULT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The case before may have left page 1 closed, and the fill below touches both pages
		// directly.
		mem.protect(PROT_READ | PROT_WRITE);
		memset(mem.data(), c.dir == ITER_SOURCE ? 'w' : '?', 2 * PAGE_SIZE);
		mem.protect_page(1, c.second_page_prot);
		loff_t end = 0;
		EXPECT_EQ(call_iter(f, c.dir, c.iov, 0, &end), c.result);
		// The position advances by exactly the bytes moved and stays at 0 after -EFAULT.
		EXPECT_EQ(end, c.result > 0 ? c.result : 0);
		// Opened again so that the test itself can look at the second page.
		mem.protect(PROT_READ | PROT_WRITE);
		if (c.dir == ITER_DEST && c.result > 0) {
			// The first page came from the file, and the page that could not be written keeps its
			// filler.
			EXPECT_EQ(std::string(mem.data(), 2 * PAGE_SIZE),
				  std::string(PAGE_SIZE, 'x') + std::string(PAGE_SIZE, '?'));
		}
		std::string on_disk = host_read_all(path);
		// A short write replaces one page with 'w' and leaves the second as it was. Reads and
		// failed writes must leave the file unchanged.
		std::string want = c.dir == ITER_SOURCE && c.result > 0 ? std::string(PAGE_SIZE, 'w') + data.substr(PAGE_SIZE)
									 : data;
		EXPECT_EQ(on_disk, want);
		ASSERT_EQ(call_iter(f, ITER_SOURCE, {{data.data(), data.size()}}, 0, nullptr), (ssize_t)data.size());
	}
	kfree(kernel);
	fput(f);
	unlink(path.c_str());
}

// Failure arrives as an error pointer and not as null, and no file exists to fput.
TEST_F(VfsTest, OpeningAMissingHostFileFails)
{
	struct file *f = kmodel::open_host_file("/nonexistent-dir/x", O_RDONLY, 0);
	ASSERT_TRUE(IS_ERR(f));
	EXPECT_EQ(PTR_ERR(f), -ENOENT);
}

// One kind of test file with its expected behaviour; writes and write_results pair up by index and
// must have the same length.
struct TestFileCase {
	const char *name;
	kmodel::TestFileOptions opts;
	std::vector<size_t> writes;		// lengths written in turn at the end
	std::vector<ssize_t> write_results;
	// A byte count or a negative errno. Asking for 16 bytes exceeds the contents in each case, so
	// a good read returns the whole file.
	ssize_t read_result;			// reading 16 bytes at 0
	std::string data_after;
};

TEST_F(VfsTest, TestFileTypesHaveTheirOperationsAndErrors)
{
	// With space for 6 bytes, the first write stores 4, the second stops short at 2 and the third
	// finds nothing left and gets -ENOSPC. With errors from offset 8, a 16-byte read at 0 crosses
	// that point and fails outright instead of returning 8 bytes.
	const TestFileCase cases[] = {
		{"read/write only", {.read = true, .write = true, .read_iter = false, .write_iter = false},
		 {4, 4}, {4, 4}, 8, "abcdabcd"},
		{"iter only", {}, {4}, {4}, 4, "abcd"},
		{"no write operation", {.write_iter = false}, {4}, {-EINVAL}, 0, ""},
		{"enospc after 6 bytes", {.enospc_after = 6}, {4, 4, 4}, {4, 2, -ENOSPC}, 6, "abcdab"},
		{"read errors", {.read_error = EIO, .data = "0123456789"}, {}, {}, -EIO, "0123456789"},
		{"read errors past 8", {.read_error = EIO, .read_error_from = 8, .data = "0123456789"}, {}, {},
		 -EIO, "0123456789"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct file *f = kmodel::new_test_file(c.opts);
		EXPECT_EQ(f->f_op->read != nullptr, c.opts.read);
		EXPECT_EQ(f->f_op->write != nullptr, c.opts.write);
		EXPECT_EQ(f->f_op->read_iter != nullptr, c.opts.read_iter);
		EXPECT_EQ(f->f_op->write_iter != nullptr, c.opts.write_iter);
		// Shared by the writes so that each continues where the last one stopped; the read has its
		// own position and starts at 0.
		loff_t pos = 0;
		std::string src = "abcd";
		for (size_t i = 0; i < c.writes.size(); i++)
			EXPECT_EQ(vfs_write(f, src.data(), c.writes[i], &pos), c.write_results[i]) << "write " << i;
		char buf[16] = {};
		loff_t rpos = 0;
		EXPECT_EQ(vfs_read(f, buf, sizeof(buf), &rpos), c.read_result);
		// A negative result cannot serve as a length, and an empty read has nothing to compare.
		if (c.read_result > 0) {
			EXPECT_EQ(std::string(buf, (size_t)c.read_result), c.data_after);
		}
		EXPECT_EQ(kmodel::test_file_data(f), c.data_after);
		fput(f);
	}
	// Reads that stay below the error offset work.
	struct file *f = kmodel::new_test_file({.read_error = EIO, .read_error_from = 8, .data = "0123456789"});
	char buf[8];
	loff_t pos = 0;
	// Covers bytes 0 to 7 and so ends right at the error offset without touching it.
	EXPECT_EQ(vfs_read(f, buf, 8, &pos), 8);
	EXPECT_EQ(kmodel::test_file_stats(f).read_calls, 1);
	fput(f);
}

TEST_F(VfsTest, FallocateZeroRangeOnATestFile)
{
	struct file *f = kmodel::new_test_file({.fallocate_modes = DISKFS_FALLOCATE_MODES, .data = "abcdefgh"});
	// The range 2 to 22 runs past the 8-byte file, but keeping the size cuts it off there: six
	// bytes are cleared and none added. The next call lacks that flag and grows the file to 6 + 4
	// = 10.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 2, 20), 0);
	EXPECT_EQ(kmodel::test_file_data(f), std::string("ab\0\0\0\0\0\0", 8));
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 6, 4), 0);
	EXPECT_EQ(kmodel::test_file_data(f).size(), 10u);
	fput(f);
	struct file *ro = kmodel::new_test_file({.fallocate = false});
	// Without a fallocate operation even mode 0, plain allocation, is refused.
	EXPECT_EQ(vfs_fallocate(ro, 0, 0, 10), -EOPNOTSUPP);
	fput(ro);
}

// Each call as "r" or "w", its offset, its length and the kiocb's priority.
std::vector<std::string> call_log(struct file *f)
{
	std::vector<std::string> out;
	// A 3-byte write that starts at offset 2 with priority 16387 becomes "w2+3 16387".
	for (const auto &c : kmodel::test_file_stats(f).calls)
		out.push_back(std::string(c.write ? "w" : "r") + std::to_string(c.pos) + "+" + std::to_string(c.len) +
			      " " + std::to_string(c.ioprio));
	return out;
}

TEST_F(VfsTest, TestFilesLogEachReadAndWriteWithItsPlaceAndPriority)
{
	std::vector<std::string> iter_log, plain_log;
	auto p = kmodel::start_process([&] {
		// Set inside a process of its own, so the fixture's task keeps its priority. Best-effort
		// is class 2, held above 13 bits of level, which gives 2 * 8192 + 3 = 16387 in the log.
		set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
		struct file *iter = kmodel::new_test_file({.f_flags = O_RDWR | O_APPEND, .data = "ab"});
		struct file *plain = kmodel::new_test_file({.read = true, .write = true, .read_iter = false,
							    .write_iter = false, .data = "0123456789"});
		char buf[8];
		loff_t pos = 0;
		// O_APPEND overrides the position of 0: the file already holds "ab", so the write is
		// logged at 2.
		kernel_write(iter, "xyz", 3, &pos);
		pos = 1;
		// Only four bytes follow offset 1 in "abxyz", yet the log shows 8, the length asked for
		// and not the length moved.
		kernel_read(iter, buf, sizeof(buf), &pos);
		pos = 5;
		vfs_write(plain, buf, 4, &pos);
		pos = 2;
		vfs_read(plain, buf, 3, &pos);
		// Taken before fput, since the log is read through the file and these were its last
		// references.
		iter_log = call_log(iter);
		plain_log = call_log(plain);
		fput(iter);
		fput(plain);
		return 0;
	});
	ASSERT_EQ(p->join(), 0);
	// The append lands at the end, where the log says it started.
	EXPECT_EQ(iter_log, (std::vector<std::string>{"w2+3 16387", "r1+8 16387"}));
	// The plain operations receive no kiocb, so there is no priority to record and the log shows
	// -1.
	EXPECT_EQ(plain_log, (std::vector<std::string>{"w5+4 -1", "r2+3 -1"}));
}

// A file operation is a bare function pointer with no room for context, so the probe records into
// statics. They last for the whole program and are never reset; the test below relies on starting
// from zero releases.
struct ReleaseProbe {
	static inline std::atomic<int> releases{0};
	static inline pid_t release_pid = 0;
	static int release(struct inode *, struct file *)
	{
		releases++;
		release_pid = current->pid;
		return 0;
	}
};

const struct file_operations probe_fops = {
	.owner = kmodel::module_named("vfs_probe_owner"),
	.release = ReleaseProbe::release,
};

TEST_F(VfsTest, LastFputReleasesInTheCallersContextAndDropsTheModule)
{
	struct module *owner = probe_fops.owner;
	// This is the reference that the last fput gives up: the count is still 1 while the file is
	// held and 0 after its release.
	ASSERT_TRUE(try_module_get(owner));
	struct file *f = kmodel::new_file(&probe_fops, nullptr, O_RDWR, nullptr);
	int fd = kmodel::fd_install(f);
	ASSERT_GE(fd, 0);
	struct file *got = fget((unsigned)fd);
	ASSERT_EQ(got, f);
	// One reference belongs to the descriptor table and one to got.
	EXPECT_EQ(file_count(f), 2);
	EXPECT_EQ(fget((unsigned)fd + 100), nullptr);
	// Closing empties the table slot and drops that reference only. The file lives on through got,
	// so release must not have run yet.
	EXPECT_EQ(close_fd((unsigned)fd), 0);
	EXPECT_EQ(fget((unsigned)fd), nullptr);
	EXPECT_EQ(ReleaseProbe::releases, 0);
	EXPECT_EQ(module_refcount(owner), 1);

	// The last reference goes on another task: release runs there.
	auto p = kmodel::start_process([got] {
		fput(got);
		// The task reports its pid as its exit value, which join() returns for comparison with the
		// pid seen in release.
		return (int)current->pid;
	});
	int pid = p->join();
	EXPECT_EQ(ReleaseProbe::releases, 1);
	EXPECT_EQ(ReleaseProbe::release_pid, pid);
	EXPECT_EQ(module_refcount(owner), 0);
	EXPECT_EQ(close_fd((unsigned)fd), -EBADF);
}

TEST_F(VfsTest, KernelReadAndWriteUseTheIterOperations)
{
	struct file *f = kmodel::new_test_file({});
	// Starting at 3 in an empty file leaves a gap of three zero bytes before "xyz", six bytes in
	// all.
	loff_t pos = 3;
	EXPECT_EQ(kernel_write(f, "xyz", 3, &pos), 3);
	EXPECT_EQ(pos, 6);
	EXPECT_EQ(kmodel::test_file_data(f), std::string("\0\0\0xyz", 6));
	char buf[4] = {};
	pos = 4;
	// Two bytes remain from offset 4, so a request for four comes back short, not as an error.
	EXPECT_EQ(kernel_read(f, buf, 4, &pos), 2);
	EXPECT_EQ(std::string(buf, 2), "yz");
	fput(f);
	struct file *plain = kmodel::new_test_file({.read = true, .write = true, .read_iter = false, .write_iter = false});
	pos = 0;
	// There is no fallback: a file with only the plain write operation is refused, although
	// vfs_write would accept it.
	EXPECT_EQ(kernel_write(plain, "a", 1, &pos), -EINVAL);
	fput(plain);
}

} // namespace
