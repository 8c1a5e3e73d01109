// Sleeping synchronisation. Each primitive keeps its state under a kernel
// spin lock of its own and parks its waiters on a list; the releasing side
// hands the resource to a waiter and wakes it with wake_up_process(), so a
// woken waiter never has to race for what it was given.
#include "kernel/sync.h"

// Waiters live on their sleeper's stack and are always unlinked before it
// returns; g++ cannot see that through the lock hand-off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

// ---------------------------------------------------------------------------
// Wait queues.

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, const struct lock_class_key *key)
{
	__spin_lock_init(&wq_head->lock, name, key);
	INIT_LIST_HEAD(&wq_head->head);
	wq_head->active.store(false);
}

// Called with the lock held, after any change of the list.
static void publish_active(struct wait_queue_head *wq_head)
{
	// active mirrors "the list is not empty" as an atomic, so it can be read without taking the
	// lock.
	wq_head->active.store(!list_empty(&wq_head->head));
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	(void)flags;
	(void)key;
	return wake_up_state(static_cast<struct task_struct *>(wq_entry->private_), mode);
}

// Unlinks the entry only if its task was really woken; a sleeper whose state is not in mode stays
// queued for a later wake. It runs under the queue lock, and wake_up_common_locked() publishes the
// list change at the end of its walk.
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	int woken = default_wake_function(wq_entry, mode, flags, key);
	if (woken)
		list_del_init(&wq_entry->entry);
	return woken;
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	// An entry linked to itself is how the prepare_to_wait functions recognise one that is not
	// queued.
	INIT_LIST_HEAD(&wq_entry->entry);
}

// Non-exclusive waiters go first, so that a wake reaches all of them before
// it counts exclusive ones.
static void queue_entry_locked(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	// With exclusive A and B queued and a non-exclusive C added, the order is C, A, B, so a wake
	// for one exclusive waiter reaches C and A and leaves B asleep.
	if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
		list_add_tail(&wq_entry->entry, &wq_head->head);
	else
		list_add(&wq_entry->entry, &wq_head->head);
	publish_active(wq_head);
}

