// The I/O service thread: an agent thread sent into the driver serves the
// session's queue against the agent's backing file, storing each chunk of
// the device in the next free 128 KiB slot, through the agent's buffer,
// until the session stops.
#include "tests/driver/service_session.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include "driver/chunk.h"
#include "driver/kfc.h"

#include <dlfcn.h>
#include <semaphore>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

using ztk_test::kBS;
using ztk_test::kChunkBlocks;
using Lines = std::vector<std::string>;

// The bytes one slot takes in the backing file: 32 blocks of 4096. Block n of the chunk in slot s
// therefore lies at s * kSlot + n * 4096.
constexpr u64 kSlot = 131072;

// Bytes that differ from one offset to the next.
std::string pattern(u64 seed, size_t len)
{
	std::string out(len, '\0');
	// The i / 512 term keeps sectors apart. 131 * 512 is a multiple of 256, so without that term
	// all sectors of a block would be equal and a sector stored at the wrong place would go
	// unnoticed. With seed 5, byte 0 is 35, byte 1 is 166 and byte 512 is 36. Seeds below 256 each
	// give a different first byte, as 7 is odd.
	for (size_t i = 0; i < len; i++)
		out[i] = (char)((seed * 7 + i * 131 + i / 512) & 0xff);
	return out;
}

// A bio the test queues to the service thread as the snapshot device
// would: one page per segment of the given lengths.
class QueuedBio {
public:
	// The bio is built on bdev but never submitted to it: queue() hands it straight to the
	// session's queue, so neither the interception nor the disk sees it. The sector counts
	// 512-byte units, and a segment may be at most one page long.
	QueuedBio(struct block_device *bdev, blk_opf_t op, sector_t sector, std::vector<unsigned> segs)
		: segs_(std::move(segs))
	{
		init_completion(&done_.done);
		// Reads segs_, since segs was moved from above. A bio without segments still asks for room
		// for one, so that the empty bio of the segment test is allocated like the others.
		bio_ = bio_alloc(bdev, (unsigned short)std::max<size_t>(segs_.size(), 1), op, GFP_NOIO);
		bio_->bi_iter.bi_sector = sector;
		for (unsigned len : segs_) {
			struct page *page = alloc_page(GFP_KERNEL);
			// A write whose bytes a test does not set carries zeros.
			memset(page_address(page), 0, PAGE_SIZE);
			pages_.push_back(page);
			bio_add_page(bio_, page, len, 0);
		}
		bio_->bi_private = &done_;
		bio_->bi_end_io = ztk_test::bio_done_endio;
	}
	// Nothing here waits, so the bio must have ended or never been queued: its completion writes
	// to done_, and the service thread copies to and from these pages.
	~QueuedBio()
	{
		bio_put(bio_);
		for (struct page *page : pages_)
			__free_page(page);
	}
	// The bytes must fit the page; the segment's length is not checked or changed. data() in turn
	// returns just the segment's own length.
	void set(size_t seg, const std::string &bytes) { memcpy(page_address(pages_[seg]), bytes.data(), bytes.size()); }
	std::string data(size_t seg) const { return std::string((const char *)page_address(pages_[seg]), segs_[seg]); }
	void queue(struct cow_session *cs) { queue_bio(cs->thread_info, bio_); }
	bool ended() { return completion_done(&done_.done); }
	blk_status_t wait()
	{
		wait_for_completion(&done_.done);
		return done_.status;
	}

private:
	std::vector<unsigned> segs_;
	std::vector<struct page *> pages_;
	struct bio *bio_;
	// The bio points at this member through bi_private, so a QueuedBio must stay at one address
	// until its bio has ended.
	ztk_test::BioDone done_;
};

// The usual course of a test is to start a session, send an agent thread in, wait for
// io_thread_done, queue bios and wait for them, then stop_and_put() and only then join(). The
// thread serves until the session stops or is killed, so a join before the stop would wait
// forever.
class IoThreadTest : public ztk_test::ServiceSessionTest {
protected:
	void SetUp() override
	{
		ztk_test::ServiceSessionTest::SetUp();
		// Intercepted writes are passed on through this function. Left null, the first write to
		// the hooked device would end the interception and fail the session, and no old contents
		// would be copied.
		default_request_fn = blk_mq_submit_bio;
	}
	void TearDown() override
	{
		// The bios and pages go back to the modelled kernel while the base fixture is still up.
		bios_.clear();
		ztk_test::ServiceSessionTest::TearDown();
	}
	// A service thread for cs serving file f, started and its notice cleared.
	kmodel::UserThreadRef served_by_thread(struct cow_session *cs, struct file *f, const kmodel::UserMapping &buf)
	{
		auto agent = run_io_thread(request(cs, buf), install(f));
		// This wait uses up one signal of the completion. The thread's start notice may be logged
		// after the clear below, which is why driver_lines() filters it out.
		wait_for_completion(&cs->thread_info->io_thread_done);
		kmodel::log_clear();
		return agent;
	}
	// The descriptor is only a placeholder here: the agent opens or installs its file in its own
	// process and fills the number in there. Two blocks are the smallest buffer a thread accepts,
	// which leaves one block for each half.
	struct vx_thread_info request(struct cow_session *cs, const kmodel::UserMapping &buf, int size = 2 * kBS)
	{
		return {.id = 7, .session_id = cs->clone_id, .file_fd = -1, .buffer_size = size,
			.user_addr = (u64)(unsigned long)buf.user()};
	}
	// A test file the agent installs in its own descriptor table.
	static std::function<int()> install(struct file *f)
	{
		// Must run on the agent's thread, since a descriptor belongs to the table of the process
		// that installs it. get_file() takes a second reference for that table, so the test can
		// still look at the file after the agent is gone and drops its own reference with fput().
		return [f] { return kmodel::fd_install(get_file(f)); };
	}
	// The fixture keeps the bio until TearDown, so the returned pointer stays good for the whole
	// test, also across loop rounds.
	QueuedBio *bio(blk_opf_t op, sector_t sector, std::vector<unsigned> segs)
	{
		bios_.push_back(std::make_unique<QueuedBio>(sda_->bdev(1), op, sector, std::move(segs)));
		return bios_.back().get();
	}
	// Walks the driver's list under the lock that guards it, as service threads add and remove
	// themselves meanwhile.
	static std::vector<int> registered()
	{
		std::vector<int> pids;
		struct cow_pid_tracker *t;
		spin_lock_irq(&cow_thread_lock);
		list_for_each_entry(t, &cow_pids_list, list)
			pids.push_back(t->pid);
		spin_unlock_irq(&cow_thread_lock);
		return pids;
	}
	// Lists the file accesses in the order they were made, as position+length: "write 8192+4096"
	// is one block at byte 8192.
	static Lines calls(struct file *f)
	{
		Lines out;
		for (const auto &c : kmodel::test_file_stats(f).calls)
			out.push_back(std::string(c.write ? "write " : "read ") + std::to_string(c.pos) + "+" +
				      std::to_string(c.len));
		return out;
	}
	// The driver's own lines, without the thread's start notice: that
	// comes just after io_thread_done, in no fixed order with the test.
	Lines driver_lines() const
	{
		// The call below is qualified because this method hides the base one and would otherwise
		// call itself. rfind(..., 0) == 0 tests whether the line begins with the notice.
		Lines out;
		for (auto &line : MachineTest::driver_lines())
			if (line.rfind(kStartNotice, 0) != 0)
				out.push_back(line);
		return out;
	}
	// Ends before the thread's number, so the notice of any thread matches.
	static constexpr const char *kStartNotice = "ztk: INFO: ztk_io: Thread(";

