// Host side of a task: what parks and wakes its thread. Model-internal.
#pragma once
#include "kernel/sched.h"

namespace kmodel {

struct TaskHost {
	std::mutex mutex;		// guards sleeping and waking
	std::condition_variable wake;
	std::mutex lockdep_mutex;	// guards held_locks against cross-task release
	bool anonymous = false;		// made on demand for an unbound host thread
};

} // namespace kmodel
