// A kernel task of its own on a host thread of its own, for tests that
// need a second party: a sleeper to signal, a holder, a producer.
#pragma once
#include <gtest/gtest.h>
#include "kernel/sched.h"

class TaskThread {
public:
	// Starts body on a new thread bound to a new process task; prepare
	// runs first, on the creating thread (to set signal handlers, say).
	explicit TaskThread(std::function<void()> body, const char *comm = "sync-test",
			    const std::function<void(struct task_struct *)> &prepare = nullptr)
		: task_(kmodel::create_process_task(nullptr, {.comm = comm}))
	{
		if (prepare)
			prepare(task_);
		thread_ = std::thread([this, body = std::move(body)] {
			kmodel::TaskBinding binding(task_);
			body();
			finished_.store(true);
		});
	}
	~TaskThread()
	{
		join();
		put_task_struct(task_);
	}
	TaskThread(const TaskThread &) = delete;
	TaskThread &operator=(const TaskThread &) = delete;

	struct task_struct *task() const { return task_; }
	bool finished() const { return finished_.load(); }
	void join()
	{
		if (thread_.joinable())
			thread_.join();
	}
	// Waits until the task has gone to sleep (its state left TASK_RUNNING).
	void wait_until_sleeping() const
	{
		while (task_->on_rq.load() && !finished_.load())
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		ASSERT_FALSE(finished_.load()) << "the task ended instead of sleeping";
	}

private:
	struct task_struct *task_;
	std::atomic<bool> finished_{false};
	std::thread thread_;
};

// Waits (host time, bounded) until pred holds; false if it never did.
inline bool eventually(const std::function<bool()> &pred, int max_ms = 5000)
{
	for (int i = 0; i < max_ms * 10; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	return pred();
}