	// Held by pointer so that growth of the vector does not move a QueuedBio whose bio still
	// points into it.
	std::vector<std::unique_ptr<QueuedBio>> bios_;
};

std::string host_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string, so the comparison with the expected
	// image fails.
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(IoThreadTest, CopiesGoToTheSlotsOfTheirChunksInFirstWriteOrderAndReadBack)
{
	// With 32 blocks to a chunk these are blocks 163 and 71. Block 163 is block 3 of chunk 5,
	// block 71 is block 7 of chunk 2. The higher chunk is written first, so slots given by chunk
	// number instead of by first write would show up.
	const u64 in5 = 5 * kChunkBlocks + 3, in2 = 2 * kChunkBlocks + 7;
	put_medium(in5 * kBS, pattern(5, kBS));
	put_medium(in2 * kBS, pattern(2, kBS));
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr) << machine().log_text();
	const std::string path = testing::TempDir() + "iothread_" + std::to_string(getpid()) + ".img";
	unlink(path.c_str());
	// Two blocks: each stored block fills the write half and reaches the file.
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	kmodel::log_clear();
	auto agent = run_io_thread(request(cs, buf),
				   [path] { return sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); });
	wait_for_completion(&cs->thread_info->io_thread_done);

	// The service thread is registered and set up while it serves.
	EXPECT_EQ(registered(), std::vector<int>{agent->tid()});
	// These checks need no further wait: the thread registers and sets itself up before it signals
	// io_thread_done.
	struct task_struct *task = agent->task();
	ASSERT_NE(task, nullptr);
	char comm[TASK_COMM_LEN];
	EXPECT_STREQ(get_task_comm(comm, sizeof(comm), task), "ztk_io/1/0");
	task_lock(task);
	EXPECT_EQ(task->flags & 0x108000u, 0x108000u);
	task_unlock(task);
	EXPECT_EQ(task_nice(task), -19);
	// Entry i belongs to signal i + 1, so SIGKILL, signal 9, is entry 8. It alone keeps the
	// default action, since it cannot be ignored.
	for (int i = 0; i < _NSIG_KERNEL; i++)
		EXPECT_EQ(task->sighand->action[i].sa.sa_handler, i + 1 == SIGKILL ? SIG_DFL : SIG_IGN) << i + 1;

	// Each write makes the interception queue a copy of the old contents, and the thread stores
	// that copy. The reads below must therefore return the patterns put on the medium, not 'N' or
	// 'M'.
	ASSERT_EQ(io(REQ_OP_WRITE, in5 * kBS, fill('N')), BLK_STS_OK);
	ASSERT_EQ(io(REQ_OP_WRITE, in2 * kBS, fill('M')), BLK_STS_OK);
	// Queued after both copies, so served after them.
	QueuedBio *r5 = bio(REQ_OP_READ, in5 * 8, {kBS});
	QueuedBio *r2 = bio(REQ_OP_READ, in2 * 8, {kBS});
	// Block 164 shares chunk 5 with block 163, so its slot exists although the block was never
	// stored. A read from a chunk with no slot at all fails instead, as a later test shows.
	QueuedBio *never = bio(REQ_OP_READ, (in5 + 1) * 8, {kBS});
	for (QueuedBio *b : {r5, r2, never})
		b->queue(cs);
	for (QueuedBio *b : {r5, r2, never})
		EXPECT_EQ(b->wait(), BLK_STS_OK);
	EXPECT_TRUE(r5->data(0) == pattern(5, kBS));
	EXPECT_TRUE(r2->data(0) == pattern(2, kBS));
	EXPECT_TRUE(never->data(0) == fill('\0')) << "a block of a slot never written reads as zeros";
	EXPECT_EQ(driver_lines(), Lines{});

	stop_and_put(cs);
	EXPECT_EQ(agent->join(), 0);
	EXPECT_TRUE(registered().empty());
	char started[128];
	snprintf(started, sizeof(started), "ztk: INFO: ztk_io: Thread(0) with user space address %p + %d", buf.user(),
		 2 * kBS);
	// Counted only after the join, because the notice has no fixed order with io_thread_done but
	// has surely been logged once the thread has left.
	EXPECT_EQ(machine().log_count(started), 1u);

	// Chunk 5 came first: slot 0; chunk 2: slot 1. Nothing else but zeros.
	std::string expect(2 * kSlot, '\0');
	// Block 163 lands at byte 3 * 4096 = 12288, block 71 at 131072 + 28672 = 159744. The whole
	// strings are compared, so the file must also end exactly at the second slot's end, byte
	// 262144.
	memcpy(expect.data() + 3 * kBS, pattern(5, kBS).data(), kBS);
	memcpy(expect.data() + kSlot + 7 * kBS, pattern(2, kBS).data(), kBS);
	EXPECT_TRUE(host_file(path) == expect);
	unlink(path.c_str());
}

