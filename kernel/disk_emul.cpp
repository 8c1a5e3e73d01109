// Emulated disks: the medium (sparse RAM chunks or an image file), the
// hardware queues with their completion threads, and injected latency and
// errors.
#include "kernel/disk_emul.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include <array>
#include <deque>
#include <fcntl.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

// Runs bios against an emulated medium and completes them as a disk would. A submitted bio first
// takes one of queue_depth slots, then is either executed at once by the submitter or put on a
// hardware queue chosen by pid, whose thread waits for the due time. Execution checks range and
// injected errors and moves the data; completion ends the bio and frees the slot, possibly on
// another running task. The slot count is what teardown waits on, so it must be released last. RAM
// chunks, error rules, slots and statistics each have their own locks.
#define SCSI_DISK0_MAJOR 8

namespace kmodel {

namespace {

constexpr u64 CHUNK = 64 * 1024;

// Disks on the shared major 8 take slots of 16 minors.
std::mutex sd_slots_lock;
std::set<int> sd_slots;

struct Pending {
	struct bio *bio;
	u64 due_ns;			// model time at which the hardware finishes it
};

// Setting stop does not discard work: the thread leaves only once items is empty as well.
struct HwQueue {
	std::mutex lock;
	std::condition_variable cv;
	std::vector<Pending> items;	// FIFO
	bool stop = false;
	std::thread thread;
	pid_t pid = 0;
};

} // namespace

struct EmulatedDiskHost {
	EmulatedDiskOptions opts;
	struct gendisk *disk = nullptr;
	int sd_slot = -1;

	// The medium. Hardware queues work on it in parallel: the table of RAM
	// chunks has a reader-writer lock (exclusive only to add or drop a
	// chunk), and a chunk's bytes are copied under one of a set of stripe
	// locks. An image file needs neither: pread and pwrite are atomic.
	std::shared_mutex table_lock;
	std::unordered_map<u64, std::unique_ptr<u8[]>> chunks;	// RAM: CHUNK bytes each, absent = zeroes
	std::array<std::mutex, 64> stripes;
	int fd = -1;						// image file

	// Chunks 64 apart share a lock: those at byte 0 and at 4 MiB both use stripe 0. Sharing costs
	// only waiting, as a piece never holds two stripes.
	std::mutex &stripe_of(u64 base) { return stripes[(base / CHUNK) % stripes.size()]; }

	// Injected errors and latency.
	mutable std::mutex rules_lock;
	// Ordered by id, so when several rules match a bio, the oldest one is used.
	std::map<int, IoErrorRule> rules;
	int next_rule = 1;
	std::atomic<u64> latency_us{0};
	std::atomic<Completion> completion{Completion::irq_thread};

	// Hardware queues and the submitters waiting for a free slot. Slots
	// are taken and given back with atomic steps, as tags are; the lock
	// guards only the waiters, whose number a release reads after giving
	// its slot back and a waiter writes before it tries again, so that
	// either the waiter finds the slot or the release finds the waiter.
	std::vector<std::unique_ptr<HwQueue>> queues;
	std::atomic<long> in_flight{0};
	std::mutex depth_lock;
	std::vector<struct task_struct *> depth_waiters;
	std::atomic<size_t> nr_depth_waiters{0};

	// Counters of EmulatedDiskStats, each counted on its own.
	struct Counters {
		std::atomic<long> reads{0}, writes{0}, flushes{0}, fua_writes{0}, discards{0}, write_zeroes{0},
			errors{0}, max_in_flight{0};
	} stats;

