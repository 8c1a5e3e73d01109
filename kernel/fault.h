// Fault injection. Every point where the model can fail on purpose asks
// should_fail() with its site name; rules decide which calls fail.
//
// Sites: "kmalloc", "vmalloc", "alloc_page", "slab:<cache name>",
// "bio_alloc", "uaccess", "io:<disk name>", "host_write" (writes to host files) and whatever else a model area
// documents next to its call.
#pragma once
#include "kernel/gfp.h"
#include <functional>

namespace kmodel::fault {

enum class GfpClass {
	any,	  // every call at the site
	atomic,	  // calls that may not sleep (no direct reclaim)
	sleeping, // calls that may sleep
	noio,	  // calls that may sleep but must not start I/O (GFP_NOIO)
};

// The return addresses of a call, innermost first.
struct CallStack {
	static constexpr int kMaxDepth = 32;
	void *frames[kMaxDepth];
	int depth = 0;
};

struct Rule {
	std::string site;	   // exact site name, or "" for every site
	GfpClass gfp = GfpClass::any;
	long skip = 0;		   // matching calls that still succeed first
	long times = -1;	   // failures after the skipped ones; -1 for no end
	// When set, only calls whose call stack it accepts match (like the
	// kernel's require-start/require-end stack filter). Runs with the rule
	// table locked: it must not ask should_fail itself.
	std::function<bool(const CallStack &stack)> stack_filter;
};

// Adds a rule and returns its id; rules stay until removed or cleared.
int add(const Rule &rule);
void remove(int id);
void clear();

// How many calls a rule made fail so far.
long failures(int id);

// Asked by every failure site. gfp is 0 for sites without flags.
bool should_fail(std::string_view site, gfp_t gfp = 0);

// Sees every call of every site with its stack, before the rules decide:
// a way to learn which sites a run reaches and from where. One at a time;
// an empty function removes it. Calls may come from any task.
using Observer = std::function<void(std::string_view site, gfp_t gfp, const CallStack &stack)>;
void set_observer(Observer observer);

// A rule that holds for one scope.
class Scoped {
public:
	explicit Scoped(const Rule &rule) : id_(add(rule)) {}
	~Scoped() { remove(id_); }
	Scoped(const Scoped &) = delete;
	Scoped &operator=(const Scoped &) = delete;
	long failures() const { return fault::failures(id_); }

private:
	int id_;
};

} // namespace kmodel::fault
