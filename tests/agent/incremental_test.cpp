// Incremental backups against the driver's change records: random writers
// on both partitions, buffered and direct, run across each backup, some
// cycles also write through the writable snapshot disk, and in every cycle
// the chain applied up to the new backup equals the new snapshot's image
// byte for byte. An agent restart and lost tracking make the next backup a
// full one that says why.
#include "tests/agent/agent_fixture.h"

#include <random>

namespace {

using ztk_test::AgentTest;

// Writers on both partitions that finish on their own after a few writes.
std::vector<std::unique_ptr<kmodel::Workload>> random_writers(const std::vector<ztk::Volume> &volumes,
							      std::mt19937_64 &rng)
{
	std::vector<std::unique_ptr<kmodel::Workload>> out;
	for (const auto &v : volumes)
		for (auto mode : {kmodel::WriteMode::buffered, kmodel::WriteMode::direct})
			if (rng() % 4)
				out.push_back(std::make_unique<kmodel::Workload>(
					v.fs, kmodel::WorkloadOptions{.threads = 1, .mode = mode,
								      .writes_per_thread = 1 + rng() % 16,
								      .seed = rng()}));
	return out;
}

TEST_F(AgentTest, BasePlusIncrementalEqualsTheNewSnapshotInEveryRandomCycle)
{
	constexpr int CYCLES = 100;
	std::mt19937_64 rng(20261224);
	int result = with_agent([&](ztk::Agent &agent) -> int {
		u64 incrementals = 0, extents_copied = 0, extents_total = 0, through_snapshot = 0;
		for (int cycle = 0; cycle < CYCLES; cycle++) {
			std::string device = cycle % 2 ? "sda2" : "sda1";
			auto writers = random_writers(volumes_, rng);
			std::vector<char> reference;
			ztk::BackupOptions opts = options(device, "chain-" + device);
			opts.read_bytes = (1 + rng() % 4) * 64 * 1024;
			bool write_snapshot = rng() % 3 == 0;
			opts.on_started = [&](ztk::Session &session) {
				if (!write_snapshot)
					return;
				// A few blocks changed through the snapshot disk itself.
				for (int i = 0; i < 3; i++) {
					std::vector<char> block(4096, (char)(1 + rng() % 250));
					u64 at = rng() % (session.size() / 4096) * 4096;
					EXPECT_EQ(session.write(at, block.data(), block.size()), 4096);
				}
				through_snapshot++;
			};
			opts.before_stop = [&](ztk::Session &session) {
				reference = read_whole(session);
				return 0;
			};
			ztk::BackupReport report;
			std::string error;
			if (agent.backup(opts, &report, &error)) {
				ADD_FAILURE() << "cycle " << cycle << ": " << error;
				return 1;
			}
			for (auto &w : writers)
				w->wait();
			EXPECT_EQ(report.kind, cycle < 2 ? "full" : "incremental") << "cycle " << cycle << ": " << report.reason;
			if (report.kind == "incremental") {
				incrementals++;
				extents_copied += report.extents_copied;
				extents_total += report.extents_total;
			}
			ztk::Chain chain;
			ztk::ApplyReport applied;
			std::string out = dir_ + "/applied-" + device + ".img";
			if (ztk::load_chain(opts.chain_dir, &chain, &error) ||
			    ztk::apply_chain(chain, report.sequence, out, {}, &applied, &error)) {
				ADD_FAILURE() << "cycle " << cycle << ": " << error;
				return 2;
			}
			if (file_bytes(out) != reference) {
				ADD_FAILURE() << "cycle " << cycle << ": the chain up to backup " << report.sequence
					      << " differs from the snapshot's image";
				return 3;
			}
		}
		EXPECT_EQ(incrementals, (u64)CYCLES - 2);
		EXPECT_LT(extents_copied, extents_total * 3 / 4) << "incrementals copy only what changed";
		EXPECT_GT(extents_copied, 0u);
		EXPECT_GT(through_snapshot, 10u);
		expect_nothing_left(agent);
		return 0;
	});
	EXPECT_EQ(result, 0);
}

TEST_F(AgentTest, NextBackupIsFullAfterAnAgentRestartOrLostTrackingAndSaysWhy)
{
	auto backup = [&](ztk::Agent &agent, ztk::BackupReport *report) {
		std::string error;
		EXPECT_EQ(agent.backup(options("sda1"), report, &error), 0) << error;
		for (u64 b = 0; b < 64; b++)
			EXPECT_EQ(fs(1)->write_pattern(b * 7 % fs(1)->nr_blocks(), 100 + b, kmodel::WriteMode::direct), 0);
	};
	ztk::BackupReport first, second, third, fourth, fifth;
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		backup(agent, &first);
		return 0;
	}), 0);
	EXPECT_EQ(first.kind, "full");
	EXPECT_EQ(first.reason, "the chain holds no backup yet");

	// A new agent process: the last close of the control device lost the
	// queued records, and this agent knows nothing of the changes since.
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		backup(agent, &second);
		backup(agent, &third);
		EXPECT_EQ(agent.control().error_cts(), 0);
		backup(agent, &fourth);
		backup(agent, &fifth);
		return 0;
	}), 0);
	EXPECT_EQ(second.kind, "full");
	EXPECT_NE(second.reason.find("the agent restarted"), std::string::npos) << second.reason;
	EXPECT_EQ(third.kind, "incremental") << third.reason;
	EXPECT_EQ(fourth.kind, "full");
	EXPECT_NE(fourth.reason.find("change tracking was lost"), std::string::npos) << fourth.reason;
	EXPECT_EQ(fifth.kind, "incremental") << fifth.reason;

	// The reason is kept in the full backup's manifest.
	ztk::Manifest m;
	std::string error;
	ASSERT_EQ(ztk::read_manifest(fourth.manifest_path, &m, &error), 0) << error;
	EXPECT_EQ(m.reason, fourth.reason);

	// Asked for an incremental that cannot be made: refused, with the reason.
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::BackupOptions opts = options("sda1");
		opts.mode = ztk::BackupMode::incremental;
		ztk::BackupReport report;
		std::string why;
		EXPECT_EQ(agent.backup(opts, &report, &why), -EAGAIN);
		EXPECT_NE(why.find("is not possible: this agent has no change records"), std::string::npos) << why;
		expect_nothing_left(agent);
		return 0;
	}), 0);
}

