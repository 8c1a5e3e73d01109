// Emulated user processes and threads. Each thread is a host thread bound
// to its own task. A process started from a test has the creating task as
// parent; a thread shares its creator's process, signal handlers, file
// table and parent; a forked process gets a copy of the forking process's
// file table and the forking thread as parent. When a thread ends, its
// reference on the file table is dropped (the last one closes every file).
#pragma once
#include "kernel/types.h"
#include "kernel/cred.h"
#include <chrono>
#include <optional>

struct task_struct;

namespace kmodel {

struct ProcessOptions {
	std::string comm = "user";
	bool compat = false;	// a 32-bit process
	std::optional<UserIds> ids;	// none: the creator's ids and capabilities
};

class UserThread {
public:
	~UserThread();
	UserThread(const UserThread &) = delete;
	UserThread &operator=(const UserThread &) = delete;

	pid_t tid() const { return tid_; }
	pid_t pid() const { return tgid_; }
	// The thread's task; null once joined.
	struct task_struct *task() const;
	// Waits for the thread's function and returns its result. Idempotent.
	int join();
	bool finished() const;
	// Waits up to timeout (host time) for the thread's function and its
	// exit to end, without joining; true when they did.
	bool wait_finished(std::chrono::nanoseconds timeout);
	// Queues sig on this thread (ends an interruptible wait). Before join.
	void send_signal(int sig);

	struct State;
	explicit UserThread(std::shared_ptr<State> state);

private:
	std::shared_ptr<State> state_;
	pid_t tid_;
	pid_t tgid_;
};
using UserThreadRef = std::shared_ptr<UserThread>;

// A new process whose main thread runs main; parent = current.
UserThreadRef start_process(std::function<int()> main, const ProcessOptions &opts = {});
// A new thread of current's process running fn (comm: "" keeps current's).
UserThreadRef start_thread(std::function<int()> fn, const std::string &comm = "");
// A child process of the current thread running child_main, with a copy
// of current's file table; comm and the 32-bit marker are inherited, or
// comm is the one given (as a child that executes another program).
UserThreadRef fork_process(std::function<int()> child_main, const std::string &comm = "");

// Runs the calling thread as the only thread of a new user process (with
// user memory and a file table, parent = the thread's task before) for the
// object's lifetime, for tests that act as a process without a thread of
// its own.
class UserTaskScope {
public:
	explicit UserTaskScope(const ProcessOptions &opts = {});
	~UserTaskScope();
	UserTaskScope(const UserTaskScope &) = delete;
	UserTaskScope &operator=(const UserTaskScope &) = delete;
	struct task_struct *task() const { return task_; }

private:
	struct task_struct *task_;
	std::unique_ptr<class TaskBinding> binding_;
};

// Joins every user thread started so far (a machine's shutdown).
void join_all_user_threads();
size_t running_user_threads();

} // namespace kmodel
