// Host side of a task: what parks and wakes its thread. Model-internal.
#pragma once
#include "kernel/sched.h"
#include <atomic>
#include <mutex>
#include <vector>

namespace kmodel {

struct TaskHost {
	// 1 while the thread is parked in schedule() or about to park: the
	// futex word it sleeps on. A waker that made the task runnable swaps
	// it to 0 and enters the host kernel only when it was 1, so waking a
	// task that is not asleep costs no system call.
	std::atomic<uint32_t> parked{0};
	// Holds that other tasks ended (a semaphore upped by a non-holder):
	// only the task itself changes its held_locks, so the others leave
	// the lock here and the task drops it at its next look at its locks.
	// The flag lets the task's own lock operations see that none is
	// waiting without taking the mutex; apart from the line that wakers
	// write.
	alignas(64) std::atomic<bool> lockdep_foreign{false};
	std::mutex lockdep_mutex;	// guards released_by_others
	std::vector<const struct lockdep_map *> released_by_others;
	bool anonymous = false;		// made on demand for an unbound host thread
};

} // namespace kmodel
