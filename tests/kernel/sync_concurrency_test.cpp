// Many tasks on many host threads at once: locks keep exact counts, waits
// interrupted by signal storms leave no stale waiters, wait queues fed from
// interrupt context lose no item, wake-ups after a lock-free look for
// sleepers are never lost, completions lose no complete(), holds that
// another task ends leave the holder balanced.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "tests/kernel/task_thread.h"
#include "kernel/sync.h"
#include "kernel/time.h"

namespace {

// Both values enter the expected totals. kTasks has to stay even: the reader/writer test splits
// the tasks by parity and expects kTasks / 2 of each kind.
constexpr int kTasks = 8;
constexpr int kRounds = 1500;

// Runs body(i) for i in [0, n) on n tasks at once and waits for all.
void run_tasks(int n, const std::function<void(int)> &body)
{
	// The tasks keep a reference to body, so all of them have to be joined before this function
	// returns.
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int i = 0; i < n; i++)
		tasks.push_back(std::make_unique<TaskThread>([&body, i] { body(i); }, "sync-hammer"));
	// Joined in a second loop, once all tasks exist; joining inside the first loop would run them
	// one after another with no contention.
	for (auto &t : tasks)
		t->join();
}

// Lets one counting loop run over different locks. Both functions are called by the same task,
// unlock once per lock.
struct LockKind {
	const char *name;
	std::function<void()> lock, unlock;
};

} // namespace

TEST(SyncConcurrency, SleepingLocksKeepExactCounts)
{
	// Two of the kinds below share this mutex. That works because run_tasks joins its tasks before
	// the next kind starts.
	struct mutex mutex;
	mutex_init(&mutex);
	struct semaphore sem;
	sema_init(&sem, 1);
	struct rw_semaphore rwsem;
	init_rwsem(&rwsem);
	const LockKind kinds[] = {
		{"mutex", [&] { mutex_lock(&mutex); }, [&] { mutex_unlock(&mutex); }},
		{"mutex_trylock or lock", [&] { if (!mutex_trylock(&mutex)) mutex_lock(&mutex); }, [&] { mutex_unlock(&mutex); }},
		{"semaphore", [&] { down(&sem); }, [&] { up(&sem); }},
		{"rwsem writer", [&] { down_write(&rwsem); }, [&] { up_write(&rwsem); }},
	};
	for (const LockKind &k : kinds) {
		SCOPED_TRACE(k.name);
		// A plain long on purpose: two overlapping increments can lose one, so broken exclusion
		// shows as a total below 8 * 1500 = 12000.
		long counter = 0;	// guarded by the lock under test
		run_tasks(kTasks, [&](int) {
			for (int r = 0; r < kRounds; r++) {
				k.lock();
				counter++;
				k.unlock();
			}
		});
		EXPECT_EQ(counter, (long)kTasks * kRounds);
	}
}

