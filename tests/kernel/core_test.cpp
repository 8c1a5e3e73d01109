// Core of the model: contexts, sleeping checks, lock order, signals, time.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include <thread>

// Breaks the model's context and lock rules on purpose and reads back what its debug checks
// recorded, then does the same for printk through the log records. A check files a report and lets
// the caller go on, so a test can undo the state it set up and claim the report with
// take_reports_of. A report nobody claims fails the test, and report_count() at 0 shows that
// nothing further was filed.
TEST(Core, SleepingUnderSpinLockIsReported)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	might_sleep();
	spin_unlock(&lock);
	EXPECT_EQ(take_reports_of("might_sleep"), 1u);
}

TEST(Core, EveryAtomicContextForbidsSleepingUntilItEnds)
{
	DEFINE_SPINLOCK(lock);
	// Shared by the enter and leave lambdas, since the state saved by one has to reach the other.
	unsigned long flags = 0;
	struct Case {
		const char *what;
		std::function<void()> enter, leave;
		// Whether in_interrupt() is expected to hold: disabling bottom halves counts as softirq
		// context, while a spinlock or disabled interrupts alone do not.
		bool interrupt;
	} cases[] = {
		{"spin_lock", [&] { spin_lock(&lock); }, [&] { spin_unlock(&lock); }, false},
		{"spin_lock_irqsave", [&] { spin_lock_irqsave(&lock, flags); },
		 [&] { spin_unlock_irqrestore(&lock, flags); }, false},
		{"preempt_disable", [] { preempt_disable(); }, [] { preempt_enable(); }, false},
		{"local_irq_disable", [] { local_irq_disable(); }, [] { local_irq_enable(); }, false},
		{"local_bh_disable", [] { local_bh_disable(); }, [] { local_bh_enable(); }, true},
		{"irq_enter", [] { irq_enter(); }, [] { irq_exit(); }, true},
	};
	EXPECT_FALSE(in_interrupt());
	EXPECT_FALSE(irqs_disabled());
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.enter();
		EXPECT_EQ(in_interrupt() != 0, c.interrupt);
		might_sleep();
		c.leave();
		EXPECT_EQ(take_reports_of("might_sleep"), 1u);
		EXPECT_FALSE(in_interrupt());
		EXPECT_FALSE(irqs_disabled());
		EXPECT_EQ(preempt_count(), 0);
		// The same call must now pass without a report, so no case can leave atomic state behind
		// for the next.
		might_sleep();
		EXPECT_EQ(kmodel::report_count(), 0u);
	}
	// The irqsave forms nest: the inner restore leaves interrupts off.
	local_irq_save(flags);
	// flags holds "enabled" and inner holds "disabled", so only restoring flags turns interrupts
	// back on.
	unsigned long inner;
	local_irq_save(inner);
	local_irq_restore(inner);
	EXPECT_TRUE(irqs_disabled());
	local_irq_restore(flags);
	EXPECT_FALSE(irqs_disabled());
}

TEST(Core, SpinUnlockByAnotherTaskThanTheHolderIsReported)
{
	DEFINE_SPINLOCK(lock);
	struct task_struct *holder = kmodel::create_process_task(nullptr, {.comm = "holder"});
	// The thread ends while its task still holds the lock, which leaves the unlock below to the
	// test's own task.
	std::thread([&] {
		kmodel::TaskBinding binding(holder);
		spin_lock(&lock);
	}).join();
	EXPECT_EQ(holder->preempt_count, 1);
	spin_unlock(&lock);
	EXPECT_EQ(take_reports_of("spinlock"), 1u);
	// The holder's side is undone and the lock is free again.
	EXPECT_EQ(holder->preempt_count, 0);
	EXPECT_EQ(lockdep_depth(holder), 0);
	EXPECT_EQ(preempt_count(), 0);
	// Succeeds only if the reported unlock really released the lock.
	ASSERT_TRUE(spin_trylock(&lock));
	spin_unlock(&lock);
	EXPECT_EQ(kmodel::report_count(), 0u);
	put_task_struct(holder);
}

TEST(Core, SleepingInIrqContextIsReported)
{
	kmodel::run_in_irq([] { msleep(1); });
	EXPECT_GE(take_reports_of("might_sleep"), 1u);
}

