// Lock-order graph. Taking lock B while holding A records A -> B; a new
// edge that closes a cycle is an inversion and is reported once per pair.
#include "kernel/lockdep.h"
#include "kernel/sched.h"
#include "kernel/task_host.h"

namespace kmodel {
namespace {

using class_id = const void *;

// Guards the maps below. lock_acquire turns each lock already held into an edge towards the new
// one through add_edge, and lock_mark_irq_usage keeps its bits under the same mutex. Both look
// under a shared lock first and take the exclusive one only when there is something new to record.
std::shared_mutex graph_mutex;
std::unordered_map<class_id, std::set<class_id>> after;	// class -> classes taken after it
std::unordered_map<class_id, std::string> class_names;
std::set<std::pair<class_id, class_id>> reported;

// Interrupt usage of a class: taken in hard-interrupt context, taken with
// hard interrupts enabled, and whether the mix was reported.
enum : unsigned { USED_IN_HARDIRQ = 1, ENABLED_HARDIRQ = 2, IRQ_REPORTED = 4 };
std::unordered_map<class_id, unsigned> irq_usage;

// What this thread already found recorded in the graph: edges and usage
// bits that are there stay there until lockdep_reset, so a lock taken
// again in the same order, or in the same context, need not consult the
// shared graph, whose reader count every thread would otherwise write.
// Small and direct-mapped: a slot that is taken by another entry only
// costs a look at the graph. A reset bumps the generation, which empties
// every thread's cache.
std::atomic<unsigned> graph_generation{1};

struct KnownCache {
	static constexpr unsigned SLOTS = 256;
	unsigned generation = 0;
	std::pair<class_id, class_id> edges[SLOTS] = {};
	class_id usage_class[SLOTS] = {};
	unsigned usage_bits[SLOTS] = {};

	static unsigned slot(class_id a, class_id b = nullptr)
	{
		uintptr_t h = (uintptr_t)a * 0x9e3779b97f4a7c15ULL ^ (uintptr_t)b * 0xc2b2ae3d27d4eb4fULL;
		return (unsigned)(h >> 56) % SLOTS;
	}
	void sync()
	{
		unsigned g = graph_generation.load(std::memory_order_acquire);
		if (g == generation)
			return;
		*this = KnownCache{};
		generation = g;
	}
	bool has_edge(class_id from, class_id to)
	{
		sync();
		return edges[slot(from, to)] == std::make_pair(from, to);
	}
	void note_edge(class_id from, class_id to) { edges[slot(from, to)] = {from, to}; }
	bool has_usage(class_id c, unsigned usage)
	{
		sync();
		unsigned i = slot(c);
		return usage_class[i] == c && (usage_bits[i] & usage);
	}
	void note_usage(class_id c, unsigned usage)
	{
		unsigned i = slot(c);
		if (usage_class[i] != c) {
			usage_class[i] = c;
			usage_bits[i] = 0;
		}
		usage_bits[i] |= usage;
	}
};
thread_local KnownCache known;

// Locks initialised with the same key share one class, so an order learnt from one of them applies
// to the others.
class_id class_of(const struct lockdep_map *map)
{
	return map->key ? map->key : map;
}

bool edge_known(class_id from, class_id to)
{
	auto it = after.find(from);
	return it != after.end() && it->second.count(to);
}

// Depth-first search with its own stack; the caller holds graph_mutex. The seen set is what ends
// the walk, because edges that close a cycle are stored too.
bool reachable(class_id from, class_id to)
{
	std::vector<class_id> stack{from};
	std::set<class_id> seen;
	while (!stack.empty()) {
		class_id c = stack.back();
		stack.pop_back();
		if (c == to)
			return true;
		if (!seen.insert(c).second)
			continue;
		auto it = after.find(c);
		if (it != after.end())
			stack.insert(stack.end(), it->second.begin(), it->second.end());
	}
	return false;
}

std::string name_of(class_id c)
{
	auto it = class_names.find(c);
	return it == class_names.end() ? "?" : it->second;
}

void add_edge(const struct lockdep_map *held, const struct lockdep_map *next)
{
	class_id from = class_of(held), to = class_of(next);
	if (from == to || known.has_edge(from, to))
		return;
	{
		std::shared_lock<std::shared_mutex> read(graph_mutex);
		if (edge_known(from, to)) {
			known.note_edge(from, to);
			return;
		}
	}
	std::unique_lock<std::shared_mutex> write(graph_mutex);
	if (edge_known(from, to)) {
		known.note_edge(from, to);
		return;
	}
	class_names[from] = held->name ? held->name : "?";
	class_names[to] = next->name ? next->name : "?";
	if (reachable(to, from) && reported.insert({to, from}).second) {
		std::string a = name_of(from), b = name_of(to);
		write.unlock();
		report("lockdep",
		       "WARNING: possible circular locking dependency detected: taking %s while holding %s, "
		       "but %s was taken while holding %s before",
		       b.c_str(), a.c_str(), a.c_str(), b.c_str());
		write.lock();
	}
	after[from].insert(to);
	known.note_edge(from, to);
}

} // namespace

void lockdep_reset()
{
	std::unique_lock<std::shared_mutex> write(graph_mutex);
	after.clear();
	class_names.clear();
	reported.clear();
	irq_usage.clear();
	graph_generation.fetch_add(1, std::memory_order_release);
}

} // namespace kmodel

void lockdep_init_map(struct lockdep_map *map, const char *name, const struct lock_class_key *key)
{
	map->name = name;
	map->key = key;
}