// A change drained after a start request may lie on either side of its
// freeze: it goes into that incremental and into the next one.
TEST_F(AgentTest, ChangesDrainedAfterTheStartRequestGoIntoThisIncrementalAndTheNext)
{
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::BackupReport full, first, second, third;
		std::string error;
		EXPECT_EQ(agent.backup(options("sda1"), &full, &error), 0) << error;
		ztk::BackupOptions opts = options("sda1");
		opts.on_started = [&](ztk::Session &) {
			EXPECT_EQ(fs(1)->write_pattern(700, 2, kmodel::WriteMode::direct), 0);
		};
		EXPECT_EQ(agent.backup(opts, &first, &error), 0) << error;
		EXPECT_EQ(agent.backup(options("sda1"), &second, &error), 0) << error;
		EXPECT_EQ(agent.backup(options("sda1"), &third, &error), 0) << error;
		EXPECT_EQ(first.kind, "incremental");
		EXPECT_EQ(first.changed_blocks, 1u) << "drained after the request: in this incremental";
		EXPECT_EQ(second.changed_blocks, 1u) << "and in the next one";
		EXPECT_EQ(third.changed_blocks, 0u) << "but not in the one after";
		return 0;
	}), 0);
}

// Partitions that touch: a write to the first block of the second one is
// its change, not one past the end of the first.
TEST_F(AgentTest, FirstBlockOfTheNextPartitionIsThatPartitionsChange)
{
	ASSERT_EQ(with_agent([&](ztk::Agent &agent) {
		ztk::BackupReport report;
		std::string error;
		for (const char *device : {"sda1", "sda2", "sda1", "sda2"})
			EXPECT_EQ(agent.backup(options(device, std::string("chain-") + device), &report, &error), 0) << error;
		EXPECT_EQ(fs(2)->write_pattern(0, 900, kmodel::WriteMode::direct), 0);
		for (const char *device : {"sda1", "sda2"}) {
			EXPECT_EQ(agent.backup(options(device, std::string("chain-") + device), &report, &error), 0) << error;
			EXPECT_EQ(report.kind, "incremental") << report.reason;
			EXPECT_EQ(report.changed_blocks, std::string(device) == "sda2" ? 1u : 0u) << device;
		}
		return 0;
	}), 0);
}

} // namespace
