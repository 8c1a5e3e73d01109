// Emulated multi-queue disks: RAM-backed or image-file-backed hardware
// behind a request queue. Bios reach the hardware through
// blk_mq_submit_bio; each hardware queue is a thread bound to a kernel
// task of its own that moves the data and, by default, ends the bio in
// interrupt context on that task. A disk can instead complete in the
// submitting task, or raise its interrupts on whichever task happens to
// be running. Latency, I/O errors by sector range and refused flushes can
// be injected.
#pragma once
#include "kernel/types.h"
#include "kernel/blkdev.h"

namespace kmodel {

struct PartitionSpec {
	u64 start = 0;			// bytes from the disk's start (a multiple of 512)
	u64 size = 0;			// bytes; 0: up to the next partition or the disk's end
};

// Where a disk's bios end.
enum class Completion {
	irq_thread,		// in interrupt context on a hardware queue's own task
	inline_submitter,	// at once, in the submitting task's process context
				// (as inline-completing drivers and error paths do;
				// no latency)
	irq_on_running_task,	// in interrupt context on whichever task is running
				// when the hardware is done: the next task that
				// submits a bio with no lock held, else the queue's task
};

// Raises the interrupts that disks with Completion::irq_on_running_task
// have pending, on the current task (the block layer calls it on every
// submission). Nothing in interrupt context, with interrupts off, with
// preemption off or with a lock held.
void run_pending_disk_interrupts();

struct EmulatedDiskOptions {
	std::string name = "sda";	// disk name and node "/dev/<name>"
	u64 size = 64ull << 20;		// capacity in bytes (a multiple of 512)
	std::string image_path;		// image-file-backed when set, else RAM
	unsigned logical_block_size = 512;
	unsigned physical_block_size = 4096;
	bool write_cache = false;	// volatile write cache: flushes reach the disk
	bool fua = false;		// with write_cache: FUA writes reach the disk
	bool discard = false;		// REQ_OP_DISCARD supported (zeroes the range)
	bool write_zeroes = false;	// REQ_OP_WRITE_ZEROES supported
	bool flush_not_supported = false; // the disk ends every flush with BLK_STS_NOTSUPP
	unsigned queue_depth = 64;	// bios in flight before submitters wait
					// (REQ_NOWAIT bios end with BLK_STS_AGAIN)
	Completion completion = Completion::irq_thread;
	unsigned hw_queues = 2;		// completion threads
	unsigned max_sectors = 2560;	// larger bios are split by the queue
	u64 latency_us = 0;		// model time from submission to completion
	int major = 0;			// 0: major 8 with 16 minors per disk
	int minors = 16;		// with an explicit major
	int first_minor = 0;		// with an explicit major
	std::vector<PartitionSpec> partitions;	// numbered from 1
};

enum class IoDir { read, write, any };


// Bios of direction dir that touch sectors sector .. sector + nr_sectors - 1
// of the whole disk end with BLK_STS_IOERR and move no data. times < 0: no end.
struct IoErrorRule {
	sector_t sector = 0;
	sector_t nr_sectors = 0;
	IoDir dir = IoDir::any;
	long times = -1;
};

struct EmulatedDiskStats {
	long reads = 0;			// completed bios by operation
	long writes = 0;
	long flushes = 0;		// bios carrying REQ_PREFLUSH that the disk saw
	long fua_writes = 0;
	long discards = 0;
	long write_zeroes = 0;
	long errors = 0;		// bios ended with an error by the disk
	long max_in_flight = 0;
};

struct EmulatedDiskHost;

class EmulatedDisk {
public:
	// Builds and adds the disk with its partitions. Returns null (and
	// sets *err to a negative errno) on failure.
	static EmulatedDisk *create(const EmulatedDiskOptions &opts, int *err = nullptr);
	// del_gendisk (waits only for submissions in progress), then waits
	// for the hardware to finish what it holds, stops its threads and
	// drops the disk. Open handles stay valid until closed.
	static void destroy(EmulatedDisk *disk);

	struct gendisk *disk() const;
	// partno 0 is the whole disk; null for a partition that does not exist.
	struct block_device *bdev(int partno = 0) const;
	dev_t dev(int partno = 0) const;
	const std::string &name() const;
	const EmulatedDiskOptions &options() const;

	// The medium, bypassing the block layer (for tests and setup).
	std::string read_bytes(u64 offset, size_t len) const;
	void write_bytes(u64 offset, const void *data, size_t len);

	int add_io_error(const IoErrorRule &rule);
	void remove_io_error(int id);
	void clear_io_errors();
	void set_latency_us(u64 latency_us);
	// For bios that reach the hardware from now on.
	void set_completion(Completion completion);

	EmulatedDiskStats stats() const;
	// pids of the tasks that complete this disk's bios.
	std::vector<pid_t> completion_pids() const;

	~EmulatedDisk();

private:
	EmulatedDisk() = default;
	EmulatedDiskHost *host_ = nullptr;
};

} // namespace kmodel
