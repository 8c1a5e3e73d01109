// Core of the model: contexts, sleeping checks, lock order, signals, time.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"

TEST(Core, SleepingUnderSpinLockIsReported)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	might_sleep();
	spin_unlock(&lock);
	EXPECT_EQ(take_reports_of("might_sleep"), 1u);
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
	spin_lock(&b);
	spin_lock(&a);
	spin_unlock(&a);
	spin_unlock(&b);
	EXPECT_EQ(take_reports_of("lockdep"), 1u);
}

TEST(Core, PrintkFormatsSymbols)
{
	kmodel::log_clear();
	kmodel::kallsyms_add("core_test_symbol", (const void *)&msleep, 64);
	printk(KERN_ERR "ztk: ERROR: at %ps, %d %s %llu\n", (void *)((char *)&msleep + 3), -5, "x", 7ULL);
	printk(KERN_INFO "at %ps\n", (void *)0x10);
	auto recs = kmodel::log_records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].level, 3);
	EXPECT_EQ(recs[0].text, "ztk: ERROR: at core_test_symbol, -5 x 7");
	EXPECT_EQ(recs[1].text, "at 0x10");
}