// Only the task itself changes its held_locks, so its own lock operations
// take no lock. Another task that ends one of its holds leaves the lock in
// the task's released_by_others, which the task takes in at its next lock
// operation, before it looks at what it holds.
namespace {

bool remove_held(const struct lockdep_map **held, int *depth, const struct lockdep_map *map)
{
	for (int i = *depth - 1; i >= 0; i--) {
		if (held[i] != map)
			continue;
		std::copy(held + i + 1, held + *depth, held + i);
		(*depth)--;
		return true;
	}
	return false;
}

// The holds that other tasks ended, dropped by the task itself.
void take_in_foreign_releases(struct task_struct *t)
{
	kmodel::TaskHost *host = t->host;
	if (!host->lockdep_foreign.load(std::memory_order_acquire))
		return;
	std::lock_guard<std::mutex> guard(host->lockdep_mutex);
	for (const struct lockdep_map *map : host->released_by_others)
		remove_held(t->held_locks, &t->lockdep_depth, map);
	host->released_by_others.clear();
	host->lockdep_foreign.store(false, std::memory_order_relaxed);
}

} // namespace

void lock_acquire(struct lockdep_map *map, bool trylock)
{
	struct task_struct *t = current;
	take_in_foreign_releases(t);
	const int depth = t->lockdep_depth;
	if (depth == MAX_LOCK_DEPTH) {
		kmodel::report("lockdep", "BUG: MAX_LOCK_DEPTH too low in %s/%d", t->comm, t->pid);
		return;
	}
	// A report below may take locks of its own, which come and go above
	// depth; the holds below it stay as they are.
	const struct lockdep_map *held[MAX_LOCK_DEPTH];
	std::copy(t->held_locks, t->held_locks + depth, held);
	t->held_locks[t->lockdep_depth++] = map;
	if (trylock)
		return;
	for (int i = 0; i < depth; i++)
		kmodel::add_edge(held[i], map);
}

void lock_release(struct lockdep_map *map)
{
	struct task_struct *t = current;
	take_in_foreign_releases(t);
	if (!remove_held(t->held_locks, &t->lockdep_depth, map))
		kmodel::report("lockdep", "WARNING: bad unlock balance: %s/%d is trying to release lock %s, but there are no more locks to release",
			       t->comm, t->pid, map->name ? map->name : "?");
}

void lock_release_owner(struct task_struct *owner, struct lockdep_map *map)
{
	if (owner == current) {
		take_in_foreign_releases(owner);
		remove_held(owner->held_locks, &owner->lockdep_depth, map);
		return;
	}
	kmodel::TaskHost *host = owner->host;
	std::lock_guard<std::mutex> guard(host->lockdep_mutex);
	host->released_by_others.push_back(map);
	host->lockdep_foreign.store(true, std::memory_order_release);
}

void lock_mark_irq_usage(const struct lockdep_map *map)
{
	unsigned usage;
	if (in_irq())
		usage = kmodel::USED_IN_HARDIRQ;
	else if (!irqs_disabled())
		usage = kmodel::ENABLED_HARDIRQ;
	else
		return;
	kmodel::class_id c = kmodel::class_of(map);
	if (kmodel::known.has_usage(c, usage))
		return;
	{
		std::shared_lock<std::shared_mutex> read(kmodel::graph_mutex);
		auto it = kmodel::irq_usage.find(c);
		if (it != kmodel::irq_usage.end() && (it->second & usage)) {
			kmodel::known.note_usage(c, usage);
			return;
		}
	}
	std::unique_lock<std::shared_mutex> write(kmodel::graph_mutex);
	unsigned &state = kmodel::irq_usage[c];
	state |= usage;
	kmodel::known.note_usage(c, usage);
	const unsigned both = kmodel::USED_IN_HARDIRQ | kmodel::ENABLED_HARDIRQ;
	if ((state & both) != both || (state & kmodel::IRQ_REPORTED))
		return;
	state |= kmodel::IRQ_REPORTED;
	write.unlock();
	struct task_struct *t = current;
	const char *name = map->name ? map->name : "?";
	if (usage == kmodel::ENABLED_HARDIRQ)
		kmodel::report("lockdep",
			       "WARNING: inconsistent lock state: inconsistent {IN-HARDIRQ-W} -> {HARDIRQ-ON-W} usage: "
			       "%s/%d takes %s with interrupts enabled, but it was taken in hard-interrupt context before",
			       t->comm, t->pid, name);
	else
		kmodel::report("lockdep",
			       "WARNING: inconsistent lock state: inconsistent {HARDIRQ-ON-W} -> {IN-HARDIRQ-W} usage: "
			       "%s/%d takes %s in hard-interrupt context, but it was taken with interrupts enabled before",
			       t->comm, t->pid, name);
}

bool lock_is_held(const struct lockdep_map *map)
{
	struct task_struct *t = current;
	take_in_foreign_releases(t);
	return std::find(t->held_locks, t->held_locks + t->lockdep_depth, map) != t->held_locks + t->lockdep_depth;
}

// Of another task, what it holds once it has taken in the holds others
// ended; read while it takes or drops none.
int lockdep_depth(const struct task_struct *task)
{
	struct task_struct *t = const_cast<struct task_struct *>(task);
	if (t == current) {
		take_in_foreign_releases(t);
		return t->lockdep_depth;
	}
	const struct lockdep_map *held[MAX_LOCK_DEPTH];
	int depth = t->lockdep_depth;
	std::copy(t->held_locks, t->held_locks + depth, held);
	std::lock_guard<std::mutex> guard(t->host->lockdep_mutex);
	for (const struct lockdep_map *map : t->host->released_by_others)
		remove_held(held, &depth, map);
	return depth;
}
