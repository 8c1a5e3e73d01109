// The log ring buffer and the kernel's format engine.
#include "kernel/printk.h"
#include "kernel/kallsyms.h"

namespace kmodel {
namespace {

// Expands kernel format strings and keeps the results as levelled records in a bounded list.
// vprintk takes the level marker off, has format expand the rest and hands the text to log_store;
// log_mutex guards the list for writers and readers alike. kvsnprintf uses the same format engine
// but fills the caller's buffer. ___ratelimit decides whether a caller may go on, and reports
// held-back calls through printk.
constexpr size_t log_capacity = 200000;
std::mutex log_mutex;
std::vector<LogRecord> log_ring;
std::atomic<bool> log_echo{getenv("ZTK_LOG_ECHO") != nullptr};

void log_store(int level, std::string text)
{
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	if (log_echo)
		fprintf(stderr, "<%d>%s\n", level, text.c_str());
	std::lock_guard<std::mutex> guard(log_mutex);
	// A full list loses its oldest tenth at once: 200000 records become 180000, so shifting the
	// vector down happens once per 20000 messages.
	if (log_ring.size() >= log_capacity)
		log_ring.erase(log_ring.begin(), log_ring.begin() + log_capacity / 10);
	log_ring.push_back({level, std::move(text)});
}

void append_symbol(std::string &out, unsigned long addr, bool with_offset)
{
	std::string name;
	unsigned long offset = 0, size = 0;
	char buf[128];
	if (!kallsyms_lookup(addr, &name, &offset, &size)) {
		snprintf(buf, sizeof(buf), "0x%lx", addr);
		out += buf;
		return;
	}
	out += name;
	if (with_offset) {
		snprintf(buf, sizeof(buf), "+0x%lx/0x%lx", offset, size);
		out += buf;
	}
}

// One conversion, its spec already free of '*' widths.
void format_conversion(std::string &out, const std::string &spec, va_list &args)
{
	char buf[512];
	const char *sp = spec.c_str();
	char conv = spec.back();
	bool is_long_long = spec.find("ll") != std::string::npos;
	// size_t and ptrdiff_t are read as long, which has their width on 64-bit Linux; h and hh need
	// no case, since varargs promote to int.
	bool is_long = !is_long_long && spec.find_first_of("lzt") != std::string::npos;
	int n = 0;
	switch (conv) {
	case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
		if (is_long_long)
			n = snprintf(buf, sizeof(buf), sp, va_arg(args, long long));
		else if (is_long)
			n = snprintf(buf, sizeof(buf), sp, va_arg(args, long));
		else
			n = snprintf(buf, sizeof(buf), sp, va_arg(args, int));
		break;
	case 'c':
		n = snprintf(buf, sizeof(buf), sp, va_arg(args, int));
		break;
	case 's': {
		const char *s = va_arg(args, const char *);
		// Sized from the string, so a long one is not cut at the 512 bytes of buf. snprintf
		// returns the length it wanted, hence the clamp before the append.
		std::vector<char> big(strlen(s ? s : "(null)") + 256);
		n = snprintf(big.data(), big.size(), sp, s ? s : "(null)");
		out.append(big.data(), std::min((size_t)std::max(n, 0), big.size() - 1));
		return;
	}
	case 'p':
		n = snprintf(buf, sizeof(buf), "0x%lx", (unsigned long)va_arg(args, void *));
		break;
	default:
		n = snprintf(buf, sizeof(buf), "%s", sp);
		break;
	}
	out.append(buf, std::min((size_t)std::max(n, 0), sizeof(buf) - 1));
}

std::string format(const char *fmt, va_list args)
{
	std::string out;
	va_list ap;
	// The caller's list stays unread. ap goes by reference to format_conversion, so each
	// conversion continues where the last one stopped.
	va_copy(ap, args);
	for (const char *p = fmt; *p; p++) {
		if (*p != '%') {
			out += *p;
			continue;
		}
		if (p[1] == '%') {
			out += '%';
			p++;
			continue;
		}
		std::string spec(1, '%');
		for (p++; *p && strchr("-+ #0123456789.*hlLqjzt", *p); p++) {
			// A star becomes digits: "%-*d" with 8 turns into "%-8d", and "%*d" with -8 gives the
			// same, left-aligned as in C.
			if (*p == '*')
				spec += std::to_string(va_arg(ap, int));
			else
				spec += *p;
		}
		// The string ended inside a conversion; going on would step p past the terminator.
		if (!*p)
			break;
		if (*p == 'p' && (p[1] == 's' || p[1] == 'S')) {
			append_symbol(out, (unsigned long)va_arg(ap, void *), p[1] == 'S');
			p++;
			continue;
		}
		spec += *p;
		format_conversion(out, spec, ap);
	}
	va_end(ap);
	return out;
}

int parse_level(const char *&fmt)
{
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		int level = fmt[1] - '0';
		fmt += 2;
		return level;
	}
	return LOGLEVEL_DEFAULT;
}

} // namespace

