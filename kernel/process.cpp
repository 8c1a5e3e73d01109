// Emulated user processes and threads on host threads.
#include "kernel/types.h"
#include "kernel/fs.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "kernel/task_work.h"

#include <condition_variable>
#include <mutex>

namespace kmodel {

// Shared by the handles and the unjoined list. The list's share keeps it alive until the host
// thread has been joined.
struct UserThread::State {
	std::function<int()> fn;
	struct task_struct *task = nullptr;	// the handle's reference, until joined
	std::thread thread;
	std::mutex join_mutex;			// one joiner at a time
	std::atomic<bool> finished{false};
	std::mutex finish_mutex;		// with finish_cv: waits for finished
	std::condition_variable finish_cv;
	bool joined = false;
	int result = 0;
	pid_t tid = 0;
	pid_t tgid = 0;
};

namespace {

std::mutex registry_mutex;
std::vector<std::shared_ptr<UserThread::State>> unjoined;

// What exit does for one thread: its table reference goes (the last one
// closes the files), the releases that left run, pending signals are
// dropped, and the processes it forked get another parent.
void exit_current_thread()
{
	struct task_struct *t = current;
	task_lock(t);
	// Atomic: a new reaper is looked for among the threads under
	// tasklist_lock, which reads the flags without this task's lock.
	__atomic_fetch_or(&t->flags, PF_EXITING, __ATOMIC_RELAXED);
	// The table is detached under the task lock but put after unlocking, since the last put closes
	// files.
	struct files_struct *files = t->files;
	t->files = nullptr;
	task_unlock(t);
	files_put(files);
	// Runs after the put, so that releases queued by closing files are run too.
	exit_task_work();
	flush_signals(t);
	exit_task_links(t);
}

UserThreadRef launch(struct task_struct *task, std::function<int()> fn)
{
	auto state = std::make_shared<UserThread::State>();
	state->fn = std::move(fn);
	state->task = task;
	state->tid = task->pid;
	state->tgid = task->tgid;
	// Taken before the thread starts, as the thread drops the creation reference itself and may
	// end first. join() drops this one.
	get_task_struct(task);			// the handle's reference
	{
		std::lock_guard<std::mutex> guard(registry_mutex);
		unjoined.push_back(state);
	}
	// A raw pointer is enough: join() waits for the thread before it takes the state off the list.
	state->thread = std::thread([raw = state.get()] {
		{
			TaskBinding binding(raw->task);
			raw->result = raw->fn();
			// Must run while the binding lasts, because it works on current.
			exit_current_thread();
		}
		// Destroys the function's captures on this thread, before finished is announced.
		raw->fn = nullptr;
		put_task_struct(raw->task);	// the thread's own reference
		{
			// Setting the flag under the mutex keeps wait_finished from missing the notify between
			// its check and its sleep.
			std::lock_guard<std::mutex> guard(raw->finish_mutex);
			raw->finished = true;
		}
		raw->finish_cv.notify_all();
	});
	return std::make_shared<UserThread>(state);
}

} // namespace

UserThread::UserThread(std::shared_ptr<State> state)
	: state_(std::move(state)), tid_(state_->tid), tgid_(state_->tgid)
{
}

UserThread::~UserThread()
{
	join();
}

struct task_struct *UserThread::task() const
{
	std::lock_guard<std::mutex> guard(state_->join_mutex);
	return state_->joined ? nullptr : state_->task;
}

int UserThread::join()
{
	// Held throughout, so a second joiner waits and then gets the stored result; task() and
	// send_signal() wait here too.
	std::lock_guard<std::mutex> guard(state_->join_mutex);
	if (state_->joined)
		return state_->result;
	state_->thread.join();
	state_->joined = true;
	put_task_struct(state_->task);
	state_->task = nullptr;
	// Nests inside join_mutex, which is why join_all_user_threads lets go of it before joining.
	std::lock_guard<std::mutex> rguard(registry_mutex);
	unjoined.erase(std::remove(unjoined.begin(), unjoined.end(), state_), unjoined.end());
	return state_->result;
}

bool UserThread::finished() const
{
	return state_->finished.load();
}

bool UserThread::wait_finished(std::chrono::nanoseconds timeout)
{
	std::unique_lock<std::mutex> lock(state_->finish_mutex);
	// Returns at once if already finished; on timeout the result is the flag's last value.
	return state_->finish_cv.wait_for(lock, timeout, [this] { return state_->finished.load(); });
}

void UserThread::send_signal(int sig)
{
	std::lock_guard<std::mutex> guard(state_->join_mutex);
	// After a join the handle's task reference is gone, so the signal is dropped.
	if (!state_->joined)
		send_sig(sig, state_->task, 0);
}

UserThreadRef start_process(std::function<int()> main, const ProcessOptions &opts)
{
	struct task_struct *task = create_process_task(
		current, {.comm = opts.comm, .compat = opts.compat, .ids = opts.ids ? &*opts.ids : nullptr});
	// Set before launch, since the new thread may use its table immediately.
	task->files = files_new();
	return launch(task, std::move(main));
}

UserThreadRef start_thread(std::function<int()> fn, const std::string &comm)
{
	struct task_struct *self = current;
	struct task_struct *task = create_thread_task(self, {.comm = comm.empty() ? std::string(self->comm) : comm});
	// Shares the table, so a file opened by either thread is seen by both; fork_process copies it
	// instead.
	task->files = files_share(task_files(self));
	return launch(task, std::move(fn));
}

UserThreadRef fork_process(std::function<int()> child_main, const std::string &comm)
{
	struct task_struct *self = current;
	struct task_struct *task =
		create_process_task(self, {.comm = comm.empty() ? std::string(self->comm) : comm, .compat = self->compat});
	task->files = files_copy(task_files(self));
	return launch(task, std::move(child_main));
}

UserTaskScope::UserTaskScope(const ProcessOptions &opts)
	: task_(create_process_task(current,
				    {.comm = opts.comm, .compat = opts.compat, .ids = opts.ids ? &*opts.ids : nullptr}))
{
	task_->files = files_new();
	// Bound only after creation, which needed the previous current as parent.
	binding_ = std::make_unique<TaskBinding>(task_);
}

UserTaskScope::~UserTaskScope()
{
	// Exit needs the new task still current; the binding then ends before the creation reference
	// is dropped.
	exit_current_thread();
	binding_.reset();
	put_task_struct(task_);
}

void join_all_user_threads()
{
	// Takes the front entry afresh each round, so threads started by those being joined are caught
	// as well.
	for (;;) {
		std::shared_ptr<UserThread::State> state;
		{
			std::lock_guard<std::mutex> guard(registry_mutex);
			if (unjoined.empty())
				return;
			state = unjoined.front();
		}
		// A temporary handle does the join, which removes the entry and lets the loop advance. If
		// another handle joined first, this returns at once.
		UserThread(state).join();
	}
}

size_t running_user_threads()
{
	std::lock_guard<std::mutex> guard(registry_mutex);
	size_t n = 0;
	// Finished threads stay listed until joined, so they are skipped here.
	for (auto &s : unjoined)
		n += !s->finished.load();
	return n;
}

} // namespace kmodel