// Links the entry without testing whether it is queued already and leaves the task state alone, so
// each call needs its remove_wait_queue() before the entry is added again.
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	queue_entry_locked(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	queue_entry_locked(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	// Harmless on an entry that a wake function has already unlinked, since that one is linked to
	// itself.
	list_del_init(&wq_entry->entry);
	publish_active(wq_head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	// Wait loops call this on every round. An entry still queued keeps its place; one removed by
	// autoremove_wake_function() is queued again.
	if (list_empty(&wq_entry->entry))
		queue_entry_locked(wq_head, wq_entry);
	// The state is set after queueing and before the caller tests its condition. A waker that
	// changes the condition after that test then finds both the entry and a sleeping state; with
	// the test first, its wake could be lost.
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Returns true when this call queued the entry on an empty queue, that is, when the caller is the
// first waiter.
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		queue_entry_locked(wq_head, wq_entry);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

// Leaves the exclusive flag as init_wait_entry() set it. Returns 0 with the entry queued and the
// state set, or -ERESTARTSYS with the entry unlinked and the state untouched.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state(state, current)) {
		// A task that leaves on a signal must not stay queued, or an exclusive wake could be spent
		// on it while another waiter sleeps on.
		list_del_init(&wq_entry->entry);
		publish_active(wq_head);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry))
			queue_entry_locked(wq_head, wq_entry);
		set_current_state(state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	// The caller may have found its condition true without sleeping, and would otherwise go on in
	// a sleeping state.
	__set_current_state(TASK_RUNNING);
	// Always under the lock: a waker may be unlinking the entry right now.
	spin_lock_irqsave(&wq_head->lock, flags);
	if (!list_empty(&wq_entry->entry)) {
		list_del_init(&wq_entry->entry);
		publish_active(wq_head);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Walks the queue from the front and stops once nr_exclusive exclusive waiters were woken. Entries
// whose function returns 0 do not count, and a negative result ends the walk. Passing 0 wakes
// everyone: the first decrement gives -1, which is not zero, so the count never stops the walk.
static void wake_up_common_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	struct list_head *pos = wq_head->head.next;
	while (pos != &wq_head->head) {
		// The wake function may unlink the entry, and its owner may
		// reuse it as soon as it is woken: read what we need first.
		struct list_head *next = pos->next;
		struct wait_queue_entry *wq_entry = list_entry(pos, struct wait_queue_entry, entry);
		unsigned int entry_flags = wq_entry->flags;
		int ret = wq_entry->func(wq_entry, mode, 0, key);
		if (ret < 0)
			break;
		if (ret && (entry_flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
		pos = next;
	}
	publish_active(wq_head);
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	wake_up_common_locked(wq_head, mode, nr_exclusive, key);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// For callers that already hold wq_head->lock, as complete() does to change its count and wake in
// one step.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive)
{
	wake_up_common_locked(wq_head, mode, nr_exclusive, nullptr);
}

// ---------------------------------------------------------------------------
// Semaphores.

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;		// the semaphore was handed to this waiter
};

// Sleeps until up() hands the semaphore over, a signal ends an
// interruptible wait, or the timeout runs out. Called and returns with
// sem->lock held (interrupts saved in *flags).
int sem_wait_locked(struct semaphore *sem, long state, long timeout, unsigned long *flags)
{
	struct semaphore_waiter waiter;
	waiter.task = current;
	waiter.up = false;
	list_add_tail(&waiter.list, &sem->wait_list);
	for (;;) {
		// A signal is looked at before the timeout, so a wait with both pending gives -EINTR. A
		// timeout of 0 fails with -ETIME without sleeping.
		if (signal_pending_state(state, waiter.task)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		// Set before the lock is dropped, so that an up() between the unlock and
		// schedule_timeout() finds a sleeping task to wake and the wake is not lost.
		set_current_state(state);
		spin_unlock_irqrestore(&sem->lock, *flags);
		timeout = schedule_timeout(timeout);
		spin_lock_irqsave(&sem->lock, *flags);
		// Tested before signal and timeout. up() did not raise the count for this waiter, so
		// returning an error after the hand-over would lose that unit for good.
		if (waiter.up)
			return 0;
	}
}

// A binary semaphore's hold belongs to one task; a second holder (the
// semaphore was upped more often than downed) keeps no hold.
// Returns true when the caller's hold must be dropped.
bool sem_note_owner_locked(struct semaphore *sem)
{
	if (!sem->dep_tracked)
		return false;
	// Example: a semaphore set up with 1 and upped once more has count 2. The first down() becomes
	// the owner; the second finds one, gets the semaphore all the same, and drops its lockdep
	// hold.
	if (sem->owner)
		return true;
	sem->owner = current;
	// The reference keeps the task_struct valid until up() is done with it, as that may be another
	// task's call long after.
	get_task_struct(sem->owner);
	return false;
}

int sem_down_common(struct semaphore *sem, long state, long timeout)
{
	might_sleep();
	if (sem->dep_tracked)
		lock_acquire(&sem->dep_map, false);
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&sem->lock, flags);
	// A positive count means nobody waits, because up() raises it only when the wait list is
	// empty. Taking it here therefore never overtakes a queued waiter.
	if (sem->count > 0)
		sem->count--;
	else
		ret = sem_wait_locked(sem, state, timeout, &flags);
	// Done under the lock, so the owner is recorded before a later up() looks for it. A failed
	// wait skips the call and only drops the hold taken above.
	bool drop_hold = ret != 0 || sem_note_owner_locked(sem);
	spin_unlock_irqrestore(&sem->lock, flags);
	if (drop_hold && sem->dep_tracked)
		lock_release(&sem->dep_map);
	return ret;
}

} // namespace

void __sema_init(struct semaphore *sem, int val, const char *name, const struct lock_class_key *key)
{
	spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
	// Only a semaphore that starts at 1 is treated as a lock with an owner; other counts have no
	// single holder to track.
	sem->dep_tracked = val == 1;
	sem->owner = nullptr;
	lockdep_init_map(&sem->dep_map, name, key);
}

void down(struct semaphore *sem)
{
	sem_down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
	return sem_down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
	return sem_down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long jiffies_timeout)
{
	return sem_down_common(sem, TASK_UNINTERRUPTIBLE, jiffies_timeout);
}

// Returns 0 when taken and 1 when not, the reverse of mutex_trylock() and the rwsem trylocks.
int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	bool taken = false, drop_hold = false;
	spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		taken = true;
		// Recorded before anyone can up it and end the hold.
		if (sem->dep_tracked)
			lock_acquire(&sem->dep_map, true);
		drop_hold = sem_note_owner_locked(sem);
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	if (drop_hold)
		lock_release(&sem->dep_map);
	return taken ? 0 : 1;
}

void up(struct semaphore *sem)
{
	unsigned long flags;
	struct task_struct *holder = nullptr;
	spin_lock_irqsave(&sem->lock, flags);
	if (sem->dep_tracked) {
		// The owner is detached here, with its reference, before the next holder can record
		// itself. The lockdep work on it then happens outside the lock.
		holder = sem->owner;
		sem->owner = nullptr;
	}
	if (list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&waiter->list);
		// The count is left as it is: the unit goes straight to the first waiter, and no newcomer
		// can take it in between. The waiter is on the sleeper's stack but stays valid, since the
		// sleeper needs sem->lock before it can return.
		waiter->up = true;
		wake_up_process(waiter->task);
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	// No holder is recorded for an untracked semaphore or one upped without being held, so there
	// is no hold to end.
	if (!holder)
		return;
	// Anyone may up a semaphore: a non-holder ends the holder's hold.
	if (holder == current)
		lock_release(&sem->dep_map);
	else
		lock_release_owner(holder, &sem->dep_map);
	// Drops the reference from sem_note_owner_locked(), after the last use of holder.
	put_task_struct(holder);
}

// ---------------------------------------------------------------------------
// Mutexes.

namespace {

// Needs no flag for the hand-over: the waiter sees it when lock->owner is its own task.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
};

int mutex_lock_common(struct mutex *lock, long state)
{
	might_sleep();
	lock_acquire(&lock->dep_map, false);
	struct task_struct *self = current;
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	// No owner also means no waiters, because mutex_unlock() passes a contended mutex on directly.
	// The fast path cannot jump the queue.
	if (!lock->owner.load()) {
		lock->owner.store(self);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}
	struct mutex_waiter waiter;
	waiter.task = self;
	list_add_tail(&waiter.list, &lock->wait_list);
	// mutex_unlock() unlinks the waiter and makes it the owner.
	while (lock->owner.load() != self) {
		// Reached only while the mutex is not ours, so a hand-over that comes together with a
		// signal counts as success and the mutex is not left with an owner that gave up.
		if (signal_pending_state(state, self)) {
			list_del(&waiter.list);
			spin_unlock_irqrestore(&lock->wait_lock, flags);
			lock_release(&lock->dep_map);
			return -EINTR;
		}
		// Set under wait_lock: mutex_unlock() wakes under the same lock, so its wake cannot fall
		// between the owner test and the sleep. Any other wake just goes round the loop again.
		set_current_state(state);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		schedule();
		spin_lock_irqsave(&lock->wait_lock, flags);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return 0;
}

} // namespace

void __mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key)
{
	lock->owner.store(nullptr);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	lockdep_init_map(&lock->dep_map, name, key);
}

void mutex_lock(struct mutex *lock)
{
	mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

int mutex_lock_killable(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_KILLABLE);
}

// Returns 1 when taken and 0 when not, and never sleeps.
int mutex_trylock(struct mutex *lock)
{
	unsigned long flags;
	bool taken = false;
	spin_lock_irqsave(&lock->wait_lock, flags);
	if (!lock->owner.load()) {
		lock->owner.store(current);
		lock_acquire(&lock->dep_map, true);
		taken = true;
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return taken;
}

void mutex_unlock(struct mutex *lock)
{
	struct task_struct *self = current;
	struct task_struct *owner = lock->owner.load();
	const char *name = lock->dep_map.name ? lock->dep_map.name : "?";
	if (!owner) {
		kmodel::report("mutex", "DEBUG_LOCKS_WARN_ON(!owner): %s/%d unlocks mutex %s, which is not locked",
			       self->comm, self->pid, name);
		return;
	}
	if (owner != self) {
		kmodel::report("mutex", "DEBUG_LOCKS_WARN_ON(owner != current): %s/%d unlocks mutex %s held by %s/%d",
			       self->comm, self->pid, name, owner->comm, owner->pid);
		// After the report the unlock still goes ahead, so the recorded owner's lockdep hold is
		// ended rather than current's.
		lock_release_owner(owner, &lock->dep_map);
	} else {
		lock_release(&lock->dep_map);
	}
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	if (list_empty(&lock->wait_list)) {
		lock->owner.store(nullptr);
	} else {
		struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		list_del(&waiter->list);
		// The owner changes from one task to the next without passing through null, so neither
		// mutex_trylock() nor a new mutex_lock() can slip in before the woken waiter.
		lock->owner.store(waiter->task);
		wake_up_process(waiter->task);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
}

bool mutex_is_locked(struct mutex *lock)
{
	return lock->owner.load() != nullptr;
}

// ---------------------------------------------------------------------------
// Read-write semaphores.

namespace {

// A queued reader or writer. The semaphore's count is -1 for a writer, 0 when free and otherwise
// the number of readers; whoever grants the lock updates it on the waiter's behalf.
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	bool writer;
	bool granted;		// the lock was handed to this waiter
};

// The caller has already set the count, and for a writer the owner. The waiter is on its sleeper's
// stack and must not be touched once wait_lock is dropped.
void rwsem_grant_locked(struct rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	waiter->granted = true;
	wake_up_process(waiter->task);
}

// Hands the lock to the waiters at the head of the queue: one writer, or
// every reader up to the first waiting writer.
void rwsem_wake_locked(struct rw_semaphore *sem)
{
	// Example: with the semaphore free and R1, R2, W, R3 queued, R1 and R2 are granted and the
	// count is 2. W then stops the walk, so R3 waits although it is a reader. When both readers
	// have left, W gets the lock, and R3 follows at its up_write().
	while (!list_empty(&sem->wait_list)) {
		struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
		if (waiter->writer) {
			if (sem->count == 0) {
				sem->count = -1;
				sem->owner = waiter->task;
				rwsem_grant_locked(waiter);
			}
			return;
		}
		if (sem->count < 0)
			return;
		sem->count++;
		rwsem_grant_locked(waiter);
	}
}

// Queues the caller and sleeps until the lock is handed to it. Called and
// returns with sem->wait_lock held.
int rwsem_wait_locked(struct rw_semaphore *sem, bool writer, long state, unsigned long *flags)
{
	struct rwsem_waiter waiter;
	waiter.task = current;
	waiter.writer = writer;
	waiter.granted = false;
	list_add_tail(&waiter.list, &sem->wait_list);
	// The grant is tested before the signal: a granted waiter is already in the count and off the
	// list, so it must return success.
	while (!waiter.granted) {
		if (signal_pending_state(state, waiter.task)) {
			list_del(&waiter.list);
			// Leaving may unblock readers that queued behind us.
			rwsem_wake_locked(sem);
			return -EINTR;
		}
		set_current_state(state);
		spin_unlock_irqrestore(&sem->wait_lock, *flags);
		schedule();
		spin_lock_irqsave(&sem->wait_lock, *flags);
	}
	return 0;
}

int rwsem_down_read_common(struct rw_semaphore *sem, long state)
{
	might_sleep();
	lock_acquire(&sem->dep_map, false);
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&sem->wait_lock, flags);
	// A reader queues as soon as anyone waits, even while other readers hold the lock, so that a
	// stream of readers cannot starve a writer. For the same reason a task must not take the lock
	// for reading twice: a writer queued in between would block the second down_read() for ever.
	if (sem->count >= 0 && list_empty(&sem->wait_list))
		sem->count++;
	else
		ret = rwsem_wait_locked(sem, false, state, &flags);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	if (ret)
		lock_release(&sem->dep_map);
	return ret;
}

} // namespace

void __init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key)
{
	spin_lock_init(&sem->wait_lock);
	sem->count = 0;
	INIT_LIST_HEAD(&sem->wait_list);
	sem->owner = nullptr;
	lockdep_init_map(&sem->dep_map, name, key);
}