TEST(Core, LockOrderInversionIsReported)
{
	spinlock_t a, b;
	spin_lock_init(&a);
	spin_lock_init(&b);
	spin_lock(&a);
	spin_lock(&b);
	spin_unlock(&b);
	spin_unlock(&a);
	EXPECT_EQ(kmodel::report_count(), 0u);
	// The first pass taught the checker a before b; taking a under b now closes the cycle. One
	// thread cannot deadlock here, so the report comes from the recorded order alone.
	spin_lock(&b);
	spin_lock(&a);
	spin_unlock(&a);
	spin_unlock(&b);
	EXPECT_EQ(take_reports_of("lockdep"), 1u);
}

TEST(Core, PrintkFormatsSymbols)
{
	static char text[64];	// stands for a function's code
	kmodel::log_clear();
	kmodel::kallsyms_add("core_test_symbol", text, 32);
	printk(KERN_ERR "ztk: ERROR: at %ps, %d %s %llu\n", (void *)(text + 3), -5, "x", 7ULL);
	// The last byte inside the symbol: offset 31 of size 32 prints as +0x1f/0x20, whereas %ps
	// leaves the offset out.
	printk(KERN_INFO "at %pS\n", (void *)(text + 31));
	printk(KERN_INFO "past %ps\n", (void *)(text + 32));	// one past the symbol's size
	printk(KERN_INFO "at %ps\n", (void *)0x10);
	printk("no level %s\n", "given");
	auto recs = kmodel::log_records();
	ASSERT_EQ(recs.size(), 5u);
	EXPECT_EQ(recs[0].level, 3);
	EXPECT_EQ(recs[0].text, "ztk: ERROR: at core_test_symbol, -5 x 7");
	EXPECT_EQ(recs[1].level, 6);
	EXPECT_EQ(recs[1].text, "at core_test_symbol+0x1f/0x20");
	// The address differs from run to run, so the expected text is built here.
	char past[64];
	snprintf(past, sizeof(past), "past 0x%lx", (unsigned long)(text + 32));
	EXPECT_EQ(recs[2].text, past);
	EXPECT_EQ(recs[3].text, "at 0x10");
	EXPECT_EQ(recs[4].level, LOGLEVEL_DEFAULT);
	EXPECT_EQ(recs[4].text, "no level given");
}

namespace {
// One call site, as the driver's per-bio messages have.
void ratelimited_line(int n)
{
	// The suppression message carries this function's name, so renaming it changes the text
	// expected below.
	printk_ratelimited(KERN_ERR "flood %d\n", n);
}
} // namespace

TEST(Core, PrintkRatelimitedPassesABurstPerIntervalAndCountsTheRest)
{
	kmodel::reset_ratelimits();
	kmodel::log_clear();
	for (int n = 0; n < 25; n++)
		ratelimited_line(n);
	std::vector<std::string> texts;
	for (auto &r : kmodel::log_records())
		texts.push_back(r.text);
	ASSERT_EQ(texts.size(), (size_t)DEFAULT_RATELIMIT_BURST);
	EXPECT_EQ(texts.front(), "flood 0") << "the first occurrence is kept";
	EXPECT_EQ(texts.back(), "flood 9");

	// Past the interval the next caller reports what was held back.
	kmodel::log_clear();
	// Speeds up the model's clock so that sleeping past the interval takes little real time.
	kmodel::set_clock_speed(1000);
	msleep(DEFAULT_RATELIMIT_INTERVAL + 10);
	kmodel::set_clock_speed(1);
	ratelimited_line(25);
	ratelimited_line(26);
	auto recs = kmodel::log_records();
	ASSERT_EQ(recs.size(), 3u);
	EXPECT_EQ(recs[0].level, 4);
	EXPECT_EQ(recs[0].text, "ratelimited_line: 15 callbacks suppressed");
	EXPECT_EQ(recs[1].text, "flood 25");
	EXPECT_EQ(recs[2].text, "flood 26");

	// A new boot starts the counts afresh: no report of the old interval.
	for (int n = 27; n < 40; n++)
		ratelimited_line(n);
	kmodel::reset_ratelimits();
	kmodel::log_clear();
	ratelimited_line(40);
	ASSERT_EQ(kmodel::log_records().size(), 1u);
	EXPECT_EQ(kmodel::log_records()[0].text, "flood 40");
}
