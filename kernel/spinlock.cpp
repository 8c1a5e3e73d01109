// Spin locks and the interrupt flag. The lock word spins briefly, then
// parks the host thread on the word itself.
#include "kernel/sched.h"
#include "kernel/task_host.h"

// The one bit a saved flags word carries here. Set means interrupts were on at the time of the
// save, so arch_local_irq_save() returns either 0x200 or 0.
#define X86_EFLAGS_IF 0x200UL

// The lock word: 0 free, 1 held, 2 held with somebody parked on it (or
// about to park), so that a release wakes the host only then.
static void arch_spin_lock(spinlock_t *lock)
{
	// Up to 65 quick tries. The plain load comes first so that the exchange, which needs the cache
	// line for itself, is tried only when the word reads 0.
	for (int spins = 0; spins <= 64; spins++) {
		int expected = 0;
		if (!lock->locked.load(std::memory_order_relaxed) &&
		    lock->locked.compare_exchange_weak(expected, 1, std::memory_order_acquire))
			return;
	}
	// A parked thread takes the lock as 2, not 1: it cannot know whether others are still parked,
	// and a 1 would let the next release skip their wake-up. The price is at most a needless
	// notify. An old value of 0 means the lock is ours.
	while (lock->locked.exchange(2, std::memory_order_acquire))
		lock->locked.wait(2, std::memory_order_relaxed);
}

static void arch_spin_unlock(spinlock_t *lock)
{
	if (lock->locked.exchange(0, std::memory_order_release) == 2)
		lock->locked.notify_one();
}

void __spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key)
{
	lock->locked.store(0);
	lock->owner = nullptr;
	lockdep_init_map(&lock->dep_map, name, key);
}

void spin_lock(spinlock_t *lock)
{
	preempt_disable();
	lock_mark_irq_usage(&lock->dep_map);
	// Told to lockdep before the wait; spin_trylock() does so only after it has succeeded, since
	// it never waits.
	lock_acquire(&lock->dep_map, false);
	arch_spin_lock(lock);
	lock->owner = current;
}

int spin_trylock(spinlock_t *lock)
{
	preempt_disable();
	int expected = 0;
	if (!lock->locked.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
		preempt_enable();
		return 0;
	}
	lock_mark_irq_usage(&lock->dep_map);
	lock_acquire(&lock->dep_map, true);
	lock->owner = current;
	return 1;
}

void spin_unlock(spinlock_t *lock)
{
	struct task_struct *self = current;
	struct task_struct *owner = lock->owner;
	if (owner != self) {
		kmodel::report("spinlock", "BUG: spinlock wrong owner on CPU, %s, .owner: %s/%d, current: %s/%d",
			       lock->dep_map.name ? lock->dep_map.name : "?", owner ? owner->comm : "<none>",
			       owner ? owner->pid : -1, self->comm, self->pid);
		// Undo the holder's side so that it does not stay atomic forever.
		if (owner) {
			lock_release_owner(owner, &lock->dep_map);
			// The raised count is the recorded owner's, so this path leaves current's own count
			// alone.
			owner->preempt_count--;
		}
		lock->owner = nullptr;
		arch_spin_unlock(lock);
		return;
	}
	// Cleared while the lock word is still held. After the release the next holder may have stored
	// itself here, and this write would erase it.
	lock->owner = nullptr;
	lock_release(&lock->dep_map);
	arch_spin_unlock(lock);
	preempt_enable();
}

bool spin_is_locked(spinlock_t *lock)
{
	return lock->locked.load() != 0;
}

unsigned long arch_local_irq_save(void)
{
	struct task_struct *t = current;
	// Saves nest: with interrupts already off the inner save returns 0, so the inner restore
	// leaves them off and only the outer one turns them on.
	unsigned long flags = t->irqs_off ? 0 : X86_EFLAGS_IF;
	t->irqs_off = true;
	return flags;
}

void arch_local_irq_restore(unsigned long flags)
{
	current->irqs_off = !(flags & X86_EFLAGS_IF);
}

void local_irq_disable(void)
{
	current->irqs_off = true;
}

void local_irq_enable(void)
{
	current->irqs_off = false;
}

bool irqs_disabled(void)
{
	return current->irqs_off;
}

void spin_lock_irq(spinlock_t *lock)
{
	local_irq_disable();
	spin_lock(lock);
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	// Turns interrupts on whatever they were before spin_lock_irq(); callers that may run with
	// them off need the irqsave pair.
	local_irq_enable();
}

unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	spin_lock(lock);
	return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock(lock);
	arch_local_irq_restore(flags);
}

void read_lock(rwlock_t *lock)
{
	preempt_disable();
	lock_acquire(&lock->dep_map, false);
	for (;;) {
		int n = lock->cnt.load(std::memory_order_relaxed);
		if (n >= 0 && lock->cnt.compare_exchange_weak(n, n + 1, std::memory_order_acquire))
			return;
		std::this_thread::yield();
	}
}

void read_unlock(rwlock_t *lock)
{
	lock_release(&lock->dep_map);
	lock->cnt.fetch_sub(1, std::memory_order_release);
	preempt_enable();
}

void write_lock(rwlock_t *lock)
{
	preempt_disable();
	lock_mark_irq_usage(&lock->dep_map);
	lock_acquire(&lock->dep_map, false);
	for (;;) {
		// Reset on each round, because a failed exchange overwrites n with the current count. The
		// writer gets in only at exactly 0, so it waits for all readers to leave.
		int n = 0;
		if (lock->cnt.compare_exchange_weak(n, -1, std::memory_order_acquire))
			return;
		std::this_thread::yield();
	}
}

void write_unlock(rwlock_t *lock)
{
	lock_release(&lock->dep_map);
	lock->cnt.store(0, std::memory_order_release);
	preempt_enable();
}

void write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	write_lock(lock);
}

void write_unlock_irq(rwlock_t *lock)
{
	write_unlock(lock);
	local_irq_enable();
}
