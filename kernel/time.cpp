// The model clock: a linear map from host steady time, re-based whenever
// its speed changes so that model time never jumps.
#include "kernel/time.h"
#include "kernel/sched.h"

namespace kmodel {
namespace {

using host_clock = std::chrono::steady_clock;

struct ClockBase {
	host_clock::time_point host_base;
	u64 model_base;
	double speed;
};

// Bases are immutable once published; old ones are kept so that a reader
// holding one stays valid.
std::mutex clock_mutex;
std::vector<std::unique_ptr<ClockBase>> clock_history;
std::atomic<const ClockBase *> clock_now{nullptr};
const s64 real_time_at_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
	std::chrono::system_clock::now().time_since_epoch()).count();

const ClockBase *clock_base()
{
	const ClockBase *base = clock_now.load(std::memory_order_acquire);
	if (base)
		return base;
	std::lock_guard<std::mutex> guard(clock_mutex);
	if (!clock_now.load()) {
		clock_history.push_back(std::make_unique<ClockBase>(ClockBase{host_clock::now(), 0, 1.0}));
		clock_now.store(clock_history.back().get(), std::memory_order_release);
	}
	return clock_now.load();
}

u64 model_ns_at(const ClockBase *base, host_clock::time_point t)
{
	double elapsed = std::chrono::duration<double, std::nano>(t - base->host_base).count();
	return base->model_base + (u64)(elapsed * base->speed);
}

} // namespace

u64 model_now_ns()
{
	// The base first: on the first call it is made now, and a host reading
	// taken before it would lie in the clock's past.
	const ClockBase *base = clock_base();
	return model_ns_at(base, host_clock::now());
}

void retime_sleepers();	// sched.cpp

void set_clock_speed(double speed)
{
	clock_base();
	{
		std::lock_guard<std::mutex> guard(clock_mutex);
		auto now = host_clock::now();
		u64 model = model_ns_at(clock_now.load(), now);
		clock_history.push_back(std::make_unique<ClockBase>(ClockBase{now, model, speed}));
		clock_now.store(clock_history.back().get(), std::memory_order_release);
	}
	retime_sleepers();
}

double clock_speed()
{
	return clock_base()->speed;
}

host_clock::time_point host_time_of(u64 model_ns)
{
	const ClockBase *base = clock_base();
	double host_ns = ((double)model_ns - (double)base->model_base) / base->speed;
	// Far deadlines: ten years of host time is as good as forever, and
	// keeps the conversion in range.
	const double far_ns = 10.0 * 365 * 24 * 3600 * 1e9;
	host_ns = std::clamp(host_ns, -far_ns, far_ns);
	return base->host_base + std::chrono::nanoseconds((s64)host_ns);
}

} // namespace kmodel

u64 get_jiffies_64(void)
{
	return INITIAL_JIFFIES + kmodel::model_now_ns() / (NSEC_PER_SEC / HZ);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(kmodel::real_time_at_start + (s64)kmodel::model_now_ns());
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	// Coarse: the tick's resolution.
	s64 ns = kmodel::real_time_at_start + (s64)kmodel::model_now_ns();
	*ts = ns_to_timespec64(ns - ns % (NSEC_PER_SEC / HZ));
}

ktime_t ktime_get(void)
{
	return (ktime_t)kmodel::model_now_ns();
}

void msleep(unsigned int msecs)
{
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}

void usleep_range(unsigned long min, unsigned long max)
{
	(void)max;
	msleep((unsigned int)((min + 999) / 1000));
}

void udelay(unsigned long usecs)
{
	// Busy wait: allowed in atomic context.
	u64 until = kmodel::model_now_ns() + usecs * 1000;
	while (kmodel::model_now_ns() < until)
		std::this_thread::yield();
}