// Shows when held data goes out to the file. The thread gathers adjoining writes in the write half
// and stores them when the half is full, when a write elsewhere needs it, or when a read needs
// those bytes from the file.
TEST_F(IoThreadTest, SegmentsTakeTheBlockOrTheSectorPathAtTheirOwnSectors)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({.fallocate_modes = DISKFS_FALLOCATE_MODES});
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	auto agent = served_by_thread(cs, f, buf);

	const u64 b41 = kChunkBlocks + 9, b44 = kChunkBlocks + 12, b100 = 3 * kChunkBlocks + 4;
	QueuedBio *two = bio(REQ_OP_WRITE, b41 * 8 + 3, {512, 512});	// sectors 3 and 4 of block 41
	two->set(0, pattern(1, 512));
	two->set(1, pattern(2, 512));
	QueuedBio *block = bio(REQ_OP_WRITE, b44 * 8, {kBS});
	block->set(0, pattern(3, kBS));
	QueuedBio *sector = bio(REQ_OP_WRITE, b100 * 8, {512});	// a new chunk: slot 1
	sector->set(0, pattern(4, 512));
	// Completes without file access and gives chunk 0 no slot: the count of two zero-fills below
	// covers chunks 1 and 3 only.
	QueuedBio *empty = bio(REQ_OP_WRITE, 0, {});
	QueuedBio *back = bio(REQ_OP_READ, b41 * 8, {kBS});
	for (QueuedBio *b : {two, block, sector, empty, back})
		b->queue(cs);
	for (QueuedBio *b : {two, block, sector, empty, back})
		EXPECT_EQ(b->wait(), BLK_STS_OK);

	// Chunk 1 is written first and gets slot 0, so block 41 lies at 9 * 4096 = 36864 and block 44
	// at 49152. The two sectors start at 36864 + 1536 = 38400 and go out as one write of 1024
	// bytes. The calls are compared before the stop, while the sector for slot 1 is still in the
	// buffer.
	const u64 at41 = 9 * kBS, at44 = 12 * kBS;
	EXPECT_EQ(calls(f), (Lines{"write " + std::to_string(at41 + 3 * 512) + "+1024",
				   "write " + std::to_string(at44) + "+4096",
				   "read " + std::to_string(at41) + "+" + std::to_string(kBS)}))
		<< "the block fills the write half; the slot-1 sector is still held";
	EXPECT_EQ(kmodel::test_file_stats(f).fallocate_calls, 2) << "one zero-fill per slot";
	// Sectors 3 and 4 were written and the other six come from the zero-fill of the new slot,
	// which makes 3 + 2 + 3 = 8 sectors.
	std::string expect = std::string(3 * 512, '\0') + pattern(1, 512) + pattern(2, 512) + std::string(3 * 512, '\0');
	EXPECT_TRUE(back->data(0) == expect);
	EXPECT_TRUE(kmodel::test_file_data(f).substr(at44, kBS) == pattern(3, kBS));
	EXPECT_EQ(driver_lines(), Lines{});

	stop_and_put(cs);
	EXPECT_EQ(agent->join(), 0);
	fput(f);
}

// Calls the transfer functions directly, without a service thread, so that each step's effect on
// the two halves can be checked. It runs as an agent because the buffers are addresses of the
// agent's memory.
TEST_F(IoThreadTest, ReadsSeeTheNewestDataWhicheverHalfOfTheBufferHoldsIt)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	kmodel::UserMapping rmem(1, PROT_READ | PROT_WRITE), wmem(3, PROT_READ | PROT_WRITE);
	kmodel::log_clear();
	ASSERT_EQ(run_agent([&] {
			  struct file *f = kmodel::new_test_file({.fallocate_modes = DISKFS_FALLOCATE_MODES});
			  struct extent_map *em = nullptr;
			  EXPECT_EQ(init_extent_map(&em), 1);
			  struct user_buffer ubread = {.addr = (unsigned long)rmem.user(), .size = (int)kBS};
			  struct user_buffer ubwrite = {.addr = (unsigned long)wmem.user(), .size = 3 * (int)kBS};
			  struct page *page = alloc_page(GFP_KERNEL);
			  char *data = (char *)page_address(page);
			  struct bio_vec whole = {page, kBS, 0}, first_sector = {page, 512, 0};
			  // Counts the slots given out and so names the next free one. Every call must share
			  // it together with the map, or two chunks would get the same slot.
			  u64 pos = 0;
			  auto block = [&](u64 rw, u64 blk) {
				  return processBlock(cs, &pos, &ubread, &ubwrite, em, f, rw, blk, &whole);
			  };

			  memcpy(data, pattern(0, kBS).data(), kBS);
			  EXPECT_EQ(block(1, 0), kBS);
			  // Spoils the page, so that the comparison after the read passes only if the read
			  // really delivered the bytes.
			  memset(data, 1, kBS);
			  EXPECT_EQ(block(0, 0), kBS);
			  EXPECT_TRUE(std::string(data, kBS) == pattern(0, kBS));
			  EXPECT_EQ(calls(f), Lines{}) << "served from the write half";

			  EXPECT_EQ(block(0, 2), kBS);	// fills the read half with block 2
			  EXPECT_TRUE(std::string(data, kBS) == fill('\0'));
			  // A sector of block 2 is written: the read half's copy is stale,
			  // and the newest bytes are held, dirty, in the write half only.
			  memcpy(data, pattern(9, 512).data(), 512);
			  // Sector 16 is the first sector of block 2. The next read must combine these 512 new
			  // bytes with the 3584 zeros after them, though the read half still holds the block
			  // as all zeros.
			  EXPECT_EQ(processSectors(cs, &pos, &ubread, &ubwrite, em, f, 1, 2 * 8, &first_sector), 512u);
			  memset(data, 1, kBS);
			  EXPECT_EQ(block(0, 2), kBS);
			  EXPECT_TRUE(std::string(data, kBS) == pattern(9, 512) + std::string(kBS - 512, '\0'));

			  __free_page(page);
			  free_extent_map(em);
			  fput(f);
			  return 0;
		  }),
		  0);
	EXPECT_EQ(driver_lines(), Lines{});
}

