// Modules. Module code is linked into the program; module_init() and the
// MODULE_* macros register it under KBUILD_MODNAME at static
// initialisation, and loading by name runs its init routine. An open file
// whose operations name the module as owner holds a reference on it, and
// removal is refused while any reference is held.
#pragma once
#include "kernel/types.h"
#include "kernel/atomic.h"

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "module"
#endif

#define MODULE_NAME_LEN 56

enum module_state {
	MODULE_STATE_LIVE,	// initialised
	MODULE_STATE_COMING,	// init running
	MODULE_STATE_GOING,	// exit running, or init failed
	MODULE_STATE_UNFORMED,	// not loaded
};

struct module {
	enum module_state state;
	char name[MODULE_NAME_LEN];
	const char *version;
	const char *description;
	const char *license;
	const char *author;
	int (*init)(void);
	void (*exit)(void);
	atomic_t refcnt;
};

// Takes a reference unless the module is going away. A null module (code
// built in) always succeeds.
bool try_module_get(struct module *module);
void __module_get(struct module *module);
void module_put(struct module *module);
int module_refcount(struct module *mod);
static inline bool module_is_live(struct module *mod) { return mod->state != MODULE_STATE_GOING; }
static inline const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }

namespace kmodel {

// The registry entry for name, created on first use.
struct module *module_named(const char *name);
bool module_register_init(const char *name, int (*fn)(void));
bool module_register_exit(const char *name, void (*fn)(void));
bool module_set_info(const char *name, const char *tag, const char *value);

// Loads a registered module: runs init in the calling task. 0, or -ENOENT
// (unknown), -EEXIST (already loaded), or init's negative result (the
// module stays unloaded and may be loaded again).
int load_module(const std::string &name);
// Removes a loaded module: -ENOENT when not loaded, -EWOULDBLOCK while a
// reference is held; otherwise runs exit and returns 0.
int remove_module(const std::string &name);
struct module *find_module(const std::string &name);
bool module_loaded(const std::string &name);
std::vector<std::string> loaded_modules();

} // namespace kmodel

#define __MODULE_CAT2(a, b) a##b
#define __MODULE_CAT(a, b) __MODULE_CAT2(a, b)
#define __MODULE_UNIQUE(prefix) __MODULE_CAT(prefix, __COUNTER__)

#define THIS_MODULE (kmodel::module_named(KBUILD_MODNAME))

#define module_init(fn)                                                                          \
	static_assert(std::is_same_v<decltype(&fn), int (*)(void)>, "module_init takes int (*)(void)"); \
	[[maybe_unused]] static const bool __MODULE_UNIQUE(__module_init_) =                    \
		kmodel::module_register_init(KBUILD_MODNAME, fn)
#define module_exit(fn)                                                                          \
	static_assert(std::is_same_v<decltype(&fn), void (*)(void)>, "module_exit takes void (*)(void)"); \
	[[maybe_unused]] static const bool __MODULE_UNIQUE(__module_exit_) =                    \
		kmodel::module_register_exit(KBUILD_MODNAME, fn)

#define __MODULE_INFO(tag, value)                                          \
	[[maybe_unused]] static const bool __MODULE_UNIQUE(__module_info_) = \
		kmodel::module_set_info(KBUILD_MODNAME, tag, value)
#define MODULE_LICENSE(x) __MODULE_INFO("license", x)
#define MODULE_VERSION(x) __MODULE_INFO("version", x)
#define MODULE_DESCRIPTION(x) __MODULE_INFO("description", x)
#define MODULE_AUTHOR(x) __MODULE_INFO("author", x)
