// Stress for a given time: writers on both partitions (buffered and direct)
// and through the whole disk, while the agent starts and stops sessions at
// random, serves each from a thread of its own, keeps a reader on every
// snapshot disk and drains the change records. Every snapshot must read as
// its filesystem was at its freeze (or its session must say it failed),
// and every incremental must hold: the previous image of a partition,
// patched with the blocks the records named since, is the next image.
//
// Short by default; ZTK_LONG=1 runs until a million writes and a hundred
// sessions (ZTK_STRESS_SECONDS caps the time, ZTK_STRESS_SEED picks the
// seed). The figures of the run are printed at its end.
#include "tests/system/agent_rig.h"
#include "tests/system/child_case.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace ztk_sys;
using Clock = std::chrono::steady_clock;

constexpr int kModeCT = USER_SPACE_FILE | CHANGE_TRACKING;
constexpr int kMaxLive = 3;
constexpr u64 kTailBlocks = 64;	// of the whole disk, past both partitions

u64 env_number(const char *name, u64 fallback)
{
	const char *v = getenv(name);
	return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

struct Figures {
	std::atomic<u64> writes{0}, disk_writes{0}, snapshot_reads{0};
	u64 sessions = 0, images = 0, incrementals = 0, drains = 0, chains_reset = 0;
};

// One partition's chain of images: the last image, and the blocks named by
// records since just before its session started.
struct Chain {
	std::unique_ptr<kmodel::FsImage> image;
	std::set<u64> since;
	std::set<u64> next;	// since just before the start now under way
	bool intact = false;
};

class SnapshotStressTest : public testing::Test {
protected:
	void SetUp() override
	{
		rig_ = std::make_unique<Rig>();
		ASSERT_TRUE(rig_->ready());
		ASSERT_EQ(rig_->load(), 0) << rig_->machine().log_text();
		seed_ = env_number("ZTK_STRESS_SEED", 20261224);
	}
	void TearDown() override
	{
		rig_->finish(ledger_);
		EXPECT_TRUE(ledger_.problems.empty()) << testing::PrintToString(ledger_.problems);
		rig_.reset();
	}

	void start_writers(unsigned per_part)
	{
		for (int p = 0; p < 2; p++)
			for (unsigned w = 0; w < per_part; w++)
				threads_.emplace_back([this, p, w] {
					std::mt19937_64 rng(seed_ + 100 * p + w);
					kmodel::Workfs *fs = rig_->fs(p);
					for (u64 gen = 2 + w; !stop_; gen += 8) {
						auto mode = rng() % 3 ? kmodel::WriteMode::buffered : kmodel::WriteMode::direct;
						if (int err = fs->write_pattern(rng() % fs->nr_blocks(), gen, mode))
							ledger_.problem("a source write failed: " + std::to_string(err));
						figures_.writes++;
					}
				});
		// Through the whole disk, past the partitions: the hook sees them too.
		threads_.emplace_back([this] {
			auto agent = rig_->machine().start_process([this] {
				int fd = sys_open("/dev/sda", O_RDWR);
				if (fd < 0)
					return 1;
				kmodel::UserMapping page(1, PROT_READ | PROT_WRITE);
				u64 tail = (1ull << 20) + 2 * rig_->part_bytes();
				std::mt19937_64 rng(seed_);
				while (!stop_) {
					std::memset(page.data(), (int)(rng() & 0xff), PAGE_SIZE);
					if (sys_pwrite(fd, page.user(), PAGE_SIZE, tail + (rng() % kTailBlocks) * PAGE_SIZE) != PAGE_SIZE)
						ledger_.problem("a write through the whole disk failed");
					figures_.disk_writes++;
				}
				return sys_close(fd);
			});
			agent->join();
		});
	}
	void stop_writers()
	{
		stop_ = true;
		for (auto &t : threads_)
			t.join();
		threads_.clear();
	}

	// A reader of a snapshot disk until told to stop: every read must give
	// the image at the freeze, or the session must have failed.
	kmodel::UserThreadRef start_reader(Agent &a, Session *s, std::atomic<bool> *stop)
	{
		const kmodel::FsImage *expect = &s->at_freeze;
		int id = s->id;
		u64 seed = seed_ + id;
		Figures *figures = &figures_;
		// A process forked by the session's starter: the open policy admits it.
		return kmodel::fork_process([&a, s, id, expect, stop, seed, figures]() -> int {
			int fd = sys_open(("/dev/ztk" + std::to_string(id)).c_str(), O_RDONLY);
			if (fd < 0)
				return 0;
			std::mt19937_64 rng(seed);
			kmodel::UserMapping buf(16, PROT_READ | PROT_WRITE);
			u64 blocks = expect->nr_blocks();
			while (!stop->load()) {
				u64 first = rng() % blocks, n = 1 + rng() % std::min<u64>(16, blocks - first);
				ssize_t want = (ssize_t)(n * kBlock);
				bool ok = sys_pread(fd, buf.user(), want, first * kBlock) == want &&
					  std::memcmp(buf.data(), expect->block(first), want) == 0;
				figures->snapshot_reads++;
				if (!ok) {
					a.expect_failed_session(s, "a snapshot read of blocks " + std::to_string(first) +
									   " and on is not the image");
					break;
				}
			}
			return sys_close(fd);
		});
	}

	// The next image of partition p against the previous one, patched with
	// the blocks the records named since the previous start.
	void check_incremental(int p, std::unique_ptr<kmodel::FsImage> image)
	{
		Chain &c = chains_[p];
		if (c.intact && c.image && image) {
			figures_.incrementals++;
			for (u64 b = 0; b < image->nr_blocks(); b++)
				if (!c.since.count(b) && std::memcmp(image->block(b), c.image->block(b), kBlock)) {
					ledger_.problem("sda" + std::to_string(p + 1) + " block " + std::to_string(b) +
							" changed between two images without a record");
					break;
				}
		}
		c.image = std::move(image);
		c.since = std::move(c.next);
		c.next.clear();
		c.intact = (bool)c.image;
	}

	std::unique_ptr<Rig> rig_;
	Ledger ledger_;
	Figures figures_;
	Chain chains_[2];
	u64 seed_ = 0;
	std::atomic<bool> stop_{false};
	std::vector<std::thread> threads_;
};

TEST_F(SnapshotStressTest, SnapshotsAndIncrementalsHoldWhileEverythingRunsAtOnce)
{
	const bool full = long_form();
	const u64 min_writes = full ? 1000000 : 0, min_sessions = full ? 100 : 0;
	const auto budget = std::chrono::seconds(env_number("ZTK_STRESS_SECONDS", full ? 3600 : sanitized_build() ? 12 : 15));
	const auto began = Clock::now();
	auto more = [&] {
		if (Clock::now() - began > budget)
			return false;
		return !full || figures_.writes < min_writes || figures_.sessions < min_sessions;
	};

	start_writers(2);
	auto agent = rig_->machine().start_process(
		[&] {
			Agent a(*rig_, ledger_);
			if (!a.open())
				return 1;
			a.register_functions();
			a.on_record = [&](int p, u64 blk) {
				chains_[p].since.insert(blk);
				chains_[p].next.insert(blk);
			};
			a.on_tracking_lost = [&] {
				figures_.chains_reset++;
				for (auto &c : chains_)
					c.intact = false;
			};
			struct Live {
				Session *s;
				std::atomic<bool> stop{false};
				kmodel::UserThreadRef reader;
			};
			std::vector<std::unique_ptr<Live>> live;
			std::mt19937_64 rng(seed_);
			auto end_one = [&](size_t k) {
				live[k]->stop = true;
				if (live[k]->reader)
					live[k]->reader->join();
				a.stop(live[k]->s);
				live[k]->s->at_freeze = {};	// a long run keeps only what it still needs
				live.erase(live.begin() + (long)k);
			};
			while (more()) {
				int action = (int)(rng() % 4);
				if (action == 0 && live.size() < kMaxLive) {
					int p = (int)(rng() % 2);
					a.drain(true);	// what came before belongs to the last image
					chains_[p].next.clear();
					Session *s = a.start(p, kModeCT);
					if (!s)
						continue;
					figures_.sessions++;
					a.serve(s);
					if (!s->served)
						continue;
					auto image = a.check_snapshot(s);
					figures_.images += image != nullptr;
					a.drain(true);
					check_incremental(p, std::move(image));
					auto l = std::make_unique<Live>();
					l->s = s;
					l->reader = start_reader(a, s, &l->stop);
					live.push_back(std::move(l));
				} else if (action == 1 && !live.empty()) {
					end_one(rng() % live.size());
				} else if (action == 2) {
					a.drain(rng() % 2);
					figures_.drains++;
				} else {
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
				}
			}
			while (!live.empty())
				end_one(live.size() - 1);
			a.drain(true);
			a.clean_up();
			a.close();
			return 0;
		},
		{.comm = "orv-agent"});
	EXPECT_EQ(agent->join(), 0);
	stop_writers();

	printf("snapshot stress (%s form, %.0f s): %llu filesystem writes, %llu whole-disk writes, %llu sessions, %llu "
	       "images exact, %llu incrementals checked, %llu snapshot reads, %llu drains, %llu tracking losses\n",
	       full ? "long" : "short", std::chrono::duration<double>(Clock::now() - began).count(),
	       (unsigned long long)figures_.writes.load(), (unsigned long long)figures_.disk_writes.load(),
	       (unsigned long long)figures_.sessions, (unsigned long long)figures_.images,
	       (unsigned long long)figures_.incrementals, (unsigned long long)figures_.snapshot_reads.load(),
	       (unsigned long long)figures_.drains, (unsigned long long)figures_.chains_reset);
	EXPECT_GE(figures_.writes.load(), min_writes);
	EXPECT_GE(figures_.sessions, min_sessions);
	EXPECT_GT(figures_.images, 0u);
}

} // namespace