// A read of many copied blocks takes one file read per stretch of the
// backing file that holds them in order (slots of consecutive chunks that
// follow each other), after the copies still held in the buffer went out.
TEST_F(IoThreadTest, ManyCopiedBlocksAreReadOneStretchOfTheFileAtATime)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({.fallocate_modes = DISKFS_FALLOCATE_MODES});
	kmodel::UserMapping buf(17, PROT_READ | PROT_WRITE);
	auto agent = run_io_thread(request(cs, buf, 17 * kBS), install(f));
	wait_for_completion(&cs->thread_info->io_thread_done);
	kmodel::log_clear();

	// Chunk 3 gets slot 0, chunk 1 slot 1, chunk 2 slot 2; four blocks each.
	const u64 K = kChunkBlocks;
	// Waiting for each write before queueing the next fixes the order in which the chunks get
	// their slots, and with it the layout the cases below count on.
	for (u64 chunk : {3, 1, 2}) {
		QueuedBio *w = bio(REQ_OP_WRITE, chunk * K * 8, {kBS, kBS, kBS, kBS});
		for (size_t i = 0; i < 4; i++)
			w->set(i, pattern(chunk * K + i, kBS));
		w->queue(cs);
		EXPECT_EQ(w->wait(), BLK_STS_OK);
	}
	auto reads = [&] {
		const Lines all = calls(f);
		return std::count_if(all.begin(), all.end(), [](const std::string &c) { return c.rfind("read ", 0) == 0; });
	};
	// With K = 32 the first case reads blocks 62 to 67. Blocks 62 and 63 end slot 1 at byte
	// 262144, just where slot 2 starts with block 64, so one read covers all six. The second reads
	// blocks 94 to 97: 94 and 95 end slot 2 at byte 393216, but 96 starts slot 0 at byte 0, so a
	// second read is needed.
	struct Case {
		u64 first;	// six blocks from here: two at the end of a chunk, four at the start of the next
		long file_reads;
	} cases[] = {
		{2 * K - 2, 1},	// slots 1 and 2 follow each other
		{3 * K - 2, 2},	// slot 2, then slot 0
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		long before = reads();
		// The parentheses matter: they make six segments of one block, where braces would make two
		// segments of 6 and 4096 bytes.
		QueuedBio *r = bio(REQ_OP_READ, c.first * 8, std::vector<unsigned>(6, kBS));
		r->queue(cs);
		ASSERT_EQ(r->wait(), BLK_STS_OK);
		EXPECT_EQ(reads() - before, c.file_reads) << testing::PrintToString(calls(f));
		// The last two blocks of the earlier chunk were never written, so they come back as the
		// zeros their slot was filled with.
		EXPECT_TRUE(r->data(0) == fill('\0') && r->data(1) == fill('\0'));
		for (size_t i = 0; i < 4; i++)
			EXPECT_TRUE(r->data(2 + i) == pattern(c.first + 2 + i, kBS)) << i;
	}
	EXPECT_EQ(driver_lines(), Lines{});

	stop_and_put(cs);
	EXPECT_EQ(agent->join(), 0);
	fput(f);
}

TEST_F(IoThreadTest, AChunkThatGetsNoUsableSlotFailsTheTransfer)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	// Without a node the chunk is never mapped and the slot counter stays at 0. When only the
	// zero-fill fails, the mapping is already in the map and the counter has moved on to 1, but
	// the transfer fails all the same.
	struct Case {
		const char *name;
		bool by_sector;
		kmodel::fault::Rule rule;
		std::string message;
		u64 next_slot;		// a mapping made before a failed zero-fill stays
	} cases[] = {
		{"no node, block", false, {.site = "slab:vx_extent_node"},
		 "ztk: ERROR: processBlocks: Failed to add extent 2 -> 0 ", 0},
		{"no node, sector", true, {.site = "slab:vx_extent_node"},
		 "ztk: ERROR: processSectors: Failed to add extent 2 -> 0", 0},
		{"no zeros, block", false, {.site = "alloc_page"}, "ztk: ERROR: processBlocks: Failed to zero out extent 2 -> 0",
		 1},
	};
	kmodel::UserMapping rmem(1, PROT_READ | PROT_WRITE), wmem(1, PROT_READ | PROT_WRITE);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::log_clear();
		ASSERT_EQ(run_agent([&] {
				  // A file without fallocate makes the zero-fill take a page, which gives the
				  // alloc_page fault something to fail.
				  struct file *f = kmodel::new_test_file({.fallocate = false});
				  struct extent_map *em = nullptr;
				  EXPECT_EQ(init_extent_map(&em), 1);
				  struct user_buffer ubread = {.addr = (unsigned long)rmem.user(), .size = (int)kBS};
				  struct user_buffer ubwrite = {.addr = (unsigned long)wmem.user(), .size = (int)kBS};
				  struct page *page = alloc_page(GFP_KERNEL);
				  struct bio_vec bv = {page, c.by_sector ? 512u : kBS, 0};
				  // Block 65 is block 1 of chunk 2, and the map is empty, so the messages name
				  // extent 2 -> 0.
				  const u64 blk = 2 * kChunkBlocks + 1;
				  u64 pos = 0;
				  unsigned int r;
				  {
					  // The fault covers the one call only. The map and the page above are
					  // allocated before it, or they would use up the failure themselves.
					  kmodel::fault::Scoped failing(c.rule);
					  r = c.by_sector ? processSectors(cs, &pos, &ubread, &ubwrite, em, f, 1, blk * 8, &bv)
							  : processBlock(cs, &pos, &ubread, &ubwrite, em, f, 1, blk, &bv);
				  }
				  // Byte counts are unsigned, so failure is reported as -1 converted to unsigned
				  // int.
				  EXPECT_EQ(r, (unsigned int)-1);
				  EXPECT_EQ(pos, c.next_slot);
				  EXPECT_EQ(extent_search(em, 2) != nullptr, c.next_slot == 1);
				  __free_page(page);
				  free_extent_map(em);
				  fput(f);
				  return 0;
			  }),
			  0);
		Lines log = driver_lines();
		ASSERT_FALSE(log.empty());
		EXPECT_EQ(log.back(), c.message);
	}
}

