// printk with levels into a ring buffer that tests can read, and the
// kernel's formatted printing with %ps / %pS (symbol names via kallsyms).
#pragma once
#include "kernel/types.h"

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

} // namespace kmodel
