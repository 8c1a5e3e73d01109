// The unit kfc: backing-file access through a buffer in the agent's memory,
// run in an agent process against test files that log every read and write
// (offset, length, which operation) and against a host file.
#include "tests/common/driver_fixture.h"
#include "kernel/fs.h"
#include "kernel/gfp.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "kernel/uio.h"
#include "driver/kfc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using ztk_test::MachineTest;
using Lines = std::vector<std::string>;

constexpr unsigned kSeg = 512;

// Bytes that differ from one offset to the next and from block to block.
std::string pattern(loff_t from, size_t len)
{
	std::string out(len, '\0');
	for (size_t i = 0; i < len; i++) {
		loff_t off = from + (loff_t)i;
		// 512 * 131 is a multiple of 256, so the first term alone would make all blocks alike; off
		// / 512 tells them apart. Offset 0 gives 0, offset 512 gives 67072 + 1, masked to 1. The
		// sequence repeats after 131072 bytes, more than the largest file used here (32768).
		out[i] = (char)((off * 131 + off / 512) & 0xff);
	}
	return out;
}

std::string hex(const void *addr)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "0x%lx", (unsigned long)addr);
	return buf;
}

// A bio segment on a page of its own.
class Segment {
public:
	// page_ is declared before bvec_ and so is set first, which bvec_ depends on: it takes the
	// page just allocated. Swapping the two members would put an unset pointer in the segment.
	// offset + len has to stay within the one page.
	explicit Segment(unsigned len, unsigned offset = 0) : page_(alloc_page(GFP_KERNEL)), bvec_{page_, len, offset} {}
	~Segment() { __free_page(page_); }
	Segment(const Segment &) = delete;
	Segment &operator=(const Segment &) = delete;

	struct bio_vec *bvec() { return &bvec_; }
	char *data() const { return static_cast<char *>(page_address(page_)) + bvec_.bv_offset; }
	std::string bytes() const { return std::string(data(), bvec_.bv_len); }
	void fill(const std::string &bytes) { memcpy(data(), bytes.data(), std::min<size_t>(bytes.size(), bvec_.bv_len)); }

private:
	struct page *page_;
	struct bio_vec bvec_;
};

// An empty buffer over the mapping's user address. pos 0 means that nothing is held, so the first
// read has to go to the file. size must not exceed the mapping.
struct user_buffer empty_ub(const kmodel::UserMapping &mem, int size)
{
	return {.addr = (unsigned long)mem.user(), .size = size, .pos = 0, .used = 0, .dirty = 0, .file_pos = 0};
}

// pos is the number of bytes held and file_pos the file offset just behind them, so the window is
// [file_pos - pos, file_pos): "pos 4096 file_pos 5120" stands for [1024, 5120).
std::string window(const struct user_buffer &ub)
{
	return "pos " + std::to_string(ub.pos) + " file_pos " + std::to_string(ub.file_pos) +
	       (ub.dirty ? " dirty" : " clean");
}

// The file calls from the first'th on, named by the operation that ran:
// only the iter operations carry a kiocb priority.
Lines calls(struct file *f, size_t first = 0)
{
	Lines out;
	auto log = kmodel::test_file_stats(f).calls;
	for (size_t i = first; i < log.size(); i++) {
		const auto &c = log[i];
		std::string op = std::string(c.write ? "write" : "read") + (c.ioprio >= 0 ? "_iter " : " ");
		// The length is the one asked for, not the one transferred: a read of 4096 at 4096 in a
		// 6000-byte file is listed as 4096+4096 although it brings 1904.
		out.push_back(op + std::to_string(c.pos) + "+" + std::to_string(c.len));
	}
	return out;
}

// What a reader sees: the file with the buffer's held bytes over it.
std::string visible(struct file *f, const struct user_buffer &ub, const kmodel::UserMapping &mem)
{
	std::string data = kmodel::test_file_data(f);
	if (ub.pos) {
		size_t start = (size_t)(ub.file_pos - ub.pos);
		if (data.size() < (size_t)ub.file_pos)
			data.resize((size_t)ub.file_pos, '\0');
		memcpy(data.data() + start, mem.data(), (size_t)ub.pos);
	}
	return data;
}

