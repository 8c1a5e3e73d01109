// The whole chain on this machine's own kernel: a model disk exported
// through FUSE, a loop device over it, ext4 made and mounted by the host,
// writers (buffered and direct) on it, and driver sessions whose freeze is
// the host's FIFREEZE. Each snapshot disk, exported back read-only, must
// equal the device as it was inside the freeze, pass e2fsck, mount
// read-only with the same tree, and follow from the one before it through
// the change records. Needs root, /dev/fuse and loop devices; skipped,
// saying why, where they are missing.
#include "tests/common/driver_fixture.h"
#include "agent/backup.h"
#include "agent/format.h"
#include "agent/session.h"
#include "host/bridge.h"
#include "host/host_chain.h"
#include "host/host_mounts.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "driver/ztkdriver.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using ztk::host::Bridge;
using ztk::host::HostFilesystem;
using ztk::host::run_command;
using ztk::host::shell_quote;

constexpr u64 P1_START = 1ull << 20;
constexpr u64 PART_BYTES = 64ull << 20;

// path -> what a user would compare: kind, size and a hash of the contents.
using Tree = std::map<std::string, std::string>;

u64 fnv1a(const char *p, size_t n, u64 h = 1469598103934665603ull)
{
	for (size_t i = 0; i < n; i++)
		h = (h ^ (unsigned char)p[i]) * 1099511628211ull;
	return h;
}

std::string describe_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<char> buf(1 << 16);
	u64 h = fnv1a(nullptr, 0), size = 0;
	while (in.read(buf.data(), (std::streamsize)buf.size()) || in.gcount() > 0) {
		h = fnv1a(buf.data(), (size_t)in.gcount(), h);
		size += (u64)in.gcount();
	}
	return "file " + std::to_string(size) + " " + std::to_string(h);
}

void walk(const std::string &root, const std::string &rel, Tree *tree)
{
	DIR *d = opendir((root + rel).c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == ".." || (rel.empty() && name == "lost+found"))
			continue;
		std::string r = rel + "/" + name;
		struct stat st;
		if (lstat((root + r).c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			(*tree)[r] = "dir";
			walk(root, r, tree);
		} else if (S_ISREG(st.st_mode)) {
			(*tree)[r] = describe_file(root + r);
		}
	}
	closedir(d);
}

Tree tree_of(const std::string &root)
{
	Tree t;
	walk(root, "", &t);
	return t;
}

std::string read_host_file(const std::string &path)
{
	std::string out;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return out;
	std::vector<char> buf(1 << 20);
	ssize_t n;
	while ((n = read(fd, buf.data(), buf.size())) > 0)
		out.append(buf.data(), (size_t)n);
	close(fd);
	return out;
}

// Offset of the first differing byte, or -1.
long long first_difference(const std::string &a, const std::string &b)
{
	size_t n = std::min(a.size(), b.size());
	for (size_t i = 0; i < n; i += 4096) {
		size_t len = std::min<size_t>(4096, n - i);
		if (std::memcmp(a.data() + i, b.data() + i, len))
			for (size_t j = i; j < i + len; j++)
				if (a[j] != b[j])
					return (long long)j;
	}
	return a.size() == b.size() ? -1 : (long long)n;
}

