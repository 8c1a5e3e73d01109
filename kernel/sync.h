// Sleeping synchronisation: semaphores, mutexes, read-write semaphores,
// wait queues with the wait_event family, and completions. All of them
// sleep through set_current_state()/schedule() and wake through
// wake_up_process()/wake_up_state(), so signals, the model clock and the
// context checks apply to every wait.
#pragma once
#include "kernel/types.h"
#include "kernel/list.h"
#include "kernel/lockdep.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"

// ---------------------------------------------------------------------------
// Wait queues.

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

struct wait_queue_entry {
	unsigned int flags;
	void *private_;			// the waiting task
	wait_queue_func_t func;
	struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
	// !list_empty(&head), stored under lock after every change of the
	// list, so that waitqueue_active() reads one word without the lock.
	std::atomic<bool> active;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.head), { false } }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, const struct lock_class_key *key);
#define init_waitqueue_head(wq_head)                                 \
	do {                                                         \
		static struct lock_class_key __key;                  \
		__init_waitqueue_head((wq_head), #wq_head, &__key); \
	} while (0)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

// An entry for the current task that leaves the queue when it is woken.
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
#define DEFINE_WAIT_FUNC(name, function) \
	struct wait_queue_entry name = { 0, current, function, LIST_HEAD_INIT((name).entry) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define init_wait(wait) init_wait_entry((wait), 0)

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
// Queues the entry and sets the task state, or returns -ERESTARTSYS (and
// leaves the queue) when a signal is pending for an interruptible state.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
// True when someone waits on the queue. Lock-free and unordered: a waker
// that tests it after making the condition true needs a full barrier in
// between (wq_has_sleeper), pairing with the one that queueing the waiter
// and setting its state give before the waiter tests the condition.
static inline bool waitqueue_active(struct wait_queue_head *wq_head)
{
	return wq_head->active.load(std::memory_order_relaxed);
}

static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (0: all) whose state matches mode. Callable from interrupt context.
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
// The same, with wq_head->lock already held by the caller.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

// The wait_event family. Each round queues the waiter and sets its state
// before testing the condition, so a wake between the test and the sleep
// is never lost. The condition is tested before a pending signal, so a
// wait whose condition is true succeeds even with a signal queued.
//
// __wait_event_loop evaluates to __ret; `sleep` is the statement that
// sleeps once (and may update __ret, the remaining timeout).
#define __wait_event_interruptible_state(state) (((state) & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) != 0)

#define __wait_event_loop(wq_head, condition, state, exclusive, initial, done_test, sleep) ({	\
	struct wait_queue_entry __wq_entry;							\
	long __ret = (initial);									\
	init_wait_entry(&__wq_entry, (exclusive) ? WQ_FLAG_EXCLUSIVE : 0);			\
	for (;;) {										\
		long __sig = prepare_to_wait_event(&(wq_head), &__wq_entry, (state));		\
		if (done_test(condition))							\
			break;									\
		if (__wait_event_interruptible_state(state) && __sig) {				\
			__ret = __sig;								\
			break;									\
		}										\
		sleep;										\
	}											\
	finish_wait(&(wq_head), &__wq_entry);							\
	__ret;											\
})

// For untimed waits: done when the condition holds.
#define __wait_cond_plain(condition) (condition)
// For timed waits: done when the condition holds (then __ret is at least 1)
// or the time ran out.
#define __wait_cond_timeout(condition) ({		\
	bool __c = (condition);				\
	if (__c && !__ret)				\
		__ret = 1;				\
	__c || !__ret;					\
})

// An untimed wait that returns at once when the condition already holds:
// 0, or -ERESTARTSYS when a signal its state admits ended it.
#define __wait_event_untimed(wq_head, condition, state, exclusive) ({				\
	int __rc = 0;										\
	might_sleep();										\
	if (!(condition))									\
		__rc = (int)__wait_event_loop(wq_head, condition, state, exclusive, 0,		\
					      __wait_cond_plain, schedule());			\
	__rc;											\
})

#define wait_event(wq_head, condition) ((void)__wait_event_untimed(wq_head, condition, TASK_UNINTERRUPTIBLE, 0))

#define wait_event_interruptible(wq_head, condition) __wait_event_untimed(wq_head, condition, TASK_INTERRUPTIBLE, 0)

#define wait_event_interruptible_exclusive(wq_head, condition) \
	__wait_event_untimed(wq_head, condition, TASK_INTERRUPTIBLE, 1)

// 0, or -ERESTARTSYS when SIGKILL ended the wait.
#define wait_event_killable(wq_head, condition) __wait_event_untimed(wq_head, condition, TASK_KILLABLE, 0)

#define wait_event_exclusive(wq_head, condition) ((void)__wait_event_untimed(wq_head, condition, TASK_UNINTERRUPTIBLE, 1))

// Remaining jiffies (at least 1) when the condition became true, 0 on timeout.
#define wait_event_timeout(wq_head, condition, timeout) ({						\
	might_sleep();											\
	__wait_event_loop(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, (long)(timeout),		\
			  __wait_cond_timeout, __ret = schedule_timeout(__ret));			\
})

// Remaining jiffies (> 0) when the condition became true, 0 on timeout,
// -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible_timeout(wq_head, condition, timeout) ({				\
	might_sleep();											\
	__wait_event_loop(wq_head, condition, TASK_INTERRUPTIBLE, 0, (long)(timeout),		\
			  __wait_cond_timeout, __ret = schedule_timeout(__ret));			\
})

