// The session's steps in the order the driver expects them: StartZT2, a
// service thread sent in with RunIOThread, ThreadWaitTimeout (or
// NoThreadShutdown when the thread cannot run), snapshot I/O, StopZT.
#include "agent/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace ztk {

namespace {

u64 to_ns(u64 sec, u64 nsec)
{
	// For example 2 s and 5 ns give 2000000005. The product is taken in 64 bits, enough for about
	// 18 billion seconds.
	return sec * 1000000000ull + nsec;
}

void copy_text(char *field, size_t size, const std::string &text)
{
	// Text longer than the field is cut to size - 1 characters and still terminated. The "%s"
	// keeps a percent sign in a name from being read as a format.
	std::snprintf(field, size, "%s", text.c_str());
}

// Service threads whose session could not be stopped when their Session
// went away: joining them would wait for the session's end, which the
// machine's unload brings.
std::mutex stranded_mutex;
std::vector<kmodel::UserThreadRef> stranded;

// Picks the most specific explanation first: id -2 for a backing file in use, then the session
// limit, then the bare errno with a hint.
std::string refusal_reason(const struct snap_shot_request &reply, int err, const SessionOptions &options)
{
	if (reply.id == -2)
		return "the backing file " + std::string(reply.backing_file) +
		       " is in use by another session; choose another backing name or stop that session";
	if (reply.active_sessions >= ZTK_MAX_SESSIONS)
		return "the driver already runs " + std::to_string(reply.active_sessions) +
		       " sessions, its limit; stop one ('ztk status' lists them) and try again";
	return "the driver refused the start (" + errno_text(err) + "); is a filesystem mounted on " +
	       options.device + "? The kernel log says more";
}

} // namespace

Session::~Session()
{
	if (!running())
		return;
	std::string error;
	if (stop(&error) == 0)
		return;
	std::lock_guard<std::mutex> guard(stranded_mutex);
	if (service_)
		stranded.push_back(std::move(service_));
}

int Session::start(const SessionOptions &options, std::string *error)
{
	if (running()) {
		*error = "the session already runs as " + snapshot_path();
		return -EBUSY;
	}
	// Kept because later steps read it: buffer_bytes when the thread starts, keep_backing_file at
	// the stop.
	options_ = options;
	if (int err = find_block_device(options.device, &source_)) {
		*error = "source device " + options.device + " does not exist (" + errno_text(err) +
			 "); 'ztk status' lists the devices";
		return err;
	}
	// make_unique zeroes the struct, so the fields not set below reach the driver as zero.
	auto request = std::make_unique<struct snap_shot_request>();
	// Built from the name that was found, so "sda1" and "/dev/sda1" both give "/dev/sda1".
	std::string path = "/dev/" + source_.name;
	std::string base = options.backing_dir + "/" + options.backing_name;
	request->major = (s32)source_.major;
	request->minor = (s32)source_.minor;
	request->mode = USER_SPACE_FILE | (options.change_tracking ? CHANGE_TRACKING : 0);
	copy_text(request->device_name, sizeof(request->device_name), source_.name);
	copy_text(request->device_path, sizeof(request->device_path), path);
	copy_text(request->backing_file, sizeof(request->backing_file), base);
	copy_text(request->backing_dev, sizeof(request->backing_dev), options.backing_dir);
	// Success needs both a zero result and SESSION_STARTED in the returned mode. A zero result
	// without the flag is reported as -EIO.
	if (int err = control_.start_zt2(request.get()); err || !(request->mode & SESSION_STARTED)) {
		*error = "cannot start a snapshot of " + path + ": " + refusal_reason(*request, err, options);
		return err ? err : -EIO;
	}
	// From here running() is true, so a failure further on has to end the session in the driver as
	// well.
	id_ = request->id;
	times_ = {.time = request->time,
		  .freeze_call_ns = to_ns(request->sec_get_freez, request->nsec_get_freez),
		  .frozen_ns = to_ns(request->sec_froze, request->nsec_froze)};
	// Must equal the name the driver builds from the same base: "/tmp", "ztk" and id 3 give
	// "/tmp/ztk.cow_ztk3".
	backing_file_ = base + ".cow_ztk" + std::to_string(id_);
	// The block size is taken from the session list. If the listing fails, block_size_ keeps its
	// earlier value, 0 on a first start, and the session goes on.
	std::vector<struct session_list> sessions;
	if (control_.list_sessions(&sessions) == 0)
		for (const auto &s : sessions)
			if (s.id == id_)
				block_size_ = s.block_size;
	return start_service_thread(error);
}

