// Jiffies at HZ 1000, the real-time clock, and the machine's clock speed.
// The model clock may run faster than host time; every timeout, msleep
// and jiffies reading follows it.
#pragma once
#include "kernel/types.h"

#define HZ 1000

// The tick count starts five minutes before the low 32 bits wrap, so that
// a comparison without time_after/time_before fails early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

u64 get_jiffies_64(void);
#define jiffies ((unsigned long)get_jiffies_64())

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return (u + 999) / 1000; }
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

typedef s64 time64_t;
typedef s64 ktime_t;
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L

void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
ktime_t ktime_get(void);
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline struct timespec64 ns_to_timespec64(s64 ns)
{
	return { ns / NSEC_PER_SEC, (long)(ns % NSEC_PER_SEC) };
}
static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	s64 ns = (a.tv_sec - b.tv_sec) * NSEC_PER_SEC + (a.tv_nsec - b.tv_nsec);
	return ns_to_timespec64(ns);
}

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
void udelay(unsigned long usecs);

namespace kmodel {

// Model nanoseconds since the clock was started.
u64 model_now_ns();
// Runs the model clock at speed × host time (1 by default).
void set_clock_speed(double speed);
double clock_speed();
// The host instant at which the model clock reaches model_ns.
std::chrono::steady_clock::time_point host_time_of(u64 model_ns);

} // namespace kmodel
