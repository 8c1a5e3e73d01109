// The machine the ztk tool runs its agent on: a booted kernel model with
// ztkdriver loaded, image-file disks whose partitions carry a mounted
// workload filesystem, writers that keep them busy, and agent processes.
// It lives in the process that boots it.
#pragma once
#include "agent/backup.h"
#include "kernel/machine.h"
#include "kernel/workfs.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ztk {

inline constexpr const char *kAgentComm = "orv-agent";

struct DiskSpec {
	std::string name = "sda";
	std::string image_path;		// created (and its partitions formatted) when missing
	std::vector<u64> partitions;	// bytes each, laid out from 1 MiB on
	bool bare = false;		// no model filesystem on the partitions (the host puts its own there)
};

struct EmbeddedOptions {
	std::vector<DiskSpec> disks;
	double clock_speed = 20;	// model time runs this much faster than host time
	unsigned fs_block_size = 4096;
};

struct Volume {
	std::string name;		// "sda1"
	kmodel::Workfs *fs = nullptr;
};

class EmbeddedMachine {
public:
	EmbeddedMachine() = default;
	~EmbeddedMachine();
	EmbeddedMachine(const EmbeddedMachine &) = delete;
	EmbeddedMachine &operator=(const EmbeddedMachine &) = delete;

	int boot(const EmbeddedOptions &options, std::string *error);
	bool booted() const { return machine_ != nullptr; }
	kmodel::Machine &machine() { return *machine_; }
	const std::vector<Volume> &volumes() const { return volumes_; }
	kmodel::Workfs *volume(const std::string &name) const;

	// Runs fn in a new agent process and waits for its result.
	int run_agent(std::function<int()> fn);
	kmodel::UserThreadRef start_agent(std::function<int()> fn);

	// Removes the driver, unmounts, shuts the machine down; every debug
	// check report or leak is a line in problems. 0 when there was none.
	int shutdown(std::vector<std::string> *problems);

private:
	int add_disk(const DiskSpec &layout, unsigned fs_block_size, std::string *error);

	std::unique_ptr<kmodel::Machine> machine_;
	std::vector<Volume> volumes_;
};

// Writers on volumes: per volume one buffered and one direct writer of
// random blocks among the first hot_blocks (0: all), until stopped.
class Writers {
public:
	Writers(const std::vector<Volume> &volumes, u64 seed, unsigned threads_per_mode = 1, u64 hot_blocks = 0);
	~Writers() { stop(); }
	void stop();
	u64 writes() const;
	int first_error() const;
	// Returns once the writers did at least n more writes (or failed).
	void wait_for_writes(u64 n) const;

private:
	std::vector<std::unique_ptr<kmodel::Workload>> loads_;
};

// The main job: a full backup while writers run, more writes, an
// incremental, apply, verify, and the checks that the images equal the
// filesystem at each snapshot's instant.
struct DemoOptions {
	std::string work_dir;		// empty: a new directory under /tmp, removed after
	bool keep = false;		// keep the work directory
	u64 partition_bytes = 16ull << 20;
	ProgressFn progress;
	std::function<void(const std::string &)> step;	// "full backup", ...
};

struct DemoCheck {
	std::string name;
	bool passed = false;
	std::string detail;
};

struct DemoResult {
	std::string work_dir;
	BackupReport full;
	BackupReport incremental;
	ApplyReport applied;
	u64 writes_during_full = 0;
	u64 writes_between = 0;
	double seconds = 0;
	std::vector<DemoCheck> checks;
	bool passed() const;
};

int run_demo(const DemoOptions &options, DemoResult *result, std::string *error);

} // namespace ztk