std::vector<LogRecord> log_records()
{
	std::lock_guard<std::mutex> guard(log_mutex);
	return log_ring;
}

std::string log_text()
{
	std::string out;
	for (auto &r : log_records())
		out += r.text + "\n";
	return out;
}

bool log_contains(std::string_view needle)
{
	return log_count(needle) > 0;
}

size_t log_count(std::string_view needle)
{
	std::lock_guard<std::mutex> guard(log_mutex);
	size_t n = 0;
	// Counts matching records, not occurrences within a record.
	for (auto &r : log_ring)
		n += r.text.find(needle) != std::string::npos;
	return n;
}

void log_clear()
{
	std::lock_guard<std::mutex> guard(log_mutex);
	log_ring.clear();
}

void set_log_echo(bool echo)
{
	log_echo = echo;
}

namespace {
// Rate-limit states live in static storage, so they outlive a machine;
// each one notes the boot its counts belong to.
std::atomic<unsigned int> ratelimit_boot{1};
} // namespace

void reset_ratelimits()
{
	ratelimit_boot.fetch_add(1);
}

} // namespace kmodel

int vprintk(const char *fmt, va_list args)
{
	int level = kmodel::parse_level(fmt);
	std::string text = kmodel::format(fmt, args);
	// Taken before log_store drops the closing newline, so the returned length includes it but not
	// the level marker.
	int len = (int)text.size();
	kmodel::log_store(level, std::move(text));
	return len;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;
	bool expected = false;
	if (!rs->busy.compare_exchange_strong(expected, true, std::memory_order_acquire))
		return 0;
	unsigned int boot = kmodel::ratelimit_boot.load();
	// reset_ratelimits only raises the boot number; a state notices here, on its next use.
	if (rs->boot != boot) {
		rs->boot = boot;
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;
	if (time_after(now, rs->begin + (unsigned long)rs->interval)) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
		rs->missed = 0;
		rs->begin = now;
		rs->printed = 0;
	}
	// With burst 10, 13 calls in one interval give 10 passes and 3 missed; a burst of 0 lets none
	// pass.
	int pass = rs->burst && rs->burst > rs->printed;
	if (pass)
		rs->printed++;
	else
		rs->missed++;
	// Pairs with the acquire above, so the next holder sees the plain counters as left here.
	rs->busy.store(false, std::memory_order_release);
	return pass;
}

int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	std::string text = kmodel::format(fmt, args);
	// Size 0 leaves buf untouched. "abcdef" with size 4 stores "abc" and still returns 6, where
	// kscnprintf returns 3.
	if (size) {
		size_t n = std::min(text.size(), size - 1);
		memcpy(buf, text.data(), n);
		buf[n] = '\0';
	}
	return (int)text.size();
}

int ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int kscnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = kvsnprintf(buf, size, fmt, ap);
	va_end(ap);
	if (!size)
		return 0;
	return std::min(n, (int)size - 1);
}