// Applies a write to a model of the file's contents, growing it with zero bytes when the write
// ends past its end. The model can be compared with visible() whether or not the buffer has been
// written out.
void overlay(std::string &image, loff_t pos, const std::string &bytes)
{
	if (image.size() < (size_t)pos + bytes.size())
		image.resize((size_t)pos + bytes.size(), '\0');
	memcpy(image.data() + pos, bytes.data(), bytes.size());
}

class KfcTest : public MachineTest {
protected:
	// The pointer is global to the driver. A test that sets it and stops early would otherwise
	// leave its function in place for the next test.
	void TearDown() override
	{
		get_task_ioprio_ptr = nullptr;
		MachineTest::TearDown();
	}
	// Runs body in an agent process (kernel calls need its context).
	void in_agent(const std::function<void()> &body)
	{
		// A failed ASSERT in body returns from body alone; the agent still ends with 0 and the
		// test goes on after this call. The wrapper supplies the return value because fatal
		// assertions need a function returning void.
		ASSERT_EQ(run_agent([&] {
				  body();
				  return 0;
			  }),
			  0);
	}
};

/* ---- reads ---- */

TEST_F(KfcTest, ReadsInsideTheHeldWindowNeedNoFileAccessAndAMissRefillsAtTheReadOffset)
{
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		const std::string data = pattern(0, 16384);
		struct file *f = kmodel::new_test_file({.data = data});
		struct user_buffer ub = empty_ub(mem, 4096);
		Segment seg(kSeg, 256);

		// Nothing is held yet, so the buffer is filled from the read offset itself, with no
		// rounding to its size: 4096 bytes from 1024 give [1024, 5120).
		EXPECT_EQ(bvec_to_file_f_op(0, f, &ub, seg.bvec(), 1024), kSeg);
		EXPECT_EQ(seg.bytes(), data.substr(1024, kSeg));
		EXPECT_EQ(window(ub), "pos 4096 file_pos 5120 clean");

		// 4608 + 512 = 5120 is exactly file_pos, so the segment is still held and the log keeps
		// its single entry.
		EXPECT_EQ(bvec_to_file_f_op(0, f, &ub, seg.bvec(), 4608), kSeg);	// the window's last bytes
		EXPECT_EQ(seg.bytes(), data.substr(4608, kSeg));
		EXPECT_EQ(calls(f), Lines{"read_iter 1024+4096"});

		// 4609 + 512 = 5121 passes the window's end by one. The 511 bytes that are held are not
		// reused; the whole buffer is filled again from 4609.
		EXPECT_EQ(bvec_to_file_f_op(0, f, &ub, seg.bvec(), 4609), kSeg);	// one byte past it
		EXPECT_EQ(seg.bytes(), data.substr(4609, kSeg));
		EXPECT_EQ(calls(f), (Lines{"read_iter 1024+4096", "read_iter 4609+4096"}));
		EXPECT_EQ(log_lines(), Lines{});
		fput(f);
	});
}

// Reads and writes share one buffer here, so the fill would overwrite bytes the file does not have
// yet. The write must therefore come first, and the log is compared in order.
TEST_F(KfcTest, AReadThatMissesADirtyWindowWritesItOutAtItsStartThenFills)
{
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		const std::string data = pattern(0, 16384);
		struct file *f = kmodel::new_test_file({.data = data});
		struct user_buffer ub = empty_ub(mem, 4096);
		Segment a(kSeg), b(kSeg), r(kSeg);
		a.fill(std::string(kSeg, 'A'));
		b.fill(std::string(kSeg, 'B'));
		EXPECT_EQ(bvec_buffered_write(f, &ub, a.bvec(), 8192), kSeg);
		EXPECT_EQ(bvec_buffered_write(f, &ub, b.bvec(), 8704), kSeg);
		EXPECT_EQ(calls(f), Lines{});

		EXPECT_EQ(bvec_buffered_read(f, &ub, r.bvec(), 0), kSeg);
		EXPECT_EQ(r.bytes(), data.substr(0, kSeg));
		// The two appends left pos 1024 and file_pos 9216, and 9216 - 1024 = 8192 is where the
		// write has to begin. Both blocks go out in one call.
		EXPECT_EQ(calls(f), (Lines{"write_iter 8192+1024", "read_iter 0+4096"}));
		EXPECT_EQ(kmodel::test_file_data(f).substr(8192, 1024), std::string(kSeg, 'A') + std::string(kSeg, 'B'));
		EXPECT_EQ(window(ub), "pos 4096 file_pos 4096 clean");
		fput(f);
	});
}

