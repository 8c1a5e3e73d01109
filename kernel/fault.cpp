// Rule table behind should_fail().
#include "kernel/fault.h"
#include <execinfo.h>

namespace kmodel::fault {
namespace {

// Decides whether a call at a failure site should fail, by matching it against a table of rules.
// should_fail() reads two atomic flags first, so it takes no lock when there is neither a rule nor
// an observer. Otherwise it captures the stack if the observer or a stack filter needs it, calls
// the observer, then runs entry_fires() over the table. The functions that change rules or
// observer update the flags under the same mutex.
struct Entry {
	Rule rule;
	long seen = 0;
	long failed = 0;
};

std::mutex rules_mutex;
std::map<int, Entry> rules;
int next_id = 1;
std::atomic<bool> any_rule{false};
int stack_rules = 0;	// rules with a stack filter
std::shared_ptr<Observer> observer;	// under rules_mutex
std::atomic<bool> any_observer{false};

bool gfp_matches(GfpClass cls, gfp_t gfp)
{
	switch (cls) {
	case GfpClass::any:
		return true;
	case GfpClass::atomic:
		return !gfpflags_allow_blocking(gfp);
	case GfpClass::sleeping:
		return gfpflags_allow_blocking(gfp);
	case GfpClass::noio:
		return gfpflags_allow_blocking(gfp) && !(gfp & __GFP_IO);
	}
	return false;
}

bool entry_fires(Entry &e, std::string_view site, gfp_t gfp, const CallStack &stack)
{
	if (!e.rule.site.empty() && e.rule.site != site)
		return false;
	if (!gfp_matches(e.rule.gfp, gfp))
		return false;
	if (e.rule.stack_filter && !e.rule.stack_filter(stack))
		return false;
	// Only calls that passed the filters above are counted. With skip 2 and times 1, the first two
	// matches succeed, the third fails and later ones stop at the times check.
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
	if (rule.stack_filter)
		stack_rules++;
	any_rule = true;
	return id;
}

void remove(int id)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	auto it = rules.find(id);
	if (it == rules.end())
		return;
	if (it->second.rule.stack_filter)
		stack_rules--;
	rules.erase(it);
	any_rule = !rules.empty();
}

void clear()
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	rules.clear();
	stack_rules = 0;
	any_rule = false;
}

void set_observer(Observer fn)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	observer = fn ? std::make_shared<Observer>(std::move(fn)) : nullptr;
	any_observer = (bool)observer;
}

long failures(int id)
{
	std::lock_guard<std::mutex> guard(rules_mutex);
	auto it = rules.find(id);
	return it == rules.end() ? 0 : it->second.failed;
}

bool should_fail(std::string_view site, gfp_t gfp)
{
	if (!any_rule.load(std::memory_order_relaxed) && !any_observer.load(std::memory_order_relaxed))
		return false;
	CallStack stack;
	std::shared_ptr<Observer> watcher;
	bool need_stack;
	{
		std::lock_guard<std::mutex> guard(rules_mutex);
		// This copy keeps the observer alive if set_observer() replaces it while it runs below,
		// outside the lock.
		watcher = observer;
		need_stack = watcher || stack_rules;
	}
	if (need_stack)
		stack.depth = backtrace(stack.frames, CallStack::kMaxDepth);
	if (watcher)
		(*watcher)(site, gfp, stack);
	std::lock_guard<std::mutex> guard(rules_mutex);
	bool fail = false;
	// There is no early exit: every rule must see the call to keep its own counts right.
	for (auto &[id, entry] : rules)
		fail |= entry_fires(entry, site, gfp, stack);
	return fail;
}

} // namespace kmodel::fault
