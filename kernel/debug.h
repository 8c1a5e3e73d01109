// The model's debug checks: every check that fires files a report. Tests
// fail on any report they did not expect (see kmodel::take_reports).
#pragma once
#include "kernel/types.h"

namespace kmodel {

struct DebugReport {
	std::string check;	// "might_sleep", "lockdep", "spinlock", "slab_leak", "leak", "bug", ...
	std::string text;
};

// Files a report; it is also printed to stderr with its check name.
void report(const char *check, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reports filed since the last take, oldest first; taking them clears them.
std::vector<DebugReport> take_reports();
size_t report_count();

// A model area's part in machine boot and shutdown: at_boot forgets what
// came before (so a machine counts only its own objects), at_shutdown
// files a "leak" report for everything still live.
struct LifecycleCheck {
	const char *name;
	std::function<void()> at_boot;
	std::function<void()> at_shutdown;
};
// Areas register from a static initialiser in their .cpp.
bool register_lifecycle_check(const LifecycleCheck &check);
void run_boot_checks();
void run_shutdown_checks();

} // namespace kmodel

#define BUG() kmodel::report("bug", "BUG at %s:%d", __FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN_ON(cond) ({ bool __w = !!(cond); if (unlikely(__w)) kmodel::report("warn", "WARNING at %s:%d: %s", __FILE__, __LINE__, #cond); __w; })
#define WARN_ON_ONCE(cond) WARN_ON(cond)