struct FillCase {
	const char *name;
	kmodel::TestFileOptions file;
	loff_t pos;
	ssize_t result;
	const char *window;
	Lines log;
};

// Each case starts with the clean window [0, 4096) held. A failed fill may
// already have overwritten the buffer, so it must not leave that window
// claimed: the read at 0 afterwards has to return the file's bytes.
TEST_F(KfcTest, AShortFillIsAcceptedWhenItBringsTheSegmentAndAFailedFillDropsTheWindow)
{
	const std::string data = pattern(0, 6000);
	// The file ends at 6000. From 4096 a fill brings 1904 bytes, enough for the 512 wanted, and
	// the window becomes [4096, 6000). From 5800 it brings 200, which is too few; the message
	// shows 6000 because the position moved on by those 200. With a read error the position stays
	// at 4096 and the count is -5, which is -EIO.
	const FillCase cases[] = {
		{"short fill covering the segment", {.data = data}, 4096, kSeg, "pos 1904 file_pos 6000 clean", {}},
		{"end of file inside the segment", {.data = data}, 5800, -1, "pos 0 file_pos 0 clean",
		 {"ztk: ERROR: An error occurred while reading from file: offset 6000, length 4096, got 200, needed 512"}},
		{"read error", {.read_error = EIO, .read_error_from = 4096, .data = data}, 4096, -1,
		 "pos 0 file_pos 0 clean",
		 {"ztk: ERROR: An error occurred while reading from file: offset 4096, length 4096, got -5, needed 512"}},
	};
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	for (const FillCase &c : cases) {
		SCOPED_TRACE(c.name);
		in_agent([&] {
			struct file *f = kmodel::new_test_file(c.file);
			struct user_buffer ub = empty_ub(mem, 4096);
			Segment seg(kSeg);
			ASSERT_EQ(bvec_buffered_read(f, &ub, seg.bvec(), 0), kSeg);
			machine().log_clear();

			EXPECT_EQ(bvec_buffered_read(f, &ub, seg.bvec(), c.pos), c.result);
			EXPECT_EQ(window(ub), c.window);
			EXPECT_EQ(log_lines(), c.log);
			if (c.result > 0) {
				EXPECT_EQ(seg.bytes(), data.substr((size_t)c.pos, kSeg));
			}

			EXPECT_EQ(bvec_buffered_read(f, &ub, seg.bvec(), 0), kSeg);
			EXPECT_EQ(seg.bytes(), data.substr(0, kSeg));
			// The set-up, the read under test and the repeated read at 0 each went to the file. A
			// count of 2 would mean that the last one was answered from a window that should be
			// gone.
			EXPECT_EQ(kmodel::test_file_stats(f).read_calls, 3);
			fput(f);
		});
	}
}

/* ---- writes ---- */

TEST_F(KfcTest, SequentialAppendsReachTheFileInOneWritePerFullBuffer)
{
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		struct file *f = kmodel::new_test_file({});
		// 2048 bytes take four segments: the fourth append fills the buffer and writes it out
		// within the same call, and the fifth starts a new window at 2048.
		struct user_buffer ub = empty_ub(mem, 2048);
		std::string expected;
		for (int i = 0; i < 5; i++) {
			Segment seg(kSeg);
			seg.fill(std::string(kSeg, (char)('A' + i)));
			EXPECT_EQ(bvec_to_file_f_op(1, f, &ub, seg.bvec(), i * kSeg), kSeg) << i;
			if (i < 4)
				expected += seg.bytes();
			EXPECT_EQ(calls(f).size(), i < 3 ? 0u : 1u) << i;
			if (i == 3) {
				EXPECT_EQ(window(ub), "pos 2048 file_pos 2048 clean");	// still held
			}
		}
		EXPECT_EQ(calls(f), Lines{"write_iter 0+2048"});
		EXPECT_EQ(kmodel::test_file_data(f), expected);
		EXPECT_EQ(window(ub), "pos 512 file_pos 2560 dirty");

		// The block still in the buffer reads back from it.
		Segment r(kSeg);
		// The file ends at 2048, so these bytes can come only from the window [2048, 2560) that
		// the last append left behind.
		EXPECT_EQ(bvec_to_file_f_op(0, f, &ub, r.bvec(), 2048), kSeg);
		EXPECT_EQ(r.bytes(), std::string(kSeg, 'E'));
		EXPECT_EQ(calls(f).size(), 1u);
		EXPECT_EQ(log_lines(), Lines{});
		fput(f);
	});
}