// Without a way to zero a range, the slot's zeros are written through the
// buffer and reach the file like any write.
static long fallocate_eopnotsupp(struct file *, int, loff_t, loff_t) { return -EOPNOTSUPP; }
// Unlike -EOPNOTSUPP, which quietly leads to written zeros, any other error is logged first; the
// zeros are then written all the same.
static long fallocate_eio(struct file *, int, loff_t, loff_t) { return -EIO; }

// Four blocks are zeroed from byte 8192 on, up to byte 24576. The buffer holds two blocks, so the
// fallback makes two writes of 8192 bytes. The 'x' before and after must survive, which shows that
// the fill keeps to its range.
TEST_F(IoThreadTest, ZeroFillUsesFallocateOrWritesZerosThroughTheBuffer)
{
	struct Case {
		const char *name;
		bool fallocate;
		int modes;	// what the file's filesystem can do
		long (*replace)(struct file *, int, loff_t, loff_t);
		int alloc_page_failures;
		int result;
		Lines messages;
		Lines calls;
	} cases[] = {
		{"zero range", true, DISKFS_FALLOCATE_MODES, nullptr, 0, 1, {}, {}},
		{"tmpfs has no zero range", true, TMPFS_FALLOCATE_MODES, nullptr, 0, 1, {},
		 {"write 8192+8192", "write 16384+8192"}},
		{"no fallocate", false, 0, nullptr, 0, 1, {}, {"write 8192+8192", "write 16384+8192"}},
		{"not supported", true, DISKFS_FALLOCATE_MODES, fallocate_eopnotsupp, 0, 1, {},
		 {"write 8192+8192", "write 16384+8192"}},
		{"fails", true, DISKFS_FALLOCATE_MODES, fallocate_eio, 0, 1, {"ztk: ERROR: zeroBlock: fallocate failed: -5"},
		 {"write 8192+8192", "write 16384+8192"}},
		{"no page", false, 0, nullptr, 2, 0, {"ztk: ERROR: zeroBlock: Failed to allocate page!"}, {}},
	};
	kmodel::UserMapping wmem(2, PROT_READ | PROT_WRITE);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::log_clear();
		// Declared outside the agent's function because the file points at it until the last
		// fput().
		struct file_operations fops;
		ASSERT_EQ(run_agent([&] {
				  struct file *f = kmodel::new_test_file(
					  {.fallocate = c.fallocate, .fallocate_modes = c.modes, .data = fill('x', 32768)});
				  if (c.replace) {
					  fops = *f->f_op;
					  fops.fallocate = c.replace;
					  f->f_op = &fops;
				  }
				  struct user_buffer ub = {.addr = (unsigned long)wmem.user(), .size = 2 * (int)kBS};
				  {
					  kmodel::fault::Scoped no_page({.site = "alloc_page", .times = c.alloc_page_failures});
					  EXPECT_EQ(zeroBlocks(f, &ub, 8192, kBS, 4), c.result);
				  }
				  EXPECT_EQ(calls(f), c.calls);
				  // A failed fill promises nothing about the file's contents, so they are compared
				  // only after success.
				  if (c.result) {
					  EXPECT_TRUE(kmodel::test_file_data(f) ==
						      fill('x', 8192) + fill('\0', 16384) + fill('x', 8192));
				  }
				  fput(f);
				  return 0;
			  }),
			  0);
		EXPECT_EQ(driver_lines(), c.messages);
	}
}

TEST_F(IoThreadTest, AFailedTransferFailsTheSessionWhoseThreadThenFailsEveryBioUntilStop)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({});
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	auto agent = served_by_thread(cs, f, buf);

	// Block 100 lies in chunk 3, which has no slot. Such a read is an error and not zeros: the
	// backing file has no data for it.
	QueuedBio *unmapped = bio(REQ_OP_READ, 100 * 8, {kBS});
	unmapped->queue(cs);
	EXPECT_EQ(unmapped->wait(), BLK_STS_IOERR);
	// The log and errorMsg can be checked right after the wait, because the session is failed
	// before the bio is ended.
	EXPECT_EQ(driver_lines(), (Lines{"ztk: ERROR: READ BEFORE WRITE: blk: 100, RW: 0, POS: 0",
					 "ztk: ERROR: Failed to do IO on block, return value -1 expected 4096",
					 "ztk: ERROR: Failed to do file io!"}));
	EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");

	// The failed session keeps its thread: what is queued later still completes.
	QueuedBio *later = bio(REQ_OP_WRITE, 8, {kBS});
	later->queue(cs);
	EXPECT_EQ(later->wait(), BLK_STS_IOERR);
	EXPECT_EQ(kmodel::test_file_stats(f).calls.size(), 0u) << "failed without file access";
	EXPECT_EQ(registered(), std::vector<int>{agent->tid()});
	// The one user left is the serving thread itself, which keeps the session from going away
	// under it.
	EXPECT_EQ(get_users(cs), 1u);

	stop_and_put(cs);
	EXPECT_EQ(agent->join(), 0);
	EXPECT_TRUE(registered().empty());
	fput(f);
}