// Another task ends the holder's hold on a semaphore while the holder
// keeps taking and dropping spin locks: the holder's record of what it
// holds takes the hold's end in and loses none of its own, so every
// down is balanced, no unlock is reported unbalanced, and the order of
// the spin locks is still checked (an inversion after the storm is
// reported).
TEST(SyncConcurrency, HoldsEndedByAnotherTaskWhileTheHolderLocksStayBalanced)
{
	constexpr int kPairs = kTasks / 2;
	static DEFINE_SPINLOCK(outer);
	static DEFINE_SPINLOCK(inner);
	struct semaphore sems[kPairs];
	std::atomic<int> downs[kPairs] = {};
	std::atomic<bool> upper_done[kPairs] = {};
	for (struct semaphore &sem : sems)
		sema_init(&sem, 1);
	std::atomic<int> left_held{0};
	run_tasks(2 * kPairs, [&](int i) {
		int pair = i / 2;
		if (i % 2 == 0) {
			for (int r = 0; r < kRounds; r++) {
				down(&sems[pair]);
				downs[pair].store(r + 1, std::memory_order_release);
				for (int k = 0; k < 4; k++) {
					spin_lock(&outer);
					spin_lock(&inner);
					spin_unlock(&inner);
					spin_unlock(&outer);
				}
			}
			// The upper ends the hold after it let the semaphore go: the
			// count is read once its last up returned.
			while (!upper_done[pair].load(std::memory_order_acquire))
				std::this_thread::yield();
			left_held += lockdep_depth(current);
		} else {
			for (int r = 1; r <= kRounds; r++) {
				while (downs[pair].load(std::memory_order_acquire) < r)
					std::this_thread::yield();
				up(&sems[pair]);
			}
			upper_done[pair].store(true, std::memory_order_release);
		}
	});
	EXPECT_EQ(left_held.load(), 0);
	for (struct semaphore &sem : sems)
		EXPECT_EQ(down_trylock(&sem), 0) << "every down met its up";
	EXPECT_EQ(lockdep_depth(current), kPairs);
	for (struct semaphore &sem : sems)
		up(&sem);
	EXPECT_EQ(take_reports_of("lockdep"), 0u);
	spin_lock(&inner);
	spin_lock(&outer);
	spin_unlock(&outer);
	spin_unlock(&inner);
	EXPECT_EQ(take_reports_of("lockdep"), 1u);
}

TEST(SyncConcurrency, RwsemReadersNeverSeeAHalfWrite)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);
	long a = 0, b = 0;	// guarded by sem; a == b outside a write
	// Atomic because readers hold the semaphore together, so it does not protect what they write.
	std::atomic<long> torn{0}, reads{0};
	run_tasks(kTasks, [&](int i) {
		for (int r = 0; r < kRounds; r++) {
			// Odd tasks write and even ones read, which gives 4 of each and 6000 passes per side.
			if (i % 2) {
				down_write(&sem);
				// Two separate steps, so a reader let in between them would see a == b + 1 and
				// count a torn read.
				a++;
				b++;
				up_write(&sem);
			} else {
				down_read(&sem);
				if (a != b)
					torn++;
				reads++;
				up_read(&sem);
			}
		}
	});
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(reads.load(), (long)(kTasks / 2) * kRounds);
	EXPECT_EQ(a, (long)(kTasks / 2) * kRounds);
}

TEST(SyncConcurrency, CountingSemaphoreAdmitsAtMostItsCount)
{
	struct semaphore sem;
	sema_init(&sem, 3);
	std::atomic<int> inside{0}, most{0};
	std::atomic<long> entries{0};
	run_tasks(kTasks, [&](int) {
		for (int r = 0; r < kRounds / 3; r++) {
			down(&sem);
			// Counted up only after down() and down again before up(), so inside never exceeds the
			// true number of holders. With the last two steps swapped, a newcomer could be counted
			// together with a task that has already left.
			int now = ++inside;
			int seen = most.load();
			// Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and
			// seen 1, if another task stores 2 first, seen becomes 2 and the next try stores 3.
			// The loop ends once most is at least now.
			while (now > seen && !most.compare_exchange_weak(seen, now))
				;
			entries++;
			--inside;
			up(&sem);
		}
	});
	// An upper bound only, since the host may never run three holders at the same moment.
	EXPECT_LE(most.load(), 3);
	EXPECT_EQ(entries.load(), (long)kTasks * (kRounds / 3));
	// Three free slots and then a refusal show that the count came back to exactly 3.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
}