// One write of len bytes at pos into a 4096-byte buffer, against one of two starting windows. No
// case lists a read in calls: a write replaces the window without filling it from the file first.
struct WriteCase {
	const char *name;
	bool clean_full;	// start from the clean window [4096, 8192) of a fill
	loff_t pos;		// otherwise from the dirty [4096, 5120) of two appends
	unsigned len;
	Lines calls;		// made by the write
	const char *window;
};

TEST_F(KfcTest, WritesInsideOrRightAfterTheWindowStayBufferedAndOthersWriteItOutFirst)
{
	// A write joins the window when it starts no earlier than 4096, no later than file_pos, and
	// ends by 4096 + 4096 = 8192. 5120 + 3072 = 8192 just fits and fills the buffer, which goes
	// out at once. 5120 + 3073 = 8193 does not, so the held 1024 bytes are written and a new
	// window starts at 5120 with pos 3073. A clean window is dropped without a write.
	const WriteCase cases[] = {
		{"overwrite inside", false, 4352, 512, {}, "pos 1024 file_pos 5120 dirty"},
		{"overwrite and append", false, 4864, 512, {}, "pos 1280 file_pos 5376 dirty"},
		{"append right after", false, 5120, 512, {}, "pos 1536 file_pos 5632 dirty"},
		{"zero bytes", false, 4352, 0, {}, "pos 1024 file_pos 5120 dirty"},
		{"filling the buffer exactly", false, 5120, 3072, {"write_iter 4096+4096"}, "pos 4096 file_pos 8192 clean"},
		{"before the window", false, 3584, 512, {"write_iter 4096+1024"}, "pos 512 file_pos 4096 dirty"},
		{"after a gap", false, 5632, 512, {"write_iter 4096+1024"}, "pos 512 file_pos 6144 dirty"},
		{"one byte past the buffer's end", false, 5120, 3073, {"write_iter 4096+1024"},
		 "pos 3073 file_pos 8193 dirty"},
		{"reaching past the buffer's end", false, 4608, 3840, {"write_iter 4096+1024"},
		 "pos 3840 file_pos 8448 dirty"},
		{"clean window, write elsewhere", true, 2048, 512, {}, "pos 512 file_pos 2560 dirty"},
		{"clean full window, overwrite", true, 5120, 512, {"write_iter 4096+4096"}, "pos 4096 file_pos 8192 clean"},
	};
	const std::string data = pattern(0, 16384);
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	for (const WriteCase &c : cases) {
		SCOPED_TRACE(c.name);
		in_agent([&] {
			struct file *f = kmodel::new_test_file({.data = data});
			struct user_buffer ub = empty_ub(mem, 4096);
			std::string image = data;
			Segment seg(4096);
			if (c.clean_full) {
				seg.bvec()->bv_len = kSeg;
				ASSERT_EQ(bvec_buffered_read(f, &ub, seg.bvec(), 4096), kSeg);
			} else {
				for (loff_t pos : {4096, 4608}) {
					seg.bvec()->bv_len = kSeg;
					// These bytes, and those of the write below, come from other stretches of the
					// pattern than the file's own data, so old contents can be told from new.
					seg.fill(pattern(100000 + pos, kSeg));
					ASSERT_EQ(bvec_buffered_write(f, &ub, seg.bvec(), pos), kSeg);
					overlay(image, pos, seg.bytes());
				}
			}
			// A clean start has already cost one read, which must not count as made by the write.
			size_t before = calls(f).size();

			seg.bvec()->bv_len = c.len;
			seg.fill(pattern(200000, c.len));
			EXPECT_EQ(bvec_buffered_write(f, &ub, seg.bvec(), c.pos), (ssize_t)c.len);
			overlay(image, c.pos, seg.bytes());
			EXPECT_EQ(calls(f, before), c.calls);
			EXPECT_EQ(window(ub), c.window);
			EXPECT_TRUE(visible(f, ub, mem) == image) << "file and buffer together lost or misplaced bytes";
			fput(f);
		});
	}
}

/* ---- the raw transfer and its failures ---- */

ssize_t overreporting_read(struct file *, char __user *, size_t len, loff_t *pos)
{
	*pos += (loff_t)len + 1;
	// Nothing is copied, and both the count and the position claim one byte too many: 4096 asked
	// for gives 4097, the offset and count in the expected message.
	return (ssize_t)len + 1;
}

