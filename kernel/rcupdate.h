// Read-copy update: readers mark their critical sections without taking a
// lock and may not sleep inside them (the model disables preemption, as a
// kernel without preemptible RCU does); synchronize_rcu waits until every
// reader that was inside a section when it was called has left it, so that
// memory unlinked before the call can be freed after it. Pointers that
// readers follow are published with rcu_assign_pointer and read with
// rcu_dereference; list_head rings have _rcu forms of add, delete and walk.
#pragma once
#include "kernel/types.h"
#include "kernel/list.h"

void rcu_read_lock(void);
void rcu_read_unlock(void);
// Sleeps until a grace period has passed. Process context only.
void synchronize_rcu(void);
// True while the current task is inside a read-side section.
bool rcu_read_lock_held(void);

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};
// Calls func(head) after a grace period, on the model's callback thread.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
// Waits until every callback queued so far has run. Sleeps.
void rcu_barrier(void);

// Other pointer kinds that readers follow add their own overloads.
template <class T> static inline T *__rcu_dereference(T *const &p) { return __atomic_load_n(&p, __ATOMIC_ACQUIRE); }
#define rcu_dereference(p) __rcu_dereference(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)

// The entry becomes visible to readers only once its own links are set.
static inline void __list_add_rcu(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	entry->next = next;
	entry->prev = prev;
	rcu_assign_pointer(prev->next, entry);
	next->prev = entry;
}

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head->prev, head);
}

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
	__list_add_rcu(entry, head, head->next);
}

// Readers inside the entry still find their way on: its next link stays.
static inline void list_del_rcu(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	next->prev = prev;
	rcu_assign_pointer(prev->next, next);
	entry->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) list_entry(rcu_dereference(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                             \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
