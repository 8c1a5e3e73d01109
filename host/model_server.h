// A process of the model that serves reads and writes of one model device
// node for the host: a few threads, each with its own handle of the node,
// take requests from one queue and answer each through its callback. The
// threads are emulated user threads, so every request reaches the model
// through the system-call surface as bios, as a real process's would.
#pragma once
#include "kernel/types.h"
#include "kernel/process.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ztk::host {

struct ServerRequest {
	enum Kind { read, write, sync } kind = read;
	u64 offset = 0;
	size_t length = 0;		// bytes to read
	std::vector<char> data;		// bytes to write
	// The bytes done (or a negative errno) and, for reads, the data.
	std::function<void(ssize_t result, const char *data)> done;
};

enum class ServerSpawn {
	process,	// a new process whose parent is the calling task
	fork,		// a child of the calling task (admitted where its descendants are)
};

class ModelServer {
public:
	ModelServer() = default;
	~ModelServer() { stop(); }
	ModelServer(const ModelServer &) = delete;
	ModelServer &operator=(const ModelServer &) = delete;

	// Starts the threads; must run in an emulated task. Returns once every
	// thread has opened path (with flags), or the first open's -errno
	// (and then nothing is left running).
	int start(const std::string &path, int flags, unsigned threads, ServerSpawn spawn,
		  const std::string &comm = "ztk-bridge");
	// Queues a request; its callback runs in a server thread. A request
	// queued after stop() is answered with -ESHUTDOWN at once.
	void submit(ServerRequest request);
	// Answers what is queued, closes the handles and ends the process.
	void stop();
	bool running() const;
	// The node's size in bytes, as the first thread found it.
	u64 size() const { return size_; }
	pid_t pid() const { return process_ ? process_->pid() : 0; }

private:
	int process_main(unsigned threads);
	int serve();
	void serve_one(int fd, ServerRequest &request, std::vector<char> &buffer);

	std::string path_;
	int flags_ = 0;
	mutable std::mutex mutex_;
	std::condition_variable cond_;
	std::deque<ServerRequest> queue_;
	bool stopping_ = false;
	unsigned opened_ = 0, failed_ = 0;
	int open_error_ = 0;
	u64 size_ = 0;
	kmodel::UserThreadRef process_;
};

} // namespace ztk::host