ssize_t overreporting_write(struct file *, const char __user *, size_t len, loff_t *pos)
{
	*pos += (loff_t)len + 1;
	return (ssize_t)len + 1;
}

const struct file_operations overreporting_fops = {
	.read = overreporting_read,
	.write = overreporting_write,
};

struct TransferCase {
	const char *name;
	std::function<struct file *()> open;	// may give no file
	int rw;
	loff_t pos;
	// s bytes are asked for and at least need must arrive. result is the count moved, or 0 for a
	// failure, whose cause then shows in log.
	ssize_t s, need;
	ssize_t result;
	Lines log;	// "@BUF" stands for the buffer's address
	Lines calls;
};

// buf_to_file_f_op() picks the plain read or write when the file has one, and falls back to the
// iter operation. Test files have the iter operations unless they are switched off, so the first
// two cases offer both.
TEST_F(KfcTest, RawTransfersTakeTheFilesOwnOperationAndReportEveryShortfall)
{
	const std::string data = pattern(0, 6000);
	auto test_file = [](kmodel::TestFileOptions opts) {
		return [opts] { return kmodel::new_test_file(opts); };
	};
	// From 4096 a 6000-byte file gives 1904 of 4096 bytes, which passes with need 512; from 5800
	// it gives 200, which does not, and the result is 0 rather than 200. A missing operation
	// counts as -5, -EIO, so it logs two lines. A full file has a message of its own, while 100 of
	// 512 bytes written is an ordinary shortfall.
	const TransferCase cases[] = {
		{"read before read_iter", test_file({.read = true, .data = data}), 0, 1024, 4096, 4096, 4096, {},
		 {"read 1024+4096"}},
		{"write before write_iter", test_file({.write = true}), 1, 0, 512, 512, 512, {}, {"write 0+512"}},
		{"short read that brings the least", test_file({.data = data}), 0, 4096, 4096, 512, 1904, {},
		 {"read_iter 4096+4096"}},
		{"short read below the least", test_file({.data = data}), 0, 5800, 4096, 512, 0,
		 {"ztk: ERROR: An error occurred while reading from file: offset 6000, length 4096, got 200, needed 512"},
		 {"read_iter 5800+4096"}},
		{"no read operation", test_file({.read_iter = false, .data = data}), 0, 1024, 4096, 512, 0,
		 {"ztk: ERROR: I don't know how to read with this file!",
		  "ztk: ERROR: An error occurred while reading from file: offset 1024, length 4096, got -5, needed 512"},
		 {}},
		{"no write operation", test_file({.write_iter = false}), 1, 0, 512, 512, 0,
		 {"ztk: ERROR: I don't know how to write with this file!",
		  "ztk: ERROR: An error occurred while writing to file: offset 0, length 512, got -5 @ @BUF"},
		 {}},
		{"out of space", test_file({.enospc_after = 0}), 1, 4096, 512, 512, 0,
		 {"ztk: ERROR: Out of space on file: offset 4096, length 512"}, {"write_iter 4096+512"}},
		{"short write", test_file({.enospc_after = 100}), 1, 0, 512, 512, 0,
		 {"ztk: ERROR: An error occurred while writing to file: offset 100, length 512, got 100 @ @BUF"},
		 {"write_iter 0+512"}},
		{"no file", [] { return (struct file *)nullptr; }, 1, 0, 512, 512, 0,
		 {"ztk: ERROR: An IO error occurred: file no longer exists."}, {}},
		// A count above the length asked for is refused, not passed on as a success.
		{"write claiming more than asked", [] { return kmodel::new_file(&overreporting_fops, nullptr, O_RDWR, nullptr); },
		 1, 0, 512, 512, 0, {"ztk: ERROR: An IO error occurred while writing to file: offset 513, length 512"}, {}},
		{"read claiming more than asked", [] { return kmodel::new_file(&overreporting_fops, nullptr, O_RDWR, nullptr); },
		 0, 0, 4096, 512, 0,
		 {"ztk: ERROR: An IO error occurred while reading from file: offset 4097, length 4096\n, needed 512, got 4097"},
		 {}},
	};
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	for (const TransferCase &c : cases) {
		SCOPED_TRACE(c.name);
		in_agent([&] {
			struct file *f = c.open();
			machine().log_clear();
			EXPECT_EQ(buf_to_file_f_op(c.rw, f, (char __user *)mem.user(), c.pos, c.s, c.need), c.result);
			Lines expected = c.log;
			for (std::string &line : expected)
				if (size_t at = line.find("@BUF"); at != std::string::npos)
					line.replace(at, 4, hex(mem.user()));
			EXPECT_EQ(log_lines(), expected);
			// The null file and the files with the overreporting table have no call log to
			// compare.
			if (f && kmodel::is_test_file(f)) {
				EXPECT_EQ(calls(f), c.calls);
			}
			if (f)
				fput(f);
		});
	}
}