// Waits (host time, bounded) for the agent thread to come back from the driver.
bool returns(const kmodel::UserThreadRef &agent)
{
	// Waits about ten seconds at most, so a thread stuck in the driver fails the check instead of
	// hanging the test. The final finished() also catches an end during the last sleep.
	for (int i = 0; i < 10000 && !agent->finished(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return agent->finished();
}

TEST_F(IoThreadTest, AKilledServiceThreadFailsItsSessionEndsWhatIsQueuedAndLeaves)
{
	struct Case {
		const char *what;
		bool before_serving;	// killed while it waits for the session lookup
	} cases[] = {
		{"killed on its way in, with bios queued", true},
		{"killed while it waits for work, after ignoring a catchable signal", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = start();
		ASSERT_NE(cs, nullptr);
		struct file *f = kmodel::new_test_file({});
		kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
		// Queued in the first case only. In the second they are never handed to the driver and are
		// just freed by TearDown.
		QueuedBio *write = bio(REQ_OP_WRITE, 0, {kBS});
		QueuedBio *read = bio(REQ_OP_READ, 0, {kBS});
		kmodel::UserThreadRef agent;
		if (c.before_serving) {
			write->queue(cs);
			read->queue(cs);
			// The thread needs this semaphore to look up its session, so holding it stops the
			// thread on its way in. The signal is sent once the thread is seen waiting and before
			// up(); otherwise it could already be serving the queued bios when the kill arrives.
			down(&workLock);
			agent = run_io_thread(request(cs, buf), install(f));
			for (int i = 0; i < 100000 && kmodel::semaphore_waiters(&workLock) == 0; i++)
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			agent->send_signal(SIGKILL);
			up(&workLock);
		} else {
			agent = served_by_thread(cs, f, buf);
			struct task_struct *task = agent->task();
			// Off the run queue means the thread has gone to sleep waiting for work, which is the
			// state this case wants to interrupt.
			for (int i = 0; i < 100000 && task->on_rq.load(); i++)
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			agent->send_signal(SIGTERM);
			EXPECT_FALSE(signal_pending(task)) << "catchable signals stay ignored";
			EXPECT_FALSE(is_error(cs));
			agent->send_signal(SIGKILL);
		}
		EXPECT_TRUE(returns(agent)) << "the killed thread left the driver";
		EXPECT_STREQ(cs->errorMsg, "SERVICE THREAD KILLED");
		EXPECT_TRUE(kmodel::log_contains("ztk: ERROR: Disabling ZTK session (" + std::to_string(cs->clone_id) +
						 "): its service thread was killed."));
		if (c.before_serving) {
			EXPECT_EQ(write->wait(), BLK_STS_IOERR);
			EXPECT_EQ(read->wait(), BLK_STS_IOERR);
			EXPECT_EQ(kmodel::test_file_stats(f).calls.size(), 0u) << "nothing reached the file";
		}
		// The failed session holds no write back and copies nothing.
		EXPECT_EQ(io(REQ_OP_WRITE, 5 * kBS, fill('K')), BLK_STS_OK);
		// No copy was queued for the write above. One left in the queue would have no thread to
		// end it.
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
		EXPECT_TRUE(registered().empty());
		stop_and_put(cs);
		EXPECT_EQ(agent->join(), 0);
		fput(f);
	}
}

// A SIGKILL to any thread of the agent kills its whole process, the thread
// that serves the session included: the session fails as when the service
// thread itself is killed.
TEST_F(IoThreadTest, KillingAnotherThreadOfTheAgentKillsItsServiceThreadToo)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({});
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	// Keeps the sibling alive until after the checks. Its function waits on the host and does not
	// notice the signal, so it has to be released by hand before it can be joined.
	std::binary_semaphore sibling_may_end{0};
	std::atomic<kmodel::UserThread *> sibling{nullptr};
	kmodel::UserThreadRef sibling_ref;
	auto ti = request(cs, buf);
	auto open_file = install(f);
	// Done by hand because the sibling must belong to the same process and run before the ioctl,
	// which does not return while the session is served. The record is captured by value and the
	// lambda is mutable, so the descriptor can be filled in.
	auto agent = machine().start_process(
		[&, ti, open_file]() mutable {
			sibling_ref = kmodel::start_thread([&] {
				sibling_may_end.acquire();
				return 0;
			});
			sibling = sibling_ref.get();
			ztk::ControlDevice control;
			if (control.open() != 0)
				return -100;
			ti.file_fd = open_file();
			return control.ioctl(RunIOThread, &ti);
		},
		{.comm = ztk_test::kAgentComm});
	wait_for_completion(&cs->thread_info->io_thread_done);
	struct task_struct *task = agent->task();
	for (int i = 0; i < 100000 && task->on_rq.load(); i++)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	ASSERT_NE(sibling.load(), nullptr);
	sibling.load()->send_signal(SIGKILL);
	EXPECT_TRUE(returns(agent)) << "the service thread left the driver";
	EXPECT_STREQ(cs->errorMsg, "SERVICE THREAD KILLED");
	sibling_may_end.release();
	EXPECT_EQ(sibling_ref->join(), 0);
	stop_and_put(cs);
	EXPECT_EQ(agent->join(), 0);
	fput(f);
}

TEST_F(IoThreadTest, BiosQueuedForAStoppingSessionFailWithoutFileAccessThenTheThreadLeaves)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({});
	// Queued before any thread serves the session, then the stop is requested.
	QueuedBio *a = bio(REQ_OP_WRITE, 0, {kBS});
	QueuedBio *b = bio(REQ_OP_READ, 0, {kBS});
	a->queue(cs);
	b->queue(cs);
	// The stop comes before the thread exists. The thread must still come in, signal
	// io_thread_done and empty the queue, as nothing else would end the two bios while the session
	// stays unfreed.
	stop_io_threads(cs->thread_info);
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	auto agent = run_io_thread(request(cs, buf), install(f));
	EXPECT_EQ(a->wait(), BLK_STS_IOERR);
	EXPECT_EQ(b->wait(), BLK_STS_IOERR);
	EXPECT_EQ(agent->join(), 0) << "the stopped session's thread leaves once its queue is empty";
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_TRUE(registered().empty());
	EXPECT_EQ(kmodel::test_file_stats(f).calls.size(), 0u);
	EXPECT_EQ(kmodel::test_file_stats(f).fallocate_calls, 0);
	EXPECT_TRUE(completion_done(&cs->thread_info->io_thread_done));
	fput(f);
}

// A session no thread serves is stopped with bios queued before and after
// one was taken out and served: the stop ends every one still queued.
TEST_F(IoThreadTest, AStopWithoutAThreadEndsEveryBioStillQueuedWithAnError)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	QueuedBio *served = bio(REQ_OP_WRITE, 0, {kBS});
	QueuedBio *before = bio(REQ_OP_WRITE, 8, {kBS});
	QueuedBio *read = bio(REQ_OP_READ, 0, {kBS});
	QueuedBio *after = bio(REQ_OP_WRITE, 16, {kBS});
	served->queue(cs);
	before->queue(cs);
	read->queue(cs);
	// The queue is first in, first out, so this is the write to sector 0. Ending it by hand plays
	// the part of a service thread, and the count goes from 3 to 2, then back to 3 with the next
	// bio.
	struct bio *first = dequeue_bio(cs->thread_info);
	ASSERT_NE(first, nullptr);
	ASSERT_EQ(first->bi_iter.bi_sector, 0u);
	ASSERT_TRUE(op_is_write(first->bi_opf));
	bio_endio(first);
	after->queue(cs);
	ASSERT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 3);

	// Takes the steps one at a time to look at the bios between the stop and the last put.
	unlink_session(cs);
	EXPECT_EQ(stop_cow_session(cs), 0);
	for (QueuedBio *b : {before, read, after})
		ASSERT_TRUE(b->ended()) << "ended by the stop itself";
	EXPECT_EQ(served->wait(), BLK_STS_OK);
	EXPECT_EQ(before->wait(), BLK_STS_IOERR);
	EXPECT_EQ(read->wait(), BLK_STS_IOERR);
	EXPECT_EQ(after->wait(), BLK_STS_IOERR);
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
	put_cow_session(cs);
	// The session was put by hand, so the fixture's list must not keep the pointer.
	std::erase(sessions_, cs);
}

