// The server process: its main thread starts the other threads, serves
// like them and, once the queue is closed, joins them and exits.
#include "host/model_server.h"
#include "kernel/syscalls.h"

#include <cerrno>
#include <fcntl.h>

namespace ztk::host {

namespace {

constexpr size_t kMaxTransfer = 4u << 20;

} // namespace

int ModelServer::start(const std::string &path, int flags, unsigned threads, ServerSpawn spawn, const std::string &comm)
{
	path_ = path;
	flags_ = flags;
	stopping_ = false;
	opened_ = failed_ = 0;
	open_error_ = 0;
	if (threads == 0)
		threads = 1;
	auto main = [this, threads] { return process_main(threads); };
	// A forked server runs under its own name, as a program it executed
	// would: not one of the agent's processes, so the driver itself
	// refuses to remove a snapshot disk that it still holds open.
	if (spawn == ServerSpawn::fork)
		process_ = kmodel::fork_process(main, comm);
	else
		process_ = kmodel::start_process(main, {.comm = comm});
	std::unique_lock lock(mutex_);
	cond_.wait(lock, [&] { return opened_ + failed_ == threads; });
	if (!failed_)
		return 0;
	int err = open_error_;
	lock.unlock();
	stop();
	return err;
}

int ModelServer::process_main(unsigned threads)
{
	std::vector<kmodel::UserThreadRef> others;
	for (unsigned i = 1; i < threads; i++)
		others.push_back(kmodel::start_thread([this] { return serve(); }));
	int rc = serve();
	for (auto &t : others)
		t->join();
	return rc;
}

int ModelServer::serve()
{
	int fd = sys_open(path_.c_str(), flags_);
	off_t end = fd >= 0 ? sys_lseek(fd, 0, SEEK_END) : 0;
	{
		std::lock_guard lock(mutex_);
		if (end > 0)
			size_ = (u64)end;
		if (fd < 0) {
			failed_++;
			open_error_ = open_error_ ?: -errno;
		} else {
			opened_++;
		}
	}
	cond_.notify_all();
	if (fd < 0)
		return 1;
	std::vector<char> buffer;
	for (;;) {
		ServerRequest request;
		{
			std::unique_lock lock(mutex_);
			cond_.wait(lock, [&] { return !queue_.empty() || stopping_ || failed_; });
			if (queue_.empty())
				break;
			request = std::move(queue_.front());
			queue_.pop_front();
		}
		serve_one(fd, request, buffer);
	}
	sys_close(fd);
	return 0;
}

void ModelServer::serve_one(int fd, ServerRequest &request, std::vector<char> &buffer)
{
	ssize_t n = 0;
	switch (request.kind) {
	case ServerRequest::read:
		buffer.resize(std::min(request.length, kMaxTransfer));
		n = sys_pread(fd, buffer.data(), buffer.size(), (off_t)request.offset);
		break;
	case ServerRequest::write: {
		size_t done = 0;
		while (done < request.data.size()) {
			n = sys_pwrite(fd, request.data.data() + done, request.data.size() - done,
				       (off_t)(request.offset + done));
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		n = done || n >= 0 ? (ssize_t)done : n;
		break;
	}
	case ServerRequest::sync:
		n = sys_fsync(fd);
		break;
	}
	if (n < 0)
		n = -errno;
	request.done(n, buffer.data());
}

void ModelServer::submit(ServerRequest request)
{
	{
		std::lock_guard lock(mutex_);
		if (!stopping_ && process_) {
			queue_.push_back(std::move(request));
			cond_.notify_one();
			return;
		}
	}
	request.done(-ESHUTDOWN, nullptr);
}

void ModelServer::stop()
{
	{
		std::lock_guard lock(mutex_);
		if (!process_)
			return;
		stopping_ = true;
	}
	cond_.notify_all();
	process_->join();
	std::lock_guard lock(mutex_);
	process_.reset();
}

bool ModelServer::running() const
{
	std::lock_guard lock(mutex_);
	return process_ && !stopping_;
}

} // namespace ztk::host