TEST(SyncConcurrency, InterruptibleLocksSurviveSignalStorms)
{
	struct mutex mutex;
	mutex_init(&mutex);
	struct semaphore sem;
	sema_init(&sem, 1);
	const struct {
		const char *name;
		std::function<int()> lock;
		std::function<void()> unlock;
	} kinds[] = {
		{"mutex_lock_interruptible", [&] { return mutex_lock_interruptible(&mutex); }, [&] { mutex_unlock(&mutex); }},
		{"down_interruptible", [&] { return down_interruptible(&sem); }, [&] { up(&sem); }},
	};
	for (const auto &k : kinds) {
		SCOPED_TRACE(k.name);
		long counter = 0;	// guarded by the lock under test
		std::atomic<long> taken{0}, interrupted{0};
		std::atomic<int> running{kTasks};
		std::atomic<bool> go{false};
		std::vector<std::unique_ptr<TaskThread>> tasks;
		for (int i = 0; i < kTasks; i++) {
			tasks.push_back(std::make_unique<TaskThread>([&] {
				// Not before the lock is held here, however late this
				// thread gets to take it on a loaded host.
				while (!go.load())
					std::this_thread::yield();
				for (int r = 0; r < kRounds / 2; r++) {
					int rc = k.lock();
					// A non-zero result means the lock is not held, so counter and unlock() are
					// skipped. The signal is flushed because, left pending, it could end the next
					// wait as well.
					if (rc) {
						EXPECT_EQ(rc, -EINTR);
						interrupted++;
						flush_signals(current);
						// An interrupted round is used up, not retried, so taken and interrupted
						// together make 8 * 750 = 6000.
						continue;
					}
					counter++;
					taken++;
					k.unlock();
				}
				running--;
			}, "sync-sig"));
		}
		// The storm starts with the lock held here, so that waits are
		// interrupted however the host schedules the tasks; then it goes
		// on against the tasks contending among themselves.
		int rc = k.lock();
		// Set before the assertion, which returns from the test on failure; the tasks would
		// otherwise keep spinning on go.
		go = true;
		ASSERT_EQ(rc, 0);
		bool held = true;
		for (unsigned n = 0; running.load() > 0; n++) {
			if (!tasks[n % kTasks]->finished())
				send_sig(SIGUSR1, tasks[n % kTasks]->task(), 0);
			// While the lock is held here no task can take it, so every round that ends is an
			// interrupted one. After at least 8 of those the lock is released.
			if (held && interrupted.load() >= kTasks) {
				k.unlock();
				held = false;
			}
			if (n % 16 == 0)
				std::this_thread::yield();
		}
		// The tasks may use up all their rounds on interruptions before the loop gets to release
		// the lock.
		if (held)
			k.unlock();
		for (auto &t : tasks)
			t->join();
		EXPECT_EQ(taken.load() + interrupted.load(), (long)kTasks * (kRounds / 2));
		EXPECT_EQ(counter, taken.load());
		EXPECT_GT(interrupted.load(), 0) << "the storm never interrupted a wait";
	}
	EXPECT_FALSE(mutex_is_locked(&mutex));
	// The count is exactly 1 again: no up() was lost to a waiter that had gone, and none was
	// added. The last up() returns the slot taken by the first trylock.
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	up(&sem);
}

TEST(SyncConcurrency, WaitQueueFedFromIrqContextLosesNoItem)
{
	struct Case {
		const char *what;
		bool only_sleepers;	// the producer looks for a waiter without the lock first
	} cases[] = {
		{"every item wakes", false},
		{"an item wakes only when wq_has_sleeper sees a waiter", true},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		constexpr int kProducers = 4, kConsumers = 4, kItems = 1000;
		wait_queue_head_t wq;
		init_waitqueue_head(&wq);
		spinlock_t lock;
		spin_lock_init(&lock);
		std::vector<int> items;		// guarded by lock
		bool producers_done = false;	// guarded by lock

		// Takes one item; false when there is none.
		auto take = [&](int *item) {
			unsigned long flags;
			spin_lock_irqsave(&lock, flags);
			bool got = !items.empty();
			if (got) {
				*item = items.back();
				items.pop_back();
			}
			spin_unlock_irqrestore(&lock, flags);
			return got;
		};
		auto finished = [&] {
			unsigned long flags;
			spin_lock_irqsave(&lock, flags);
			bool done = producers_done && items.empty();
			spin_unlock_irqrestore(&lock, flags);
			return done;
		};

		std::atomic<long> consumed{0}, sum{0};
		std::vector<std::unique_ptr<TaskThread>> consumers;
		for (int c = 0; c < kConsumers; c++) {
			consumers.push_back(std::make_unique<TaskThread>([&, c] {
				for (;;) {
					int item = 0;
					bool got = false;
					if (c % 2)
						wait_event_exclusive(wq, (got = take(&item)) || finished());
					else
						wait_event(wq, (got = take(&item)) || finished());
					if (!got)
						return;
					consumed++;
					sum += item;
				}
			}, "sync-consumer"));
		}
		run_tasks(kProducers, [&](int p) {
			for (int i = 1; i <= kItems; i++) {
				kmodel::run_in_irq([&] {
					spin_lock(&lock);
					items.push_back(p * kItems + i);
					spin_unlock(&lock);
					if (!k.only_sleepers || wq_has_sleeper(&wq))
						wake_up(&wq);
				});
			}
		});
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		producers_done = true;
		spin_unlock_irqrestore(&lock, flags);
		wake_up_all(&wq);
		for (auto &c : consumers)
			c->join();

		long n = (long)kProducers * kItems;
		EXPECT_EQ(consumed.load(), n);
		EXPECT_EQ(sum.load(), n * (n + 1) / 2);
	}
}