// bvec_to_file_f_op() turns the failures below it into 0 and adds a second line naming the
// direction, so two lines are expected each time: the cause, then the backing-buffer message.
TEST_F(KfcTest, FailedTransfersOfASegmentGiveZeroAfterTheirOwnMessage)
{
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		struct file *f = kmodel::new_test_file({.enospc_after = 0, .data = pattern(0, 8192)});
		struct user_buffer ub = empty_ub(mem, kSeg);
		Segment seg(kSeg);

		// A segment that fills the buffer is written out at once; out of
		// space, the write fails and the window stays held, clean.
		machine().log_clear();
		EXPECT_EQ(bvec_to_file_f_op(1, f, &ub, seg.bvec(), 4096), 0);
		EXPECT_EQ(log_lines(), (Lines{"ztk: ERROR: Out of space on file: offset 4096, length 512",
					      "ztk: ERROR: An error occurred while writing to backing buffer!"}));
		EXPECT_EQ(window(ub), "pos 512 file_pos 4608 clean");

		// The buffer itself faults: nothing is copied either way.
		ub = empty_ub(mem, kSeg);
		// The window must be held before the mapping is closed off: the read below then hits it
		// and needs no file access, so its failure comes from the copy out of the buffer.
		ASSERT_EQ(bvec_to_file_f_op(0, f, &ub, seg.bvec(), 0), kSeg);
		mem.protect(PROT_NONE);
		machine().log_clear();
		EXPECT_EQ(bvec_to_file_f_op(0, f, &ub, seg.bvec(), 0), 0);
		EXPECT_EQ(log_lines(),
			  (Lines{"ztk: ERROR: Error copying 512 bytes from user space at address " + hex(mem.user()) + "!",
				 "ztk: ERROR: An error occurred while reading from backing buffer!"}));

		// With 4096 bytes one segment does not fill the buffer, so no write to the full file is
		// attempted and the copy is what fails.
		ub = empty_ub(mem, 4096);
		machine().log_clear();
		EXPECT_EQ(bvec_to_file_f_op(1, f, &ub, seg.bvec(), 0), 0);
		EXPECT_EQ(log_lines(), (Lines{"ztk: ERROR: Error copying 512 bytes to user space at address " +
						      hex(mem.user()) + "! PAGE_SIZE(4096)",
					      "ztk: ERROR: An error occurred while writing to backing buffer!"}));
		// A failed copy must not claim bytes: with pos still 0 there is nothing to write out
		// later.
		EXPECT_EQ(window(ub), "pos 0 file_pos 0 clean");
		mem.protect(PROT_READ | PROT_WRITE);
		fput(f);
	});
}

/* ---- kiocb, priority and the iter calls ---- */

struct IoprioCase {
	const char *name;
	int policy;
	int nice;
	int ioprio;	// set with set_task_ioprio; -1: no io_context
	// The class starts at bit 13 and the level is in the low bits: 0x4003 is best effort (2),
	// level 3.
	int expected;
};

struct task_struct *registered_fn_task;
int registered_ioprio(struct task_struct *p)
{
	registered_fn_task = p;
	// No case of the table expects 0x2005, so a kiocb carrying it must have got it from this
	// function.
	return 0x2005;
}

