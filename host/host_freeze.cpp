/*
 * Freezes and thaws a mounted host filesystem by ioctl and bounds how long it stays frozen.
 * freeze() keeps the mountpoint's descriptor in fd_ and starts a thread in watch(); whichever of
 * thaw(), release() and that thread first finds the freeze in force ends it through thaw_locked().
 * mutex_ guards the options, the state and the generation, and the thread is joined only with it
 * released.
 */
#include "host/host_freeze.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ztk::host {

namespace {

std::string errno_text(const char *what, const std::string &path, int err)
{
	return std::string(what) + " " + path + ": " + std::strerror(err);
}

} // namespace

void HostFreeze::set_mountpoint(const std::string &mountpoint)
{
	std::lock_guard lock(mutex_);
	options_.mountpoint = mountpoint;
}

std::string HostFreeze::mountpoint() const
{
	std::lock_guard lock(mutex_);
	// find_mountpoint runs with mutex_ held, here and in freeze(), so it must not call back into
	// this object.
	if (options_.mountpoint.empty() && options_.find_mountpoint)
		return options_.find_mountpoint();
	return options_.mountpoint;
}

void HostFreeze::set_on_frozen(std::function<void()> fn)
{
	std::lock_guard lock(mutex_);
	options_.on_frozen = std::move(fn);
}

int HostFreeze::freeze()
{
	// This must come before mutex_ is taken: the old watchdog needs the lock to leave its wait, so
	// joining it under the lock would hang.
	join_watchdog();
	std::unique_lock lock(mutex_);
	if (state_.frozen)
		return -EBUSY;
	std::string mountpoint = options_.mountpoint;
	if (mountpoint.empty() && options_.find_mountpoint)
		mountpoint = options_.find_mountpoint();
	state_.mountpoint = mountpoint;
	if (mountpoint.empty())
		return 0;
	int fd = ::open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		state_.last_error = errno_text("cannot open host mountpoint", mountpoint, err);
		return -err;
	}
	state_.last_freeze_tid = (pid_t)syscall(SYS_gettid);
	state_.cut_short = false;
	state_.already_frozen = false;
	auto begin = std::chrono::steady_clock::now();
	// The host's write-back during FIFREEZE comes back to the model
	// through the export's servers, which never wait for this lock.
	int rc = ::ioctl(fd, FIFREEZE, 0);
	int err = rc ? errno : 0;
	auto took = std::chrono::steady_clock::now() - begin;
	state_.freezes++;
	if (err == EBUSY) {
		// Frozen by someone else: frozen it is, and theirs to thaw.
		state_.already_frozen = true;
		::close(fd);
		// The callback is copied and runs without the lock, so it may call state() or the setters.
		auto on_frozen = options_.on_frozen;
		lock.unlock();
		if (on_frozen)
			on_frozen();
		return 0;
	}
	if (err) {
		::close(fd);
		state_.last_error = errno_text("FIFREEZE failed on", state_.mountpoint, err);
		return -err;
	}
	fd_ = fd;
	state_.frozen = true;
	// With the default limit of 10000 ms, a freeze that took 12000 ms is undone here, before a
	// watchdog starts. The message is set after thaw_locked(), which may write last_error itself.
	if (took > std::chrono::milliseconds(options_.freeze_limit_ms)) {
		thaw_locked(lock);
		state_.last_error = "freezing " + state_.mountpoint + " took " +
				    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
				    " ms, more than the limit of " + std::to_string(options_.freeze_limit_ms) +
				    " ms; it was thawed again";
		return -ETIMEDOUT;
	}
	unsigned long generation = ++generation_;
	watchdog_ = std::thread([this, generation] { watch(generation); });
	auto on_frozen = options_.on_frozen;
	lock.unlock();
	if (on_frozen)
		on_frozen();
	return 0;
}

void HostFreeze::watch(unsigned long generation)
{
	std::unique_lock lock(mutex_);
	// wait_for() returns the predicate's value, so false means that time ran out with this same
	// freeze still in force. The lock is held again by then, so no thaw() can slip in before the
	// one below.
	bool ended = cond_.wait_for(lock, std::chrono::milliseconds(options_.hold_limit_ms),
				    [&] { return generation_ != generation || !state_.frozen; });
	if (ended)
		return;
	thaw_locked(lock);
	state_.cut_short = true;
	state_.last_error = state_.mountpoint + " stayed frozen longer than " +
			    std::to_string(options_.hold_limit_ms) + " ms and was thawed";
}

int HostFreeze::thaw()
{
	std::unique_lock lock(mutex_);
	if (state_.already_frozen) {
		state_.already_frozen = false;
		return 0;
	}
	if (!state_.frozen)
		return 0;	// nothing to do, or the watchdog thawed it (see cut_short)
	int err = thaw_locked(lock);
	lock.unlock();
	cond_.notify_all();
	return err;
}

// The caller holds mutex_ and has seen state_.frozen set, which is what makes fd_ valid.
int HostFreeze::thaw_locked(std::unique_lock<std::mutex> &)
{
	int rc = ::ioctl(fd_, FITHAW, 0);
	int err = rc ? errno : 0;
	state_.thaws++;
	// EINVAL: someone else thawed it already; either way it is not ours.
	::close(fd_);
	fd_ = -1;
	state_.frozen = false;
	if (err && err != EINVAL) {
		state_.last_error = errno_text("FITHAW failed on", state_.mountpoint, err);
		return -err;
	}
	return 0;
}

void HostFreeze::release()
{
	{
		std::unique_lock lock(mutex_);
		if (state_.frozen)
			thaw_locked(lock);
	}
	join_watchdog();
}

// The watchdog of the last freeze ends once that freeze is over.
void HostFreeze::join_watchdog()
{
	std::thread old;
	{
		std::lock_guard lock(mutex_);
		generation_++;
		old = std::move(watchdog_);
	}
	cond_.notify_all();
	if (old.joinable())
		old.join();
}

// A success does not clear last_error, so its text can come from an earlier freeze.
HostFreezeState HostFreeze::state() const
{
	std::lock_guard lock(mutex_);
	return state_;
}

} // namespace ztk::host