// The backing file is opened here, so that an unusable directory ends the
// session before any thread enters the driver.
int Session::start_service_thread(std::string *error)
{
	// O_TRUNC discards what an earlier session with the same id and base name may have left.
	int fd = sys_open(backing_file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		int err = -errno;
		*error = "cannot create the backing file " + backing_file_ + ": " + errno_text(err) +
			 "; the snapshot was ended. Give a writable backing directory";
		end_without_thread();
		return err;
	}
	buffer_ = std::make_unique<char[]>(options_.buffer_bytes);
	// The driver gets the raw address of buffer_, so the buffer has to stay allocated until the
	// service thread has left the driver.
	struct vx_thread_info info = {.id = id_, .session_id = id_, .file_fd = fd,
				      .buffer_size = (s32)options_.buffer_bytes,
				      .user_addr = (u64)(unsigned long)buffer_.get()};
	// The thread takes the control pointer and a copy of info, not the Session. The ControlDevice
	// must therefore outlive the thread.
	ControlDevice *control = &control_;
	service_ = kmodel::start_thread([control, info]() -> int {
		int ret = control->run_io_thread(info);
		// The thread owns the backing file's descriptor once it runs, and this is the only place
		// that closes it.
		sys_close(info.file_fd);
		return ret;
	});
	// Waits for the driver to see the thread, so that start returns success only with a service
	// thread in place.
	if (int err = control_.thread_wait_timeout(id_)) {
		std::string text;
		// Fetched before the shutdown below, while the driver still knows the id.
		control_.get_session_error(id_, &text);
		*error = "the service thread of " + snapshot_path() + " did not start (" + errno_text(err) + ")" +
			 (text.empty() ? "" : ": " + text);
		// If the driver accepts the shutdown, stop() ends the session, joins the thread and
		// removes the file. If it refuses, only the join and the reset of this object are done
		// here.
		if (control_.no_thread_shutdown(id_) == 0) {
			std::string ignored;
			stop(&ignored);
		} else {
			service_->join();
			forget();
		}
		return err;
	}
	return 0;
}

void Session::end_without_thread()
{
	// For a session no thread has entered. forget() comes last because it clears the id this
	// command needs.
	control_.no_thread_shutdown(id_);
	unlink(backing_file_.c_str());
	forget();
}

void Session::forget()
{
	// -1 is what running() tests. The source, the times and the backing file's name are kept and
	// stay readable after the stop.
	id_ = -1;
	service_.reset();
	buffer_.reset();
}

ssize_t Session::read(u64 offset, void *buffer, size_t length)
{
	if (!running())
		return -ENXIO;
	// The handle is cached between reads, but only for the task that opened it; another task, such
	// as a forked child, gets a fresh one.
	if (snapshot_fd_ < 0 || snapshot_fd_owner_ != sys_gettid()) {
		close_snapshot();
		snapshot_fd_ = sys_open(snapshot_path().c_str(), O_RDWR);
		if (snapshot_fd_ < 0)
			return -errno;
		snapshot_fd_owner_ = sys_gettid();
	}
	size_t done = 0;
	while (done < length) {
		ssize_t n = sys_pread(snapshot_fd_, (char *)buffer + done, length - done, (off_t)(offset + done));
		// An error partway returns the errno and not the count of bytes already read. The end of
		// the disk, by contrast, gives a short count.
		if (n < 0)
			return -errno;
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

ssize_t Session::write(u64 offset, const void *buffer, size_t length)
{
	if (!running())
		return -ENXIO;
	// Opens its own handle for each call and makes a single pwrite, so the count returned may be
	// less than length.
	int fd = sys_open(snapshot_path().c_str(), O_RDWR);
	if (fd < 0)
		return -errno;
	ssize_t n = sys_pwrite(fd, buffer, length, (off_t)offset);
	int err = n < 0 ? -errno : 0;
	sys_close(fd);
	return err ? err : n;
}

void Session::close_snapshot()
{
	if (snapshot_fd_ >= 0)
		sys_close(snapshot_fd_);
	snapshot_fd_ = -1;
	snapshot_fd_owner_ = 0;
}

int Session::check(std::string *error)
{
	if (!running()) {
		*error = "the session is not running";
		return -ENXIO;
	}
	std::vector<struct session_list> sessions;
	if (int err = control_.list_sessions(&sessions)) {
		*error = "cannot list the driver's sessions: " + errno_text(err);
		return err;
	}
	// A listed session without an error is sound; a listed one with an error gives -EIO, and one
	// missing from the list gives -ENXIO.
	for (const auto &s : sessions) {
		if (s.id != id_)
			continue;
		if (!s.error)
			return 0;
		std::string text;
		control_.get_session_error(id_, &text);
		*error = "the driver failed snapshot " + snapshot_path() + " of /dev/" + source_.name + ": " +
			 (text.empty() ? "no reason given" : text);
		return -EIO;
	}
	*error = "the driver no longer holds snapshot " + snapshot_path();
	return -ENXIO;
}

int Session::stop(std::string *error)
{
	if (!running())
		return 0;
	// This object's own handle would count as an open snapshot disk and make the driver refuse the
	// stop.
	close_snapshot();
	auto request = std::make_unique<struct snap_shot_request>();
	request->id = id_;
	// On refusal nothing else has been undone, so stop can be called again, and a later read
	// reopens the handle.
	if (int err = control_.stop_zt(request.get())) {
		*error = "cannot stop snapshot " + snapshot_path() + ": the snapshot disk is still open (" +
			 errno_text(err) + "); close it, then stop again";
		return -EBUSY;
	}
	// Joined only after the driver has ended the session, since the thread stays inside the driver
	// until then. Freeing the buffer has to wait for this join.
	if (service_)
		service_->join();
	if (!options_.keep_backing_file)
		unlink(backing_file_.c_str());
	forget();
	return 0;
}

} // namespace ztk