TEST_F(KfcTest, TheKiocbCarriesTheCallersIoPriorityByTheKernelRuleOrTheRegisteredFunction)
{
	// With class none the level is (nice + 20) / 5: -20 gives 0, 0 gives 4, 19 gives 39 / 5 = 7.
	// The policy picks the class: real time (0x2000) for fifo, round robin and deadline, idle
	// (0x6000) for the idle policy, best effort (0x4000) otherwise. A class the task set itself is
	// taken as it is, and a task without an io_context gets 0.
	const IoprioCase cases[] = {
		{"no io_context", SCHED_NORMAL, 0, -1, 0},
		{"class none, nice 0", SCHED_NORMAL, 0, 0, 0x4004},
		{"class none, nice -20", SCHED_NORMAL, -20, 0, 0x4000},
		{"class none, nice 19", SCHED_NORMAL, 19, 0, 0x4007},
		{"class none, batch", SCHED_BATCH, 5, 0, 0x4005},
		{"class none, fifo", SCHED_FIFO, 0, 0, 0x2004},
		{"class none, round robin", SCHED_RR, -10, 0, 0x2002},
		{"class none, deadline", SCHED_DEADLINE, 0, 0, 0x2004},
		{"class none, idle policy", SCHED_IDLE, 10, 0, 0x6006},
		{"own class wins over nice", SCHED_NORMAL, -19, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), 0x4003},
		{"idle class", SCHED_FIFO, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), 0x6000},
	};
	for (const IoprioCase &c : cases) {
		SCOPED_TRACE(c.name);
		in_agent([&] {
			current->policy = c.policy;
			set_user_nice(current, c.nice);
			if (c.ioprio >= 0) {
				ASSERT_EQ(set_task_ioprio(current, c.ioprio), 0);
			}
			struct file *f = kmodel::new_test_file({.data = "0123456789"});
			struct kiocb kiocb;
			init_sync_kiocb_wrapper(&kiocb, f);
			EXPECT_EQ(kiocb.ki_ioprio, c.expected);
			EXPECT_EQ(kiocb.ki_ioprio, __get_task_ioprio(current)) << "differs from the kernel's own";

			// The read itself goes out with it.
			char buf[4];
			loff_t pos = 2;
			EXPECT_EQ(read_iter(f, buf, sizeof(buf), &pos), 4);
			ASSERT_EQ(kmodel::test_file_stats(f).calls.size(), 1u);
			EXPECT_EQ(kmodel::test_file_stats(f).calls[0].ioprio, c.expected);

			// Once registered, the kernel's function answers instead.
			registered_fn_task = nullptr;
			get_task_ioprio_ptr = registered_ioprio;
			init_sync_kiocb_wrapper(&kiocb, f);
			// Taken back at once, since the next case expects the built-in rule again.
			get_task_ioprio_ptr = nullptr;
			EXPECT_EQ(kiocb.ki_ioprio, 0x2005);
			EXPECT_EQ(registered_fn_task, current);
			fput(f);
		});
	}

	// A level past the last one (a static priority the nice range never
	// gives) makes the invalid class.
	in_agent([&] {
		// Gives the task an io_context with class none; without one the result would be 0 whatever
		// the static priority is.
		ASSERT_EQ(set_task_ioprio(current, 0), 0);
		// This is 140, or nice 20 counted from DEFAULT_PRIO (120): (20 + 20) / 5 = 8, while the
		// last level is 7. 0xe000 is class 7 with level 0.
		current->static_prio = MAX_RT_PRIO + 40;
		struct file *f = kmodel::new_test_file({});
		struct kiocb kiocb;
		init_sync_kiocb_wrapper(&kiocb, f);
		EXPECT_EQ(kiocb.ki_ioprio, 0xe000);
		current->static_prio = DEFAULT_PRIO;
		fput(f);
	});
}

TEST_F(KfcTest, TheKiocbIsZeroedAndTakesItsFlagsFromTheOpenFlags)
{
	in_agent([&] {
		// O_SYNC contains the O_DSYNC bit, which is why both IOCB_DSYNC and IOCB_SYNC are
		// expected.
		struct file *f = kmodel::new_test_file({.f_flags = O_RDWR | O_APPEND | O_DIRECT | O_SYNC});
		struct kiocb kiocb;
		// Filled with junk first, so that a field the wrapper fails to set shows up.
		memset(&kiocb, 0x5a, sizeof(kiocb));
		init_sync_kiocb_wrapper(&kiocb, f);
		EXPECT_EQ(kiocb.ki_filp, f);
		EXPECT_EQ(kiocb.ki_pos, 0);
		EXPECT_EQ(kiocb.ki_complete, nullptr);
		EXPECT_EQ(kiocb.private_data, nullptr);
		EXPECT_EQ(kiocb.ki_flags, IOCB_APPEND | IOCB_DIRECT | IOCB_DSYNC | IOCB_SYNC);
		fput(f);

		struct file *plain = kmodel::new_test_file({});
		init_sync_kiocb_wrapper(&kiocb, plain);
		EXPECT_EQ(kiocb.ki_flags, 0);
		fput(plain);
	});
}

