// Sleeping primitives: signals ending waits, timeouts, wakes from interrupt
// context, exclusive wakeups, counting, reader/writer exclusion, lock order.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "tests/kernel/task_thread.h"
#include "kernel/sync.h"
#include "kernel/time.h"

namespace {

// Everything a blocked waiter can wait on, each set up so that it blocks.
struct Blockers {
	struct semaphore empty_sem;	// count 0
	struct semaphore held_sem;	// binary, downed by the test body
	struct mutex held_mutex;	// locked by the test body
	wait_queue_head_t wq;
	struct completion never;

	Blockers()
	{
		sema_init(&empty_sem, 0);
		sema_init(&held_sem, 1);
		mutex_init(&held_mutex);
		init_waitqueue_head(&wq);
		init_completion(&never);
		// Both locks are taken by the task that builds the object, so any other task that tries
		// them blocks.
		down(&held_sem);
		mutex_lock(&held_mutex);
	}
	~Blockers()
	{
		// Runs on the task that locked the mutex, since each test keeps its Blockers as a local.
		// Waiters have to be joined before this point, because they use the members.
		mutex_unlock(&held_mutex);
		up(&held_sem);
	}
};

struct SignalCase {
	const char *name;
	// Returns long so that int results and remaining jiffies fit the same table.
	std::function<long(Blockers &)> wait;
	long expected;
};

// The lock calls give -EINTR, the wait queue and completion calls -ERESTARTSYS. The 60 second
// limits are long enough that a timeout, which would return 0, does not get in first.
const SignalCase signal_cases[] = {
	{"down_interruptible on an empty semaphore", [](Blockers &b) { return (long)down_interruptible(&b.empty_sem); }, -EINTR},
	{"down_interruptible on a held semaphore", [](Blockers &b) { return (long)down_interruptible(&b.held_sem); }, -EINTR},
	{"mutex_lock_interruptible", [](Blockers &b) { return (long)mutex_lock_interruptible(&b.held_mutex); }, -EINTR},
	{"wait_event_interruptible", [](Blockers &b) { return (long)wait_event_interruptible(b.wq, false); }, -ERESTARTSYS},
	{"wait_event_interruptible_timeout",
	 [](Blockers &b) { return wait_event_interruptible_timeout(b.wq, false, msecs_to_jiffies(60000)); }, -ERESTARTSYS},
	{"wait_for_completion_interruptible", [](Blockers &b) { return (long)wait_for_completion_interruptible(&b.never); }, -ERESTARTSYS},
	{"wait_for_completion_interruptible_timeout",
	 [](Blockers &b) { return wait_for_completion_interruptible_timeout(&b.never, msecs_to_jiffies(60000)); }, -ERESTARTSYS},
};

} // namespace

TEST(Sync, SignalEndsInterruptibleWaits)
{
	for (const SignalCase &c : signal_cases) {
		SCOPED_TRACE(c.name);
		Blockers b;
		long rc = 0;
		// Starts at -1 so that a sleeper that never got past its wait cannot pass the check for 0.
		int depth_after = -1;
		TaskThread sleeper([&] {
			rc = c.wait(b);
			// Read inside the sleeper, where current is the task that did the waiting.
			depth_after = lockdep_depth(current);
			flush_signals(current);
		});
		// The signal is sent only once the task sleeps; sent earlier, it could already be pending
		// when the wait begins, which is a different case.
		sleeper.wait_until_sleeping();
		send_sig(SIGUSR1, sleeper.task(), 0);
		sleeper.join();
		EXPECT_EQ(rc, c.expected);
		EXPECT_EQ(depth_after, 0) << "an interrupted wait left a lock hold behind";
	}
}

