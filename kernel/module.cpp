// The module registry, loading, removal and reference counts.
#include "kernel/types.h"
#include "kernel/debug.h"
#include "kernel/kallsyms.h"
#include "kernel/module.h"
#include "kernel/printk.h"

namespace kmodel {
namespace {

// Guards every module's state and reference count. Never held across a
// module's init or exit.
std::mutex &module_mutex()
{
	// Built on the first call, so registrations running during static initialisation of other
	// source files find a constructed mutex.
	static std::mutex m;
	return m;
}

// Entries are held by pointer and none is erased here, so a struct module keeps its address after
// the lock is dropped.
std::map<std::string, std::unique_ptr<struct module>> &registry()
{
	static std::map<std::string, std::unique_ptr<struct module>> modules;
	return modules;
}

// Loaded modules in load order.
std::vector<std::string> &load_order()
{
	static std::vector<std::string> order;
	return order;
}

// The caller holds module_mutex. Unlike module_named, an unknown name gives null and creates no
// entry.
struct module *lookup_locked(const std::string &name)
{
	auto &r = registry();
	auto it = r.find(name);
	return it == r.end() ? nullptr : it->second.get();
}

void forget_loaded(const std::string &name)
{
	auto &order = load_order();
	order.erase(std::remove(order.begin(), order.end(), name), order.end());
}

} // namespace

struct module *module_named(const char *name)
{
	std::lock_guard<std::mutex> guard(module_mutex());
	auto &slot = registry()[name];
	if (!slot) {
		slot = std::make_unique<struct module>();
		slot->state = MODULE_STATE_UNFORMED;
		// A name longer than 55 characters is cut here, while the registry key keeps it whole.
		snprintf(slot->name, sizeof(slot->name), "%s", name);
		atomic_set(&slot->refcnt, 0);
	}
	return slot.get();
}

bool module_register_init(const char *name, int (*fn)(void))
{
	// Must come before the guard: module_named locks the same non-recursive mutex.
	struct module *mod = module_named(name);
	std::lock_guard<std::mutex> guard(module_mutex());
	mod->init = fn;
	// The constant result gives the registration macros a value to initialise a static with, which
	// is what makes the call run.
	return true;
}

bool module_register_exit(const char *name, void (*fn)(void))
{
	struct module *mod = module_named(name);
	std::lock_guard<std::mutex> guard(module_mutex());
	mod->exit = fn;
	return true;
}

bool module_set_info(const char *name, const char *tag, const char *value)
{
	struct module *mod = module_named(name);
	std::lock_guard<std::mutex> guard(module_mutex());
	std::string_view t = tag;
	// Only the pointer is stored, so value must outlive the entry. Other tags are ignored.
	if (t == "license")
		mod->license = value;
	else if (t == "version")
		mod->version = value;
	else if (t == "description")
		mod->description = value;
	else if (t == "author")
		mod->author = value;
	return true;
}

int load_module(const std::string &name)
{
	struct module *mod;
	{
		std::lock_guard<std::mutex> guard(module_mutex());
		mod = lookup_locked(name);
		if (!mod)
			return -ENOENT;
		if (mod->state != MODULE_STATE_UNFORMED)
			return -EEXIST;
		// Claims the load before the lock is dropped: a second load during init gets -EEXIST and a
		// removal gets -EBUSY.
		mod->state = MODULE_STATE_COMING;
	}
	int ret = mod->init ? mod->init() : 0;
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%ps'->init suspiciously returned %d, it should follow 0/-E convention\n",
		       mod->name, (void *)mod->init, ret);
		// A positive result counts as success: an init returning 5 is logged and the module goes
		// live.
		ret = 0;
	}
	std::lock_guard<std::mutex> guard(module_mutex());
	if (ret < 0) {
		mod->state = MODULE_STATE_UNFORMED;
		return ret;
	}
	mod->state = MODULE_STATE_LIVE;
	load_order().push_back(name);
	return 0;
}

int remove_module(const std::string &name)
{
	struct module *mod;
	{
		std::lock_guard<std::mutex> guard(module_mutex());
		mod = lookup_locked(name);
		if (!mod || mod->state == MODULE_STATE_UNFORMED)
			return -ENOENT;
		if (mod->state != MODULE_STATE_LIVE)
			return -EBUSY;
		// A module with an init but no exit cannot be removed.
		if (mod->init && !mod->exit)
			return -EBUSY;
		if (atomic_read(&mod->refcnt) != 0)
			return -EWOULDBLOCK;
		// Set under the same lock as the count check, so a concurrent try_module_get either raised
		// the count first and blocks removal, or sees GOING and fails.
		mod->state = MODULE_STATE_GOING;
	}
	if (mod->exit)
		mod->exit();
	std::lock_guard<std::mutex> guard(module_mutex());
	// The entry and its registered functions stay, so the module can be loaded again.
	mod->state = MODULE_STATE_UNFORMED;
	forget_loaded(name);
	return 0;
}

struct module *find_module(const std::string &name)
{
	std::lock_guard<std::mutex> guard(module_mutex());
	return lookup_locked(name);
}

bool module_loaded(const std::string &name)
{
	std::lock_guard<std::mutex> guard(module_mutex());
	struct module *mod = lookup_locked(name);
	return mod && mod->state == MODULE_STATE_LIVE;
}

std::vector<std::string> loaded_modules()
{
	std::lock_guard<std::mutex> guard(module_mutex());
	// Returns a copy, which the caller can walk without the lock.
	return load_order();
}

} // namespace kmodel

bool try_module_get(struct module *module)
{
	if (!module)
		return true;
	std::lock_guard<std::mutex> guard(kmodel::module_mutex());
	if (!module_is_live(module))
		return false;
	atomic_inc(&module->refcnt);
	return true;
}

void __module_get(struct module *module)
{
	if (!module)
		return;
	// Takes no lock and checks no state, so only a reference already held keeps removal from
	// running alongside.
	atomic_inc(&module->refcnt);
}

void module_put(struct module *module)
{
	if (!module)
		return;
	if (atomic_dec_return(&module->refcnt) < 0) {
		// Undoes an unmatched put: a count of 0 drops to -1, returns to 0 and is reported.
		atomic_inc(&module->refcnt);
		kmodel::report("bug", "module_put of %s without a reference", module->name);
	}
}

int module_refcount(struct module *mod)
{
	return atomic_read(&mod->refcnt);
}
