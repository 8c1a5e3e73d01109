// Rule table behind should_fail().
#include "kernel/fault.h"

namespace kmodel::fault {
namespace {

struct Entry {
	Rule rule;
	long seen = 0;
	long failed = 0;
};

std::mutex rules_mutex;
std::map<int, Entry> rules;
int next_id = 1;
std::atomic<bool> any_rule{false};

bool gfp_matches(GfpClass cls, gfp_t gfp)
{
	switch (cls) {
	case GfpClass::any:
		return true;
	case GfpClass::atomic:
		return !gfpflags_allow_blocking(gfp);
	case GfpClass::sleeping:
		return gfpflags_allow_blocking(gfp);
	}
	return false;
}

bool entry_fires(Entry &e, std::string_view site, gfp_t gfp)
{
	if (!e.rule.site.empty() && e.rule.site != site)
		return false;
	if (!gfp_matches(e.rule.gfp, gfp))
		return false;
	if (e.seen++ < e.rule.skip)
		return false;
	if (e.rule.times >= 0 && e.failed >= e.rule.times)
		return false;
	e.failed++;
	return true;
}

} // namespace

int add(const Rule &rule)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	int id = next_id++;
	rules[id] = Entry{rule};
	any_rule = true;
	return id;
}

void remove(int id)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	rules.erase(id);
	any_rule = !rules.empty();
}

void clear()
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	rules.clear();
	any_rule = false;
}

long failures(int id)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	auto it = rules.find(id);
	return it == rules.end() ? 0 : it->second.failed;
}

bool should_fail(std::string_view site, gfp_t gfp)
{
	if (!any_rule.load(std::memory_order_relaxed))
		return false;
	std::lock_guard<std::mutex> guard(rules_mutex);
	bool fail = false;
	for (auto &[id, entry] : rules)
		fail |= entry_fires(entry, site, gfp);
	return fail;
}

} // namespace kmodel::fault
