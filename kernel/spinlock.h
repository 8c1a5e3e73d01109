// Spin locks. A held spin lock disables preemption; the irqsave forms also
// disable interrupts. Releasing a lock that current does not hold is reported.
#pragma once
#include "kernel/lockdep.h"

struct task_struct;

typedef struct spinlock {
	std::atomic<int> locked;
	struct task_struct *owner;
	struct lockdep_map dep_map;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname) { { 0 }, nullptr, STATIC_LOCKDEP_MAP_INIT(#lockname) }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

void __spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key);
#define spin_lock_init(lock)                             \
	do {                                             \
		static struct lock_class_key __key;      \
		__spin_lock_init((lock), #lock, &__key); \
	} while (0)

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) do { (flags) = _spin_lock_irqsave(lock); } while (0)
bool spin_is_locked(spinlock_t *lock);

// Reader-writer spin locks: readers share, a writer excludes everyone.
typedef struct {
	std::atomic<int> cnt;	// readers, or -1 for a writer
	struct lockdep_map dep_map;
} rwlock_t;
#define __RW_LOCK_UNLOCKED(lockname) { { 0 }, STATIC_LOCKDEP_MAP_INIT(#lockname) }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
void read_lock(rwlock_t *lock);
void read_unlock(rwlock_t *lock);
void write_lock(rwlock_t *lock);
void write_unlock(rwlock_t *lock);
void write_lock_irq(rwlock_t *lock);
void write_unlock_irq(rwlock_t *lock);

// Interrupt state of the current CPU (here: of the current task).
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
bool irqs_disabled(void);
#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
