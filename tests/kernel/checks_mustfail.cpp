// expect-output: kernel model debug check fired: \[might_sleep\] .*scheduling while atomic
// expect-output: kernel model debug check fired: \[might_sleep\] .*in_interrupt\(\): 1
// expect-output: kernel model debug check fired: \[lockdep\] .*circular locking dependency
// expect-output: kernel model debug check fired: \[slab_leak\] Objects remaining in checks_mustfail_cache
// expect-output: 4 FAILED TESTS
//
// Each test here breaks a rule the model's debug checks exist for and does
// not take the report, so each must fail, for the reason named above.
#include <gtest/gtest.h>
#include "kernel/slab.h"
#include "kernel/sync.h"
#include "kernel/time.h"

TEST(ChecksMustFail, MsleepWithSpinLockHeld)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	msleep(1);
	spin_unlock(&lock);
}

TEST(ChecksMustFail, SleepingCallInCompletionContext)
{
	DEFINE_MUTEX(lock);
	// A completion handler runs in interrupt context, where a mutex may
	// not be taken even when it is free.
	kmodel::run_in_irq([&] {
		mutex_lock(&lock);
		mutex_unlock(&lock);
	});
}

TEST(ChecksMustFail, MutexLockOrderInversion)
{
	DEFINE_MUTEX(a);
	DEFINE_MUTEX(b);
	mutex_lock(&a);
	mutex_lock(&b);
	mutex_unlock(&b);
	mutex_unlock(&a);
	mutex_lock(&b);
	mutex_lock(&a);
	mutex_unlock(&a);
	mutex_unlock(&b);
}

TEST(ChecksMustFail, ObjectLeftInASlabCacheAtDestroy)
{
	struct kmem_cache *cache = kmem_cache_create("checks_mustfail_cache", 32, 0, 0, nullptr);
	void *obj = kmem_cache_alloc(cache, GFP_KERNEL);
	kmem_cache_destroy(cache);
	// Freed afterwards so that only the destroy is at fault.
	kmem_cache_free(cache, obj);
}