TEST_F(IoThreadTest, AStoppedSessionsThreadWaitsForCopiesStillToBeQueued)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({});
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	// Stands for work in flight. A stopped thread leaves only when its queue is empty and nobody
	// but itself uses the session; leaving earlier would strand the bio that arrives late.
	inc_users(cs);	// a copy whose read has not completed yet
	stop_io_threads(cs->thread_info);
	auto agent = run_io_thread(request(cs, buf), install(f));
	wait_for_completion(&cs->thread_info->io_thread_done);
	// The copy's bio arrives after the stop, with the queue long empty.
	QueuedBio *late = bio(REQ_OP_WRITE, 0, {kBS});
	late->queue(cs);
	EXPECT_EQ(late->wait(), BLK_STS_IOERR);
	EXPECT_EQ(registered(), std::vector<int>{agent->tid()}) << "still there to complete it";
	// The last foreign user goes, which lets the thread leave; the join would block without it.
	dec_users(cs);
	EXPECT_EQ(agent->join(), 0);
	EXPECT_EQ(get_users(cs), 0u);
	fput(f);
}

TEST_F(IoThreadTest, AThreadWithoutASessionLeavesAtOnceAndTheCommandStillSucceeds)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	struct Case {
		const char *name;
		int session_id;
		kmodel::fault::Rule rule;
		Lines messages;
	} cases[] = {
		{"no session", 9, {.site = "none"}, {"ztk: ERROR: started new thread without a session, thread exiting."}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::log_clear();
		struct vx_thread_info ti = request(cs, buf);
		ti.session_id = c.session_id;
		ASSERT_EQ(run_agent([&] {
				  kmodel::fault::Scoped failing(c.rule);
				  runIOThread(ti);
				  return 0;
			  }),
			  0);
		EXPECT_EQ(driver_lines(), c.messages);
		EXPECT_TRUE(registered().empty());
		// The thread was turned away before it was counted or took a share of the session that
		// does exist.
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
		EXPECT_EQ(get_users(cs), 0u);
	}
	// Through the command: no session is 0, an unreadable record 1.
	kmodel::log_clear();
	struct vx_thread_info none = request(cs, buf);
	none.session_id = 9;
	void __user *nowhere = kmodel::unmapped_user_address();
	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice control;
			  EXPECT_EQ(control.open(), 0);
			  EXPECT_EQ(control.ioctl(RunIOThread, &none), 0);
			  EXPECT_EQ(control.ioctl(RunIOThread, (unsigned long)nowhere), 1);
			  return 0;
		  }),
		  0);
	EXPECT_EQ(driver_lines(), (Lines{"ztk: ERROR: started new thread without a session, thread exiting.",
					 "ztk: ERROR: Could not get session ID from user space."}));
}

