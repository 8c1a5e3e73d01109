// What the driver costs its users: 4 KiB random writes on a device with
// change tracking only, with a snapshot whose blocks are already copied
// (rewrites) and right after a snapshot (first writes, each copying a
// block out), with one and with sixteen sessions; sequential reads of a
// snapshot disk, as bios and through its file; the change-record drain;
// session starts and freeze windows; the memory of a session on a 16 TiB
// device. Every write figure is a ratio against a twin disk that the
// driver never hooks, measured in the same run, one repetition after the
// other, and divided by how the hooked disk compared with its twin before
// it was hooked; the spread is the lowest and highest ratio over the
// repetitions.
// Each first-write pass ends with a check of a sample of the snapshot
// image against what the device held at the snapshot.
//
// Everything an agent does goes through the control device from an agent
// process, as a real agent's calls would; the writers are threads that
// submit one bio and wait for it.
//
//   cow_bench [--seconds=S] [--reps=N] [--cases=LIST] [--writers=COUNTS]
//     S: time per measurement (0.2), N: repetitions (3), LIST: some of
//     writes,sixteen,reads,memory (all of them) or tracking (the change
//     tracking case of writes alone), COUNTS: some of 1,4,16 (all of
//     them; the sixteen-session cases need 16)
#include "agent/ztk_agent.h"
#include "bench/thread_runner.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/process.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include "driver/ztkdriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kmodel;
using bench::run_threads;
using Clock = std::chrono::steady_clock;

