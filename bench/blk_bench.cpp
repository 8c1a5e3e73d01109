// Baseline of the block layer without the driver: 4 KiB random writes and
// reads and 1 MiB sequential writes and reads through submit_bio on a RAM disk,
// each waited for, with 1, 4 and 16 threads, next to a plain memcpy of the
// same data. The ratio column (memcpy rate / submit_bio rate) is the cost
// of the submission loop and the emulated hardware; the driver's overhead
// ratios are measured against these numbers.
//
//   blk_bench [--seconds=S]   S: time per measurement (default 0.15)
#include "bench/thread_runner.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"

using namespace kmodel;
using bench::run_threads;
using Clock = std::chrono::steady_clock;

namespace {

constexpr u64 DISK_BYTES = 64ull << 20;

// I/Os that failed; a run with any is not a measurement.
std::atomic<long> io_errors{0};

enum class Pattern { random_write, random_read, sequential_write, sequential_read };

bool is_random(Pattern p)
{
	return p == Pattern::random_write || p == Pattern::random_read;
}

bool is_read(Pattern p)
{
	return p == Pattern::random_read || p == Pattern::sequential_read;
}

struct Workload {
	const char *name;
	Pattern pattern;
	size_t io_bytes;
};

const Workload workloads[] = {
	{"4 KiB random write", Pattern::random_write, 4096},
	{"4 KiB random read", Pattern::random_read, 4096},
	{"1 MiB sequential write", Pattern::sequential_write, 1 << 20},
	{"1 MiB sequential read", Pattern::sequential_read, 1 << 20},
};

// Where the i-th I/O of a thread goes, in bytes from the start.
struct Placement {
	Pattern pattern;
	size_t io_bytes;
	unsigned thread;
	unsigned threads;
	u64 rng;

