// The workload filesystem. Its blocks are the device's bytes, block b at
// b × block_size. Writes of one block are serialised by a striped block
// lock, which also covers the oracle update, so the oracle always says
// what the last completed write of each block put there. freeze_fs runs
// with every writer drained and dirty data written back: the oracle then
// equals the device, and it is kept as the contents at the freeze: each
// block's old contents are set aside at its first write after the freeze,
// so that a freeze costs no copy of the whole filesystem.
#include "kernel/workfs.h"
#include "kernel/blkdev.h"
#include "kernel/machine.h"
#include "kernel/pagecache.h"
#include "kernel/sync.h"

namespace kmodel {

namespace {
// Implements a filesystem that is one flat array of blocks, the registry of its mounts and the
// threads that load it with writes. A write passes a range check, enters the superblock's write
// section, takes its block lock, goes through the page cache or straight to the device, and
// reaches the in-memory oracle only if it succeeded. A Workfs handle holds just the superblock;
// its state hangs off s_fs_info, so the handle's methods need a live mount. Workload threads stamp
// blocks with generations that pattern_generation can recover later.
constexpr unsigned BLOCK_LOCKS = 64;
constexpr u64 PATTERN_MAGIC = 0x5a544b5746534c42ULL;	// "ZTKWFSLB"
} // namespace

struct WorkfsInfo {
	struct super_block *sb = nullptr;
	unsigned int block_size = 0;
	u64 nr_blocks = 0;
	// Blocks 3 and 67 share a lock, which costs them only some waiting.
	struct mutex block_locks[BLOCK_LOCKS];	// block b: block_locks[b % BLOCK_LOCKS]