	std::vector<struct block_device *> parts;	// [partno]
};

namespace {

// ---------------------------------------------------------------------------
// The medium.

// Calls fn(chunk base, offset in chunk, length) for each RAM chunk that a
// byte range touches, in order.
template <class Fn> void for_each_chunk_piece(u64 off, size_t len, Fn &&fn)
{
	while (len) {
		u64 base = off / CHUNK * CHUNK;
		size_t in = (size_t)(off - base);
		size_t n = std::min(len, (size_t)(CHUNK - in));
		fn(base, in, n);
		off += n;
		len -= n;
	}
}

// Image file I/O: false when the host file fails. Bytes past its end read
// as zeroes.
bool image_read(int fd, u64 off, u8 *buf, size_t len)
{
	size_t done = 0;
	while (done < len) {
		// pread may return fewer bytes than asked, so the loop goes on from what has arrived.
		ssize_t n = pread(fd, buf + done, len - done, (off_t)(off + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0) {
			memset(buf + done, 0, len - done);
			break;
		}
		done += (size_t)n;
	}
	return true;
}

bool image_write(int fd, u64 off, const u8 *data, size_t len)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = pwrite(fd, data + done, len - done, (off_t)(off + done));
		if (n < 0 && errno == EINTR)
			continue;
		// A write of 0 bytes counts as failure too, since retrying it could loop forever.
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// false when the image file failed.
bool medium_read(EmulatedDiskHost *h, u64 off, u8 *buf, size_t len)
{
	if (h->fd >= 0)
		return image_read(h->fd, off, buf, len);
	// Held over the whole range, so no chunk can be dropped while it is being copied; stripes are
	// taken piece by piece. Writers in other chunks can therefore interleave with a long read.
	std::shared_lock table(h->table_lock);
	for_each_chunk_piece(off, len, [&](u64 base, size_t in, size_t n) {
		auto it = h->chunks.find(base);
		if (it == h->chunks.end()) {
			memset(buf, 0, n);
		} else {
			std::lock_guard<std::mutex> stripe(h->stripe_of(base));
			memcpy(buf, it->second.get() + in, n);
		}
		buf += n;
	});
	return true;
}

// A piece that adds or drops a chunk: with the table held exclusively.
void medium_write_table(EmulatedDiskHost *h, u64 base, size_t in, const u8 *data, size_t n)
{
	std::unique_lock table(h->table_lock);
	// Looked up afresh, because medium_write_in_place released the table before this call and
	// another queue may have added or dropped the chunk since.
	auto it = h->chunks.find(base);
	if (it == h->chunks.end()) {
		if (!data)
			return;
		auto chunk = std::make_unique<u8[]>(CHUNK);
		memset(chunk.get(), 0, CHUNK);
		memcpy(chunk.get() + in, data, n);
		h->chunks.emplace(base, std::move(chunk));
	} else if (data) {
		memcpy(it->second.get() + in, data, n);
	} else if (n == CHUNK) {
		// A chunk zeroed in full is dropped, which reads the same and gives its memory back.
		h->chunks.erase(it);
	} else {
		memset(it->second.get() + in, 0, n);
	}
}

// A piece within a chunk that exists and stays: false if it must go to
// medium_write_table instead.
bool medium_write_in_place(EmulatedDiskHost *h, u64 base, size_t in, const u8 *data, size_t n)
{
	std::shared_lock table(h->table_lock);
	auto it = h->chunks.find(base);
	if (it == h->chunks.end())
		return !data;	// zeroes on an absent chunk: nothing to do
	// Dropping the chunk changes the table, which the shared lock held here does not allow.
	if (!data && n == CHUNK)
		return false;
	std::lock_guard<std::mutex> stripe(h->stripe_of(base));
	if (data)
		memcpy(it->second.get() + in, data, n);
	else
		memset(it->second.get() + in, 0, n);
	return true;
}

// data null writes zeroes; false when the image file failed.
bool medium_write(EmulatedDiskHost *h, u64 off, const u8 *data, size_t len)
{
	if (h->fd >= 0) {
		std::vector<u8> zeroes;
		if (!data) {
			zeroes.assign(len, 0);
			data = zeroes.data();
		}
		return image_write(h->fd, off, data, len);
	}
	for_each_chunk_piece(off, len, [&](u64 base, size_t in, size_t n) {
		// Tries the shared lock first, so that writes to existing chunks run in parallel; only
		// adding or dropping a chunk shuts the other queues out.
		if (!medium_write_in_place(h, base, in, data, n))
			medium_write_table(h, base, in, data, n);
		if (data)
			data += n;
	});
	return true;
}

// ---------------------------------------------------------------------------
// Doing one bio.

bool error_injected(EmulatedDiskHost *h, struct bio *bio)
{
	if (fault::should_fail("io:" + h->opts.name))
		return true;
	sector_t first = bio->bi_iter.bi_sector;
	sector_t end = first + bio_sectors(bio);
	bool write = op_is_write(bio->bi_opf);
	std::lock_guard<std::mutex> guard(h->rules_lock);
	for (auto &[id, rule] : h->rules) {
		// A count of 0 is a used-up rule, which stays listed but no longer matches; a negative
		// count is never decremented and so matches without limit.
		if (rule.times == 0)
			continue;
		if ((rule.dir == IoDir::read && write) || (rule.dir == IoDir::write && !write))
			continue;
		// Both ranges are half-open: a rule for sector 8 with nr_sectors 8 hits a bio covering 15
		// to 16, but not one starting at 16.
		if (first >= rule.sector + rule.nr_sectors || rule.sector >= end)
			continue;
		if (rule.times > 0)
			rule.times--;
		return true;
	}
	return false;
}

void count(EmulatedDiskHost *h, std::atomic<long> EmulatedDiskHost::Counters::*field)
{
	(h->stats.*field).fetch_add(1, std::memory_order_relaxed);
}

// false when the medium failed.
bool transfer(EmulatedDiskHost *h, struct bio *bio)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	bool write = op_is_write(bio->bi_opf);
	u64 pos = (u64)bio->bi_iter.bi_sector << SECTOR_SHIFT;
	// The walk advances its own iterator and leaves bi_iter as it was, so pos has to be carried
	// along in bytes.
	bio_for_each_segment(bv, bio, iter) {
		u8 *p = (u8 *)page_address(bv.bv_page) + bv.bv_offset;
		bool ok = write ? medium_write(h, pos, p, bv.bv_len) : medium_read(h, pos, p, bv.bv_len);
		if (!ok)
			return false;
		pos += bv.bv_len;
	}
	return true;
}

blk_status_t execute(EmulatedDiskHost *h, struct bio *bio)
{
	u64 capacity = h->opts.size >> SECTOR_SHIFT;
	if (bio_end_sector(bio) > capacity || bio->bi_iter.bi_sector > capacity)
		return BLK_STS_IOERR;
	if (bio->bi_opf & REQ_PREFLUSH) {
		if (h->opts.flush_not_supported)
			return BLK_STS_NOTSUPP;
		count(h, &EmulatedDiskHost::Counters::flushes);
	}
	if (bio_sectors(bio) && error_injected(h, bio))
		return BLK_STS_IOERR;
	u64 pos = (u64)bio->bi_iter.bi_sector << SECTOR_SHIFT;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
		if (!transfer(h, bio))
			return BLK_STS_IOERR;
		count(h, &EmulatedDiskHost::Counters::reads);
		return BLK_STS_OK;
	case REQ_OP_WRITE:
		if (!transfer(h, bio))
			return BLK_STS_IOERR;
		count(h, &EmulatedDiskHost::Counters::writes);
		if (bio->bi_opf & REQ_FUA)
			count(h, &EmulatedDiskHost::Counters::fua_writes);
		return BLK_STS_OK;
	case REQ_OP_DISCARD:
		if (!h->opts.discard)
			return BLK_STS_NOTSUPP;
		if (!medium_write(h, pos, nullptr, bio->bi_iter.bi_size))
			return BLK_STS_IOERR;
		count(h, &EmulatedDiskHost::Counters::discards);
		return BLK_STS_OK;
	case REQ_OP_WRITE_ZEROES:
		if (!h->opts.write_zeroes)
			return BLK_STS_NOTSUPP;
		if (!medium_write(h, pos, nullptr, bio->bi_iter.bi_size))
			return BLK_STS_IOERR;
		count(h, &EmulatedDiskHost::Counters::write_zeroes);
		return BLK_STS_OK;
	default:
		return BLK_STS_NOTSUPP;
	}
}

// ---------------------------------------------------------------------------
// Hardware queues.

void release_slot(EmulatedDiskHost *h)
{
	h->in_flight.fetch_sub(1);
	if (!h->nr_depth_waiters.load())
		return;
	struct task_struct *t = nullptr;
	{
		std::lock_guard<std::mutex> guard(h->depth_lock);
		if (!h->depth_waiters.empty()) {
			t = h->depth_waiters.front();
			h->depth_waiters.erase(h->depth_waiters.begin());
			h->nr_depth_waiters.store(h->depth_waiters.size());
			get_task_struct(t);
		}
	}
	if (t) {
		wake_up_process(t);
		put_task_struct(t);
	}
}

bool try_take_slot(EmulatedDiskHost *h)
{
	long n = h->in_flight.load();
	while (n < (long)h->opts.queue_depth) {
		if (h->in_flight.compare_exchange_weak(n, n + 1)) {
			long top = h->stats.max_in_flight.load(std::memory_order_relaxed);
			while (top < n + 1 && !h->stats.max_in_flight.compare_exchange_weak(top, n + 1))
				;
			return true;
		}
	}
	return false;
}

void forget_depth_waiter(EmulatedDiskHost *h, struct task_struct *t)
{
	std::lock_guard<std::mutex> guard(h->depth_lock);
	auto &w = h->depth_waiters;
	w.erase(std::remove(w.begin(), w.end(), t), w.end());
	h->nr_depth_waiters.store(w.size());
}

// Waits, as tag allocation does, while the hardware holds queue_depth bios;
// false at once for a REQ_NOWAIT bio then.
bool take_slot(EmulatedDiskHost *h, bool nowait)
{
	if (try_take_slot(h))
		return true;
	if (nowait)
		return false;
	might_sleep();
	struct task_struct *self = current;
	for (;;) {
		{
			std::lock_guard<std::mutex> guard(h->depth_lock);
			set_current_state(TASK_UNINTERRUPTIBLE);
			h->depth_waiters.push_back(self);
			h->nr_depth_waiters.store(h->depth_waiters.size());
		}
		bool taken = try_take_slot(h);
		if (!taken)
			io_schedule();
		__set_current_state(TASK_RUNNING);
		forget_depth_waiter(h, self);
		if (taken || try_take_slot(h))
			return true;
	}
}

// The end of a request, in whatever context the disk completes in. Only an
// error is stored: a status a chained child left on the bio stays.
void finish_request(EmulatedDiskHost *h, struct bio *bio, blk_status_t status)
{
	if (status != BLK_STS_OK) {
		count(h, &EmulatedDiskHost::Counters::errors);
		bio->bi_status = status;
	}
	blk_mq_complete_bio(h->disk->queue, bio);
	release_slot(h);
}

// Interrupts raised by disks that complete on whichever task is running.
struct PendingIrq {
	EmulatedDiskHost *h;
	struct bio *bio;
	blk_status_t status;
	u64 seq;
};

struct PendingIrqs {
	std::mutex lock;
	std::condition_variable taken;
	std::deque<PendingIrq> items;
	// items.size(), written under lock: every submission asks for pending
	// interrupts, and most find none without taking the lock.
	std::atomic<size_t> queued{0};
	u64 next_seq = 0;
	u64 done_below = 0;	// every interrupt with a smaller seq ran
	std::set<u64> done;
};

PendingIrqs &pending_irqs()
{
	// Allocated once and never destroyed, so threads still running at process exit find a valid
	// lock.
	static PendingIrqs *p = new PendingIrqs;
	return *p;
}

void mark_irq_done(PendingIrqs &p, u64 seq)
{
	p.done.insert(seq);
	// Moves done_below past every finished number, which keeps the set small. With done_below 5,
	// finishing 6 first leaves {6}; finishing 5 then moves done_below to 7 and empties the set.
	while (p.done.count(p.done_below))
		p.done.erase(p.done_below++);
}

void run_irq(const PendingIrq &irq)
{
	run_in_irq([&] { finish_request(irq.h, irq.bio, irq.status); });
	PendingIrqs &p = pending_irqs();
	std::lock_guard<std::mutex> guard(p.lock);
	// Marked only after finish_request has returned, since raise_on_running_task takes the mark as
	// leave to let the disk go.
	mark_irq_done(p, irq.seq);
	p.taken.notify_all();
}

bool take_pending_irq(PendingIrq *out, u64 only_seq, bool any)
{
	PendingIrqs &p = pending_irqs();
	std::lock_guard<std::mutex> guard(p.lock);
	for (auto it = p.items.begin(); it != p.items.end(); ++it) {
		if (any || it->seq == only_seq) {
			*out = *it;
			p.items.erase(it);
			p.queued.store(p.items.size());
			return true;
		}
	}
	return false;
}

// The hardware is done with the bio: the interrupt goes to the next task
// that can take it; if none comes within a short while, the queue's own
// task takes it.
void raise_on_running_task(EmulatedDiskHost *h, struct bio *bio, blk_status_t status)
{
	PendingIrqs &p = pending_irqs();
	u64 seq;
	{
		std::lock_guard<std::mutex> guard(p.lock);
		seq = p.next_seq++;
		p.items.push_back({h, bio, status, seq});
		p.queued.store(p.items.size());
	}
	std::unique_lock<std::mutex> guard(p.lock);
	bool ran = p.taken.wait_for(guard, std::chrono::milliseconds(2), [&] {
		return seq < p.done_below || p.done.count(seq);
	});
	guard.unlock();
	PendingIrq irq;
	if (!ran && take_pending_irq(&irq, seq, false)) {
		run_irq(irq);
		return;
	}
	// Taken by another task: wait until it ran, so that the disk never
	// goes while one of its interrupts is still running.
	guard.lock();
	p.taken.wait(guard, [&] { return seq < p.done_below || p.done.count(seq); });
}

void hw_queue_main(EmulatedDiskHost *h, HwQueue *hq, int index, struct task_struct *task)
{
	TaskBinding binding(task);
	std::unique_lock<std::mutex> guard(hq->lock);
	for (;;) {
		hq->cv.wait(guard, [&] { return hq->stop || !hq->items.empty(); });
		if (hq->items.empty())
			break;
		Pending p = hq->items.front();
		u64 now = model_now_ns();
		// Only the front item is looked at, so a bio queued later with a shorter latency still
		// waits behind it. After the timed wait everything is checked again from the top.
		if (p.due_ns > now) {
			hq->cv.wait_until(guard, host_time_of(p.due_ns));
			continue;
		}
		hq->items.erase(hq->items.begin());
		// Submitters can add to the queue while this bio is executed and completed.
		guard.unlock();
		blk_status_t status = execute(h, p.bio);
		if (h->completion.load() == Completion::irq_on_running_task)
			raise_on_running_task(h, p.bio, status);
		else
			run_in_irq([&] { finish_request(h, p.bio, status); });
		guard.lock();
	}
	(void)index;
}

blk_status_t emul_queue_bio(struct request_queue *q, struct bio *bio)
{
	EmulatedDiskHost *h = (EmulatedDiskHost *)q->queuedata;
	if (!take_slot(h, bio->bi_opf & REQ_NOWAIT))
		return BLK_STS_AGAIN;
	// Execution and completion both happen in the submitter's call, so the configured latency does
	// not apply.
	if (h->completion.load() == Completion::inline_submitter) {
		finish_request(h, bio, execute(h, bio));
		return BLK_STS_OK;
	}
	// A task keeps to one queue, so its bios are executed in the order it submitted them, while
	// tasks on other queues run in parallel.
	HwQueue *hq = h->queues[(unsigned)current->pid % h->queues.size()].get();
	// Microseconds to nanoseconds: a latency of 250 puts the due time 250000 ns from now.
	u64 due = model_now_ns() + h->latency_us.load() * 1000;
	{
		std::lock_guard<std::mutex> guard(hq->lock);
		hq->items.push_back({bio, due});
	}
	hq->cv.notify_one();
	return BLK_STS_OK;
}

const struct blk_mq_ops emul_mq_ops = {
	.queue_bio = emul_queue_bio,
};

const struct block_device_operations emul_fops = {
	.owner = nullptr,
};

void start_queues(EmulatedDiskHost *h)
{
	unsigned n = std::max(1u, h->opts.hw_queues);
	for (unsigned i = 0; i < n; i++) {
		auto hq = std::make_unique<HwQueue>();
		std::string comm = "irq/" + h->opts.name + "-" + std::to_string(i);
		struct task_struct *task = create_process_task(nullptr, {.comm = comm, .kernel_thread = true});
		hq->pid = task->pid;
		// The HwQueue lives on the heap, so this pointer stays good when the unique_ptr moves into
		// the vector and when the vector grows.
		HwQueue *raw = hq.get();
		hq->thread = std::thread([h, raw, i, task] {
			hw_queue_main(h, raw, (int)i, task);
			put_task_struct(task);
		});
		h->queues.push_back(std::move(hq));
	}
}

void stop_queues(EmulatedDiskHost *h)
{
	for (auto &hq : h->queues) {
		{
			std::lock_guard<std::mutex> guard(hq->lock);
			// Set under the lock, or a thread that has just tested the condition could go to sleep
			// and miss the notification. All queues are told before any is joined, so they drain
			// side by side.
			hq->stop = true;
		}
		hq->cv.notify_all();
	}
	for (auto &hq : h->queues)
		if (hq->thread.joinable())
			hq->thread.join();
	h->queues.clear();
}

int take_sd_slot()
{
	std::lock_guard<std::mutex> guard(sd_slots_lock);
	for (int slot = 0; slot < (int)(MINORMASK + 1) / 16; slot++) {
		if (!sd_slots.count(slot)) {
			// The first slot claims the shared major and put_sd_slot gives it back with the last.
			// Registration comes before the insert, so a failure leaves no slot taken.
			if (sd_slots.empty() && register_blkdev(SCSI_DISK0_MAJOR, "sd"))
				return -EBUSY;
			sd_slots.insert(slot);
			return slot;
		}
	}
	return -ENOSPC;
}

void put_sd_slot(int slot)
{
	std::lock_guard<std::mutex> guard(sd_slots_lock);
	if (!sd_slots.erase(slot))
		return;
	if (sd_slots.empty())
		unregister_blkdev(SCSI_DISK0_MAJOR, "sd");
}

int open_image(EmulatedDiskHost *h)
{
	h->fd = open(h->opts.image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (h->fd < 0)
		return -errno;
	struct stat st;
	// A shorter file is extended to the disk size; a longer one keeps its length. On failure the
	// descriptor stays in h->fd, and create closes it.
	if (fstat(h->fd, &st) == 0 && (u64)st.st_size < h->opts.size && ftruncate(h->fd, (off_t)h->opts.size) != 0)
		return -errno;
	return 0;
}

int add_partitions(EmulatedDiskHost *h)
{
	const auto &specs = h->opts.partitions;
	for (size_t i = 0; i < specs.size(); i++) {
		u64 start = specs[i].start;
		u64 size = specs[i].size;
		// Size 0 means up to the next partition's start, or to the end of the disk for the last
		// one. On an 8 MiB disk, starts at 1 MiB and 3 MiB give sizes of 2 MiB and 5 MiB.
		if (!size)
			size = (i + 1 < specs.size() ? specs[i + 1].start : h->opts.size) - start;
		// ORing the two tests both for sector alignment at once, as a stray low bit in either
		// survives.
		if ((start | size) & (SECTOR_SIZE - 1))
			return -EINVAL;
		int err = bdev_add_partition(h->disk, (int)i + 1, start >> SECTOR_SHIFT, size >> SECTOR_SHIFT);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

void run_pending_disk_interrupts()
{
	if (!pending_irqs().queued.load())
		return;
	struct task_struct *t = current;
	if (in_interrupt() || irqs_disabled() || preempt_count() || lockdep_depth(t))
		return;
	PendingIrq irq;
	while (take_pending_irq(&irq, 0, true))
		run_irq(irq);
}

// Returns null on failure with the error in *errp; on success *errp is left untouched.
EmulatedDisk *EmulatedDisk::create(const EmulatedDiskOptions &opts, int *errp)
{
	int err = 0;
	auto *d = new EmulatedDisk;
	auto *h = new EmulatedDiskHost;
	d->host_ = h;
	h->opts = opts;
	h->latency_us = opts.latency_us;
	h->completion = opts.completion;

	struct queue_limits lim = {};
	lim.logical_block_size = opts.logical_block_size;
	lim.physical_block_size = opts.physical_block_size;
	lim.max_hw_sectors = opts.max_sectors;
	lim.max_sectors = opts.max_sectors;
	if (opts.write_cache)
		lim.features |= BLK_FEAT_WRITE_CACHE | (opts.fua ? BLK_FEAT_FUA : 0);
	if (opts.discard)
		lim.max_hw_discard_sectors = UINT_MAX >> SECTOR_SHIFT;
	if (opts.write_zeroes)
		lim.max_write_zeroes_sectors = UINT_MAX >> SECTOR_SHIFT;

	if (opts.size == 0 || (opts.size & (SECTOR_SIZE - 1)) || opts.name.size() >= DISK_NAME_LEN) {
		err = -EINVAL;
		goto out_free;
	}
	if (!opts.image_path.empty()) {
		err = open_image(h);
		if (err)
			goto out_free;
	}
	h->disk = alloc_disk_with_queue(&lim, &emul_mq_ops, h);
	if (IS_ERR(h->disk)) {
		err = (int)PTR_ERR(h->disk);
		h->disk = nullptr;
		goto out_free;
	}
	if (opts.major) {
		h->disk->major = opts.major;
		h->disk->first_minor = opts.first_minor;
		h->disk->minors = opts.minors;
	} else {
		h->sd_slot = take_sd_slot();
		if (h->sd_slot < 0) {
			err = h->sd_slot;
			goto out_put_disk;
		}
		h->disk->major = SCSI_DISK0_MAJOR;
		// Slot 2, for example, covers minors 32 to 47: the whole disk and up to 15 partitions.
		h->disk->first_minor = h->sd_slot * 16;
		h->disk->minors = 16;
	}
	h->disk->fops = &emul_fops;
	h->disk->private_data = d;
	snprintf(h->disk->disk_name, DISK_NAME_LEN, "%s", opts.name.c_str());
	set_capacity(h->disk, opts.size >> SECTOR_SHIFT);
	// I/O can arrive as soon as the disk is added, and emul_queue_bio reads the queue list without
	// a lock, so the list must be complete by then.
	start_queues(h);
	err = device_add_disk(nullptr, h->disk, nullptr);
	if (err)
		goto out_stop;
	err = add_partitions(h);
	if (err) {
		// The disk is live by now, so it has to go through the destructor with del_gendisk rather
		// than the labels below.
		destroy(d);
		if (errp)
			*errp = err;
		return nullptr;
	}
	return d;

out_stop:
	stop_queues(h);
out_put_disk:
	if (h->sd_slot >= 0)
		put_sd_slot(h->sd_slot);
	put_disk(h->disk);
out_free:
	if (h->fd >= 0)
		close(h->fd);
	delete h;
	// Cleared so that the destructor returns at once instead of tearing down a host that is
	// already gone.
	d->host_ = nullptr;
	delete d;
	if (errp)
		*errp = err;
	return nullptr;
}

void EmulatedDisk::destroy(EmulatedDisk *d)
{
	if (!d)
		return;
	delete d;
}

EmulatedDisk::~EmulatedDisk()
{
	EmulatedDiskHost *h = host_;
	if (!h)
		return;
	del_gendisk(h->disk);
	// The hardware finishes what it holds before it goes.
	for (;;) {
		if (h->in_flight.load() == 0)
			break;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	stop_queues(h);
	h->disk->private_data = nullptr;
	put_disk(h->disk);
	if (h->sd_slot >= 0)
		put_sd_slot(h->sd_slot);
	if (h->fd >= 0)
		close(h->fd);
	delete h;
}

struct gendisk *EmulatedDisk::disk() const
{
	return host_->disk;
}

struct block_device *EmulatedDisk::bdev(int partno) const
{
	return disk_part(host_->disk, partno);
}

dev_t EmulatedDisk::dev(int partno) const
{
	// Partition 0 is the whole disk; on slot 2, partition 3 has minor 32 + 3 = 35.
	return MKDEV(host_->disk->major, host_->disk->first_minor + partno);
}

const std::string &EmulatedDisk::name() const
{
	return host_->opts.name;
}

const EmulatedDiskOptions &EmulatedDisk::options() const
{
	return host_->opts;
}

// Goes straight to the medium, past the queues, latency, injected errors and statistics. The range
// is clipped to the disk: 512 bytes asked for 100 bytes before the end return 100, and an offset
// at or past the end returns an empty string.
std::string EmulatedDisk::read_bytes(u64 offset, size_t len) const
{
	std::string out(len, '\0');
	if (offset >= host_->opts.size)
		return std::string();
	len = (size_t)std::min<u64>(len, host_->opts.size - offset);
	out.resize(len);
	medium_read(host_, offset, (u8 *)out.data(), len);
	return out;
}

// Clips like read_bytes and writes directly to the medium; bytes past the end are dropped.
void EmulatedDisk::write_bytes(u64 offset, const void *data, size_t len)
{
	if (offset >= host_->opts.size)
		return;
	len = (size_t)std::min<u64>(len, host_->opts.size - offset);
	medium_write(host_, offset, (const u8 *)data, len);
}

int EmulatedDisk::add_io_error(const IoErrorRule &rule)
{
	std::lock_guard<std::mutex> guard(host_->rules_lock);
	// Ids start at 1 and are not reused, so removing an old id cannot hit a newer rule.
	int id = host_->next_rule++;
	host_->rules[id] = rule;
	return id;
}

void EmulatedDisk::remove_io_error(int id)
{
	std::lock_guard<std::mutex> guard(host_->rules_lock);
	host_->rules.erase(id);
}

void EmulatedDisk::clear_io_errors()
{
	std::lock_guard<std::mutex> guard(host_->rules_lock);
	host_->rules.clear();
}

// Affects bios submitted from now on, as those already queued keep the due time they were given.
void EmulatedDisk::set_latency_us(u64 latency_us)
{
	host_->latency_us = latency_us;
}

// A queue thread reads the mode after executing a bio, so a change also reaches bios already
// queued. Switching to inline_submitter does not move those to their submitter: the queue thread
// still completes them.
void EmulatedDisk::set_completion(Completion completion)
{
	host_->completion = completion;
}

EmulatedDiskStats EmulatedDisk::stats() const
{
	const EmulatedDiskHost::Counters &c = host_->stats;
	EmulatedDiskStats out;
	out.reads = c.reads.load();
	out.writes = c.writes.load();
	out.flushes = c.flushes.load();
	out.fua_writes = c.fua_writes.load();
	out.discards = c.discards.load();
	out.write_zeroes = c.write_zeroes.load();
	out.errors = c.errors.load();
	out.max_in_flight = c.max_in_flight.load();
	return out;
}

std::vector<pid_t> EmulatedDisk::completion_pids() const
{
	std::vector<pid_t> pids;
	for (auto &hq : host_->queues)
		pids.push_back(hq->pid);
	return pids;
}

} // namespace kmodel