// Host writers on the mounted filesystem until stopped: buffered ones that
// rewrite, rename and remove files in their own directory, and one that
// rewrites blocks of a preallocated file with O_DIRECT.
class HostWriters {
public:
	HostWriters(const std::string &root, int buffered) : root_(root)
	{
		for (int w = 0; w < buffered; w++)
			threads_.emplace_back([this, w] { buffered_writer(w); });
		threads_.emplace_back([this] { direct_writer(); });
	}
	~HostWriters() { stop(); }
	void stop()
	{
		stop_ = true;
		for (auto &t : threads_)
			t.join();
		threads_.clear();
	}
	u64 writes() const { return writes_.load(); }
	int errors() const { return errors_.load(); }
	// Returns once at least n more writes were done.
	void wait_for_writes(u64 n) const
	{
		u64 target = writes() + n;
		while (writes() < target && !stop_)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}

private:
	void buffered_writer(int w)
	{
		std::mt19937_64 rng(77 + w);
		std::string dir = root_ + "/w" + std::to_string(w);
		mkdir(dir.c_str(), 0755);
		std::vector<char> data(256 << 10);
		while (!stop_) {
			std::string f = dir + "/f" + std::to_string(rng() % 8);
			switch (rng() % 6) {
			case 0:
				unlink(f.c_str());
				break;
			case 1:
				rename(f.c_str(), (f + "r").c_str());
				break;
			default: {
				size_t n = (4096 + rng() % (data.size() - 4096)) & ~(size_t)7;
				for (size_t i = 0; i < n; i += 8)
					*(u64 *)(data.data() + i) = rng();
				int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				if (fd < 0 || write(fd, data.data(), n) != (ssize_t)n)
					errors_++;
				if (fd >= 0 && rng() % 4 == 0)
					fsync(fd);
				if (fd >= 0)
					close(fd);
			}
			}
			writes_++;
		}
	}
	void direct_writer()
	{
		constexpr size_t FILE_BYTES = 4 << 20, MAX_IO = 64 << 10;
		std::string f = root_ + "/direct.bin";
		int fd = open(f.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
		if (fd < 0 || posix_fallocate(fd, 0, FILE_BYTES) != 0) {
			errors_++;
			if (fd >= 0)
				close(fd);
			return;
		}
		void *mem = nullptr;
		if (posix_memalign(&mem, 4096, MAX_IO) != 0) {
			close(fd);
			errors_++;
			return;
		}
		std::mt19937_64 rng(5);
		while (!stop_) {
			size_t len = 4096 * (1 + rng() % (MAX_IO / 4096));
			off_t off = (off_t)(4096 * (rng() % ((FILE_BYTES - len) / 4096)));
			for (size_t i = 0; i < len; i += 8)
				*(u64 *)((char *)mem + i) = rng();
			if (pwrite(fd, mem, len, off) != (ssize_t)len)
				errors_++;
			if (rng() % 8 == 0)
				fdatasync(fd);
			writes_++;
		}
		free(mem);
		close(fd);
	}

	std::string root_;
	std::atomic<bool> stop_{false};
	std::atomic<u64> writes_{0};
	std::atomic<int> errors_{0};
	std::vector<std::thread> threads_;
};

class HostChainTest : public ztk_test::DriverTest {
protected:
	void SetUp() override
	{
		std::string missing = ztk::host::chain_unavailable();
		if (!missing.empty())
			GTEST_SKIP() << "host chain not available here: " << missing;
		ztk_test::DriverTest::SetUp();
		work_ = "/tmp/ztk-host-" + std::to_string(getpid());
		for (const char *d : {"", "/fuse", "/host", "/snap"})
			ASSERT_TRUE(std::filesystem::create_directories(work_ + d) || std::filesystem::is_directory(work_ + d));
		sda_ = add_sda(P1_START + PART_BYTES + (1 << 20), {{P1_START, PART_BYTES}});
		ASSERT_NE(sda_, nullptr);
		set_up_ = true;
	}
	void TearDown() override
	{
		if (!set_up_)
			return;
		stop_writers();
		// Whatever a failed test left: the host thawed, then everything
		// taken down in order by the bridge's own exit path.
		run_command("fsfreeze -u " + shell_quote(host_dir()) + " 2>/dev/null");
		snapshot_fs_.take_down(nullptr);
		std::vector<std::string> log;
		bridge_.shutdown(&log);
		EXPECT_TRUE(ztk::host::loops_backed_by(fuse_dir()).empty());
		EXPECT_EQ(run_command("findmnt -n " + shell_quote(fuse_dir())).status, 1) << "FUSE left mounted";
		ztk_test::DriverTest::TearDown();
		std::filesystem::remove_all(work_);
	}

	std::string fuse_dir() const { return work_ + "/fuse"; }
	std::string host_dir() const { return work_ + "/host"; }
	std::string snap_dir() const { return work_ + "/snap"; }
	std::string backing_base() const { return work_ + "/cow"; }

