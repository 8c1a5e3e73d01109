// Collection of debug-check reports.
#include "kernel/debug.h"

namespace kmodel {
namespace {
std::mutex reports_mutex;
std::vector<DebugReport> reports;
} // namespace

void report(const char *check, const char *fmt, ...)
{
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

} // namespace kmodel
