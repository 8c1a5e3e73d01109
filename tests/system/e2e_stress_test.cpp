// Randomised end to end. Writers go through the whole disk and through each
// of its two partitions (odd sizes, 1 KiB and 4 KiB block filesystems):
// buffered and direct filesystem writes, raw direct writes that reach the
// last sector of a device and raw writes through the whole disk that
// straddle partition boundaries. Meanwhile an agent process starts and
// stops sessions on the partitions and on the whole disk at random through
// the control device, serves each one from a thread of its own, and
// allocations of the write path fail at random. Every snapshot must read
// as its device was at its freeze, or its session must report an error;
// after every drain the change records must cover every change since the
// tracker's base, or the drain must report tracking 0.
//
// ZTK_E2E_WRITES sets the least number of writes (a long run: 1000000),
// ZTK_E2E_ACTIONS the least number of agent steps, ZTK_E2E_SESSIONS the
// least number of sessions started (a long run: 500 steps, 100 sessions)
// and ZTK_E2E_SEED the seed; the figures of the run are printed at its end.
#include "tests/common/driver_fixture.h"
#include "agent/session.h"
#include "agent/ztk_agent.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/machine_block.h"
#include "kernel/pagecache.h"
#include "kernel/process.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "kernel/workfs.h"
#include "driver/ztkdriver.h"
#include "tests/system/child_case.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kmodel::WriteMode;

constexpr u64 SECTOR = 512;
// Partitions of odd sizes, next to each other, so that a bio through the
// whole disk can cross from one into the other; neither size is a
// multiple of its filesystem's block size.
constexpr u64 P1_START = 256ull << 10;
constexpr u64 P1_BYTES = (2ull << 20) + 3 * SECTOR;
constexpr u64 P2_START = P1_START + P1_BYTES;
constexpr u64 P2_BYTES = (5ull << 19) + 5 * SECTOR;
constexpr u64 DISK_BYTES = P2_START + P2_BYTES + (512ull << 10) + 7 * SECTOR;
constexpr int NR_DEVS = 3;	// 0: the whole disk, 1 and 2: its partitions
constexpr u64 DEV_START[NR_DEVS] = {0, P1_START, P2_START};
constexpr u64 DEV_BYTES[NR_DEVS] = {DISK_BYTES, P1_BYTES, P2_BYTES};
constexpr unsigned PART_BLOCK[NR_DEVS] = {0, 1024, 4096};
constexpr int BUFFER_BYTES = 256 * 1024;
constexpr int MAX_LIVE_SESSIONS = 4;
constexpr unsigned WRITERS = 4;
// Writes of the last, fault-free epoch of a run.
constexpr u64 CLOSING_WRITES = 400;
constexpr size_t MAX_RAW_SECTORS = 48;

bool env_bool(const char *name, bool fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strcmp(v, "0") != 0 : fallback;
}

using kmodel::splitmix;

u64 env_number(const char *name, u64 fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Sector contents that name the write and the disk sector they belong to.
void fill_sectors(u8 *buf, size_t len, u64 disk_sector, u64 serial)
{
	for (size_t s = 0; s < len / SECTOR; s++) {
		auto *w = reinterpret_cast<u64 *>(buf + s * SECTOR);
		w[0] = serial;
		w[1] = disk_sector + s;
		u64 state = splitmix(serial ^ ((disk_sector + s) << 20));
		for (size_t i = 2; i < SECTOR / sizeof(u64); i++)
			w[i] = state = splitmix(state);
	}
}

// What every byte of the disk holds once dirty data is written back. A
// writer updates it after its write completed and before it lets the
// filesystems it touched freeze, so inside a freeze it is exact for the
// frozen device.
class DiskOracle {
public:
	DiskOracle() : bytes_(DISK_BYTES, 0) {}
	void put(u64 off, const u8 *data, size_t len)
	{
		std::lock_guard<std::mutex> guard(mutex_);
		std::memcpy(bytes_.data() + off, data, len);
	}
	std::vector<u8> copy(u64 off, size_t len) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::vector<u8>(bytes_.begin() + (long)off, bytes_.begin() + (long)(off + len));
	}

private:
	mutable std::mutex mutex_;
	std::vector<u8> bytes_;
};