	// The bridge mounted, sda1 exported and ext4 mounted on it by the host.
	void set_up_chain(const ztk::host::BridgeOptions &extra = {})
	{
		std::string error;
		ztk::host::BridgeOptions opts = extra;
		opts.mountpoint = fuse_dir();
		opts.release_wait_ms = 1000;
		ASSERT_EQ(bridge_.mount(opts, &error), 0) << error;
		ASSERT_EQ(bridge_.export_device("sda1", sda_->bdev(1), 4096, &error), 0) << error;
		HostFilesystem &fs = host_fs_;
		ASSERT_EQ(fs.attach(bridge_.path_of("sda1"), false, &error), 0) << error;
		ASSERT_EQ(fs.format_ext4(&error), 0) << error;
		ASSERT_EQ(fs.mount(host_dir(), "noatime", &error), 0) << error;
		// The freeze finds the host's mount through the loop device over the file.
		EXPECT_EQ(bridge_.host_mountpoint("sda1"), host_dir());
		EXPECT_EQ(bridge_.device_for_source(host_dir()), "sda1");
		EXPECT_EQ(bridge_.device_for_source(bridge_.path_of("sda1")), "sda1");
		EXPECT_EQ(bridge_.device_for_source(work_), "");
		EXPECT_EQ(bridge_.host_opens("sda1"), 1) << "the loop device holds the exported file";
	}
	// What a user checks of an image: e2fsck finds nothing, and it mounts
	// read-only (journal not replayed) with the expected tree.
	void expect_sound_image(const std::string &file, const Tree &tree)
	{
		std::string error;
		auto fsck = run_command("e2fsck -fn " + shell_quote(file));
		EXPECT_EQ(fsck.status, 0) << fsck.output;
		EXPECT_EQ(snapshot_fs_.attach(file, true, &error), 0) << error;
		EXPECT_EQ(snapshot_fs_.mount(snap_dir(), "ro,noload", &error), 0) << error;
		EXPECT_EQ(tree_of(snap_dir()), tree);
		EXPECT_EQ(snapshot_fs_.take_down(&error), 0) << error;
	}
	// Waits, for a minute at most, until the host holds the export no more.
	void wait_for_host_close(const std::string &name)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (bridge_.host_opens(name) > 0 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	void start_writers() { writers_ = std::make_unique<HostWriters>(host_dir(), 2); }
	void stop_writers()
	{
		if (!writers_)
			return;
		writers_->stop();
		EXPECT_EQ(writers_->errors(), 0);
		writers_.reset();
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	std::string work_;
	bool set_up_ = false;
	Bridge bridge_;
	HostFilesystem host_fs_;
	HostFilesystem snapshot_fs_;
	std::unique_ptr<HostWriters> writers_;
};

// What the host filesystem was inside one freeze.
struct FreezeOracle {
	std::string image;
	Tree tree;
	int freezes = 0;
};

TEST_F(HostChainTest, SnapshotsOfALiveExt4EqualItInsideEachFreezeAndFollowFromEachOther)
{
	// The freeze writes back what the writers left dirty and is held while
	// the oracle reads the whole device: on a loaded host either may take
	// far longer than the bridge's defaults allow. Those limits have tests
	// of their own.
	set_up_chain({.freeze_limit_ms = 120000, .hold_limit_ms = 300000});
	if (HasFatalFailure())
		return;
	start_writers();
	writers_->wait_for_writes(50);

	FreezeOracle oracle;
	bridge_.freezer("sda1")->set_on_frozen([&] {
		oracle.image = sda_->read_bytes(P1_START, PART_BYTES);
		oracle.tree = tree_of(host_dir());
		oracle.freezes++;
	});
	std::string error;
	EXPECT_EQ(bridge_.check_backing_file(host_dir() + "/cow", &error), -EXDEV);
	EXPECT_NE(error.find("put it on another filesystem"), std::string::npos) << error;
	ASSERT_EQ(bridge_.check_backing_file(backing_base(), &error), 0) << error;

	constexpr int ROUNDS = 5;
	std::string chain_dir = work_ + "/chain";
	Tree last_tree;
	int result = run_agent([&]() -> int {
		ztk::Agent agent;
		std::string error;
		if (agent.open(&error)) {
			ADD_FAILURE() << error;
			return 1;
		}
		std::vector<std::string> images(ROUNDS);
		for (int round = 0; round < ROUNDS; round++) {
			SCOPED_TRACE("round " + std::to_string(round));
			writers_->wait_for_writes(100);
			ztk::BackupOptions o{.device = "sda1", .chain_dir = chain_dir, .backing_dir = work_};
			o.on_started = [&](ztk::Session &s) {
				auto fstate = bridge_.freezer("sda1")->state();
				EXPECT_EQ(fstate.last_freeze_tid, (pid_t)syscall(SYS_gettid)) << "FIFREEZE came from the starter";
				EXPECT_FALSE(fstate.frozen);
				EXPECT_EQ(oracle.freezes, round + 1);
				std::string error;
				EXPECT_EQ(bridge_.export_snapshot(s.id(), &error), 0) << error;
			};
			o.before_stop = [&](ztk::Session &s) -> int {
				std::string error, name = "ztk" + std::to_string(s.id());
				std::string file = bridge_.path_of(name);
				images[round] = read_host_file(file);
				EXPECT_EQ(images[round].size(), PART_BYTES);
				EXPECT_EQ(first_difference(images[round], oracle.image), -1)
					<< "the snapshot is the device inside the freeze";
				expect_sound_image(file, oracle.tree);
				EXPECT_GT(oracle.tree.size(), 3u);
				if (round == 1) {
					// The host holds the snapshot: the bridge will not let it go.
					int fd = open(file.c_str(), O_RDONLY);
					EXPECT_EQ(bridge_.withdraw(name, &error), -EBUSY);
					EXPECT_NE(error.find("still open on the host (1 opens"), std::string::npos) << error;
					close(fd);
				}
				last_tree = oracle.tree;
				// The loop device's release of the file reaches the
				// bridge some time after its detach returned.
				wait_for_host_close(name);
				return bridge_.withdraw(name, &error);
			};
			ztk::BackupReport report;
			if (agent.backup(o, &report, &error)) {
				ADD_FAILURE() << error << "; host freeze: " << bridge_.freezer("sda1")->state().last_error;
				return 2;
			}
			EXPECT_EQ(report.kind, round ? "incremental" : "full");
			if (round) {
				EXPECT_NE(first_difference(images[round - 1], images[round]), -1) << "the writers changed it";
			}
		}
		// Every backup of the chain, applied, is its snapshot.
		ztk::Chain chain;
		if (ztk::load_chain(chain_dir, &chain, &error) || chain.backups.size() != (size_t)ROUNDS) {
			ADD_FAILURE() << error;
			return 3;
		}
		for (int round = 0; round < ROUNDS; round++) {
			ztk::ApplyReport applied;
			std::string out = work_ + "/applied.img";
			if (ztk::apply_chain(chain, round, out, {}, &applied, &error)) {
				ADD_FAILURE() << error;
				return 4;
			}
			EXPECT_EQ(first_difference(read_host_file(out), images[round]), -1) << "backup " << round << " applied";
		}
		return 0;
	});
	EXPECT_EQ(result, 0) << machine().log_text();
	stop_writers();
	EXPECT_EQ(oracle.freezes, ROUNDS);
	// The last image the chain gives is a sound ext4 that mounts with the tree of its freeze.
	expect_sound_image(work_ + "/applied.img", last_tree);
	auto fsck = run_command("umount " + shell_quote(host_dir()) + " && e2fsck -fn " + host_fs_.loop_device());
	EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(HostChainTest, AFilesystemFrozenBeforehandIsSnapshottedAndStaysFrozen)
{
	set_up_chain();
	if (HasFatalFailure())
		return;
	start_writers();
	writers_->wait_for_writes(50);
	stop_writers();
	ASSERT_EQ(run_command("fsfreeze -f " + shell_quote(host_dir())).status, 0);
	std::string frozen_image = sda_->read_bytes(P1_START, PART_BYTES);
	Tree frozen_tree = tree_of(host_dir());

	int result = run_agent([&]() -> int {
		ztk::Agent agent;
		ztk::Session s(agent.control());
		std::string error;
		if (agent.open(&error) || s.start({.device = "sda1", .backing_dir = work_}, &error)) {
			ADD_FAILURE() << error;
			return 1;
		}
		EXPECT_EQ(bridge_.export_snapshot(s.id(), &error), 0) << error;
		std::string name = "ztk" + std::to_string(s.id()), file = bridge_.path_of(name);
		// The bridge's server holds the snapshot disk open: the driver
		// itself refuses the stop (its retries pass on a fast clock).
		kmodel::set_clock_speed(100);
		EXPECT_EQ(s.stop(&error), -EBUSY) << error;
		kmodel::set_clock_speed(1);
		EXPECT_TRUE(s.running());
		EXPECT_EQ(first_difference(read_host_file(file), frozen_image), -1);
		expect_sound_image(file, frozen_tree);
		wait_for_host_close(name);
		EXPECT_EQ(bridge_.withdraw(name, &error), 0) << error;
		return s.stop(&error) ? 3 : 0;
	});
	EXPECT_EQ(result, 0) << machine().log_text();
	auto st = bridge_.freezer("sda1")->state();
	EXPECT_EQ(st.freezes, 1u);
	EXPECT_EQ(st.thaws, 0u) << "the administrator's freeze is not ours to thaw";
	// Still frozen: thawing it now succeeds (it fails on a thawed filesystem).
	auto thaw = run_command("fsfreeze -u " + shell_quote(host_dir()));
	EXPECT_EQ(thaw.status, 0) << thaw.output;
}

TEST_F(HostChainTest, AFreezeOverItsLimitFailsTheStartAndTheExitPathTakesEverythingDown)
{
	set_up_chain({.freeze_limit_ms = 20});
	if (HasFatalFailure())
		return;
	// Dirty data and a slow disk: the host's freeze takes longer than 20 ms.
	std::string big(8 << 20, 'x');
	std::ofstream(host_dir() + "/big", std::ios::binary) << big;
	sda_->set_latency_us(2000);

	std::string start_error;
	int result = run_agent([&]() -> int {
		ztk::Agent agent;
		ztk::Session s(agent.control());
		if (agent.open(&start_error))
			return 1;
		return s.start({.device = "sda1", .backing_dir = work_}, &start_error) ? 0 : 2;
	});
	sda_->set_latency_us(0);
	EXPECT_EQ(result, 0) << "the start fails";
	auto st = bridge_.freezer("sda1")->state();
	EXPECT_FALSE(st.frozen);
	EXPECT_NE(st.last_error.find("more than the limit of 20 ms"), std::string::npos) << st.last_error;
	EXPECT_TRUE(machine().log_contains("could not freeze block device")) << machine().log_text();
	EXPECT_FALSE(start_error.empty());
	// Thawed and mounted: a write goes through, and it is still ext4 on the loop device.
	auto write = run_command("timeout 20 sh -c 'echo ok > " + host_dir() + "/after && sync -f " + host_dir() + "/after'");
	EXPECT_EQ(write.status, 0) << write.output;
	EXPECT_EQ(run_command("findmnt -n -t ext4 " + shell_quote(host_dir())).status, 0);

	// The bridge's exit path with the host still using the export: the
	// host filesystem unmounted, its loop device detached, FUSE unmounted.
	std::vector<std::string> log;
	bridge_.shutdown(&log);
	std::string all;
	for (auto &l : log)
		all += l + "\n";
	EXPECT_NE(all.find("unmounted " + host_dir()), std::string::npos) << all;
	EXPECT_NE(all.find("detached /dev/loop"), std::string::npos) << all;
	EXPECT_LT(all.find("unmounted " + host_dir()), all.find("detached /dev/loop")) << all;
	EXPECT_EQ(run_command("findmnt -n " + shell_quote(host_dir())).status, 1);
	EXPECT_TRUE(ztk::host::loops_backed_by(fuse_dir()).empty());
}

TEST_F(HostChainTest, AHostFreezeHeldOverItsLimitIsEndedByTheWatchdog)
{
	set_up_chain({.hold_limit_ms = 200});
	if (HasFatalFailure())
		return;
	ztk::host::HostFreeze *freeze = bridge_.freezer("sda1");
	ASSERT_EQ(freeze->freeze(), 0) << freeze->state().last_error;
	EXPECT_TRUE(freeze->state().frozen);
	// Nothing thaws it; the watchdog does, and says so.
	for (int i = 0; i < 1000 && freeze->state().frozen; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	auto st = freeze->state();
	EXPECT_FALSE(st.frozen);
	EXPECT_TRUE(st.cut_short);
	EXPECT_NE(st.last_error.find("stayed frozen longer than 200 ms"), std::string::npos) << st.last_error;
	auto write = run_command("timeout 20 sh -c 'echo ok > " + host_dir() + "/after && sync -f " + host_dir() + "/after'");
	EXPECT_EQ(write.status, 0) << "the host filesystem is writable again: " << write.output;
	EXPECT_EQ(freeze->thaw(), 0) << "the late thaw has nothing left to do";
	EXPECT_EQ(st.thaws, 1u);
}

} // namespace
