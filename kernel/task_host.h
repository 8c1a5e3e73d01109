// Host side of a task: what parks and wakes its thread. Model-internal.
#pragma once
#include "kernel/sched.h"

namespace kmodel {

struct TaskHost {
	// 1 while the thread is parked in schedule() or about to park: the
	// futex word it sleeps on. A waker that made the task runnable swaps
	// it to 0 and enters the host kernel only when it was 1, so waking a
	// task that is not asleep costs no system call.
	std::atomic<uint32_t> parked{0};
	std::mutex lockdep_mutex;	// guards held_locks against cross-task release
	bool anonymous = false;		// made on demand for an unbound host thread
};

} // namespace kmodel