// Writers of overlapping sectors take turns: locks striped over 4 KiB
// units of the disk, taken in ascending order.
class RangeLocks {
public:
	std::vector<unsigned> lock(u64 off, size_t len)
	{
		std::vector<unsigned> held;
		for (u64 unit = off / 4096; unit <= (off + len - 1) / 4096; unit++)
			held.push_back((unsigned)(unit % STRIPES));
		std::sort(held.begin(), held.end());
		held.erase(std::unique(held.begin(), held.end()), held.end());
		for (unsigned i : held)
			locks_[i].lock();
		return held;
	}
	void unlock(const std::vector<unsigned> &held)
	{
		for (auto it = held.rbegin(); it != held.rend(); ++it)
			locks_[*it].unlock();
	}

private:
	static constexpr unsigned STRIPES = 256;
	std::mutex locks_[STRIPES];
};

// The cases a run covers; each can be switched with ZTK_E2E_<NAME>=0 or 1.
struct Cases {
	bool straddle = true;		// whole-disk bios across partition boundaries
	bool device_edges = true;	// partial last blocks, first sectors after a partition's end
	bool whole_disk = true;		// a filesystem and sessions on the whole disk
	bool node_faults = true;	// failed allocations of the interception's session nodes
	bool faults = true;		// failed allocations of the write path at all

	static Cases from_environment()
	{
		Cases c;
		c.straddle = env_bool("ZTK_E2E_STRADDLE", c.straddle);
		c.device_edges = env_bool("ZTK_E2E_DEVICE_EDGES", c.device_edges);
		c.whole_disk = env_bool("ZTK_E2E_WHOLE_DISK", c.whole_disk);
		c.node_faults = env_bool("ZTK_E2E_NODE_FAULTS", c.node_faults);
		c.faults = env_bool("ZTK_E2E_FAULTS", c.faults);
		return c;
	}
	std::string describe() const
	{
		auto onoff = [](bool b) { return b ? "on" : "off"; };
		return std::string("straddle ") + onoff(straddle) + ", device edges " + onoff(device_edges) +
		       ", whole disk " + onoff(whole_disk) + ", node faults " + onoff(node_faults) + ", faults " +
		       onoff(faults);
	}
};

struct Figures {
	std::atomic<u64> writes{0}, write_errors{0};
	u64 sessions = 0, starts_failed = 0, snapshots_checked = 0, snapshots_equal = 0;
	u64 mismatches_reported = 0, silent_mismatches = 0, read_errors_reported = 0, errors_reported = 0;
	u64 read_errors_retried = 0;
	u64 drains = 0, drains_verified = 0, drains_tracking_lost = 0, record_gaps = 0;
	u64 epochs = 0, faults_armed = 0;
	u64 sessions_on[NR_DEVS] = {};
	long faults_fired = 0;
};

struct Session {
	std::unique_ptr<ztk::Session> agent;	// start, service thread, snapshot reads, stop
	int dev = 0;
	std::vector<u8> expected;	// the device at the freeze
};

// A tracker's base (its device at the last start of a tracked session on
// it) and the sectors recorded since.
struct Tracker {
	bool started = false;
	bool verifiable = false;	// no drain reported a loss since the base
	std::vector<u8> base;
	std::vector<bool> recorded;
};