	mutable std::mutex oracle_mutex;	// guards oracle, at_freeze, saved (host bookkeeping)
	FsImage oracle;
	FsImage at_freeze;			// empty before the first freeze; else the
						// blocks marked in saved, as at the freeze
	std::vector<u8> saved;
	std::function<void()> freeze_observer;	// set before writers start
};

// Images of different shape give 0, the same answer as a difference in block 0; the shape test
// also keeps memcmp inside both buffers.
long long FsImage::first_difference(const FsImage &other) const
{
	if (block_size != other.block_size || bytes.size() != other.bytes.size())
		return 0;
	for (u64 b = 0; b < nr_blocks(); b++)
		if (memcmp(block(b), other.block(b), block_size))
			return (long long)b;
	return -1;
}

namespace {

int workfs_freeze_fs(struct super_block *sb)
{
	auto *info = static_cast<WorkfsInfo *>(sb->s_fs_info);
	if (info->freeze_observer)
		info->freeze_observer();
	std::lock_guard<std::mutex> guard(info->oracle_mutex);
	info->at_freeze.bytes.resize(info->oracle.bytes.size());
	info->saved.assign(info->nr_blocks, 0);
	return 0;
}

void workfs_put_super(struct super_block *sb)
{
	delete static_cast<WorkfsInfo *>(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

const struct super_operations workfs_sops = {
	.freeze_fs = workfs_freeze_fs,
	.unfreeze_fs = nullptr,
	.sync_fs = nullptr,
	.put_super = workfs_put_super,
};

// Takes the device's contents as the starting oracle.
int workfs_fill_super(struct super_block *sb, void *)
{
	auto *info = new WorkfsInfo;
	info->sb = sb;
	info->block_size = (unsigned int)sb->s_blocksize;
	// The division drops a partial last block: 10000 bytes at 4096 give 2 blocks, and the oracle
	// covers 8192 bytes.
	info->nr_blocks = (u64)bdev_nr_bytes(sb->s_bdev) / info->block_size;
	for (auto &lock : info->block_locks)
		mutex_init(&lock);
	info->oracle.block_size = info->block_size;
	info->oracle.bytes.resize(info->nr_blocks * info->block_size);
	int err = bdev_read_sync(sb->s_bdev, 0, info->oracle.bytes.data(), info->oracle.bytes.size());
	if (err) {
		// s_fs_info is not set yet, so nothing else can free info or be left pointing at it.
		delete info;
		return err;
	}
	// at_freeze has a block size but no bytes until the first freeze, so oracle_at_freeze then
	// reports 0 blocks.
	info->at_freeze.block_size = info->block_size;
	sb->s_fs_info = info;
	sb->s_op = &workfs_sops;
	return 0;
}

const struct file_system_type workfs_type = {
	.name = "workfs",
	.fill_super = workfs_fill_super,
};

// Live mounts by handle, with a serial so that a shutdown hook never
// unmounts a later mount that reused a handle's address.
struct MountRegistry {
	std::mutex mutex;
	std::map<Workfs *, u64> live;
	u64 next_serial = 1;
};

MountRegistry &mounts()
{
	static MountRegistry r;
	return r;
}

void pattern_body(u64 *words, size_t nwords, u64 blk, u64 gen)
{
	// Multiplying blk first keeps swapped pairs apart: with a plain XOR, block 1 generation 2 and
	// block 2 generation 1 would both seed with 3.
	u64 state = splitmix(blk * 0x100000001b3ULL ^ gen);
	for (size_t i = 0; i < nwords; i++) {
		state = splitmix(state);
		words[i] = state;
	}
}

} // namespace

WorkfsInfo *Workfs::info() const
{
	return static_cast<WorkfsInfo *>(sb_->s_fs_info);
}

struct block_device *Workfs::bdev() const
{
	return sb_->s_bdev;
}

unsigned int Workfs::block_size() const
{
	return info()->block_size;
}

u64 Workfs::nr_blocks() const
{
	return info()->nr_blocks;
}

int Workfs::write_block(u64 blk, const void *data, WriteMode mode)
{
	WorkfsInfo *fi = info();
	if (blk >= fi->nr_blocks)
		return -EINVAL;
	loff_t offset = (loff_t)(blk * fi->block_size);
	struct mutex *lock = &fi->block_locks[blk % BLOCK_LOCKS];
	int err;

	sb_start_write(sb_);
	mutex_lock(lock);
	if (mode == WriteMode::buffered) {
		err = pagecache_write(bdev(), offset, data, fi->block_size);
	} else {
		err = pagecache_prepare_direct_write(bdev(), offset, fi->block_size);
		if (!err)
			err = bdev_write_sync(bdev(), (sector_t)(offset >> SECTOR_SHIFT), data, fi->block_size);
		if (!err)
			pagecache_update_clean(bdev(), offset, data, fi->block_size);
	}
	if (!err) {
		std::lock_guard<std::mutex> guard(fi->oracle_mutex);
		if (!fi->saved.empty() && !fi->saved[blk]) {
			memcpy(fi->at_freeze.bytes.data() + offset, fi->oracle.bytes.data() + offset, fi->block_size);
			fi->saved[blk] = 1;
		}
		memcpy(fi->oracle.bytes.data() + offset, data, fi->block_size);
	}
	mutex_unlock(lock);
	sb_end_write(sb_);
	return err;
}

int Workfs::write_pattern(u64 blk, u64 gen, WriteMode mode)
{
	std::vector<u8> buf(block_size());
	fill_pattern(buf.data(), block_size(), blk, gen);
	return write_block(blk, buf.data(), mode);
}

// Takes neither the write section nor a block lock, so it does not queue behind a writer's stripe
// here.
int Workfs::read_block(u64 blk, void *buf)
{
	WorkfsInfo *fi = info();
	if (blk >= fi->nr_blocks)
		return -EINVAL;
	return pagecache_read(bdev(), (loff_t)(blk * fi->block_size), buf, fi->block_size);
}

int Workfs::sync()
{
	return sync_filesystem(sb_);
}

FsImage Workfs::snapshot_oracle() const
{
	std::lock_guard<std::mutex> guard(info()->oracle_mutex);
	return info()->oracle;
}

FsImage Workfs::oracle_at_freeze() const
{
	WorkfsInfo *fi = info();
	std::lock_guard<std::mutex> guard(fi->oracle_mutex);
	if (fi->saved.empty())
		return fi->at_freeze;
	FsImage image = fi->oracle;
	for (u64 b = 0; b < fi->nr_blocks; b++)
		if (fi->saved[b])
			memcpy(image.bytes.data() + b * fi->block_size, fi->at_freeze.block(b), fi->block_size);
	return image;
}

unsigned long Workfs::freeze_count() const
{
	return sb_->s_writers.freeze_count;
}

FsImage Workfs::read_device() const
{
	FsImage image;
	image.block_size = block_size();
	image.bytes.resize(nr_blocks() * block_size());
	int err = bdev_read_sync(sb_->s_bdev, 0, image.bytes.data(), image.bytes.size());
	// A failed read yields an image of 0 blocks, which first_difference tells apart from a
	// non-empty oracle.
	if (err)
		image.bytes.clear();
	return image;
}

void Workfs::set_freeze_observer(std::function<void()> fn)
{
	info()->freeze_observer = std::move(fn);
}

// Needs at least 24 bytes, or the unsigned word count below wraps. A 4096-byte block has 512
// words: 3 of header and 509 of body.
void Workfs::fill_pattern(void *buf, unsigned int block_size, u64 blk, u64 gen)
{
	auto *words = static_cast<u64 *>(buf);
	words[0] = PATTERN_MAGIC;
	words[1] = blk;
	words[2] = gen;
	pattern_body(words + 3, block_size / sizeof(u64) - 3, blk, gen);
}

long long Workfs::pattern_generation(const void *buf, unsigned int block_size, u64 blk)
{
	const auto *words = static_cast<const u64 *>(buf);
	if (words[0] != PATTERN_MAGIC || words[1] != blk)
		return -1;
	// Rebuilds the block from the generation in its header and compares all of it, so a block
	// mixing two generations gives -1 although its header looks right.
	std::vector<u64> expect(block_size / sizeof(u64));
	fill_pattern(expect.data(), block_size, blk, words[2]);
	if (memcmp(expect.data(), buf, block_size))
		return -1;
	return (long long)words[2];
}

Workfs *workfs_mount(struct block_device *bdev, const WorkfsOptions &opts, int *err)
{
	int rc = 0;
	Workfs *fs = nullptr;
	unsigned int bs = opts.block_size;
	if (bs != 1024 && bs != 2048 && bs != 4096) {
		rc = -EINVAL;
	} else {
		struct super_block *sb = mount(bdev, &workfs_type, bs, nullptr);
		if (IS_ERR(sb)) {
			rc = (int)PTR_ERR(sb);
		} else {
			fs = new Workfs(sb);
			MountRegistry &r = mounts();
			std::lock_guard<std::mutex> guard(r.mutex);
			r.live[fs] = r.next_serial++;
		}
	}
	if (err)
		*err = rc;
	return fs;
}

int workfs_unmount(Workfs *fs)
{
	int err = unmount(fs->sb());
	// The handle and its registry entry survive -EBUSY, so the caller can thaw and try again; any
	// other result goes on to free the handle.
	if (err == -EBUSY)
		return err;
	{
		MountRegistry &r = mounts();
		std::lock_guard<std::mutex> guard(r.mutex);
		// Erased before the delete: once freed, the address could be reused by a new mount, whose
		// entry this would then remove.
		r.live.erase(fs);
	}
	delete fs;
	return err;
}

namespace {

// Unmounts a filesystem that the test left mounted. One left frozen is a
// fault of whoever froze it: reported, then thawed so the device is free.
void unmount_at_shutdown(Workfs *fs, u64 serial)
{
	{
		// This scope ends before workfs_unmount, which locks the same mutex. Until the entry is
		// found with its serial, fs may be dangling and is used only as a key.
		MountRegistry &r = mounts();
		std::lock_guard<std::mutex> guard(r.mutex);
		auto it = r.live.find(fs);
		if (it == r.live.end() || it->second != serial)
			return;
	}
	struct block_device *bdev = fs->bdev();
	if (atomic_read(&bdev->bd_fsfreeze_count) > 0 || fs->sb()->s_writers.frozen.load() != SB_UNFROZEN) {
		report("leak", "workfs on %s still frozen at shutdown", bdev_name(bdev));
		// Thaws repeat until one fails, so nested freezes are all undone.
		while (bdev_thaw(bdev) == 0)
			;
		while (fsthaw_from_user(fs->sb()) == 0)
			;
	}
	workfs_unmount(fs);
}

} // namespace

Workfs *mount_workfs(Machine &m, struct block_device *bdev, const WorkfsOptions &opts)
{
	int err = 0;
	Workfs *fs = workfs_mount(bdev, opts, &err);
	if (!fs) {
		report("bug", "mounting workfs on %s failed: %d", bdev_name(bdev), err);
		return nullptr;
	}
	u64 serial;
	{
		MountRegistry &r = mounts();
		std::lock_guard<std::mutex> guard(r.mutex);
		serial = r.live[fs];
	}
	m.add_shutdown_hook([fs, serial] { unmount_at_shutdown(fs, serial); });
	return fs;
}

// ---------------------------------------------------------------------------
// Workloads.

namespace {
// Shared by all workloads in the process, so no two of their writes carry the same generation.
std::atomic<u64> next_generation{1};
} // namespace

Workload::Workload(Workfs *fs, const WorkloadOptions &opts) : fs_(fs), opts_(opts)
{
	// On 100 blocks, first_block 10 with nr_blocks 0 becomes 90; first_block 200 becomes 0, and
	// the writers return at once.
	if (!opts_.nr_blocks || opts_.first_block + opts_.nr_blocks > fs->nr_blocks())
		opts_.nr_blocks = fs->nr_blocks() > opts_.first_block ? fs->nr_blocks() - opts_.first_block : 0;
	if (!opts_.threads)
		opts_.threads = 1;
	// Threads start last because run reads the options adjusted above.
	for (unsigned int i = 0; i < opts_.threads; i++)
		threads_.emplace_back([this, i] { run(i); });
}

Workload::~Workload()
{
	stop();
}

void Workload::stop()
{
	stop_ = true;
	wait();
}

void Workload::wait()
{
	// The joinable test lets wait, stop and the destructor follow one another. Without a write
	// limit, wait returns only after stop or once every writer has failed.
	for (auto &t : threads_)
		if (t.joinable())
			t.join();
}

void Workload::run(unsigned int index)
{
	u64 n = opts_.nr_blocks;
	if (!n)
		return;
	// Sequential writers walk their own share of the range; random ones
	// pick anywhere in it.
	u64 share_first = opts_.first_block + n * index / opts_.threads;
	// Ten blocks over 4 threads give shares of 2, 3, 2 and 3. With more threads than blocks some
	// shares are empty; the minimum of 1 avoids a modulo by zero, and neighbours then overlap.
	u64 share_len = std::max<u64>(1, n * (index + 1) / opts_.threads - n * index / opts_.threads);
	u64 rng = splitmix(opts_.seed * 7919 + index);
	std::vector<u8> buf(fs_->block_size());
	for (u64 i = 0; !stop_.load(std::memory_order_relaxed); i++) {
		if (opts_.writes_per_thread && i >= opts_.writes_per_thread)
			break;
		u64 blk;
		if (opts_.sequential) {
			blk = share_first + i % share_len;
		} else {
			rng = splitmix(rng);
			blk = opts_.first_block + rng % n;
		}
		// Taken before the block lock, so of two writers racing for one block the lower generation
		// may land last.
		u64 gen = next_generation.fetch_add(1);
		Workfs::fill_pattern(buf.data(), fs_->block_size(), blk, gen);
		int err = fs_->write_block(blk, buf.data(), opts_.mode);
		if (err) {
			int zero = 0;
			// Succeeds only while error_ is 0, so the first failure of any thread is kept; the
			// other threads carry on.
			error_.compare_exchange_strong(zero, err);
			return;
		}
		writes_++;
	}
}

} // namespace kmodel
