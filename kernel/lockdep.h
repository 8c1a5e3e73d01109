// Lock-order checking between lock classes. A class is the place that
// initialised a lock (a static key per init site), or the lock itself when
// it was defined statically.
#pragma once
#include "kernel/types.h"

struct task_struct;

struct lock_class_key {
	char dummy;
};

struct lockdep_map {
	const char *name;
	const void *key;	// null: the map's own address names the class
};

#define STATIC_LOCKDEP_MAP_INIT(lockname) { .name = lockname, .key = nullptr }

void lockdep_init_map(struct lockdep_map *map, const char *name, const struct lock_class_key *key);

// Record that current takes / drops the lock. A trylock records the hold
// without ordering it after the locks already held.
void lock_acquire(struct lockdep_map *map, bool trylock);
void lock_release(struct lockdep_map *map);
// Drop a hold that another task took (a semaphore upped by a non-owner).
void lock_release_owner(struct task_struct *owner, struct lockdep_map *map);
bool lock_is_held(const struct lockdep_map *map);
// Records the interrupt context a spin lock is taken in: a class taken in
// hard-interrupt context and elsewhere with interrupts enabled can
// deadlock against itself on one CPU, and is reported.
void lock_mark_irq_usage(const struct lockdep_map *map);
int lockdep_depth(const struct task_struct *task);

#define lockdep_assert_held(l) \
	do { if (!lock_is_held(&(l)->dep_map)) kmodel::report("lockdep", "lock %s not held at %s:%d", #l, __FILE__, __LINE__); } while (0)

namespace kmodel {
// Forgets every recorded dependency (a new machine starts clean).
void lockdep_reset();
}

#define MAX_LOCK_DEPTH 48
