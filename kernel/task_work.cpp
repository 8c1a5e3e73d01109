// Task work: a per-task list run on the return to user space.
#include "kernel/task_work.h"
#include "kernel/sched.h"

namespace {

std::mutex task_work_lock;

// Marks a task whose exit work has run: nothing more may be queued.
struct callback_head work_exited = {nullptr, nullptr};

struct callback_head *take_works(struct task_struct *task, struct callback_head *replacement)
{
	std::lock_guard<std::mutex> guard(task_work_lock);
	struct callback_head *works = task->task_works;
	if (works == &work_exited)
		return nullptr;
	task->task_works = replacement;
	return works;
}

} // namespace

int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode mode)
{
	(void)mode;
	std::lock_guard<std::mutex> guard(task_work_lock);
	if (task->task_works == &work_exited)
		return -ESRCH;
	// Appended, so that the work runs in the order it was queued.
	twork->next = nullptr;
	struct callback_head **tail = &task->task_works;
	while (*tail)
		tail = &(*tail)->next;
	*tail = twork;
	return 0;
}

static void run_works(struct callback_head *replacement)
{
	struct task_struct *t = current;
	for (;;) {
		struct callback_head *works = take_works(t, nullptr);
		if (!works)
			break;
		while (works) {
			struct callback_head *next = works->next;
			works->func(works);
			works = next;
		}
	}
	if (replacement)
		take_works(t, replacement);
}

void task_work_run(void)
{
	run_works(nullptr);
}

namespace kmodel {

void exit_task_work()
{
	run_works(&work_exited);
}

} // namespace kmodel
