// The backup agent: the control device, the kernel function registration,
// the change-record drainer and the backup job that ties a session to the
// backup formats. One agent runs in one agent process of a machine; its
// methods run on that process's threads.
#pragma once
#include "agent/changes.h"
#include "agent/format.h"
#include "agent/session.h"

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace ztk {

enum class BackupMode { automatic, full, incremental };

struct BackupOptions {
	std::string device;			// "sda1" or "/dev/sda1"
	std::string chain_dir;
	std::string backing_dir = "/tmp";
	BackupMode mode = BackupMode::automatic;
	u64 extent_size = kDefaultExtentSize;
	size_t read_bytes = 1u << 20;		// one read of the snapshot disk
	ProgressFn progress;
	// Called in the job's thread right after the snapshot started.
	std::function<void(Session &)> on_started;
	// Called in the job's thread after the copy, before the stop; a
	// non-zero result fails the job.
	std::function<int(Session &)> before_stop;
};

struct BackupReport {
	std::string device;		// "sda1"
	std::string manifest_path;
	std::string kind;		// "full" or "incremental"
	std::string reason;		// why a full backup is full
	int sequence = 0;
	int snapshot_id = -1;
	u64 size = 0;
	u64 bytes_read = 0;
	u64 blocks_copied_out = 0;	// blocks first written while the snapshot ran
	u64 changed_blocks = 0;		// incrementals: blocks changed since the parent
	u64 extents_total = 0;
	u64 extents_copied = 0;
	u64 freeze_call_ns = 0;
	u64 frozen_ns = 0;
	double copy_seconds = 0;
	u64 image_xxh3 = 0;
	double mib_per_second() const { return copy_seconds > 0 ? bytes_read / copy_seconds / (1 << 20) : 0; }
};

class Agent {
public:
	Agent() : drainer_(control_) {}
	~Agent();
	Agent(const Agent &) = delete;
	Agent &operator=(const Agent &) = delete;

	// Opens the control device, registers the kernel functions and starts
	// the drainer. Problems with the kernel functions are warnings in
	// warnings(); a control device that cannot be opened is an error.
	int open(std::string *error);
	// Stops the drainer and closes the control device; sessions still
	// running are stopped first.
	void close();

	ControlDevice &control() { return control_; }
	Drainer &drainer() { return drainer_; }
	const std::vector<std::string> &warnings() const { return kernel_functions_.problems; }

	// A full or incremental backup of options.device into the chain.
	int backup(const BackupOptions &options, BackupReport *report, std::string *error);

	// Sessions whose stop was refused (a snapshot disk held open): tried
	// again by retry_stops(); 0 when none is left.
	size_t stuck_sessions() const { return stuck_.size(); }
	int retry_stops(std::string *error);

private:
	int decide(const BackupOptions &options, const BlockDevice &device, const Chain &chain, bool *full,
		   std::string *reason, std::string *error);
	int copy_full(Session &session, const BackupOptions &options, Manifest *m, BackupReport *report,
		      std::string *error);
	int copy_incremental(Session &session, const BackupOptions &options, const ChangeSet &changes, Manifest *m,
			     BackupReport *report, std::string *error);
	int finish_session(std::unique_ptr<Session> session, std::string *error);

	ControlDevice control_;
	Drainer drainer_;
	KernelFunctions kernel_functions_;
	std::list<std::unique_ptr<Session>> stuck_;
};

} // namespace ztk
