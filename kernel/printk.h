// printk with levels into a ring buffer that tests can read, and the
// kernel's formatted printing with %ps / %pS (symbol names via kallsyms).
#pragma once
#include "kernel/types.h"
#include "kernel/time.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define LOGLEVEL_DEFAULT 4

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)

// Rate limits, as the kernel's ratelimit state: at most burst callers in
// each interval of jiffies pass. The first caller after an interval in
// which some were held back logs, at warning level, "<func>: <n> callbacks
// suppressed" before its own message, and a new interval begins with it.
// A caller that finds the state busy (another CPU is in it) does not pass
// and is not counted. The counts start afresh at every machine boot.
struct ratelimit_state {
	std::atomic<bool> busy;
	int interval;		// jiffies; 0: no limit
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	unsigned int boot;	// the boot the counts belong to
};

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ { false }, (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

// 1 when the caller may go on, 0 when it is held back.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)

// printk with a rate limit of its own per call site.
#define printk_ratelimited(fmt, ...) ({								\
	static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);	\
	if (__ratelimit(&_rs))										\
		printk(fmt, ##__VA_ARGS__);								\
})
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING fmt, ##__VA_ARGS__)

// The kernel's vsnprintf: the C conversions plus %ps and %pS.
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int ksnprintf(char *buf, size_t size, const char *fmt, ...);
int kscnprintf(char *buf, size_t size, const char *fmt, ...);

#ifdef ZTK_KERNEL_CODE
// Kernel code gets the kernel's formatting under the usual names.
#define snprintf ksnprintf
#define vsnprintf kvsnprintf
#define scnprintf kscnprintf
#endif

namespace kmodel {

struct LogRecord {
	int level;
	std::string text;	// without the level marker and the closing newline
};

std::vector<LogRecord> log_records();
std::string log_text();		// every record, one per line
bool log_contains(std::string_view needle);
size_t log_count(std::string_view needle);
void log_clear();
void set_log_echo(bool echo);	// also print each record to stderr
// Every rate limit starts afresh (a machine boot).
void reset_ratelimits();

} // namespace kmodel
