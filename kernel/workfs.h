// A small block-writing filesystem for workloads. It spans its whole
// device as an array of blocks, writes them through the page cache or
// straight as bios, always inside sb_start_write/sb_end_write, and keeps
// an oracle: the logical contents of every block, as the device holds
// them once dirty data is written back. At every freeze it records the
// oracle, so that a test can compare a snapshot with the contents at the
// instant of the freeze.
#pragma once
#include "kernel/types.h"
#include "kernel/super.h"

struct block_device;

namespace kmodel {

// One step of the SplitMix64 generator: the well-mixed words the workload
// patterns (and tests that make their own) are built from.
inline u64 splitmix(u64 x)
{
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

class Machine;

enum class WriteMode {
	buffered,	// into the page cache; written back by sync or freeze
	direct,		// a bio of the block, waited for
};

// Contents of a whole filesystem, block after block.
struct FsImage {
	unsigned int block_size = 0;
	std::vector<u8> bytes;

	u64 nr_blocks() const { return block_size ? bytes.size() / block_size : 0; }
	const u8 *block(u64 blk) const { return bytes.data() + blk * block_size; }
	// Index of the first block where the images differ, or -1.
	long long first_difference(const FsImage &other) const;
};

struct WorkfsInfo;

class Workfs {
public:
	struct super_block *sb() const { return sb_; }
	struct block_device *bdev() const;
	unsigned int block_size() const;
	u64 nr_blocks() const;

	// Writes one whole block (block_size bytes) and updates the oracle.
	// Waits while the filesystem is frozen. Returns 0 or a negative errno.
	int write_block(u64 blk, const void *data, WriteMode mode);
	// Writes the pattern of (blk, gen) into blk; see fill_pattern.
	int write_pattern(u64 blk, u64 gen, WriteMode mode);
	// Reads a block through the page cache.
	int read_block(u64 blk, void *buf);
	// Writes back dirty data (sync_filesystem).
	int sync();

	// The logical contents now (writes in flight are either in or out).
	FsImage snapshot_oracle() const;
	// The contents at the last freeze, and how many freezes there were.
	FsImage oracle_at_freeze() const;
	unsigned long freeze_count() const;
	// What the device holds, read with bios past the page cache.
	FsImage read_device() const;
	// Calls fn inside every later freeze, with every writer drained and
	// dirty data written back (null: none). For a test that keeps its own
	// record of the device's contents and takes a copy at the instant.
	void set_freeze_observer(std::function<void()> fn);

	// Block contents that name their block and generation: a header
	// (magic, blk, gen) and bytes derived from both.
	static void fill_pattern(void *buf, unsigned int block_size, u64 blk, u64 gen);
	// The generation of a block written by fill_pattern for blk, or -1.
	static long long pattern_generation(const void *buf, unsigned int block_size, u64 blk);

	explicit Workfs(struct super_block *sb) : sb_(sb) {}

private:
	WorkfsInfo *info() const;
	struct super_block *sb_;
};

struct WorkfsOptions {
	unsigned int block_size = 4096;	// 1024, 2048 or 4096
};

// Mounts a workload filesystem on bdev. On failure returns null and sets
// *err (when given) to the negative errno.
Workfs *workfs_mount(struct block_device *bdev, const WorkfsOptions &opts = {}, int *err = nullptr);
// Unmounts and frees the handle. Returns 0 or -EBUSY while frozen.
int workfs_unmount(Workfs *fs);

// Mounts a workload filesystem on bdev of machine m; it is unmounted when
// the machine shuts down. Returns null (and reports) on failure.
Workfs *mount_workfs(Machine &m, struct block_device *bdev, const WorkfsOptions &opts = {});

// Writers that keep a workfs busy with verifiable contents: each writes
// fill_pattern blocks with growing generations, until stopped or until it
// has done writes_per_thread writes.
struct WorkloadOptions {
	unsigned int threads = 4;
	bool sequential = false;	// each thread walks its share of the range in order
	WriteMode mode = WriteMode::buffered;
	u64 first_block = 0;
	u64 nr_blocks = 0;		// 0: to the end of the filesystem
	u64 writes_per_thread = 0;	// 0: until stop()
	u64 seed = 1;
};

class Workload {
public:
	Workload(Workfs *fs, const WorkloadOptions &opts);
	~Workload();	// stops
	Workload(const Workload &) = delete;
	Workload &operator=(const Workload &) = delete;

	void stop();	// returns when every writer has finished its write
	void wait();	// returns when every writer has done its writes
	u64 writes_done() const { return writes_.load(); }
	int first_error() const { return error_.load(); }

private:
	void run(unsigned int index);
	Workfs *fs_;
	WorkloadOptions opts_;
	std::atomic<bool> stop_{false};
	std::atomic<u64> writes_{0};
	std::atomic<int> error_{0};
	std::vector<std::thread> threads_;
};

} // namespace kmodel
