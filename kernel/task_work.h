// Work queued on a task, run on its way back to user space (at the end of
// the system call) or when it exits; fput() defers a last release this way.
#pragma once
#include "kernel/types.h"

struct task_struct;

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};

static inline void init_task_work(struct callback_head *twork, void (*func)(struct callback_head *))
{
	twork->next = nullptr;
	twork->func = func;
}

enum task_work_notify_mode {
	TWA_NONE,
	TWA_RESUME,
	TWA_SIGNAL,
	TWA_SIGNAL_NO_IPI,
	TWA_NMI_CURRENT,
};

// Queues twork on task: 0, or -ESRCH when the task has run its exit work
// already (the caller must do the work another way).
int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode mode);
// Runs the current task's queued work; work queued meanwhile runs too.
void task_work_run(void);

namespace kmodel {

// The exit of the current task: its queued work runs and later additions
// are refused.
void exit_task_work();

} // namespace kmodel