namespace {

constexpr u32 BS = 4096;
constexpr u64 MiB = 1ull << 20;
constexpr u64 PART_START = MiB;
constexpr u64 SNAP_PART = 256 * MiB;		// partition 1: snapshots
constexpr u64 CT_PART = 64 * MiB;		// partition 2: change tracking only
constexpr u64 DISK_BYTES = PART_START + SNAP_PART + CT_PART + MiB;
constexpr u64 REWRITE_BYTES = 32 * MiB;	// copied once, then rewritten at random
constexpr u64 READ_BYTES = 64 * MiB;		// copied region [0, 64 MiB), unchanged [64, 128 MiB)
constexpr int BUFFER_BYTES = 1 << 20;		// each service thread's bounce buffer
constexpr u64 HUGE_BYTES = 16ull << 40;		// the 16 TiB device of the memory figures
constexpr u64 REGION_BYTES = 128 * MiB;
constexpr int TOUCHED_REGIONS = 256;
constexpr int SIXTEEN = 16;
const unsigned all_thread_counts[] = {1, 4, 16};

struct Options {
	double seconds = 0.2;
	int reps = 3;
	std::string cases = "writes,sixteen,reads,memory";
	std::vector<unsigned> writers{std::begin(all_thread_counts), std::end(all_thread_counts)};
	bool wants(const char *c) const { return cases.find(c) != std::string::npos; }
};

// Anything that makes a figure worthless: failed I/O, a wrong snapshot
// block, a refused command. The run then exits with 1.
std::atomic<long> failures{0};

void fail(const char *what, long long detail = 0)
{
	failures++;
	fprintf(stderr, "cow_bench: %s (%lld)\n", what, detail);
}

// A filesystem that only claims its device and sets the block size: the
// sessions need a mounted filesystem, the workload writes raw bios.
const struct file_system_type bench_fs = {.name = "benchfs", .fill_super = nullptr};

struct Disk {
	EmulatedDisk *hooked = nullptr;	// the driver's sessions go here
	EmulatedDisk *plain = nullptr;	// its twin, never hooked: the baseline
	const char *kind = "";
	std::vector<struct super_block *> mounts;
};

// ---- figures -------------------------------------------------------------

struct Series {
	std::vector<double> v;
	void add(double x) { v.push_back(x); }
	double median() const
	{
		if (v.empty())
			return 0;
		std::vector<double> s = v;
		std::sort(s.begin(), s.end());
		return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
	}
	double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
	double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

std::string ratio_text(const Series &s)
{
	char buf[64];
	if (s.v.empty())
		return "-";
	snprintf(buf, sizeof(buf), "%.2fx [%.2f-%.2f]", s.median(), s.lo(), s.hi());
	return buf;
}

// ---- the workload ----------------------------------------------------------

struct WriterPage {
	struct page *page = nullptr;
	WriterPage() { page = alloc_page(GFP_KERNEL); }
	~WriterPage() { __free_page(page); }
	void fill(u64 word)
	{
		u64 *p = (u64 *)page_address(page);
		for (size_t i = 0; i < PAGE_SIZE / 8; i++)
			p[i] = word ^ i;
	}
};

int write_block(struct block_device *bdev, u64 byte_offset, struct page *page)
{
	struct bio *bio = bio_alloc(bdev, 1, REQ_OP_WRITE, GFP_NOIO);
	bio->bi_iter.bi_sector = byte_offset >> SECTOR_SHIFT;
	__bio_add_page(bio, page, BS, 0);
	int err = submit_bio_wait(bio);
	bio_put(bio);
	return err;
}

u64 xorshift(u64 &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

// 4 KiB writes at random blocks of [0, bytes) of bdev; IOPS.
double random_writes(struct block_device *bdev, u64 bytes, unsigned threads, double seconds, u64 word)
{
	std::vector<WriterPage> pages(threads);
	std::vector<u64> rng(threads);
	for (unsigned t = 0; t < threads; t++) {
		pages[t].fill(word + t);
		rng[t] = 0x9e3779b97f4a7c15ULL * (t + 1) + word;
	}
	u64 blocks = bytes / BS;
	return run_threads(threads, seconds, [&](unsigned t, u64) {
		if (write_block(bdev, xorshift(rng[t]) % blocks * BS, pages[t].page))
			fail("write failed");
		return true;
	});
}

// Each thread writes the blocks of its own shuffled share of [0, bytes),
// none twice; the pass ends at the deadline or when a share runs out.
// done[t] is how many blocks of shares[t] were written.
struct FirstWritePass {
	std::vector<std::vector<u64>> shares;
	std::vector<u64> done;

	FirstWritePass(unsigned threads, u64 bytes, u64 seed) : shares(threads), done(threads)
	{
		std::vector<u64> all(bytes / BS);
		for (u64 b = 0; b < all.size(); b++)
			all[b] = b;
		std::mt19937_64 rng(seed);
		std::shuffle(all.begin(), all.end(), rng);
		for (u64 i = 0; i < all.size(); i++)
			shares[i % threads].push_back(all[i]);
	}
	double run(struct block_device *bdev, double seconds, u64 word)
	{
		unsigned threads = (unsigned)shares.size();
		std::vector<WriterPage> pages(threads);
		for (unsigned t = 0; t < threads; t++)
			pages[t].fill(word + t);
		return run_threads(threads, seconds, [&](unsigned t, u64 i) {
			if (i >= shares[t].size())
				return false;
			if (write_block(bdev, shares[t][i] * BS, pages[t].page))
				fail("write failed");
			done[t] = i + 1;
			return true;
		});
	}
	// Blocks to check afterwards: the first few of each share (written)
	// and the last few (most likely not).
	std::vector<u64> sample() const
	{
		std::vector<u64> out;
		for (const auto &s : shares)
			for (size_t k = 0; k < 6 && k < s.size(); k++) {
				out.push_back(s[k]);
				out.push_back(s[s.size() - 1 - k]);
			}
		return out;
	}
};

// Writes [0, bytes) of bdev with 1 MiB bios: in a session, copies every block.
void write_range(struct block_device *bdev, u64 bytes, u64 word)
{
	std::vector<WriterPage> pages(MiB / PAGE_SIZE);
	for (size_t p = 0; p < pages.size(); p++)
		pages[p].fill(word + p);
	for (u64 off = 0; off < bytes; off += MiB) {
		struct bio *bio = bio_alloc(bdev, (unsigned short)pages.size(), REQ_OP_WRITE, GFP_NOIO);
		bio->bi_iter.bi_sector = off >> SECTOR_SHIFT;
		for (auto &p : pages)
			__bio_add_page(bio, p.page, PAGE_SIZE, 0);
		if (submit_bio_wait(bio))
			fail("write failed");
		bio_put(bio);
	}
}

// Sequential 1 MiB reads over [from, from + bytes) of bdev, again and
// again until the deadline; MiB/s.
double sequential_bio_reads(struct block_device *bdev, u64 from, u64 bytes, double seconds)
{
	std::vector<WriterPage> pages(MiB / PAGE_SIZE);
	u64 n = 0;
	Clock::time_point start = Clock::now(), deadline = start + std::chrono::duration_cast<Clock::duration>(
								   std::chrono::duration<double>(seconds));
	while (Clock::now() < deadline) {
		struct bio *bio = bio_alloc(bdev, (unsigned short)pages.size(), REQ_OP_READ, GFP_NOIO);
		bio->bi_iter.bi_sector = (from + n * MiB % bytes) >> SECTOR_SHIFT;
		for (auto &p : pages)
			__bio_add_page(bio, p.page, PAGE_SIZE, 0);
		if (submit_bio_wait(bio))
			fail("read failed");
		bio_put(bio);
		n++;
	}
	return (double)n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same with pread of 1 MiB through the device's file, in this process.
double sequential_preads(int fd, u64 from, u64 bytes, double seconds)
{
	UserMapping buf(MiB / PAGE_SIZE, PROT_READ | PROT_WRITE);
	u64 n = 0;
	Clock::time_point start = Clock::now(), deadline = start + std::chrono::duration_cast<Clock::duration>(
								   std::chrono::duration<double>(seconds));
	while (Clock::now() < deadline) {
		if (sys_pread(fd, buf.user(), MiB, (off_t)(from + n * MiB % bytes)) != (ssize_t)MiB)
			fail("pread failed", errno);
		n++;
	}
	return (double)n / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the agent's side --------------------------------------------------------

// The service thread's map of backing-file slots: one node per chunk stored.
long chunk_map_bytes()
{
	CacheStats c = cache_stats("vx_extent_node");
	return c.found ? c.live * (long)c.size : 0;
}

long memory_in_use()
{
	MemStats m = mem_stats();
	return m.kmalloc_bytes + m.slab_bytes + m.pages * (long)PAGE_SIZE + m.vmalloc_bytes;
}

struct Session {
	int id = 0;
	std::string backing;
	UserThreadRef service;
	std::unique_ptr<UserMapping> buffer;
	int fd = -1;	// the snapshot disk, opened for reading
};

class Agent {
public:
	explicit Agent(const Options &opts) : opts_(opts) {}

	bool open()
	{
		if (control_.open())
			return false;
		unsigned long entry = (unsigned long)&blk_mq_submit_bio;
		return control_.ioctl(SetDefaultRequestFnAbs, &entry) == 0;
	}

	// StartZT2 for bdev; the session is then served by a thread of this
	// process and its snapshot disk opened.
	bool start(struct block_device *bdev, int mode, Session *s)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(bdev->bd_dev);
		ssr->minor = (int)MINOR(bdev->bd_dev);
		ssr->mode = mode;
		std::string prefix = tmp_dir() + "/cow_bench_" + std::to_string(getpid()) + "_" + std::to_string(serial_++);
		snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", prefix.c_str());
		Clock::time_point t0 = Clock::now();
		int ret = control_.ioctl(StartZT2, ssr.get());
		double took = std::chrono::duration<double>(Clock::now() - t0).count();
		if (ret || !(ssr->mode & SESSION_STARTED)) {
			fail("StartZT2 refused", ret);
			return false;
		}
		start_ms.add(took * 1e3);
		freeze_ms.add((double)ssr->sec_froze * 1e3 + (double)ssr->nsec_froze / 1e6);
		s->id = ssr->id;
		s->backing = prefix + ".cow_ztk" + std::to_string(s->id);
		if (mode & USER_SPACE_FILE && !serve(s))
			return false;
		s->fd = sys_open(("/dev/ztk" + std::to_string(s->id)).c_str(), O_RDONLY);
		if (s->fd < 0) {
			fail("cannot open the snapshot disk", errno);
			return false;
		}
		return true;
	}

	bool stop(Session *s)
	{
		if (s->fd >= 0)
			sys_close(s->fd);
		s->fd = -1;
		struct snap_shot_request stop = {};
		stop.id = s->id;
		int ret = control_.ioctl(StopZT, &stop);
		if (ret)
			fail("StopZT refused", ret);
		if (s->service && s->service->join() != 0)
			fail("the service thread failed");
		s->service.reset();
		unlink(s->backing.c_str());
		return ret == 0;
	}

	// Drains every queued change record; the number drained.
	u64 drain(double *seconds)
	{
		std::vector<struct change_record_usr_v2> slots(65536);
		u64 total = 0;
		Clock::time_point t0 = Clock::now();
		for (;;) {
			struct change_recrod_request_v2 crr = {.size = (s32)slots.size(), .tracking = 0, .inqueue = 0,
							       .cru = slots.data()};
			control_.unblock_change_records();
			int n = control_.ioctl(GetChangedRecordsV2, &crr);
			if (n < 0) {
				fail("GetChangedRecordsV2 failed", n);
				break;
			}
			if (!crr.tracking)
				fail("change tracking reported lost");
			total += (u64)n;
			if (crr.inqueue == 0 && n < (int)slots.size())
				break;
		}
		*seconds = std::chrono::duration<double>(Clock::now() - t0).count();
		return total;
	}

	Series start_ms, freeze_ms;

private:
	bool serve(Session *s)
	{
		s->buffer = std::make_unique<UserMapping>(BUFFER_BYTES / PAGE_SIZE, PROT_READ | PROT_WRITE);
		std::string name = s->backing;
		int id = s->id;
		u64 addr = (u64)(unsigned long)s->buffer->user();
		s->service = start_thread([id, name, addr]() -> int {
			ztk::ControlDevice own;
			if (own.open())
				return -1;
			struct vx_thread_info ti = {.id = 0, .session_id = id, .file_fd = -1, .buffer_size = BUFFER_BYTES,
						    .user_addr = addr};
			ti.file_fd = sys_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (ti.file_fd < 0)
				return -2;
			int ret = own.ioctl(RunIOThread, &ti);
			sys_close(ti.file_fd);
			return ret;
		});
		struct snap_shot_request wait = {};
		wait.id = s->id;
		if (control_.ioctl(ThreadWaitTimeout, &wait)) {
			fail("the service thread did not start");
			return false;
		}
		return true;
	}
	static std::string tmp_dir()
	{
		const char *t = getenv("TMPDIR");
		return t && *t ? t : "/tmp";
	}

	const Options &opts_;
	ztk::ControlDevice control_;
	int serial_ = 0;
};

// The bdev of a file open in this process.
struct block_device *fd_bdev(int fd)
{
	struct file *f = fget((unsigned)fd);
	if (!f)
		return nullptr;
	struct block_device *bdev = file_bdev(f);
	fput(f);
	return bdev;
}

// What the device held before a pass, for the blocks of the sample.
std::map<u64, std::string> capture(EmulatedDisk *disk, const std::vector<u64> &blocks)
{
	std::map<u64, std::string> out;
	for (u64 b : blocks)
		out[b] = disk->read_bytes(PART_START + b * BS, BS);
	return out;
}

// The snapshot disk must still show what was captured; returns how many
// of the sampled blocks the pass did overwrite on the source.
int verify_snapshot(const Session &s, EmulatedDisk *disk, const std::map<u64, std::string> &before)
{
	UserMapping buf(1, PROT_READ | PROT_WRITE);
	int overwritten = 0;
	for (const auto &[blk, old] : before) {
		if (sys_pread(s.fd, buf.user(), BS, (off_t)(blk * BS)) != (ssize_t)BS) {
			fail("snapshot read failed", (long long)blk);
			continue;
		}
		if (std::memcmp(buf.data(), old.data(), BS) != 0)
			fail("snapshot block differs from the source at the snapshot", (long long)blk);
		if (disk->read_bytes(PART_START + blk * BS, BS) != old)
			overwritten++;
	}
	return overwritten;
}

// ---- the cases -----------------------------------------------------------------

struct WriteFigures {
	// case -> writers -> ratios; and the IOPS behind them for the 16-session case
	std::map<std::string, std::map<unsigned, Series>> ratio;
	std::map<std::string, std::map<unsigned, std::vector<double>>> iops;
	std::map<unsigned, Series> base;	// IOPS of the unhooked twin
	// partition -> writers -> the hooked disk against its twin before any hook
	std::map<int, std::map<unsigned, Series>> twin;

	// A ratio against the twin, as a ratio against the hooked disk itself unhooked.
	void add_ratio(const std::string &name, int part, unsigned writers, double ratio)
	{
		double own = twin[part][writers].median();
		this->ratio[name][writers].add(own > 0 ? ratio / own : ratio);
	}
};

class Bench {
public:
	Bench(const Options &opts, Agent &agent) : opts_(opts), agent_(agent) {}

	// The twins are built alike, yet one may run some percent faster than
	// the other for a whole run (each has its own hardware-queue threads
	// and memory), while two measurements of one disk agree closely. So
	// before anything is hooked, each partition the write cases use is
	// measured on the disk to be hooked against its twin, in the order
	// the cases use (twin, disk, twin); the cases' ratios are divided by
	// the median, which makes them ratios against the hooked disk itself.
	void calibrate(Disk &d, WriteFigures &f)
	{
		for (int rep = 0; rep < opts_.reps; rep++)
			for (unsigned t : opts_.writers)
				for (int part : {1, 2}) {
					u64 bytes = part == 1 ? SNAP_PART : CT_PART;
					double base = random_writes(d.plain->bdev(part), bytes, t, opts_.seconds, word());
					double own = random_writes(d.hooked->bdev(part), bytes, t, opts_.seconds, word());
					base = (base + random_writes(d.plain->bdev(part), bytes, t, opts_.seconds, word())) / 2;
					f.twin[part][t].add(own / base);
				}
	}

	void change_tracking_only(Disk &d, WriteFigures &f)
	{
		Session s;
		// A tracked session that ends at once leaves its tracker behind.
		if (!agent_.start(d.hooked->bdev(2), USER_SPACE_FILE | CHANGE_TRACKING, &s) || !agent_.stop(&s))
			return;
		double unused;
		agent_.drain(&unused);
		for (int rep = 0; rep < opts_.reps; rep++)
			for (unsigned t : opts_.writers) {
				double base = random_writes(d.plain->bdev(2), CT_PART, t, opts_.seconds, word());
				double ios = 0;
				u64 writes = count_writes(d.hooked, [&] {
					ios = random_writes(d.hooked->bdev(2), CT_PART, t, opts_.seconds, word());
				});
				base = (base + random_writes(d.plain->bdev(2), CT_PART, t, opts_.seconds, word())) / 2;
				f.base[t].add(base);
				double secs = 0;
				u64 records = agent_.drain(&secs);
				if (records != writes)
					fail("records drained differ from the writes done", (long long)records - (long long)writes);
				drained_ += records;
				drain_secs_ += secs;
				f.add_ratio("change tracking only", 2, t, ios / base);
			}
	}

	void rewrites(Disk &d, WriteFigures &f, int sessions)
	{
		std::vector<Session> ss(sessions);
		for (auto &s : ss)
			if (!agent_.start(d.hooked->bdev(1), USER_SPACE_FILE, &s))
				return;
		write_range(d.hooked->bdev(1), REWRITE_BYTES, word());
		const char *name = sessions == 1 ? "rewrite of copied blocks" : "rewrite, 16 sessions";
		for (int rep = 0; rep < opts_.reps; rep++)
			for (unsigned t : opts_.writers) {
				if (sessions > 1 && t != SIXTEEN)
					continue;
				double base = random_writes(d.plain->bdev(1), REWRITE_BYTES, t, opts_.seconds, word());
				double ios = random_writes(d.hooked->bdev(1), REWRITE_BYTES, t, opts_.seconds, word());
				base = (base + random_writes(d.plain->bdev(1), REWRITE_BYTES, t, opts_.seconds, word())) / 2;
				f.add_ratio(name, 1, t, ios / base);
				f.iops[name][t].push_back(ios);
			}
		for (auto &s : ss)
			agent_.stop(&s);
	}

	void first_writes(Disk &d, WriteFigures &f, int sessions)
	{
		const char *name = sessions == 1 ? "first write (copy-out)" : "first write, 16 sessions";
		for (int rep = 0; rep < opts_.reps; rep++)
			for (unsigned t : opts_.writers) {
				if (sessions > 1 && t != SIXTEEN)
					continue;
				std::vector<Session> ss(sessions);
				bool ok = true;
				for (auto &s : ss)
					ok = ok && agent_.start(d.hooked->bdev(1), USER_SPACE_FILE, &s);
				if (!ok)
					return;
				FirstWritePass pass(t, SNAP_PART, 77 + rep * 31 + t);
				auto before = capture(d.hooked, pass.sample());
				double base = random_writes(d.plain->bdev(1), SNAP_PART, t, opts_.seconds, word());
				double ios = pass.run(d.hooked->bdev(1), opts_.seconds, word());
				// Checked before the second baseline: each session's service
				// thread serves the sample's copied blocks after the copies
				// queued before them, so none still stores copies while the
				// twin is measured.
				for (auto &s : ss)
					if (verify_snapshot(s, d.hooked, before) == 0)
						fail("the sample held no overwritten block");
				base = (base + random_writes(d.plain->bdev(1), SNAP_PART, t, opts_.seconds, word())) / 2;
				verified_ += (long)(before.size() * ss.size());
				f.add_ratio(name, 1, t, ios / base);
				f.iops[name][t].push_back(ios);
				for (auto &s : ss)
					agent_.stop(&s);
			}
	}

	// Snapshot reads against reads of the unhooked twin, all 1 MiB.
	void reads(Disk &d, std::map<std::string, Series> &r)
	{
		Session s;
		if (!agent_.start(d.hooked->bdev(1), USER_SPACE_FILE, &s))
			return;
		std::string image = d.hooked->read_bytes(PART_START, 2 * READ_BYTES);
		write_range(d.hooked->bdev(1), READ_BYTES, word());
		struct block_device *snap = fd_bdev(s.fd);
		int plain_fd = sys_open(("/dev/" + d.plain->name() + "1").c_str(), O_RDONLY);
		if (!snap || plain_fd < 0) {
			fail("cannot open the disks for reading");
			return;
		}
		for (int rep = 0; rep < opts_.reps; rep++) {
			double base = sequential_bio_reads(d.plain->bdev(1), READ_BYTES, READ_BYTES, opts_.seconds);
			base = (base + sequential_bio_reads(d.plain->bdev(1), READ_BYTES, READ_BYTES, opts_.seconds)) / 2;
			r["snapshot bios, unchanged blocks"].add(
				sequential_bio_reads(snap, READ_BYTES, READ_BYTES, opts_.seconds) / base);
			r["snapshot bios, copied blocks"].add(sequential_bio_reads(snap, 0, READ_BYTES, opts_.seconds) / base);
			r["snapshot pread, unchanged blocks"].add(
				sequential_preads(s.fd, READ_BYTES, READ_BYTES, opts_.seconds) / base);
			r["snapshot pread, copied blocks"].add(sequential_preads(s.fd, 0, READ_BYTES, opts_.seconds) / base);
			r["source pread vs bios"].add(sequential_preads(plain_fd, READ_BYTES, READ_BYTES, opts_.seconds) /
						      base);
			base_read_mibs_.add(base);
		}
		// What was read must be the image at the snapshot.
		UserMapping buf(MiB / PAGE_SIZE, PROT_READ | PROT_WRITE);
		for (u64 off = 0; off < 2 * READ_BYTES; off += MiB)
			if (sys_pread(s.fd, buf.user(), MiB, (off_t)off) != (ssize_t)MiB ||
			    std::memcmp(buf.data(), image.data() + off, MiB) != 0)
				fail("snapshot read differs from the image at the snapshot", (long long)off);
		sys_close(plain_fd);
		agent_.stop(&s);
	}

	// A session on a 16 TiB device: untouched, then with one block written
	// in each of TOUCHED_REGIONS consecutive regions of 128 MiB, twice. The
	// first batch pays what the first touch costs once (spare pages, the
	// directory leaf of the range); the second, next to it, what each
	// further region costs.
	struct Memory {
		double untouched = 0, first_touch = 0, per_region = 0, chunk_map = 0;
	};
	void memory(EmulatedDisk *huge, Memory *out)
	{
		long before = memory_in_use();
		Session s;
		if (!agent_.start(huge->bdev(1), USER_SPACE_FILE, &s))
			return;
		long started = memory_in_use();
		long first = touch_regions(huge, s, 0);
		long first_nodes = chunk_map_bytes();
		long second = touch_regions(huge, s, TOUCHED_REGIONS);
		long nodes = chunk_map_bytes() - first_nodes;
		agent_.stop(&s);
		out->untouched = (double)(started - before);
		out->per_region = (double)(second - first) / TOUCHED_REGIONS;
		out->first_touch = (double)(first - started) - out->per_region * TOUCHED_REGIONS;
		out->chunk_map = (double)nodes / TOUCHED_REGIONS;
	}

	double drain_rate() const { return drain_secs_ > 0 ? (double)drained_ / drain_secs_ : 0; }
	long verified() const { return verified_; }
	const Series &base_read_mibs() const { return base_read_mibs_; }

private:
	// One block written in each of TOUCHED_REGIONS regions from region
	// from on; the memory in use once the service thread stored them.
	long touch_regions(EmulatedDisk *huge, const Session &s, int from)
	{
		WriterPage page;
		page.fill(word());
		for (int i = from; i < from + TOUCHED_REGIONS; i++)
			if (write_block(huge->bdev(1), (u64)i * REGION_BYTES + (u64)(i % 7) * BS, page.page))
				fail("write failed");
		// A snapshot read queues behind the copies: once it is back,
		// the service thread has stored them and freed their pages.
		UserMapping buf(1, PROT_READ | PROT_WRITE);
		int last = from + TOUCHED_REGIONS - 1;
		if (sys_pread(s.fd, buf.user(), BS, (off_t)((u64)last * REGION_BYTES + (u64)(last % 7) * BS)) != BS)
			fail("snapshot read failed");
		return memory_in_use();
	}
	u64 word() { return (u64)++words_ << 32; }
	// Writes the disk saw while fn ran.
	static u64 count_writes(EmulatedDisk *disk, const std::function<void()> &fn)
	{
		long before = disk->stats().writes;
		fn();
		return (u64)(disk->stats().writes - before);
	}

	const Options &opts_;
	Agent &agent_;
	u64 words_ = 0;
	u64 drained_ = 0;
	double drain_secs_ = 0;
	long verified_ = 0;
	Series base_read_mibs_;
};

// ---- the report ------------------------------------------------------------------

struct Goal {
	std::string what;
	double value;
	double target;
	bool at_most;	// the value must not exceed the target
	std::string unit;
	bool measured;	// false when the run left its case out
};

void print_goals(const std::vector<Goal> &goals)
{
	printf("\n%-58s %14s %12s  %s\n", "goal (RAM disk, 16 writers unless stated)", "measured", "target", "");
	for (const Goal &g : goals) {
		bool met = g.at_most ? g.value <= g.target : g.value >= g.target;
		char value[32], target[32];
		snprintf(value, sizeof(value), "%.2f%s", g.value, g.unit.c_str());
		snprintf(target, sizeof(target), "%s %.2f%s", g.at_most ? "<=" : ">=", g.target, g.unit.c_str());
		printf("%-58s %14s %12s  %s\n", g.what.c_str(), g.measured ? value : "-", target,
		       !g.measured ? "not run" : met ? "met" : "NOT MET");
	}
}

// The writer counts of a comma-separated list, those the table has.
std::vector<unsigned> writer_counts(const char *list)
{
	std::vector<unsigned> out;
	for (unsigned t : all_thread_counts)
		if (strstr(("," + std::string(list) + ",").c_str(), ("," + std::to_string(t) + ",").c_str()))
			out.push_back(t);
	return out;
}

Options parse_options(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		if (!strncmp(argv[i], "--seconds=", 10))
			o.seconds = std::max(0.01, atof(argv[i] + 10));
		else if (!strncmp(argv[i], "--reps=", 7))
			o.reps = std::max(1, atoi(argv[i] + 7));
		else if (!strncmp(argv[i], "--cases=", 8))
			o.cases = argv[i] + 8;
		else if (!strncmp(argv[i], "--writers=", 10))
			o.writers = writer_counts(argv[i] + 10);
	}
	return o;
}

EmulatedDisk *add_disk(Machine &m, const std::string &name, const std::string &image, u64 bytes,
		       std::vector<PartitionSpec> parts)
{
	EmulatedDiskOptions o{.name = name, .size = bytes, .image_path = image, .queue_depth = 128, .hw_queues = 4,
			      .partitions = std::move(parts)};
	int err = 0;
	EmulatedDisk *d = image.empty() ? add_ram_disk(m, o, &err) : add_image_disk(m, o, &err);
	if (!d)
		fail("cannot add a disk", err);
	return d;
}

bool mount_bare(Disk &d, EmulatedDisk *disk)
{
	for (int p = 1; disk->bdev(p); p++) {
		struct super_block *sb = mount(disk->bdev(p), &bench_fs, BS, nullptr);
		if (IS_ERR(sb)) {
			fail("cannot mount", PTR_ERR(sb));
			return false;
		}
		d.mounts.push_back(sb);
	}
	return true;
}

void unmount_all(Disk &d)
{
	for (struct super_block *sb : d.mounts)
		unmount(sb);
	d.mounts.clear();
}

std::string image_path(const std::string &name)
{
	const char *t = getenv("TMPDIR");
	return std::string(t && *t ? t : "/tmp") + "/cow_bench_" + std::to_string(getpid()) + "_" + name + ".img";
}

} // namespace

int main(int argc, char **argv)
{
	Options opts = parse_options(argc, argv);
	std::vector<PartitionSpec> parts = {{PART_START, SNAP_PART}, {PART_START + SNAP_PART, CT_PART}};
	std::vector<std::string> images = {image_path("sdc"), image_path("sdd")};
	int rc = 0;
	{
		Machine machine;
		if (machine.load_module("ztkdriver")) {
			fprintf(stderr, "cow_bench: cannot load ztkdriver\n%s", machine.log_text().c_str());
			return 1;
		}
		Disk ram{add_disk(machine, "sda", "", DISK_BYTES, parts), add_disk(machine, "sdb", "", DISK_BYTES, parts),
			 "RAM disk"};
		Disk img{add_disk(machine, "sdc", images[0], DISK_BYTES, parts),
			 add_disk(machine, "sdd", images[1], DISK_BYTES, parts), "image-file disk"};
		Disk huge{add_disk(machine, "sde", "", HUGE_BYTES, {{PART_START, HUGE_BYTES - 2 * MiB}}), nullptr,
			  "16 TiB RAM disk"};
		if (failures || !mount_bare(ram, ram.hooked) || !mount_bare(ram, ram.plain) || !mount_bare(img, img.hooked) ||
		    !mount_bare(img, img.plain) || !mount_bare(huge, huge.hooked))
			return 1;
		// Every block of the workload disks written once, so that no
		// measurement pays for the hardware's first touch.
		for (Disk *d : {&ram, &img})
			for (EmulatedDisk *e : {d->hooked, d->plain})
				for (int p = 1; p <= 2; p++)
					write_range(e->bdev(p), bdev_nr_bytes(e->bdev(p)), 0x5a5a5a5a00000000ULL);

		WriteFigures ram_w, img_w;
		std::map<std::string, Series> reads;
		Bench::Memory mem;
		double drain_rate = 0;
		Series start_ms, freeze_ms, base_mibs;
		long verified = 0;
		UserThreadRef agent_main = machine.start_process(
			[&]() -> int {
				Agent agent(opts);
				if (!agent.open()) {
					fail("cannot open the control device");
					return 1;
				}
				Bench bench(opts, agent);
				for (auto [d, f] : {std::pair{&ram, &ram_w}, std::pair{&img, &img_w}}) {
					if (!opts.wants("writes") && !opts.wants("tracking"))
						break;
					bench.calibrate(*d, *f);
					bench.change_tracking_only(*d, *f);
					if (!opts.wants("writes"))
						continue;
					bench.rewrites(*d, *f, 1);
					bench.first_writes(*d, *f, 1);
				}
				if (opts.wants("sixteen")) {
					bench.first_writes(ram, ram_w, SIXTEEN);
					bench.rewrites(ram, ram_w, SIXTEEN);
				}
				if (opts.wants("reads"))
					bench.reads(ram, reads);
				if (opts.wants("memory"))
					bench.memory(huge.hooked, &mem);
				drain_rate = bench.drain_rate();
				verified = bench.verified();
				start_ms = agent.start_ms;
				freeze_ms = agent.freeze_ms;
				base_mibs = bench.base_read_mibs();
				return 0;
			},
			{.comm = "orv-agent"});
		if (agent_main->join())
			rc = 1;

		printf("driver overhead: 4 KiB random writes, every bio waited for, %.2f s per measurement, %d repetitions, "
		       "%u cores\n", opts.seconds, opts.reps, std::thread::hardware_concurrency());
		printf("ratios against the same disk without the driver's hook, median [lowest-highest]: each measured "
		       "against an unhooked twin and divided by the twin factor, the disk's own speed against its twin "
		       "before any hook\n\n");
		const char *cases[] = {"change tracking only", "rewrite of copied blocks", "first write (copy-out)"};
		for (auto [d, f] : {std::pair{&ram, &ram_w}, std::pair{&img, &img_w}}) {
			printf("%-30s %22s %22s %22s\n", d->kind, "1 writer", "4 writers", "16 writers");
			for (const char *c : cases)
				printf("%-30s %22s %22s %22s\n", c, ratio_text(f->ratio[c][1]).c_str(),
				       ratio_text(f->ratio[c][4]).c_str(), ratio_text(f->ratio[c][16]).c_str());
			printf("%-30s %22.0f %22.0f %22.0f\n", "(baseline IOPS, no hook)", f->base[1].median(),
			       f->base[4].median(), f->base[16].median());
			for (int part : {1, 2})
				printf("(twin factor, partition %d)     %22s %22s %22s\n", part,
				       ratio_text(f->twin[part][1]).c_str(), ratio_text(f->twin[part][4]).c_str(),
				       ratio_text(f->twin[part][16]).c_str());
			printf("\n");
		}
		// Sixteen sessions against one, repetition by repetition.
		auto vs_one = [&](const char *many, const char *one) {
			Series s;
			auto &m = ram_w.iops[many][SIXTEEN], &o = ram_w.iops[one][SIXTEEN];
			for (size_t i = 0; i < std::min(m.size(), o.size()); i++)
				s.add(m[i] / o[i]);
			return s;
		};
		Series sixteen_first = vs_one("first write, 16 sessions", "first write (copy-out)");
		Series sixteen_rewrite = vs_one("rewrite, 16 sessions", "rewrite of copied blocks");
		printf("%-44s %22s\n", "sixteen sessions vs one, 16 writers", "RAM disk");
		printf("%-44s %22s\n", "first writes", ratio_text(sixteen_first).c_str());
		printf("%-44s %22s\n\n", "rewrites", ratio_text(sixteen_rewrite).c_str());

		printf("%-44s %22s   (source bios: %.0f MiB/s)\n", "1 MiB sequential reads vs source bios", "RAM disk",
		       base_mibs.median());
		for (auto &[name, s] : reads)
			printf("%-44s %22s\n", name.c_str(), ratio_text(s).c_str());
		printf("\nchange-record drain: %.2f M records/s\n", drain_rate / 1e6);
		printf("session start: median %.1f ms, longest %.1f ms; freeze window: median %.2f ms, longest %.2f ms "
		       "(%zu starts)\n", start_ms.median(), start_ms.hi(), freeze_ms.median(), freeze_ms.hi(),
		       start_ms.v.size());
		printf("memory of a session on a 16 TiB device: %.0f KiB untouched; %.0f KiB once at the first touch "
		       "(spare pages, the directory leaf of each 64 GiB in use); then %.0f bytes per further 128 MiB "
		       "region written (%d regions, one block each), %.0f of them the backing file's chunk map\n",
		       mem.untouched / 1024, mem.first_touch / 1024, mem.per_region, TOUCHED_REGIONS, mem.chunk_map);
		printf("snapshot blocks verified after first-write passes: %ld\n", verified);

		auto ratio_goal = [](const char *what, const Series &s, double target) {
			return Goal{what, s.median(), target, false, "x", !s.v.empty()};
		};
		bool memory_run = opts.wants("memory");
		std::vector<Goal> goals = {
			ratio_goal("change tracking only", ram_w.ratio["change tracking only"][16], 0.95),
			ratio_goal("rewrite of copied blocks", ram_w.ratio["rewrite of copied blocks"][16], 0.9),
			ratio_goal("first write", ram_w.ratio["first write (copy-out)"][16], 0.45),
			ratio_goal("sixteen sessions vs one, first writes", sixteen_first, 0.8),
			ratio_goal("sixteen sessions vs one, rewrites", sixteen_rewrite, 0.8),
			ratio_goal("snapshot read, unchanged blocks (1 MiB bios)", reads["snapshot bios, unchanged blocks"], 0.8),
			ratio_goal("snapshot read, copied blocks (1 MiB bios)", reads["snapshot bios, copied blocks"], 0.5),
			ratio_goal("block device read through its file (pread vs bios)", reads["source pread vs bios"], 0.8),
			{"change-record drain", drain_rate / 1e6, 2.0, false, " M/s", drain_rate > 0},
			{"freeze window (longest)", freeze_ms.hi(), 10.0, true, " ms", !freeze_ms.v.empty()},
			{"session memory, untouched 16 TiB device", mem.untouched / MiB, 1.0, true, " MiB", memory_run},
			{"block maps per further 128 MiB region (chunk map aside)", (mem.per_region - mem.chunk_map) / PAGE_SIZE, 1.0,
			 true, " pages", memory_run},
		};
		print_goals(goals);

		for (Disk *d : {&ram, &img, &huge})
			unmount_all(*d);
		machine.shutdown();
		if (report_count()) {
			for (auto &r : take_reports())
				fprintf(stderr, "cow_bench: model check fired: [%s] %s\n", r.check.c_str(), r.text.c_str());
			rc = 1;
		}
	}
	for (auto &i : images)
		unlink(i.c_str());
	if (long n = failures.load()) {
		fprintf(stderr, "cow_bench: %ld failure(s): the figures are not valid\n", n);
		rc = 1;
	}
	return rc;
}