TEST(Sync, OnlySigkillEndsKillableWaitsAndNoSignalEndsAnUninterruptibleOne)
{
	struct Case {
		const char *name;
		std::function<long(Blockers &)> wait;
		// A 0 here also marks the wait that SIGKILL must not end, and selects the extra steps
		// after the kill below.
		long killed;	// the result when SIGKILL ends the wait
	} cases[] = {
		{"down_killable", [](Blockers &b) { return (long)down_killable(&b.held_sem); }, -EINTR},
		{"mutex_lock_killable", [](Blockers &b) { return (long)mutex_lock_killable(&b.held_mutex); }, -EINTR},
		{"wait_event_killable", [](Blockers &b) { return (long)wait_event_killable(b.wq, false); }, -ERESTARTSYS},
		{"wait_for_completion, uninterruptible", [](Blockers &b) { wait_for_completion(&b.never); return 0L; }, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Blockers b;
		// Neither 0 nor a negative errno, so it matches none of the expected results if the wait
		// never returns.
		long rc = 1;
		bool fatal = false;
		TaskThread sleeper([&] {
			rc = c.wait(b);
			fatal = fatal_signal_pending(current);
			flush_signals(current);
		});
		sleeper.wait_until_sleeping();
		// A catchable signal leaves the sleeper asleep.
		send_sig(SIGUSR1, sleeper.task(), 0);
		// Gives a wrong wakeup time to show before the sleeper is checked.
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_FALSE(sleeper.finished());
		EXPECT_FALSE(fatal_signal_pending(sleeper.task()));
		send_sig(SIGKILL, sleeper.task(), 0);
		if (!c.killed) {
			EXPECT_TRUE(fatal_signal_pending(sleeper.task()));
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			EXPECT_FALSE(sleeper.finished()) << "SIGKILL does not end an uninterruptible wait";
			// The only way out for the uninterruptible wait; without it the join below would block
			// for good.
			complete(&b.never);
		}
		sleeper.join();
		EXPECT_EQ(rc, c.killed);
		// Holds for the uninterruptible case too: the SIGKILL stays pending through the whole wait
		// and is flushed only after fatal has been read.
		EXPECT_TRUE(fatal);
	}
}

TEST(Sync, InterruptedWaiterLeavesNoTraceInTheQueue)
{
	Blockers b;
	TaskThread sleeper([&] { EXPECT_EQ(down_interruptible(&b.empty_sem), -EINTR); });
	sleeper.wait_until_sleeping();
	send_sig(SIGUSR2, sleeper.task(), 0);
	sleeper.join();
	// The up must not go to the waiter that left.
	up(&b.empty_sem);
	// The single up() raised the count from 0 to 1. The first trylock takes that slot and the
	// second finds none left.
	EXPECT_EQ(down_trylock(&b.empty_sem), 0);
	EXPECT_EQ(down_trylock(&b.empty_sem), 1);
}

TEST(Sync, IgnoredSignalDoesNotEndTheWait)
{
	struct Case {
		int sig;
		__sighandler_t handler;
	} cases[] = {
		{SIGUSR1, SIG_IGN},
		{SIGKILL, SIG_IGN},	// set in the table directly, as a kernel thread may
		{SIGCHLD, SIG_DFL},	// ignored by default
		{SIGWINCH, SIG_DFL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sig);
		Blockers b;
		std::atomic<bool> ready{false};
		long rc = -1;
		// The handler is written straight into the sleeper's action table, which is indexed by
		// signal number minus one: SIGKILL, number 9, is entry 8.
		TaskThread sleeper([&] { rc = wait_event_interruptible(b.wq, ready.load()); }, "sync-ign",
				   [&](struct task_struct *t) { t->sighand->action[c.sig - 1].sa.sa_handler = c.handler; });
		sleeper.wait_until_sleeping();
		send_sig(c.sig, sleeper.task(), 0);
		EXPECT_FALSE(signal_pending(sleeper.task()));
		// An ignored signal is dropped when it is sent. If it stayed in the mask it could end a
		// later wait.
		EXPECT_EQ(sleeper.task()->pending.load(), 0u);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_FALSE(sleeper.finished());
		// Stored before the wake, since a sleeper that checks a condition still false goes back to
		// sleep.
		ready.store(true);
		wake_up(&b.wq);
		sleeper.join();
		// 0 means that the condition ended the wait, not the signal.
		EXPECT_EQ(rc, 0);
	}
}

TEST(Sync, ConditionAlreadyTrueWinsOverPendingSignal)
{
	Blockers b;
	long rc = -1, trc = -1;
	TaskThread t([&] {
		// The task signals itself first, so the signal is already pending when both waits start.
		send_sig(SIGUSR1, current, 0);
		rc = wait_event_interruptible(b.wq, true);
		trc = wait_event_interruptible_timeout(b.wq, true, 0);
		flush_signals(current);
	});
	t.join();
	EXPECT_EQ(rc, 0);
	// The timed form returns 1 rather than the 0 jiffies that were left, because 0 would read as a
	// timeout.
	EXPECT_EQ(trc, 1);
}

TEST(Sync, TimedWaitsReturnZeroOnTimeoutAndRemainingOtherwise)
{
	Blockers b;
	u64 start = jiffies;
	EXPECT_EQ(wait_for_completion_timeout(&b.never, msecs_to_jiffies(20)), 0u);
	// Comparing with 20 takes one jiffy per millisecond. Jiffies are whole ticks, so the wait must
	// span at least that many.
	EXPECT_GE(jiffies - start, 20u);
	EXPECT_EQ(wait_for_completion_interruptible_timeout(&b.never, 5), 0);
	EXPECT_EQ(wait_event_timeout(b.wq, false, 5), 0);
	// Unlike the other timed waits, down_timeout returns 0 for success, so running out of time
	// needs an error code.
	EXPECT_EQ(down_timeout(&b.empty_sem, 5), -ETIME);
	// The waits that timed out have not changed the completion.
	EXPECT_FALSE(completion_done(&b.never));

	// A condition that holds gives at least 1, even with no time given.
	EXPECT_EQ(wait_event_timeout(b.wq, true, 0), 1);
	complete(&b.never);
	// The completion is already there, so even a zero limit succeeds, and with 1 for the same
	// reason as above.
	EXPECT_EQ(wait_for_completion_timeout(&b.never, 0), 1u);
	complete(&b.never);
	unsigned long left = wait_for_completion_timeout(&b.never, 1000);
	// Ten jiffies of slack for a slow host; the wait itself has nothing to wait for.
	EXPECT_GE(left, 990u);
	EXPECT_LE(left, 1000u);
}

TEST(Sync, CompleteFromIrqContextWakesTheWaiter)
{
	struct completion done;
	init_completion(&done);
	unsigned long left = 0;
	// Keeps the remaining time, so that anything above 0 proves the complete() arrived and not the
	// timeout.
	TaskThread waiter([&] { left = wait_for_completion_timeout(&done, msecs_to_jiffies(10000)); });
	waiter.wait_until_sleeping();
	// The waiter already sleeps here, so the complete() has to wake it and not merely leave a
	// count behind.
	kmodel::run_in_irq([&] { complete(&done); });
	waiter.join();
	EXPECT_GT(left, 0u);
	EXPECT_FALSE(try_wait_for_completion(&done)) << "one complete lets exactly one wait through";
}

TEST(Sync, CompleteAllReleasesEveryWaiterAndLaterOnes)
{
	struct completion done;
	init_completion(&done);
	std::atomic<int> through{0};
	std::vector<std::unique_ptr<TaskThread>> waiters;
	for (int i = 0; i < 4; i++) {
		waiters.push_back(std::make_unique<TaskThread>([&] {
			wait_for_completion(&done);
			through++;
		}));
		// Each waiter is asleep before the next one starts, so complete_all meets four sleepers
		// and no latecomer.
		waiters.back()->wait_until_sleeping();
	}
	kmodel::run_in_irq([&] { complete_all(&done); });
	for (auto &w : waiters)
		w->join();
	EXPECT_EQ(through.load(), 4);
	EXPECT_TRUE(completion_done(&done));
	// Returns at once, because complete_all leaves the completion open and waits do not use it up.
	// Only reinit_completion closes it again.
	wait_for_completion(&done);
	reinit_completion(&done);
	EXPECT_FALSE(try_wait_for_completion(&done));
}

TEST(Sync, WakeUpWakesAllSharedAndOneExclusiveWaiter)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	std::atomic<bool> open{false};
	std::atomic<int> woken_shared{0}, woken_exclusive{0};
	std::vector<std::unique_ptr<TaskThread>> waiters;
	for (int i = 0; i < 5; i++) {
		// Waiters 0 and 1 are shared, 2 to 4 exclusive.
		bool exclusive = i >= 2;
		waiters.push_back(std::make_unique<TaskThread>([&, exclusive] {
			if (exclusive) {
				wait_event_exclusive(wq, open.load());
				woken_exclusive++;
			} else {
				wait_event(wq, open.load());
				woken_shared++;
			}
		}));
		waiters.back()->wait_until_sleeping();
	}
	EXPECT_TRUE(waitqueue_active(&wq));
	// Opened before any wake, so every waiter that is woken gets through. The number that pass is
	// then the number that were woken.
	open.store(true);

	// The counts are running totals over the steps. The first wake passes both shared waiters and
	// one exclusive, the second adds one exclusive, and the last adds the one that remains.
	struct Step {
		std::function<void()> wake;
		int shared, exclusive;
	} steps[] = {
		{[&] { kmodel::run_in_irq([&] { wake_up(&wq); }); }, 2, 1},
		{[&] { wake_up_nr(&wq, 1); }, 2, 2},
		{[&] { wake_up_all(&wq); }, 2, 3},
	};
	for (const Step &s : steps) {
		s.wake();
		EXPECT_TRUE(eventually([&] { return woken_shared == s.shared && woken_exclusive == s.exclusive; }));
		// Nobody else was woken: no late arrivals.
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		// Checked again after the pause, since the wait above stops as soon as the totals match
		// and would miss an extra waiter arriving later.
		EXPECT_EQ(woken_shared.load(), s.shared);
		EXPECT_EQ(woken_exclusive.load(), s.exclusive);
	}
	for (auto &w : waiters)
		w->join();
	// Waiters that have finished take themselves off the queue.
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(Sync, WakeUpInterruptibleLeavesUninterruptibleSleepers)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	std::atomic<bool> open{false};
	TaskThread sleeper([&] { wait_event(wq, open.load()); });
	sleeper.wait_until_sleeping();
	// The condition already holds, so the sleeper would finish if the next wake reached it. That
	// it does not finish shows it was passed over.
	open.store(true);
	wake_up_interruptible(&wq);
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_FALSE(sleeper.finished());
	// wake_up also reaches uninterruptible sleepers, which lets the test end.
	wake_up(&wq);
	sleeper.join();
}