	u64 next(u64 i)
	{
		u64 slots = DISK_BYTES / io_bytes;
		if (is_random(pattern)) {
			rng ^= rng << 13;
			rng ^= rng >> 7;
			rng ^= rng << 17;
			return (rng % slots) * io_bytes;
		}
		u64 share = std::max<u64>(1, slots / threads);
		return ((u64)thread * share + i % share) * io_bytes;
	}
};

// Writes the whole disk once, so that no measurement pays for the
// hardware's first touch of its memory.
void warm_up(struct block_device *bdev, std::vector<struct page *> &pages)
{
	for (u64 off = 0; off < DISK_BYTES; off += 1 << 20) {
		struct bio *bio = bio_alloc(bdev, (unsigned short)pages.size(), REQ_OP_WRITE, GFP_NOIO);
		bio->bi_iter.bi_sector = off >> SECTOR_SHIFT;
		for (struct page *page : pages)
			__bio_add_page(bio, page, PAGE_SIZE, 0);
		if (submit_bio_wait(bio))
			io_errors++;
		bio_put(bio);
	}
}

struct ThreadBuffers {
	std::vector<struct page *> pages;	// one I/O's worth, for the bios
	std::vector<u8> host;			// the same for memcpy
};

double bio_rate(struct block_device *bdev, const Workload &w, unsigned threads, double seconds,
		std::vector<ThreadBuffers> &bufs)
{
	std::vector<Placement> places;
	for (unsigned t = 0; t < threads; t++)
		places.push_back({w.pattern, w.io_bytes, t, threads, 0x9e3779b97f4a7c15ULL * (t + 1)});
	blk_opf_t op = is_read(w.pattern) ? REQ_OP_READ : REQ_OP_WRITE;
	unsigned short nr = (unsigned short)(w.io_bytes / PAGE_SIZE);
	return run_threads(threads, seconds, [&](unsigned t, u64 i) {
		struct bio *bio = bio_alloc(bdev, nr, op, GFP_NOIO);
		bio->bi_iter.bi_sector = places[t].next(i) >> SECTOR_SHIFT;
		for (unsigned p = 0; p < nr; p++)
			__bio_add_page(bio, bufs[t].pages[p], PAGE_SIZE, 0);
		if (submit_bio_wait(bio))
			io_errors++;
		bio_put(bio);
		return true;
	});
}

double memcpy_rate(std::vector<u8> &target, const Workload &w, unsigned threads, double seconds,
		   std::vector<ThreadBuffers> &bufs)
{
	std::vector<Placement> places;
	for (unsigned t = 0; t < threads; t++)
		places.push_back({w.pattern, w.io_bytes, t, threads, 0x9e3779b97f4a7c15ULL * (t + 1)});
	bool read = is_read(w.pattern);
	return run_threads(threads, seconds, [&](unsigned t, u64 i) {
		u8 *place = target.data() + places[t].next(i);
		if (read)
			memcpy(bufs[t].host.data(), place, w.io_bytes);
		else
			memcpy(place, bufs[t].host.data(), w.io_bytes);
		return true;
	});
}

std::string rate_text(double ios_per_sec, size_t io_bytes)
{
	char buf[64];
	if (io_bytes >= (1 << 20))
		snprintf(buf, sizeof(buf), "%.0f MiB/s", ios_per_sec * (double)io_bytes / (1 << 20));
	else
		snprintf(buf, sizeof(buf), "%.0f IOPS", ios_per_sec);
	return buf;
}

double parse_seconds(int argc, char **argv)
{
	double seconds = 0.15;
	for (int i = 1; i < argc; i++)
		if (!strncmp(argv[i], "--seconds=", 10))
			seconds = std::max(0.01, atof(argv[i] + 10));
	return seconds;
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = parse_seconds(argc, argv);
	const unsigned thread_counts[] = {1, 4, 16};
	int rc = 0;
	{
		Machine machine;
		int err = 0;
		EmulatedDisk *disk = add_ram_disk(machine, {.name = "sda", .size = DISK_BYTES, .queue_depth = 128,
							   .hw_queues = 4}, &err);
		if (!disk) {
			fprintf(stderr, "blk_bench: cannot add the RAM disk: %d\n", err);
			return 1;
		}
		std::vector<u8> target(DISK_BYTES, 0x5a);
		std::vector<ThreadBuffers> bufs(16);
		for (auto &b : bufs) {
			for (size_t p = 0; p < (1 << 20) / PAGE_SIZE; p++) {
				struct page *page = alloc_page(GFP_KERNEL);
				memset(page_address(page), 0xa5, PAGE_SIZE);
				b.pages.push_back(page);
			}
			b.host.assign(1 << 20, 0xa5);
		}

		warm_up(disk->bdev(), bufs[0].pages);
		printf("block layer baseline: RAM disk of %llu MiB, every I/O waited for, %.2f s per measurement\n\n",
		       (unsigned long long)(DISK_BYTES >> 20), seconds);
		printf("%-24s %7s %16s %16s %10s\n", "workload", "threads", "submit_bio", "memcpy", "ratio");
		for (const Workload &w : workloads) {
			for (unsigned threads : thread_counts) {
				double bio = bio_rate(disk->bdev(), w, threads, seconds, bufs);
				double mem = memcpy_rate(target, w, threads, seconds, bufs);
				printf("%-24s %7u %16s %16s %9.1fx\n", w.name, threads, rate_text(bio, w.io_bytes).c_str(),
				       rate_text(mem, w.io_bytes).c_str(), bio > 0 ? mem / bio : 0.0);
			}
		}
		for (auto &b : bufs)
			for (struct page *page : b.pages)
				__free_page(page);
		if (long n = io_errors.load()) {
			fprintf(stderr, "blk_bench: %ld I/O(s) failed\n", n);
			rc = 1;
		}
		machine.shutdown();
		if (report_count()) {
			for (auto &r : take_reports())
				fprintf(stderr, "blk_bench: model check fired: [%s] %s\n", r.check.c_str(), r.text.c_str());
			rc = 1;
		}
	}
	return rc;
}