void down_read(struct rw_semaphore *sem)
{
	rwsem_down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(struct rw_semaphore *sem)
{
	return rwsem_down_read_common(sem, TASK_INTERRUPTIBLE);
}

// Follows the same rule as down_read(): it fails when a writer is waiting, not only when one holds
// the lock.
int down_read_trylock(struct rw_semaphore *sem)
{
	unsigned long flags;
	bool taken = false;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->count >= 0 && list_empty(&sem->wait_list)) {
		sem->count++;
		lock_acquire(&sem->dep_map, true);
		taken = true;
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return taken;
}

void up_read(struct rw_semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	bool held = sem->count > 0;
	// Only the last reader wakes anyone. While readers remain, the queue can only start with a
	// writer, which needs the count at 0.
	if (held && --sem->count == 0)
		rwsem_wake_locked(sem);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	if (!held) {
		struct task_struct *self = current;
		kmodel::report("rwsem", "DEBUG_RWSEMS_WARN_ON: %s/%d up_read on rwsem %s without readers",
			       self->comm, self->pid, sem->dep_map.name ? sem->dep_map.name : "?");
		return;
	}
	lock_release(&sem->dep_map);
}

void down_write(struct rw_semaphore *sem)
{
	might_sleep();
	lock_acquire(&sem->dep_map, false);
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->count == 0 && list_empty(&sem->wait_list)) {
		sem->count = -1;
		sem->owner = current;
	} else {
		// The result can be ignored: signals do not end an uninterruptible wait, so this returns
		// only with the lock granted. rwsem_wake_locked() has then set the count and the owner.
		rwsem_wait_locked(sem, true, TASK_UNINTERRUPTIBLE, &flags);
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	unsigned long flags;
	bool taken = false;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->count == 0 && list_empty(&sem->wait_list)) {
		sem->count = -1;
		sem->owner = current;
		lock_acquire(&sem->dep_map, true);
		taken = true;
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return taken;
}

void up_write(struct rw_semaphore *sem)
{
	struct task_struct *self = current;
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	// Read before the wake below, which may already store the next writer here.
	struct task_struct *owner = sem->owner;
	bool held = sem->count < 0;
	if (held) {
		sem->count = 0;
		sem->owner = nullptr;
		rwsem_wake_locked(sem);
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	// Reported after the lock was dropped. A write lock held by another task has been released by
	// now, so its lockdep hold is ended too; when nobody held it for writing, nothing was changed.
	if (!held || owner != self) {
		kmodel::report("rwsem", "DEBUG_RWSEMS_WARN_ON: %s/%d up_write on rwsem %s %s",
			       self->comm, self->pid, sem->dep_map.name ? sem->dep_map.name : "?",
			       held ? "held by another task" : "not held for writing");
		if (held && owner)
			lock_release_owner(owner, &sem->dep_map);
		return;
	}
	lock_release(&sem->dep_map);
}

void downgrade_write(struct rw_semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->count < 0 && sem->owner == current) {
		// Goes from -1 to 1 in one step under wait_lock, so no other writer can get in between.
		// The wake then lets in the readers at the head of the queue. The lockdep hold is kept,
		// for the later up_read() to release.
		sem->count = 1;
		sem->owner = nullptr;
		rwsem_wake_locked(sem);
	} else {
		kmodel::report("rwsem", "DEBUG_RWSEMS_WARN_ON: downgrade_write on rwsem %s not held for writing by %s/%d",
			       sem->dep_map.name ? sem->dep_map.name : "?", current->comm, current->pid);
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// True for readers as well as a writer, and only a snapshot: it may be out of date on return.
bool rwsem_is_locked(struct rw_semaphore *sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	bool locked = sem->count != 0;
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return locked;
}

// ---------------------------------------------------------------------------
// Completions.

#define COMPLETION_ALL UINT_MAX

// done counts completions that nobody has taken yet, and UINT_MAX stands for "completed for
// everyone". It is guarded by the lock of the wait queue, so that count and queue change together.
void __init_completion(struct completion *x, const struct lock_class_key *key)
{
	x->done = 0;
	__init_waitqueue_head(&x->wait, "&x->wait", key);
}

// Resets only the count and leaves the queue alone. Needed before reuse after complete_all(),
// whose mark no wait takes away.
void reinit_completion(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = 0;
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Every woken completion waiter leaves the queue, so the next complete()
// reaches the next waiter; a waiter that keeps waiting queues again.
static int completion_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	(void)flags;
	(void)key;
	wake_up_state(static_cast<struct task_struct *>(wq_entry->private_), mode);
	list_del_init(&wq_entry->entry);
	// Reports success even if the task was already awake, so each complete() spends its one
	// exclusive wake on the first entry of the queue.
	return 1;
}

void complete(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	// Once complete_all() has run, one more increment would wrap UINT_MAX to 0 and make the
	// completion look pending again.
	if (x->done != COMPLETION_ALL)
		x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = COMPLETION_ALL;
	// An exclusive count of 0 means no limit, so all the waiters are woken although they queue as
	// exclusive.
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Returns the remaining timeout (at least 1) once a completion was taken,
// 0 on timeout, -ERESTARTSYS when a signal ended an interruptible wait.
static long wait_for_common(struct completion *x, long timeout, long state)
{
	might_sleep();
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	// With a completion already there the wait takes it without sleeping and without looking at
	// signals; even a timeout of 0 succeeds then.
	if (!x->done) {
		struct wait_queue_entry wait;
		init_waitqueue_func_entry(&wait, completion_wake_function);
		wait.flags = WQ_FLAG_EXCLUSIVE;
		wait.private_ = current;
		do {
			// Reached only while done is 0. A completion that arrives together with a signal ends
			// the loop first and is taken.
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			// The wake function unlinks the entry, so a waiter whose completion was taken by
			// someone else queues again, at the tail.
			if (list_empty(&wait.entry)) {
				list_add_tail(&wait.entry, &x->wait.head);
				publish_active(&x->wait);
			}
			set_current_state(state);
			spin_unlock_irqrestore(&x->wait.lock, flags);
			timeout = schedule_timeout(timeout);
			spin_lock_irqsave(&x->wait.lock, flags);
		} while (!x->done && timeout);
		// After a timeout or a signal the entry may still be linked, and it must leave the queue
		// before this stack frame does.
		if (!list_empty(&wait.entry)) {
			list_del_init(&wait.entry);
			publish_active(&x->wait);
		}
		// Nothing was taken: timeout is 0 here after a timeout, or -ERESTARTSYS after a signal.
		if (!x->done) {
			spin_unlock_irqrestore(&x->wait.lock, flags);
			return timeout;
		}
	}
	// Each wait takes one completion: after three complete() calls done is 3 and three waits pass.
	// The mark of complete_all() is not counted down, so every later wait passes too.
	if (x->done != COMPLETION_ALL)
		x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	// A completion that came just as the time ran out returns 1, because 0 would tell the caller
	// that it timed out.
	return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	// Clamped before the cast: a larger unsigned value could turn into a negative long.
	return (unsigned long)wait_for_common(x, (long)std::min(timeout, (unsigned long)MAX_SCHEDULE_TIMEOUT),
					      TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_completion_timeout(x, timeout);
}

int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	// The remaining time of a successful wait is positive; callers of this form get a plain 0 for
	// success instead.
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

// Three kinds of result: positive for a completion taken, 0 for a timeout, -ERESTARTSYS for a
// signal. A plain test for nonzero would take the signal for success.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)std::min(timeout, (unsigned long)MAX_SCHEDULE_TIMEOUT), TASK_INTERRUPTIBLE);
}

// Takes a completion as a wait would, counting done down, but returns false instead of sleeping.
bool try_wait_for_completion(struct completion *x)
{
	unsigned long flags;
	bool taken = false;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done) {
		if (x->done != COMPLETION_ALL)
			x->done--;
		taken = true;
	}
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return taken;
}

// Only looks and takes nothing. Since complete() holds the lock from raising done until its wake
// is finished, a true result means that wake is over.
bool completion_done(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	bool done = x->done != 0;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return done;
}

// Counts the tasks still waiting at this moment. One that up() has handed the semaphore to is off
// the list already, even if it has not run yet.
size_t kmodel::semaphore_waiters(struct semaphore *sem)
{
	unsigned long flags;
	size_t n = 0;
	struct list_head *pos;
	spin_lock_irqsave(&sem->lock, flags);
	list_for_each(pos, &sem->wait_list)
		n++;
	spin_unlock_irqrestore(&sem->lock, flags);
	return n;
}