TEST(Sync, WaitEventLockIrqDropsTheLockWhileSleeping)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	DEFINE_SPINLOCK(lock);
	int items = 0;	// guarded by lock
	TaskThread consumer([&] {
		spin_lock_irq(&lock);
		// Called with the lock held and returns with it held; it is released only for the sleep.
		// The condition is therefore checked under the lock, and the decrement belongs to the same
		// critical section.
		wait_event_lock_irq(wq, items > 0, lock);
		items--;
		spin_unlock_irq(&lock);
	});
	consumer.wait_until_sleeping();
	kmodel::run_in_irq([&] {
		// Would spin forever if the sleeping consumer still held the lock.
		spin_lock(&lock);
		items++;
		spin_unlock(&lock);
		wake_up(&wq);
	});
	consumer.join();
	// Read without the lock, as the consumer has been joined.
	EXPECT_EQ(items, 0);
}

TEST(Sync, SemaphoreCountsItsHolders)
{
	struct semaphore sem;
	sema_init(&sem, 2);
	// down_trylock returns 0 when it gets a slot and 1 when it does not. These two calls use up
	// the count, so both tasks below have to sleep.
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);

	std::atomic<int> through{0};
	TaskThread a([&] { down(&sem); through++; });
	TaskThread b([&] { down(&sem); through++; });
	a.wait_until_sleeping();
	b.wait_until_sleeping();
	up(&sem);
	// Either task may be the one that gets through, so only the number is checked.
	EXPECT_TRUE(eventually([&] { return through == 1; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(through.load(), 1) << "one up lets one downer through";
	up(&sem);
	a.join();
	b.join();
	EXPECT_EQ(through.load(), 2);
	// Both ups went to sleeping tasks, so the count is still 0 although up() has been called
	// twice.
	EXPECT_EQ(down_trylock(&sem), 1);
	// Two more ups bring the count back to its starting value of 2, which the three trylocks then
	// confirm.
	up(&sem);
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
}

TEST(Sync, SemaphoreUppedByAnotherTaskEndsTheHoldSilently)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	TaskThread holder([&] { down(&sem); });
	holder.join();
	// The task has ended without an up(), yet the hold stays on its record.
	EXPECT_EQ(lockdep_depth(holder.task()), 1);
	// The up() comes from interrupt context and not from the holder. It still removes the hold
	// from the task that did the down.
	kmodel::run_in_irq([&] { up(&sem); });
	EXPECT_EQ(lockdep_depth(holder.task()), 0);
	EXPECT_EQ(down_trylock(&sem), 0);
	// A successful trylock is recorded as a hold just like a down.
	EXPECT_EQ(lockdep_depth(current), 1);
	up(&sem);
	EXPECT_EQ(lockdep_depth(current), 0);
}

TEST(Sync, MutexExcludesAndReportsUnlockByNonOwner)
{
	DEFINE_MUTEX(lock);
	EXPECT_FALSE(mutex_is_locked(&lock));
	mutex_lock(&lock);
	EXPECT_TRUE(mutex_is_locked(&lock));
	int tried = -1;
	TaskThread other([&] { tried = mutex_trylock(&lock); });
	other.join();
	// mutex_trylock returns 0 for failure and 1 for success, the reverse of down_trylock.
	EXPECT_EQ(tried, 0);
	mutex_unlock(&lock);
	// Also leaves the mutex locked by this task, which makes the next unlocker a stranger.
	EXPECT_EQ(mutex_trylock(&lock), 1);

	TaskThread stranger([&] { mutex_unlock(&lock); });
	stranger.join();
	// The wrong unlock is reported once but still carried out, as the next two checks show.
	EXPECT_EQ(take_reports_of("mutex"), 1u);
	EXPECT_FALSE(mutex_is_locked(&lock));
	EXPECT_EQ(lockdep_depth(current), 0) << "the owner's hold ends with the unlock";
}

TEST(Sync, RwsemReadersShareWriterExcludes)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	int reader_got = -1, writer_try = -1;
	TaskThread reader([&] {
		// Shares the semaphore with the read hold of the test body. The trylock then adds a second
		// hold in this task, while the writer is refused.
		down_read(&sem);
		reader_got = down_read_trylock(&sem);
		writer_try = down_write_trylock(&sem);
		up_read(&sem);
		// The second hold exists only if the trylock succeeded, so it is released only then.
		if (reader_got)
			up_read(&sem);
	});
	reader.join();
	EXPECT_EQ(reader_got, 1);
	EXPECT_EQ(writer_try, 0);

	std::atomic<bool> writing{false};
	struct completion release;
	init_completion(&release);
	TaskThread writer([&] {
		down_write(&sem);
		writing.store(true);
		wait_for_completion(&release);
		writing.store(false);
		up_write(&sem);
	});
	// The writer sleeps because the test body still has its read hold from the start.
	writer.wait_until_sleeping();
	EXPECT_FALSE(writing.load());
	EXPECT_EQ(down_read_trylock(&sem), 0) << "a waiting writer holds new readers back";
	// Drops the last read hold, which lets the writer in.
	up_read(&sem);
	ASSERT_TRUE(eventually([&] { return writing.load(); }));
	EXPECT_EQ(down_read_trylock(&sem), 0);
	complete(&release);
	// Blocks until the writer leaves. The writer clears writing before its up_write, so a reader
	// that gets in has to see false.
	down_read(&sem);
	EXPECT_FALSE(writing.load());
	up_read(&sem);
	writer.join();
	EXPECT_EQ(down_write_trylock(&sem), 1);
	// Turns the write hold into a read hold without letting go in between: a writer is still
	// refused, and the release is up_read, not up_write.
	downgrade_write(&sem);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	EXPECT_FALSE(rwsem_is_locked(&sem));
}

