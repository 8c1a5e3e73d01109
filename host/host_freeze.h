// The model's freeze of an exported device mapped to the host: FIFREEZE
// on the host mountpoint of the filesystem that lives on the device, and
// FITHAW at the thaw, both from the task that freezes the model device.
// A filesystem the administrator had frozen already (EBUSY) counts as
// frozen and is left frozen: its thaw is skipped. A FIFREEZE that takes
// longer than freeze_limit_ms is undone and fails the model's freeze; a
// host freeze held longer than hold_limit_ms is ended by a watchdog, so
// that nothing in the model can keep the host filesystem frozen.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ztk::host {

struct HostFreezeOptions {
	std::string mountpoint;		// empty: ask find_mountpoint
	// Where the host has the filesystem mounted now, or "" (nothing to
	// freeze); asked at each freeze when no mountpoint is set.
	std::function<std::string()> find_mountpoint;
	int freeze_limit_ms = 10000;
	int hold_limit_ms = 30000;
	// Called right after the host filesystem froze (for checks that must
	// see the filesystem as the snapshot will).
	std::function<void()> on_frozen;
};

struct HostFreezeState {
	bool frozen = false;		// the host filesystem is frozen because of us
	bool already_frozen = false;	// the last freeze found it frozen (EBUSY)
	bool cut_short = false;		// the watchdog thawed the last freeze
	unsigned long freezes = 0;	// FIFREEZEs done, EBUSY ones included
	unsigned long thaws = 0;	// FITHAWs done
	pid_t last_freeze_tid = 0;	// host thread that made the last FIFREEZE
	std::string mountpoint;		// the host mountpoint of the last freeze
	std::string last_error;
};

class HostFreeze {
public:
	explicit HostFreeze(HostFreezeOptions options) : options_(std::move(options)) {}
	~HostFreeze() { release(); }
	HostFreeze(const HostFreeze &) = delete;
	HostFreeze &operator=(const HostFreeze &) = delete;

	void set_mountpoint(const std::string &mountpoint);
	// The mountpoint set, else the one find_mountpoint gives now.
	std::string mountpoint() const;
	void set_on_frozen(std::function<void()> fn);
	// The model's freeze and thaw: 0 or a negative errno.
	int freeze();
	int thaw();
	// Thaws the host filesystem if we froze it (every exit path calls it).
	void release();
	HostFreezeState state() const;

private:
	int thaw_locked(std::unique_lock<std::mutex> &lock);
	void watch(unsigned long generation);
	void join_watchdog();

	HostFreezeOptions options_;
	mutable std::mutex mutex_;
	std::condition_variable cond_;
	HostFreezeState state_;
	int fd_ = -1;			// the mountpoint, open while frozen
	unsigned long generation_ = 0;	// counts freezes, for the watchdog
	std::thread watchdog_;
};

} // namespace ztk::host