// Two tasks hand a turn back and forth, each waking the other after its
// move: a wake lost between a waiter's look at the turn and its sleep stops
// both until the timeout. Each move is made at once after the other's, so
// the race is hit often.
TEST(SyncConcurrency, HandOffsWakeTheOtherSideWithOrWithoutALockFreeLookForSleepers)
{
	constexpr int kRounds = 10000;
	struct Case {
		const char *what;
		bool only_sleepers;
	} cases[] = {
		{"wake_up after every move", false},
		{"wake_up only when wq_has_sleeper sees a waiter", true},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		wait_queue_head_t wq[2];
		init_waitqueue_head(&wq[0]);
		init_waitqueue_head(&wq[1]);
		std::atomic<int> turn{0};	// even: side 0 moves, odd: side 1
		std::atomic<int> timeouts{0};
		run_tasks(2, [&](int side) {
			for (int i = 0; i < kRounds; i++) {
				if (!wait_event_timeout(wq[side], (turn.load() & 1) == side, msecs_to_jiffies(5000))) {
					timeouts++;
					return;
				}
				turn++;
				if (!k.only_sleepers || wq_has_sleeper(&wq[!side]))
					wake_up(&wq[!side]);
			}
		});
		EXPECT_EQ(timeouts.load(), 0);
		EXPECT_EQ(turn.load(), 2 * kRounds);
	}
}

TEST(SyncConcurrency, CompletionsFromIrqContextAreAllCounted)
{
	constexpr int kCompleters = 4, kWaiters = 4, kEach = 500;
	struct completion done;
	init_completion(&done);
	std::atomic<long> passed{0}, timed_out{0};
	std::vector<std::unique_ptr<TaskThread>> waiters;
	for (int w = 0; w < kWaiters; w++) {
		waiters.push_back(std::make_unique<TaskThread>([&] {
			// 4 * 500 / 4 = 500 waits per waiter, so there are as many waits as completes. The
			// division has to come out even.
			for (int i = 0; i < kCompleters * kEach / kWaiters; i++) {
				// The limit turns a lost complete() into a counted timeout instead of a test that
				// hangs.
				if (wait_for_completion_timeout(&done, msecs_to_jiffies(30000)))
					passed++;
				else
					timed_out++;
			}
		}, "sync-waiter"));
	}
	run_tasks(kCompleters, [&](int) {
		for (int i = 0; i < kEach; i++)
			kmodel::run_in_irq([&] { complete(&done); });
	});
	for (auto &w : waiters)
		w->join();
	EXPECT_EQ(passed.load(), (long)kCompleters * kEach);
	EXPECT_EQ(timed_out.load(), 0);
	EXPECT_FALSE(try_wait_for_completion(&done));
}
