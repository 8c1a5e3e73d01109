// Grace periods by two generations of reader counts: a reader counts itself
// in the current generation (looking again after counting, so that it never
// joins one that a waiter already left behind); synchronize_rcu opens the
// next generation and waits until the one before it has emptied. Counts are
// spread over slots so that readers on different threads rarely share one.
// Callbacks queued by call_rcu run on one host thread of the model, a grace
// period after they were queued.
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/sync.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr unsigned READER_SLOTS = 64;

struct alignas(64) ReaderSlot {
	std::atomic<long> count[2] = {0, 0};
};

ReaderSlot readers[READER_SLOTS];
std::atomic<int> generation{0};
DEFINE_MUTEX(grace_period_mutex);

struct ReadSide {
	int depth = 0;
	int generation = 0;
	unsigned slot = (unsigned)(std::hash<std::thread::id>{}(std::this_thread::get_id()) % READER_SLOTS);
};
thread_local ReadSide read_side;

long readers_of(int gen)
{
	long n = 0;
	for (auto &slot : readers)
		n += slot.count[gen].load(std::memory_order_seq_cst);
	return n;
}

} // namespace

void rcu_read_lock(void)
{
	ReadSide &rs = read_side;

	preempt_disable();
	if (rs.depth++)
		return;
	for (;;) {
		int gen = generation.load(std::memory_order_seq_cst);
		readers[rs.slot].count[gen].fetch_add(1, std::memory_order_seq_cst);
		if (generation.load(std::memory_order_seq_cst) == gen) {
			rs.generation = gen;
			return;
		}
		readers[rs.slot].count[gen].fetch_sub(1, std::memory_order_seq_cst);
	}
}

void rcu_read_unlock(void)
{
	ReadSide &rs = read_side;

	if (--rs.depth == 0)
		readers[rs.slot].count[rs.generation].fetch_sub(1, std::memory_order_seq_cst);
	preempt_enable();
}

bool rcu_read_lock_held(void)
{
	return read_side.depth > 0;
}

void synchronize_rcu(void)
{
	might_sleep();
	mutex_lock(&grace_period_mutex);
	int old = generation.load(std::memory_order_seq_cst);
	generation.store(1 - old, std::memory_order_seq_cst);
	while (readers_of(old))
		schedule_timeout_uninterruptible(1);
	mutex_unlock(&grace_period_mutex);
}

namespace {

struct Callbacks {
	std::mutex mutex;
	std::condition_variable work, idle;
	std::vector<struct rcu_head *> queued;
	size_t running = 0;
	bool started = false;
	bool exiting = false;	// the program is ending: no thread of the model reads any more
};

Callbacks &callbacks()
{
	static Callbacks *c = new Callbacks;	// lives as long as the process
	return *c;
}

void run_callbacks()
{
	Callbacks &c = callbacks();
	std::unique_lock<std::mutex> lock(c.mutex);
	for (;;) {
		c.work.wait(lock, [&] { return !c.queued.empty(); });
		std::vector<struct rcu_head *> batch;
		batch.swap(c.queued);
		c.running = batch.size();
		lock.unlock();
		synchronize_rcu();
		for (struct rcu_head *head : batch)
			head->func(head);
		lock.lock();
		c.running = 0;
		if (c.queued.empty())
			c.idle.notify_all();
	}
}

// At the program's end the callbacks still queued run before the objects
// they use are destroyed; later ones run at once.
void drain_at_exit()
{
	Callbacks &c = callbacks();
	std::unique_lock<std::mutex> lock(c.mutex);
	c.exiting = true;
	c.idle.wait(lock, [&] { return c.queued.empty() && !c.running; });
}

} // namespace

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	Callbacks &c = callbacks();
	head->func = func;
	{
		std::lock_guard<std::mutex> guard(c.mutex);
		if (!c.exiting) {
			if (!c.started) {
				std::thread(run_callbacks).detach();
				std::atexit(drain_at_exit);
				c.started = true;
			}
			c.queued.push_back(head);
			c.work.notify_one();
			return;
		}
	}
	func(head);
}

void rcu_barrier(void)
{
	might_sleep();
	Callbacks &c = callbacks();
	std::unique_lock<std::mutex> lock(c.mutex);
	c.idle.wait(lock, [&] { return c.queued.empty() && !c.running; });
}
