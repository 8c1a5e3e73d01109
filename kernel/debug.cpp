// Collection of debug-check reports.
#include "kernel/debug.h"

namespace kmodel {
namespace {
// Stores debug reports until a caller takes them, and runs the boot and shutdown hooks that other
// areas register. Hooks run in registration order.
std::mutex reports_mutex;
std::vector<DebugReport> reports;
} // namespace

void report(const char *check, const char *fmt, ...)
{
	// Longer messages are cut to 1023 characters, in stderr and in the stored report alike.
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "[kmodel %s] %s\n", check, buf);
	std::lock_guard<std::mutex> guard(reports_mutex);
	reports.push_back({check, buf});
}

std::vector<DebugReport> take_reports()
{
	std::lock_guard<std::mutex> guard(reports_mutex);
	std::vector<DebugReport> taken;
	taken.swap(reports);
	return taken;
}

size_t report_count()
{
	std::lock_guard<std::mutex> guard(reports_mutex);
	return reports.size();
}

namespace {
std::vector<LifecycleCheck> &lifecycle_checks()
{
	// Built on first use, because static initialisers in other source files may register before
	// this file's own globals are constructed.
	static std::vector<LifecycleCheck> checks;
	return checks;
}
} // namespace

bool register_lifecycle_check(const LifecycleCheck &check)
{
	lifecycle_checks().push_back(check);
	return true;
}

void run_boot_checks()
{
	for (auto &c : lifecycle_checks())
		if (c.at_boot)
			c.at_boot();
}

void run_shutdown_checks()
{
	for (auto &c : lifecycle_checks())
		if (c.at_shutdown)
			c.at_shutdown();
}

} // namespace kmodel
