// Fixtures for driver suites: a booted machine, with or without ztkdriver
// loaded, and a helper that runs code in an agent process.
#pragma once
#include <gtest/gtest.h>
#include "kernel/disk_emul.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ct_session;
struct block_device;

namespace ztk_test {

inline constexpr const char *kDriverModule = "ztkdriver";
inline constexpr const char *kAgentComm = "orv-agent";

// A booted machine; shut down (with its leak checks) after each test.
class MachineTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	kmodel::Machine &machine() { return *machine_; }
	// Runs fn in a new user process and returns its result.
	int run_process(std::function<int()> fn, const kmodel::ProcessOptions &opts);
	// Runs fn in a new agent process ("orv-agent", 64-bit).
	int run_agent(std::function<int()> fn) { return run_process(std::move(fn), {.comm = kAgentComm}); }
	// The texts of the log records since the last log_clear().
	std::vector<std::string> log_lines() const;
	// Only the driver's own lines among them.
	std::vector<std::string> driver_lines() const;
	// A RAM disk "sda" of size bytes with the given partitions (null after a test failure).
	kmodel::EmulatedDisk *add_sda(u64 size, std::vector<kmodel::PartitionSpec> partitions = {});

private:
	std::unique_ptr<kmodel::Machine> machine_;
};

// A booted machine with ztkdriver loaded and the log cleared.
class DriverTest : public MachineTest {
protected:
	void SetUp() override;
};

// A tracker of partition part as session creation fills one (not linked, no hook record).
void describe_partition(struct ct_session *cts, struct block_device *part);

} // namespace ztk_test