class EndToEndStressTest : public ztk_test::DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(DISK_BYTES, {{P1_START, P1_BYTES}, {P2_START, P2_BYTES}});
		ASSERT_NE(sda_, nullptr);
		seed_ = env_number("ZTK_E2E_SEED", (u64)std::random_device{}());
		target_writes_ = env_number("ZTK_E2E_WRITES", ztk_sys::sanitized_build() ? 12000 : 30000);
		min_actions_ = env_number("ZTK_E2E_ACTIONS", ztk_sys::sanitized_build() ? 50 : 100);
		min_sessions_ = env_number("ZTK_E2E_SESSIONS", 0);
		cases_ = Cases::from_environment();
		std::setvbuf(stdout, nullptr, _IOLBF, 0);
		std::printf("e2e seed %llu, %llu writes, %llu agent steps, %llu sessions, %s\n", (unsigned long long)seed_,
			    (unsigned long long)target_writes_, (unsigned long long)min_actions_,
			    (unsigned long long)min_sessions_, cases_.describe().c_str());
		// Known contents everywhere before the first filesystem reads its device.
		std::vector<u8> init(DISK_BYTES);
		fill_sectors(init.data(), init.size(), 0, 0);
		sda_->write_bytes(0, init.data(), init.size());
		oracle_.put(0, init.data(), init.size());
		backing_dir_ = testing::TempDir() + "ztk_e2e_" + std::to_string(getpid());
		ASSERT_EQ(mkdir(backing_dir_.c_str(), 0700), 0);
	}
	void TearDown() override
	{
		stop_writers();
		kmodel::fault::clear();
		unmount_all();
		DriverTest::TearDown();
		std::error_code ignored;
		std::filesystem::remove_all(backing_dir_, ignored);
	}

	// ---- filesystems ----

	bool mount(int dev, unsigned block_size)
	{
		int err = 0;
		kmodel::Workfs *fs = kmodel::workfs_mount(sda_->bdev(dev), {.block_size = block_size}, &err);
		if (!fs)
			return false;
		fs->set_freeze_observer([this, dev] { capture_at_freeze(dev); });
		std::lock_guard<std::mutex> guard(mounts_mutex_);
		fs_[dev] = fs;
		return true;
	}
	void unmount_all()
	{
		for (int dev = 0; dev < NR_DEVS; dev++) {
			if (!fs_[dev])
				continue;
			EXPECT_EQ(kmodel::workfs_unmount(fs_[dev]), 0);
			std::lock_guard<std::mutex> guard(mounts_mutex_);
			fs_[dev] = nullptr;
		}
	}
	// Partitions mounted, or the whole disk: the block layer lets a disk
	// be claimed either way but not both at once. Called with writers paused.
	void mount_layout(bool whole, std::mt19937_64 &rng)
	{
		unmount_all();
		if (whole && cases_.whole_disk && mount(0, rng() % 2 ? 1024 : 4096))
			return;
		ASSERT_TRUE(mount(1, PART_BLOCK[1]));
		ASSERT_TRUE(mount(2, PART_BLOCK[2]));
	}
	void capture_at_freeze(int dev)
	{
		if (capture_dev_ == dev)
			captured_ = oracle_.copy(DEV_START[dev], DEV_BYTES[dev]);
	}

	// ---- writers ----

	struct Write {
		int dev;	// the device the bio goes through
		u64 off;	// bytes from the start of that device
		size_t len;
		bool buffered;
	};

	Write pick_write(std::mt19937_64 &rng)
	{
		for (;;) {
			Write w = pick_any_write(rng);
			if (allowed(w))
				return w;
		}
	}
	Write pick_any_write(std::mt19937_64 &rng)
	{
		kmodel::Workfs *mounted[NR_DEVS];
		{
			std::lock_guard<std::mutex> guard(mounts_mutex_);
			std::copy(std::begin(fs_), std::end(fs_), mounted);
		}
		unsigned kind = (unsigned)(rng() % 10);
		if (kind < 6) {
			// Through a filesystem: whole blocks of it, buffered or direct.
			int devs[NR_DEVS], n = 0;
			for (int d = 0; d < NR_DEVS; d++)
				if (mounted[d])
					devs[n++] = d;
			int dev = devs[rng() % n];
			kmodel::Workfs *fs = mounted[dev];
			u64 bs = fs->block_size();
			u64 blocks = 1 + rng() % 4;
			u64 first = rng() % (fs->nr_blocks() - blocks + 1);
			return {dev, first * bs, (size_t)(blocks * bs), kind < 4};
		}
		int dev = (int)(rng() % NR_DEVS);
		u64 dev_sectors = DEV_BYTES[dev] / SECTOR;
		u64 len = 1 + rng() % MAX_RAW_SECTORS;
		u64 start;
		if (kind == 6) {
			start = dev_sectors - len;		// up to the device's last sector
		} else if (kind == 7 && dev == 0) {
			// Across a partition boundary of the disk.
			u64 edge = EDGES[rng() % std::size(EDGES)];
			len = 2 + rng() % (MAX_RAW_SECTORS - 1);
			start = edge - 1 - rng() % (len - 1);
		} else {
			start = rng() % (dev_sectors - len + 1);
		}
		return {dev, start * SECTOR, (size_t)(len * SECTOR), false};
	}
	// Sectors of the disk where a region starts: a partition's first
	// sector, or the first one after its end.
	static constexpr u64 EDGES[] = {P1_START / SECTOR, P2_START / SECTOR, (P2_START + P2_BYTES) / SECTOR};
	// Whether the write stays out of the cases this run leaves out.
	bool allowed(const Write &w) const
	{
		u64 first = (DEV_START[w.dev] + w.off) / SECTOR, end = first + w.len / SECTOR;
		if (!cases_.straddle)
			for (u64 edge : EDGES)
				if (first < edge && end > edge)
					return false;
		if (!cases_.device_edges) {
			// Neither the first sector after a partition's end nor a
			// partial last block of a partition or of the disk.
			if (first == P2_START / SECTOR || first == (P2_START + P2_BYTES) / SECTOR)
				return false;
			for (int d = 0; d < NR_DEVS; d++) {
				u64 block = d ? PART_BLOCK[d] : 4096;
				u64 full_end = (DEV_START[d] + DEV_BYTES[d] / block * block) / SECTOR;
				if (end > full_end && first < (DEV_START[d] + DEV_BYTES[d]) / SECTOR)
					return false;
			}
		}
		return true;
	}

	// The filesystems whose device overlaps disk bytes [off, off + len).
	std::vector<struct super_block *> filesystems_over(u64 off, size_t len)
	{
		std::vector<struct super_block *> out;
		std::lock_guard<std::mutex> guard(mounts_mutex_);
		for (int d = 0; d < NR_DEVS; d++)
			if (fs_[d] && off < DEV_START[d] + DEV_BYTES[d] && off + len > DEV_START[d])
				out.push_back(fs_[d]->sb());
		return out;
	}

	// A direct write: the caches of every device that holds these sectors
	// give up their older copies first and take the new bytes after.
	int direct_write(const Write &w, u64 disk_off, const u8 *data)
	{
		for (int d = 0; d < NR_DEVS; d++)
			if (int err = for_overlap(d, disk_off, w.len, [&](u64 local, u64 at, size_t n) {
				    (void)at;
				    return kmodel::pagecache_prepare_direct_write(sda_->bdev(d), (loff_t)local, n);
			    }))
				return err;
		int err = kmodel::bdev_write_sync(sda_->bdev(w.dev), w.off / SECTOR, data, w.len);
		if (err)
			return err;
		for (int d = 0; d < NR_DEVS; d++)
			for_overlap(d, disk_off, w.len, [&](u64 local, u64 at, size_t n) {
				kmodel::pagecache_update_clean(sda_->bdev(d), (loff_t)local, data + (at - disk_off), n);
				return 0;
			});
		return 0;
	}
	// A buffered write, page by page of the cache: a page that cannot be
	// read in fails the write from there on, and what came before stays.
	int buffered_write(const Write &w, u64 disk_off, const u8 *data)
	{
		for (size_t done = 0; done < w.len;) {
			u64 at = w.off + done;
			size_t n = std::min<size_t>(w.len - done, PAGE_SIZE - at % PAGE_SIZE);
			if (int err = kmodel::pagecache_write(sda_->bdev(w.dev), (loff_t)at, data + done, n))
				return err;
			oracle_.put(disk_off + done, data + done, n);
			done += n;
		}
		return 0;
	}
	// fn(offset in device d, disk offset, length) for the part of disk
	// bytes [off, off + len) that device d has.
	template <class Fn> static int for_overlap(int d, u64 off, size_t len, Fn &&fn)
	{
		u64 from = std::max(off, DEV_START[d]);
		u64 to = std::min(off + len, DEV_START[d] + DEV_BYTES[d]);
		return from < to ? fn(from - DEV_START[d], from, (size_t)(to - from)) : 0;
	}

	void do_write(const Write &w, u64 serial, std::vector<u8> &buf)
	{
		u64 disk_off = DEV_START[w.dev] + w.off;
		buf.resize(w.len);
		fill_sectors(buf.data(), w.len, disk_off / SECTOR, serial);
		auto sbs = filesystems_over(disk_off, w.len);
		for (auto *sb : sbs)
			sb_start_write(sb);
		auto held = locks_.lock(disk_off, w.len);
		int err = w.buffered ? buffered_write(w, disk_off, buf.data()) : direct_write(w, disk_off, buf.data());
		if (!err) {
			oracle_.put(disk_off, buf.data(), w.len);
		} else if (w.buffered) {
			figures_.write_errors++;
		} else {
			// Allocations of the direct path may fail on purpose; what the
			// disk holds now is what counts.
			figures_.write_errors++;
			std::string now = sda_->read_bytes(disk_off, w.len);
			oracle_.put(disk_off, (const u8 *)now.data(), w.len);
		}
		locks_.unlock(held);
		for (auto it = sbs.rbegin(); it != sbs.rend(); ++it)
			sb_end_write(*it);
	}
	void start_writers()
	{
		for (unsigned i = 0; i < WRITERS; i++)
			writers_.emplace_back([this, i] {
				std::mt19937_64 rng(seed_ * 31 + i);
				std::vector<u8> buf;
				for (;;) {
					{
						std::unique_lock<std::mutex> lock(pause_mutex_);
						pause_cv_.wait(lock, [&] { return stop_ || (!paused_ && issued_ < budget_); });
						if (stop_)
							return;
						issued_++;
						active_writers_++;
					}
					Write w = pick_write(rng);
					do_write(w, next_serial_++, buf);
					figures_.writes++;
					{
						std::lock_guard<std::mutex> lock(pause_mutex_);
						active_writers_--;
					}
					pause_cv_.notify_all();
				}
			});
	}
	void pause_writers()
	{
		std::unique_lock<std::mutex> lock(pause_mutex_);
		paused_ = true;
		pause_cv_.wait(lock, [&] { return active_writers_ == 0; });
	}
	void resume_writers()
	{
		{
			std::lock_guard<std::mutex> lock(pause_mutex_);
			paused_ = false;
		}
		pause_cv_.notify_all();
	}
	void stop_writers()
	{
		{
			std::lock_guard<std::mutex> lock(pause_mutex_);
			stop_ = true;
		}
		pause_cv_.notify_all();
		for (auto &t : writers_)
			t.join();
		writers_.clear();
	}
	// Lets the writers do n more writes.
	u64 grant_writes(u64 n)
	{
		u64 budget;
		{
			std::lock_guard<std::mutex> lock(pause_mutex_);
			budget = budget_ += n;
		}
		pause_cv_.notify_all();
		return budget;
	}
	// Waits until the writers have done n writes in all; false when they
	// made no progress for a long time.
	bool wait_for_writes(u64 n)
	{
		std::unique_lock<std::mutex> lock(pause_mutex_);
		u64 last = figures_.writes.load();
		while (figures_.writes.load() < n) {
			if (pause_cv_.wait_for(lock, std::chrono::seconds(120)) == std::cv_status::timeout &&
			    figures_.writes.load() == last)
				return false;
			last = figures_.writes.load();
		}
		return true;
	}

	// ---- the agent's side ----

	int dev_of(u64 major, u64 minor) const
	{
		for (int d = 0; d < NR_DEVS; d++)
			if (major == MAJOR(sda_->dev(d)) && minor == MINOR(sda_->dev(d)))
				return d;
		return -1;
	}

	// Starts and serves a session on dev as the agent library does; false
	// when the driver refused it.
	bool start_session(ztk::ControlDevice &control, int dev, bool tracked)
	{
		ztk::SessionOptions opts;
		opts.device = bdev_name(sda_->bdev(dev));
		opts.backing_dir = backing_dir_;
		opts.backing_name = "ztk_e2e";
		opts.change_tracking = tracked;
		opts.buffer_bytes = BUFFER_BYTES;
		auto s = std::make_unique<Session>();
		s->agent = std::make_unique<ztk::Session>(control);
		captured_.clear();
		capture_dev_ = dev;
		std::string error;
		// The start's settling pause passes quickly. So does the wait for
		// the service thread: a thread too slow for it only makes a start
		// that the library undoes and this test counts as refused.
		kmodel::set_clock_speed(20);
		int err = s->agent->start(opts, &error);
		kmodel::set_clock_speed(1);
		capture_dev_ = -1;
		if (err) {
			figures_.starts_failed++;
			// A tracker restarted by a start that failed later has a base
			// this test cannot know until the next start.
			if (tracked && !captured_.empty())
				trackers_[dev].verifiable = false;
			return false;
		}
		s->dev = dev;
		s->expected = std::move(captured_);
		EXPECT_EQ(s->expected.size(), DEV_BYTES[dev]) << "the start froze the device's filesystem";
		if (tracked) {
			Tracker &t = trackers_[dev];
			t.started = true;
			t.verifiable = true;
			t.base = s->expected;
			t.recorded.assign(DEV_BYTES[dev] / SECTOR, false);
		}
		figures_.sessions++;
		figures_.sessions_on[dev]++;
		sessions_.push_back(std::move(s));
		return true;
	}
	// The driver's error text for the session, empty while it is sound.
	static std::string session_error(Session &s)
	{
		std::string error;
		if (!s.agent->check(&error))
			return "";
		// The library puts the device and the snapshot before the driver's text.
		size_t colon = error.rfind(": ");
		return colon == std::string::npos ? error : error.substr(colon + 2);
	}
	// The whole snapshot disk with large reads: 0, or -errno of the first failed read.
	static int read_snapshot(Session &s, std::vector<u8> *image)
	{
		constexpr size_t CHUNK = 128 * 1024;
		image->assign(DEV_BYTES[s.dev], 0);
		for (u64 off = 0; off < image->size(); off += CHUNK) {
			size_t want = std::min<size_t>(CHUNK, image->size() - off);
			ssize_t n = s.agent->read(off, image->data() + off, want);
			if (n != (ssize_t)want)
				return n < 0 ? (int)n : -EIO;
		}
		return 0;
	}
	static long long first_bad_sector(const std::vector<u8> &a, const std::vector<u8> &b)
	{
		for (size_t s = 0; s * SECTOR < a.size(); s++)
			if (std::memcmp(a.data() + s * SECTOR, b.data() + s * SECTOR, SECTOR))
				return (long long)s;
		return -1;
	}
	// Reads a session's snapshot and holds it against the device at its freeze.
	void check_snapshot(Session &s)
	{
		std::vector<u8> image;
		int err = read_snapshot(s, &image);
		figures_.snapshots_checked++;
		if (err && session_error(s).empty()) {
			// A read that failed said so: the failed allocation may have been
			// on the read's own path. Once more, with nothing armed.
			figures_.read_errors_retried++;
			disarm_fault();
			err = read_snapshot(s, &image);
		}
		if (!err && image == s.expected) {
			figures_.snapshots_equal++;
			return;
		}
		std::string reason = session_error(s);
		if (!reason.empty()) {
			(err ? figures_.read_errors_reported : figures_.mismatches_reported)++;
			reasons_[reason]++;
			return;
		}
		if (err) {
			ADD_FAILURE() << "reading snapshot ztk" << s.agent->id() << " of device " << s.dev << " failed twice (" << err
				      << ") while its session reports no error";
			figures_.silent_mismatches++;
			return;
		}
		long long bad = first_bad_sector(image, s.expected);
		auto *w = reinterpret_cast<const u64 *>(image.data() + bad * SECTOR);
		auto *x = reinterpret_cast<const u64 *>(s.expected.data() + bad * SECTOR);
		ADD_FAILURE() << "snapshot ztk" << s.agent->id() << " of device " << s.dev << " differs at its sector " << bad
			      << " (write " << w[0] << " of disk sector " << w[1] << ", at the freeze write " << x[0]
			      << ") and its session reports no error";
		figures_.silent_mismatches++;
	}
	void stop_session(size_t index)
	{
		Session &s = *sessions_[index];
		check_snapshot(s);
		if (!session_error(s).empty())
			figures_.errors_reported++;
		s.agent->close_snapshot();
		std::string error;
		EXPECT_EQ(s.agent->stop(&error), 0) << "stop of ztk" << s.agent->id() << ": " << error;
		sessions_.erase(sessions_.begin() + (long)index);
	}

	// With the writers paused and everything written back: every change
	// since each tracker's base is covered by its records, or a drain said
	// that tracking was lost.
	void drain_and_verify(ztk::ControlDevice &control)
	{
		for (int d = 0; d < NR_DEVS; d++) {
			if (fs_[d]) {
				EXPECT_EQ(fs_[d]->sync(), 0);
			}
			EXPECT_EQ(sync_blockdev(sda_->bdev(d)), 0);
		}
		bool lost = false;
		for (;;) {
			std::vector<struct change_record_usr_v2> slots(1024);
			struct change_recrod_request_v2 crr = {};
			ASSERT_EQ(control.unblock_change_records(), 0);
			int n = control.get_changed_records_v2(&slots, &crr);
			ASSERT_GE(n, 0);
			lost |= !crr.tracking;
			for (int i = 0; i < n; i++)
				note_record(slots[i]);
			if (n == 0 && crr.inqueue == 0)
				break;
		}
		figures_.drains++;
		if (lost) {
			figures_.drains_tracking_lost++;
			for (auto &t : trackers_)
				t.verifiable = false;
			return;
		}
		bool checked = false;
		for (int d = 0; d < NR_DEVS; d++) {
			Tracker &t = trackers_[d];
			if (!t.started || !t.verifiable)
				continue;
			checked = true;
			std::vector<u8> now = oracle_.copy(DEV_START[d], DEV_BYTES[d]);
			for (u64 s = 0; s < DEV_BYTES[d] / SECTOR; s++) {
				if (t.recorded[s] || !std::memcmp(now.data() + s * SECTOR, t.base.data() + s * SECTOR, SECTOR))
					continue;
				auto *w = reinterpret_cast<const u64 *>(now.data() + s * SECTOR);
				ADD_FAILURE() << "sector " << s << " of device " << d << " changed (write " << w[0]
					      << ") without a change record, and tracking was reported sound";
				figures_.record_gaps++;
				t.verifiable = false;	// one report per tracker and base
				break;
			}
		}
		if (checked)
			figures_.drains_verified++;
	}
	void note_record(const struct change_record_usr_v2 &r)
	{
		int d = dev_of(r.major, r.minor);
		ASSERT_GE(d, 0) << "record of an unknown device " << r.major << ":" << r.minor;
		Tracker &t = trackers_[d];
		if (!t.started)
			return;
		u64 sectors = DEV_BYTES[d] / SECTOR;
		EXPECT_LE(r.start_sector + r.num_sectors, sectors) << "record past the end of device " << d;
		for (u64 s = r.start_sector; s < std::min(r.start_sector + r.num_sectors, sectors); s++)
			t.recorded[s] = true;
	}

	// Allocation failures of the write path: a random site fails once or
	// twice, some calls from now.
	void arm_fault(std::mt19937_64 &rng)
	{
		static const kmodel::fault::Rule sites[] = {
			{.site = "slab:orv_record_cache"},				// change records
			{.site = "bio_alloc", .gfp = kmodel::fault::GfpClass::atomic},	// copy-out bios
			{.site = "kmalloc", .gfp = kmodel::fault::GfpClass::noio},	// session nodes, copy records
			{.site = "alloc_page", .gfp = kmodel::fault::GfpClass::noio},	// copy-out pages
		};
		disarm_fault();
		kmodel::fault::Rule rule = sites[rng() % std::size(sites)];
		if (rule.site == "kmalloc" && !cases_.node_faults)
			return;
		rule.skip = (long)(rng() % 3000);
		rule.times = 1 + (long)(rng() % 2);
		fault_id_ = kmodel::fault::add(rule);
		figures_.faults_armed++;
	}
	void disarm_fault()
	{
		if (!fault_id_)
			return;
		figures_.faults_fired += kmodel::fault::failures(fault_id_);
		kmodel::fault::remove(fault_id_);
		fault_id_ = 0;
	}

	// The agent: random starts, checks, stops, drains, layout changes and
	// faults while the writers run, until they have done the writes asked for.
	int run_agent_loop()
	{
		ztk::ControlDevice control;
		if (control.open())
			return 1;
		ztk::KernelFunctions found;
		if (ztk::register_kernel_functions(control, &found))
			return 2;
		int result = run_agent_steps(control);
		disarm_fault();
		while (!sessions_.empty())
			stop_session(sessions_.size() - 1);
		if (!result)
			result = run_closing_epoch(control);
		if (result)
			return result;
		pause_writers();
		drain_and_verify(control);
		resume_writers();
		return 0;
	}
	int run_agent_steps(ztk::ControlDevice &control)
	{
		std::mt19937_64 rng(seed_);
		bool whole = false;
		// Writes and agent steps go together: each step runs while the
		// writers do their share, and the next waits until they did it.
		u64 step = std::max<u64>(target_writes_ / std::max<u64>(min_actions_, 1), 50);
		// Starts that keep failing must not keep the run going for ever.
		const u64 max_actions = min_actions_ + 20 * min_sessions_;
		auto more = [&](u64 actions) {
			return figures_.writes.load() < target_writes_ || actions < min_actions_ ||
			       (figures_.sessions < min_sessions_ && actions < max_actions);
		};
		for (u64 actions = 0; more(actions) && !HasFatalFailure(); actions++) {
			u64 budget = grant_writes(step);
			run_action(control, rng, &whole);
			if (!wait_for_writes(budget)) {
				ADD_FAILURE() << "the writers made no progress for two minutes";
				return 3;
			}
		}
		return 0;
	}
	// The run ends with an epoch without faults: a tracked start gives its
	// device a fresh base and the writers do a share of writes, so that the
	// last drain holds records against changes however many drains before
	// it the faults spoiled.
	int run_closing_epoch(ztk::ControlDevice &control)
	{
		for (int d = 0; d < NR_DEVS; d++) {
			for (int tries = 0; fs_[d] && tries < 5; tries++) {
				if (!start_session(control, d, true))
					continue;
				if (!wait_for_writes(grant_writes(CLOSING_WRITES))) {
					ADD_FAILURE() << "the writers made no progress for two minutes";
					return 3;
				}
				stop_session(sessions_.size() - 1);
				return 0;
			}
		}
		ADD_FAILURE() << "no tracked session could be started for the closing epoch";
		return 4;
	}
	// One step of the agent, drawn at random.
	void run_action(ztk::ControlDevice &control, std::mt19937_64 &rng, bool *whole)
	{
		unsigned action = (unsigned)(rng() % 100);
		if (action < 30 && sessions_.size() < MAX_LIVE_SESSIONS) {
			std::vector<int> devs;
			for (int d = 0; d < NR_DEVS; d++)
				if (fs_[d])
					devs.push_back(d);
			start_session(control, devs[rng() % devs.size()], rng() % 4 != 0);
		} else if (action < 55 && !sessions_.empty()) {
			stop_session(rng() % sessions_.size());
		} else if (action < 65 && !sessions_.empty()) {
			check_snapshot(*sessions_[rng() % sessions_.size()]);
		} else if (action < 80) {
			pause_writers();
			drain_and_verify(control);
			resume_writers();
		} else if (action < 84) {
			// Sessions live on across the change; only the mounts move.
			pause_writers();
			drain_and_verify(control);
			disarm_fault();		// mounting reads its device: not the write path
			*whole = !*whole;
			mount_layout(*whole, rng);
			figures_.epochs++;
			resume_writers();
		} else if (cases_.faults) {
			arm_fault(rng);
		}
	}

	void print_figures()
	{
		std::printf("e2e figures: writes %llu (failed direct writes %llu), sessions %llu (starts refused %llu), "
			    "snapshots checked %llu (equal %llu, mismatches reported %llu, read errors reported %llu, "
			    "silent mismatches %llu), sessions ending with an error %llu, drains %llu (verified %llu, "
			    "tracking lost %llu, records missing %llu), layout changes %llu, faults armed %llu fired %ld\n",
			    (unsigned long long)figures_.writes.load(), (unsigned long long)figures_.write_errors.load(),
			    (unsigned long long)figures_.sessions, (unsigned long long)figures_.starts_failed,
			    (unsigned long long)figures_.snapshots_checked, (unsigned long long)figures_.snapshots_equal,
			    (unsigned long long)figures_.mismatches_reported,
			    (unsigned long long)figures_.read_errors_reported,
			    (unsigned long long)figures_.silent_mismatches, (unsigned long long)figures_.errors_reported,
			    (unsigned long long)figures_.drains, (unsigned long long)figures_.drains_verified,
			    (unsigned long long)figures_.drains_tracking_lost, (unsigned long long)figures_.record_gaps,
			    (unsigned long long)figures_.epochs, (unsigned long long)figures_.faults_armed,
			    figures_.faults_fired);
		std::printf("e2e snapshot reads that failed without a session error and were read again: %llu\n",
			    (unsigned long long)figures_.read_errors_retried);
		std::printf("e2e sessions on the whole disk %llu, on sda1 %llu, on sda2 %llu\n",
			    (unsigned long long)figures_.sessions_on[0], (unsigned long long)figures_.sessions_on[1],
			    (unsigned long long)figures_.sessions_on[2]);
		for (auto &[reason, count] : reasons_)
			std::printf("e2e session errors \"%s\": %llu snapshots\n", reason.c_str(), (unsigned long long)count);
		std::fflush(stdout);
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	u64 seed_ = 1, target_writes_ = 0, min_actions_ = 0, min_sessions_ = 0;
	Cases cases_;
	std::string backing_dir_;	// the sessions' backing files

	std::mutex mounts_mutex_;	// guards fs_ against the writers' reads
	kmodel::Workfs *fs_[NR_DEVS] = {};
	std::atomic<int> capture_dev_{-1};
	std::vector<u8> captured_;

	DiskOracle oracle_;
	RangeLocks locks_;
	std::atomic<u64> next_serial_{1};
	std::vector<std::thread> writers_;
	std::mutex pause_mutex_;	// guards paused_, stop_, active_writers_
	std::condition_variable pause_cv_;
	bool paused_ = false, stop_ = false;
	u64 budget_ = 0, issued_ = 0;	// writes allowed and begun
	unsigned active_writers_ = 0;

	std::vector<std::unique_ptr<Session>> sessions_;
	Tracker trackers_[NR_DEVS];
	int fault_id_ = 0;
	Figures figures_;
	std::map<std::string, u64> reasons_;	// session error texts met by snapshot checks
};

TEST_F(EndToEndStressTest, SnapshotsShowTheirInstantAndRecordsCoverEveryChangeOrAnErrorIsReported)
{
	std::mt19937_64 layout_rng(seed_ ^ 0x5a5a);
	mount_layout(false, layout_rng);
	start_writers();
	int result = run_agent([&] { return run_agent_loop(); });
	stop_writers();
	print_figures();
	EXPECT_EQ(result, 0) << machine().log_text().substr(0, 4000);
	EXPECT_EQ(figures_.silent_mismatches, 0u);
	EXPECT_EQ(figures_.record_gaps, 0u);
	EXPECT_GE(figures_.writes.load(), target_writes_);
	EXPECT_GE(figures_.sessions, min_sessions_);
	EXPECT_GT(figures_.snapshots_equal, 0u) << "some snapshots were compared in full";
	EXPECT_GT(figures_.drains_verified, 0u) << "some drains were held against the changes";
}

} // namespace