TEST(Sync, LockOrderInversionIsReportedForEverySleepingLock)
{
	// Clears the lock orders seen earlier, so that the counts below depend on this test alone.
	kmodel::lockdep_reset();
	struct Case {
		const char *name;
		std::function<void(int)> lock, unlock;	// lock 0 or lock 1
	};
	struct mutex m[2];
	mutex_init(&m[0]);
	mutex_init(&m[1]);
	struct semaphore s[2];
	sema_init(&s[0], 1);
	sema_init(&s[1], 1);
	struct rw_semaphore r[2];
	init_rwsem(&r[0]);
	init_rwsem(&r[1]);
	// Separate from the read pair: orders are not reset between cases, so a shared pair would
	// start the write case with an order already known.
	struct rw_semaphore w[2];
	init_rwsem(&w[0]);
	init_rwsem(&w[1]);
	const Case cases[] = {
		{"mutex", [&](int i) { mutex_lock(&m[i]); }, [&](int i) { mutex_unlock(&m[i]); }},
		{"semaphore", [&](int i) { down(&s[i]); }, [&](int i) { up(&s[i]); }},
		{"rwsem read", [&](int i) { down_read(&r[i]); }, [&](int i) { up_read(&r[i]); }},
		{"rwsem write", [&](int i) { down_write(&w[i]); }, [&](int i) { up_write(&w[i]); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The first pass teaches lockdep the order 0, then 1, and by itself is no error.
		c.lock(0);
		c.lock(1);
		c.unlock(1);
		c.unlock(0);
		EXPECT_EQ(kmodel::report_count(), 0u);
		// The reverse order is reported although nothing can deadlock here with a single task; the
		// recorded order is enough.
		c.lock(1);
		c.lock(0);
		c.unlock(0);
		c.unlock(1);
		// Taking the reports also clears the count, which the next case expects to find at 0.
		EXPECT_EQ(take_reports_of("lockdep"), 1u);
	}
}

TEST(Sync, CountingSemaphoreUsedAsSignalIsNotLockChecked)
{
	struct semaphore ready;
	sema_init(&ready, 0);
	DEFINE_MUTEX(lock);
	// Two ups are made in advance, so neither down below blocks the only task there is.
	up(&ready);
	up(&ready);
	// A down of an event semaphore holds nothing afterwards, so taking
	// the mutex after it and before it are not in conflict.
	down(&ready);
	mutex_lock(&lock);
	mutex_unlock(&lock);
	mutex_lock(&lock);
	// The earlier down came before the mutex and this one comes under it. If a down counted as a
	// hold, the two would form an inversion.
	down(&ready);
	mutex_unlock(&lock);
	EXPECT_EQ(lockdep_depth(current), 0);
}

// A spin lock taken in hard-interrupt context must never be taken with
// interrupts enabled elsewhere: the interrupt could arrive while it is held
// on the same CPU and spin forever.
TEST(Sync, SpinLockTakenInHardIrqAndWithInterruptsOnIsInconsistent)
{
	struct Case {
		const char *name;
		std::function<void(spinlock_t *)> first, second;
		// Number of reports expected from first and the two runs of second together.
		size_t reports;
	};
	auto in_irq_ctx = [](spinlock_t *l) {
		kmodel::run_in_irq([&] {
			spin_lock(l);
			spin_unlock(l);
		});
	};
	auto irqs_on = [](spinlock_t *l) {
		spin_lock(l);
		spin_unlock(l);
	};
	// A trylock cannot spin, but the lock it gets is still held with interrupts on, so an
	// interrupt could meet it.
	auto irqs_on_trylock = [](spinlock_t *l) {
		if (spin_trylock(l))
			spin_unlock(l);
	};
	auto irqsave = [](spinlock_t *l) {
		unsigned long flags;
		spin_lock_irqsave(l, flags);
		spin_unlock_irqrestore(l, flags);
	};
	auto irq_off = [](spinlock_t *l) {
		spin_lock_irq(l);
		spin_unlock_irq(l);
	};
	const Case cases[] = {
		{"interrupt, then interrupts on", in_irq_ctx, irqs_on, 1},
		{"interrupts on, then interrupt", irqs_on, in_irq_ctx, 1},
		{"trylock with interrupts on counts", in_irq_ctx, irqs_on_trylock, 1},
		{"interrupt and irqsave", in_irq_ctx, irqsave, 0},
		{"spin_lock_irq and interrupt", irq_off, in_irq_ctx, 0},
		{"interrupts on only", irqs_on, irqsave, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts with no recorded use, so one case cannot cause or hide a report in the
		// next.
		kmodel::lockdep_reset();
		spinlock_t lock;
		spin_lock_init(&lock);
		c.first(&lock);
		c.second(&lock);
		// Run twice to show that one inconsistency is reported once: the expected number stays 1,
		// not 2.
		c.second(&lock);
		EXPECT_EQ(take_reports_of("lockdep"), c.reports);
	}
}
