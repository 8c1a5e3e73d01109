// One snapshot session from start to stop, as the agent drives it: the
// start request, the service thread that serves the session's backing file
// from inside the driver, reads (and writes) of the snapshot disk, and the
// stop. Every failing step undoes the steps before it, so that no session,
// service thread or backing file is left behind, and says what failed with
// the driver's own error text where it has one.
#pragma once
#include "agent/ztk_agent.h"
#include "kernel/process.h"

#include <memory>
#include <string>

namespace ztk {

struct SessionOptions {
	std::string device;			// "sda1" or "/dev/sda1"
	std::string backing_dir = "/tmp";	// where the backing file goes
	std::string backing_name = "ztk";	// base name; the driver appends ".cow_ztk<id>"
	bool change_tracking = true;
	size_t buffer_bytes = 1u << 20;		// the service thread's buffer
	bool keep_backing_file = false;		// leave the backing file after the stop
};

// What the start reply says about the snapshot.
struct SnapshotTimes {
	u64 time = 0;			// seconds of the real-time clock at the freeze
	u64 freeze_call_ns = 0;		// how long the freeze call took
	u64 frozen_ns = 0;		// from the freeze call to the end of the thaw
};

class Session {
public:
	explicit Session(ControlDevice &control) : control_(control) {}
	// Stops a session still running (errors are kept in last_error()).
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// Starts a snapshot of options.device and its service thread. On
	// failure nothing of the session remains and *error says why.
	int start(const SessionOptions &options, std::string *error);
	bool running() const { return id_ >= 0; }

	int id() const { return id_; }
	const BlockDevice &source() const { return source_; }
	const SnapshotTimes &times() const { return times_; }
	u64 block_size() const { return block_size_; }
	u64 size() const { return source_.bytes; }
	std::string snapshot_path() const { return "/dev/ztk" + std::to_string(id_); }
	const std::string &backing_file() const { return backing_file_; }

	// Reads or writes the snapshot disk. The driver admits only the task
	// that started the session and its descendants (a forked child), not
	// the other threads of this process. Bytes done, or a negative errno.
	ssize_t read(u64 offset, void *buffer, size_t length);
	ssize_t write(u64 offset, const void *buffer, size_t length);
	// Closes this task's handle of the snapshot disk.
	void close_snapshot();

	// 0 while the driver holds the session sound; else -EIO and the
	// driver's error text in *error.
	int check(std::string *error);
	// Stops the session, waits for its service thread and removes the
	// backing file. -EBUSY, with the session still running, while the
	// snapshot disk is held open elsewhere.
	int stop(std::string *error);

private:
	int start_service_thread(std::string *error);
	void end_without_thread();
	void forget();

	ControlDevice &control_;
	SessionOptions options_;
	BlockDevice source_;
	int id_ = -1;
	u64 block_size_ = 0;
	SnapshotTimes times_;
	std::string backing_file_;
	int snapshot_fd_ = -1;
	pid_t snapshot_fd_owner_ = 0;
	std::unique_ptr<char[]> buffer_;
	kmodel::UserThreadRef service_;
};

} // namespace ztk
