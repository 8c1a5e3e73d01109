// The model clock: a fast clock shortens host time by its speed while
// jiffies and timeouts keep counting model time.
#include <gtest/gtest.h>
#include "tests/common/expect_report.h"
#include "tests/kernel/task_thread.h"
#include "kernel/sync.h"
#include "kernel/time.h"

namespace {

using host_clock = std::chrono::steady_clock;

// Runs the model clock at speed for the lifetime of the object.
class ClockSpeed {
public:
	explicit ClockSpeed(double speed) { kmodel::set_clock_speed(speed); }
	~ClockSpeed() { kmodel::set_clock_speed(1); }
};

double host_ms_since(host_clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(host_clock::now() - start).count();
}

} // namespace

TEST(Time, JiffiesStartFiveMinutesBeforeThe32BitWrap)
{
	const u64 five_minutes_before_wrap = (1ULL << 32) - 300 * HZ;
	u64 before = kmodel::model_now_ns() / NSEC_PER_MSEC;
	u64 j = get_jiffies_64();
	u64 after = kmodel::model_now_ns() / NSEC_PER_MSEC;
	EXPECT_GE(j, five_minutes_before_wrap + before);
	EXPECT_LE(j, five_minutes_before_wrap + after);
}

TEST(Time, FastClockShortensMsleepInHostTime)
{
	ClockSpeed fast(100);
	// Each jiffies reading is bracketed by host readings, so that the
	// host's own scheduling delays widen the bounds instead of failing
	// them. A wake close to 1000 jiffies (1 ms of host time late at most)
	// must come within a few sleeps: a loaded host may delay many wakes,
	// not every one, while a clock that oversleeps would delay them all.
	constexpr int kMostSleeps = 20;
	u64 shortest = ~0ULL;
	double shortest_host_ms = 1e9;
	for (int round = 0; round < kMostSleeps && shortest > 1100u; round++) {
		SCOPED_TRACE(round);
		auto outer_start = host_clock::now();
		u64 start = jiffies;
		auto inner_start = host_clock::now();
		msleep(1000);
		auto inner_end = host_clock::now();
		u64 elapsed = jiffies - start;
		double outer_ms = host_ms_since(outer_start);
		double inner_ms = std::chrono::duration<double, std::milli>(inner_end - inner_start).count();
		EXPECT_GE(elapsed, 1000u);
		// Model time is host time times 100 throughout.
		EXPECT_GE((double)elapsed, inner_ms * 100 - 2);
		EXPECT_LE((double)elapsed, outer_ms * 100 + 2);
		shortest = std::min(shortest, elapsed);
		shortest_host_ms = std::min(shortest_host_ms, inner_ms);
	}
	EXPECT_LE(shortest, 1100u);
	// At speed 1 each sleep would last a second of host time.
	EXPECT_LT(shortest_host_ms, 200.0);
}

TEST(Time, WaitEventTimesOutAfterModelTime)
{
	ClockSpeed fast(100);
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	// No gross oversleep: of a few waits, one ends within 40 ms of host
	// time after its timeout (a loaded host may delay some wakes).
	constexpr int kMostWaits = 10;
	u64 shortest = ~0ULL;
	double shortest_host_ms = 1e9;
	for (int round = 0; round < kMostWaits && shortest > 6000u; round++) {
		SCOPED_TRACE(round);
		auto host_start = host_clock::now();
		u64 start = jiffies;
		long rc = wait_event_interruptible_timeout(wq, false, msecs_to_jiffies(2000));
		u64 elapsed = jiffies - start;
		EXPECT_EQ(rc, 0);
		EXPECT_GE(elapsed, 2000u);
		shortest = std::min(shortest, elapsed);
		shortest_host_ms = std::min(shortest_host_ms, host_ms_since(host_start));
	}
	EXPECT_LE(shortest, 6000u);
	EXPECT_LT(shortest_host_ms, 400.0);
}

TEST(Time, SpeedChangeReachesSleepersAlreadyAsleep)
{
	auto host_start = host_clock::now();
	TaskThread sleeper([] { msleep(20000); });
	sleeper.wait_until_sleeping();
	{
		ClockSpeed fast(1000);
		sleeper.join();
	}
	// At speed 1 the sleep would last 20 s of host time.
	EXPECT_LT(host_ms_since(host_start), 2000.0);
}

TEST(Time, LongTimeoutSleepsUntilWoken)
{
	long left = 0;
	TaskThread sleeper([&] { left = schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT - 1); });
	sleeper.wait_until_sleeping();
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_FALSE(sleeper.finished());
	wake_up_process(sleeper.task());
	sleeper.join();
	EXPECT_GT(left, (long)(MAX_SCHEDULE_TIMEOUT / 2));
}

TEST(Time, MsleepInterruptibleReturnsTheRemainder)
{
	ClockSpeed fast(10);
	unsigned long left = 0;
	TaskThread sleeper([&] {
		left = msleep_interruptible(100000);
		flush_signals(current);
	});
	sleeper.wait_until_sleeping();
	send_sig(SIGUSR1, sleeper.task(), 0);
	sleeper.join();
	EXPECT_GT(left, 0u);
	EXPECT_LE(left, 100001u);
}
