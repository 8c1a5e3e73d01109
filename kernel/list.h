// Doubly linked rings (list_head) with poisoned links after removal.
#pragma once
#include "kernel/types.h"

// Links structures into circular doubly linked lists through a list_head embedded in each of them,
// so adding an entry allocates nothing. The head is a node of the ring too: an empty list is a
// head that points at itself, which spares insertion and removal any null or end case. Single
// inserts go through __list_add and removals through __list_del, while the entry macros lead from
// a link back to the structure around it. No function here takes a lock, so callers serialise
// changes themselves.
struct list_head {
	struct list_head *next, *prev;
};

#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
			      struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

static inline void list_add(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	prev->next = next;
}

static inline void __list_del_entry(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
}

// Afterwards list_empty(entry) is false, since next holds the poison and not the entry itself; use
// list_del_init when the entry will be tested or removed again.
static inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

// A second removal is harmless here: the entry is its own neighbour, so the unlink writes only to
// itself.
static inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

static inline void list_move(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}

static inline int list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline size_t list_count_nodes(const struct list_head *head)
{
	size_t count = 0;
	for (const struct list_head *pos = head->next; pos != head; pos = pos->next)
		count++;
	return count;
}

// An empty head also has next == prev, hence the list_empty test first.
static inline int list_is_singular(const struct list_head *head)
{
	return !list_empty(head) && head->next == head->prev;
}

// Keeps the order of the moved entries and puts them in front: A B spliced into X Y gives A B X Y.
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (list_empty(list))
		return;
	struct list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
	// The old head still points at entries that now belong to the other ring, so it is reset to
	// empty.
	INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (list_empty(list))
		return;
	struct list_head *first = list->next, *last = list->prev, *at = head->prev;
	first->prev = at;
	at->next = first;
	last->next = head;
	head->prev = last;
	INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
	(list_empty(ptr) ? nullptr : list_first_entry(ptr, type, member))
#define list_next_entry(pos, member) \
	list_entry((pos)->member.next, std::remove_reference_t<decltype(*(pos))>, member)

#define list_for_each(pos, head) \
	for (pos = (head)->next; pos != (head); pos = pos->next)
// n is read before the body runs, so the body may remove pos, but not n.
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full pass pos is computed from the head itself and is no real entry, so it must not be
// used.
#define list_for_each_entry(pos, head, member)                                     \
	for (pos = list_first_entry(head, std::remove_reference_t<decltype(*(pos))>, member); \
	     &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                             \
	for (pos = list_first_entry(head, std::remove_reference_t<decltype(*(pos))>, member), \
	    n = list_next_entry(pos, member);                                          \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))