// Waits with the spin lock `lock` held (taken with spin_lock_irq); it is
// dropped while sleeping and held again when the condition is tested.
#define wait_event_lock_irq(wq_head, condition, lock)							\
	do {												\
		if (condition)										\
			break;										\
		(void)__wait_event_loop(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0,		\
					__wait_cond_plain,						\
					({ spin_unlock_irq(&(lock)); schedule(); spin_lock_irq(&(lock)); }));	\
	} while (0)

#define wait_event_interruptible_lock_irq(wq_head, condition, lock) ({				\
	int __rc = 0;											\
	if (!(condition))										\
		__rc = (int)__wait_event_loop(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0,		\
					      __wait_cond_plain,					\
					      ({ spin_unlock_irq(&(lock)); schedule(); spin_lock_irq(&(lock)); }));	\
	__rc;												\
})

// ---------------------------------------------------------------------------
// Semaphores. A semaphore made with a count of 1 is a sleeping lock and
// takes part in lock-order checking; any task may up it, which ends the
// downer's hold. Counting semaphores (other counts) are not lock-checked.

struct semaphore {
	spinlock_t lock;		// guards the fields below
	unsigned int count;
	struct list_head wait_list;
	bool dep_tracked;		// a binary semaphore: lock-order checked
	struct task_struct *owner;	// the task holding the lockdep hold (referenced)
	struct lockdep_map dep_map;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ __SPIN_LOCK_UNLOCKED(name.lock), (n), LIST_HEAD_INIT((name).wait_list), (n) == 1, nullptr, STATIC_LOCKDEP_MAP_INIT(#name) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

void __sema_init(struct semaphore *sem, int val, const char *name, const struct lock_class_key *key);
#define sema_init(sem, val)                                   \
	do {                                                  \
		static struct lock_class_key __key;           \
		__sema_init((sem), (val), #sem, &__key);      \
	} while (0)

void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);	// 0, or -EINTR on a signal
int down_killable(struct semaphore *sem);	// 0, or -EINTR on SIGKILL
int down_trylock(struct semaphore *sem);	// 0 when taken, 1 when not
int down_timeout(struct semaphore *sem, long jiffies_timeout);	// 0, or -ETIME
void up(struct semaphore *sem);

// ---------------------------------------------------------------------------
// Mutexes. Unlocking by another task than the owner is reported.

struct mutex {
	std::atomic<struct task_struct *> owner;
	spinlock_t wait_lock;		// guards wait_list and ownership changes
	struct list_head wait_list;
	struct lockdep_map dep_map;
};

#define __MUTEX_INITIALIZER(name) \
	{ { nullptr }, __SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT((name).wait_list), STATIC_LOCKDEP_MAP_INIT(#name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key);
#define mutex_init(mutex)                                   \
	do {                                                \
		static struct lock_class_key __key;         \
		__mutex_init((mutex), #mutex, &__key);      \
	} while (0)

void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);	// 0, or -EINTR on a signal
int mutex_lock_killable(struct mutex *lock);	// 0, or -EINTR on SIGKILL
int mutex_trylock(struct mutex *lock);			// 1 when taken
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
static inline void mutex_destroy(struct mutex *lock) { (void)lock; }
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

// ---------------------------------------------------------------------------
// Read-write semaphores. Readers share; a writer excludes everyone. A
// reader arriving while a writer waits queues behind it, so writers are
// not starved.

struct rw_semaphore {
	spinlock_t wait_lock;		// guards the fields below
	long count;			// > 0: readers holding, -1: a writer holds
	struct list_head wait_list;
	struct task_struct *owner;	// the writer
	struct lockdep_map dep_map;
};

#define __RWSEM_INITIALIZER(name) \
	{ __SPIN_LOCK_UNLOCKED(name.wait_lock), 0, LIST_HEAD_INIT((name).wait_list), nullptr, STATIC_LOCKDEP_MAP_INIT(#name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key);
#define init_rwsem(sem)                                   \
	do {                                              \
		static struct lock_class_key __key;       \
		__init_rwsem((sem), #sem, &__key);        \
	} while (0)

void down_read(struct rw_semaphore *sem);
int down_read_interruptible(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);	// 1 when taken
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);	// 1 when taken
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
bool rwsem_is_locked(struct rw_semaphore *sem);

// ---------------------------------------------------------------------------
// Completions. complete() and complete_all() may be called from interrupt
// context; each complete() lets one waiter through.

struct completion {
	unsigned int done;		// guarded by wait.lock; UINT_MAX after complete_all
	struct wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

void __init_completion(struct completion *x, const struct lock_class_key *key);
#define init_completion(x)                              \
	do {                                            \
		static struct lock_class_key __key;     \
		__init_completion((x), &__key);         \
	} while (0)
void reinit_completion(struct completion *x);

void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// 0 on timeout, else the remaining jiffies (at least 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal ended the wait.
int wait_for_completion_interruptible(struct completion *x);
// > 0 remaining, 0 on timeout, -ERESTARTSYS on a signal.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
// Takes one completion without sleeping: true when there was one.
bool try_wait_for_completion(struct completion *x);
// True when a wait would not sleep.
bool completion_done(struct completion *x);

namespace kmodel {

// How many tasks wait in a down() of sem. up() hands the semaphore to the
// longest waiter, so a test that queues tasks one by one knows their order.
size_t semaphore_waiters(struct semaphore *sem);

} // namespace kmodel