TEST_F(KfcTest, IterCallsMoveThePositionOnlyWhenTheyTransferred)
{
	kmodel::UserMapping mem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		struct file *f = kmodel::new_test_file({.read_error = EIO, .read_error_from = 200});
		char *buf = mem.data();
		memcpy(buf, "0123456789", 10);
		loff_t pos = 100;
		EXPECT_EQ(write_iter(f, buf, 10, &pos), 10);
		EXPECT_EQ(pos, 110);
		EXPECT_EQ(kmodel::test_file_data(f).substr(100), "0123456789");

		pos = 105;
		// The data ends at 110, so 5 of the 20 bytes asked for arrive and the position moves by 5,
		// not 20.
		EXPECT_EQ(read_iter(f, buf + 100, 20, &pos), 5);
		EXPECT_EQ(std::string(buf + 100, 5), "56789");
		EXPECT_EQ(pos, 110);

		pos = 190;
		// 190 + 20 = 210 reaches the failing offset 200. The unmoved position matters to the
		// transfer messages, which print it as the offset.
		EXPECT_EQ(read_iter(f, buf, 20, &pos), -EIO);
		EXPECT_EQ(pos, 190);
		fput(f);

		struct file *full = kmodel::new_test_file({.enospc_after = 0});
		pos = 7;
		EXPECT_EQ(write_iter(full, buf, 10, &pos), -ENOSPC);
		EXPECT_EQ(pos, 7);
		fput(full);
	});
}

TEST_F(KfcTest, ClosingDropsTheReferenceAndIgnoresNoFile)
{
	// Declared out here because the release is checked after the agent has ended, when f can no
	// longer be used to ask about it.
	long id = 0;
	in_agent([&] {
		struct file *f = kmodel::new_test_file({});
		id = kmodel::test_file_id(f);
		get_file(f);
		// The file begins with one reference and get_file() adds another, so it takes both calls
		// to drop the last.
		kernel_close_file(f);
		kernel_close_file(f);
		// The last reference went; the release waits for the way back
		// to user space (here: the exit).
		EXPECT_FALSE(kmodel::test_file_released(id));
		kernel_close_file(nullptr);
	});
	EXPECT_TRUE(kmodel::test_file_released(id));
}

/* ---- a host backing file ---- */

TEST_F(KfcTest, BlocksWrittenThroughTheBufferReadBackFromAHostFile)
{
	const std::string path = testing::TempDir() + "kfc_test_" + std::to_string(getpid()) + ".img";
	unlink(path.c_str());
	kmodel::UserMapping wmem(4, PROT_READ | PROT_WRITE), rmem(1, PROT_READ | PROT_WRITE);
	in_agent([&] {
		struct file *f = kmodel::open_host_file(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		ASSERT_FALSE(IS_ERR(f));
		struct user_buffer ubwrite = empty_ub(wmem, 4 * 4096), ubread = empty_ub(rmem, 4096);
		const int blocks = 8;	// two full buffers, so all of them reach the file
		Segment seg(4096);
		for (int b = 0; b < blocks; b++) {
			seg.fill(pattern(b * 4096, 4096));
			ASSERT_EQ(bvec_to_file_f_op(1, f, &ubwrite, seg.bvec(), b * 4096), 4096) << b;
		}
		EXPECT_EQ(window(ubwrite), "pos 16384 file_pos 32768 clean");
		// Going backwards, the next block always lies in front of the one held, so no read can be
		// answered from the buffer.
		for (int b = blocks - 1; b >= 0; b--) {
			memset(seg.data(), 0, 4096);
			ASSERT_EQ(bvec_to_file_f_op(0, f, &ubread, seg.bvec(), b * 4096), 4096) << b;
			EXPECT_TRUE(seg.bytes() == pattern(b * 4096, 4096)) << "block " << b;
		}
		kernel_close_file(f);
	});
	// Reads the file with the host's own calls, which checks the offsets without the driver: the
	// same mistake in writing and reading would cancel out above.
	std::string on_disk(32768, '\0');
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pread(fd, on_disk.data(), on_disk.size(), 0), 32768);
	close(fd);
	EXPECT_TRUE(on_disk == pattern(0, 32768));
	unlink(path.c_str());
}

} // namespace