// Accepts calls made from inside fn (a function the program exports).
std::function<bool(const kmodel::fault::CallStack &)> called_from(const void *fn)
{
	Dl_info info;
	const ElfW(Sym) *sym = nullptr;
	uintptr_t start = (uintptr_t)fn, size = 0;
	// The symbol's size gives the end of the function. If the lookup fails, size stays 0 and no
	// call is accepted; the caller then sees zero injected failures.
	if (dladdr1(fn, &info, (void **)&sym, RTLD_DL_SYMENT) && sym)
		size = sym->st_size;
	return [start, size](const kmodel::fault::CallStack &stack) {
		for (int i = 0; i < stack.depth; i++)
			if ((uintptr_t)stack.frames[i] - start < size)
				return true;
		return false;
	};
}

TEST_F(IoThreadTest, AThreadWhoseSetUpFailsFailsItsSessionAndCompletesItsBiosWithErrorsUntilTheStop)
{
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	struct Case {
		const char *name;
		const void *fails_in;
		const char *message;
		const char *error;
	} cases[] = {
		{"no map", (const void *)&init_extent_map, "ztk: ERROR: could not allocate extent map!", "THREAD EXTENT MAP"},
		{"no registration", (const void *)&add_cow_thread, "ztk: ERROR: could not add thread!",
		 "THREAD REGISTRATION"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = start();
		ASSERT_NE(cs, nullptr);
		struct file *f = kmodel::new_test_file({});
		kmodel::log_clear();
		// The stack filter picks the one kmalloc made inside the named set-up function, so the
		// allocations on the way there still succeed.
		kmodel::fault::Scoped failing({.site = "kmalloc", .times = 1, .stack_filter = called_from(c.fails_in)});
		auto agent = run_io_thread(request(cs, buf), install(f));
		// Whoever waits for the thread learns that it came, and that the session failed.
		wait_for_completion(&cs->thread_info->io_thread_done);
		EXPECT_EQ(failing.failures(), 1);
		EXPECT_STREQ(cs->errorMsg, c.error);
		Lines lines = driver_lines();
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines[0], c.message);
		EXPECT_EQ(lines[1], "ztk: ERROR: Disabling ZTK session (" + std::to_string(cs->clone_id) +
					    ") due to thread set-up failure.");
		// The thread stays in spite of its failed set-up, so that bios sent to the failed session
		// still end.
		QueuedBio *read = bio(REQ_OP_READ, 0, {kBS});
		read->queue(cs);
		EXPECT_EQ(read->wait(), BLK_STS_IOERR);
		stop_and_put(cs);
		EXPECT_EQ(agent->join(), 0);
		EXPECT_TRUE(registered().empty());
		EXPECT_EQ(kmodel::test_file_stats(f).calls.size(), 0u);
		fput(f);
	}
}

TEST_F(IoThreadTest, ASecondThreadOfTheSessionIsTurnedAwayAfterSignallingItsStart)
{
	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr);
	struct file *f = kmodel::new_test_file({});
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	auto first = run_io_thread(request(cs, buf), install(f));
	wait_for_completion(&cs->thread_info->io_thread_done);
	auto second = run_io_thread(request(cs, buf), install(f));
	EXPECT_EQ(second->join(), 0);
	// The first wait used up the first thread's signal, so this succeeds only if the second thread
	// signalled too.
	EXPECT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done)) << "signalled once more";
	// Both arrivals are counted here, but only one thread took the queue, and the second left no
	// user count or registration behind.
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->started), 1);
	EXPECT_EQ(registered(), std::vector<int>{first->tid()});
	EXPECT_EQ(get_users(cs), 1u);
	stop_and_put(cs);
	EXPECT_EQ(first->join(), 0);
	fput(f);
}

// Even a thread that cannot store anything signals io_thread_done and stays to end bios with
// errors. The 8191-byte buffer is one byte short of the two blocks needed. Both cases expect
// session id 1, so the id must be free again after the first session is put.
TEST_F(IoThreadTest, WithoutAUsableFileOrBufferTheSessionFailsAndTheThreadServesUntilStop)
{
	struct Case {
		const char *name;
		int fd;
		int buffer_size;
		const char *error;
		Lines messages;
	} cases[] = {
		{"closed descriptor", 99, 2 * kBS, "FILE ERROR",
		 {"ztk: ERROR: COW Thread (7) could not get file handle.",
		  "ztk: ERROR: Disabling ZTK session (1) due to file error."}},
		{"buffer under two blocks", -1, 2 * kBS - 1, "BUFFER TOO SMALL",
		 {"ztk: ERROR: COW Thread (7) buffer of 8191 bytes does not hold two blocks of 4096 bytes.",
		  "ztk: ERROR: Disabling ZTK session (1) due to buffer size."}},
	};
	kmodel::UserMapping buf(2, PROT_READ | PROT_WRITE);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = start();
		ASSERT_NE(cs, nullptr);
		kmodel::log_clear();
		struct vx_thread_info ti = request(cs, buf, c.buffer_size);
		ti.file_fd = c.fd;
		auto agent = run_io_thread(ti);
		wait_for_completion(&cs->thread_info->io_thread_done);
		Lines log = driver_lines();
		ASSERT_GE(log.size(), 2u);
		// Only the first two lines are compared, since the thread may log more after them.
		EXPECT_EQ(Lines(log.begin(), log.begin() + 2), c.messages);
		EXPECT_STREQ(cs->errorMsg, c.error);
		QueuedBio *queued = bio(REQ_OP_WRITE, 0, {kBS});
		queued->queue(cs);
		EXPECT_EQ(queued->wait(), BLK_STS_IOERR);
		stop_and_put(cs);
		EXPECT_EQ(agent->join(), 0);
		EXPECT_TRUE(registered().empty());
	}
}

} // namespace
