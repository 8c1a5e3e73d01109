// The machine harness: boots one kernel model, starts user processes,
// loads and removes modules, exposes the log and shuts everything down,
// filing a report for anything left behind. One machine at a time.
//
// Other areas extend a machine without touching this file: free functions
// taking Machine& that keep their state in an extension slot and register
// a shutdown hook.
#pragma once
#include "kernel/types.h"
#include "kernel/printk.h"
#include "kernel/process.h"

namespace kmodel {

struct MachineOptions {
	double clock_speed = 1.0;	// model time runs this much faster than host time
	bool log_echo = false;		// print every log record to stderr too
};

class Machine {
public:
	explicit Machine(const MachineOptions &opts = {});
	~Machine();	// shuts down if not done yet
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// The machine that is up, or null.
	static Machine *active();

	UserThreadRef start_process(std::function<int()> main, const ProcessOptions &opts = {});

	// Load / remove a module linked into the program, as insmod and rmmod
	// would: in a user process of their own. 0 or a negative errno.
	int load_module(const std::string &name);
	int remove_module(const std::string &name);
	bool module_loaded(const std::string &name) const;

	std::vector<LogRecord> log_records() const { return kmodel::log_records(); }
	std::string log_text() const { return kmodel::log_text(); }
	bool log_contains(std::string_view needle) const { return kmodel::log_contains(needle); }
	size_t log_count(std::string_view needle) const { return kmodel::log_count(needle); }
	void log_clear() { kmodel::log_clear(); }

	// Hooks run at shutdown, last added first, after processes were joined
	// and modules removed and before the leak checks.
	void add_shutdown_hook(std::function<void()> hook);
	// Per-area state, dropped after the shutdown hooks ran.
	void set_extension(const std::string &key, std::shared_ptr<void> value);
	std::shared_ptr<void> extension(const std::string &key) const;
	template <class T> std::shared_ptr<T> extension_as(const std::string &key) const
	{
		return std::static_pointer_cast<T>(extension(key));
	}

	// Joins user processes (their files close), removes every loaded
	// module, last loaded first (a refusal is a "module" report), runs the
	// hooks, then the areas' leak checks; live tasks left are a "leak"
	// report. Idempotent.
	void shutdown();
	bool is_shut_down() const { return shut_down_; }

private:
	void check_leftovers();

	MachineOptions opts_;
	bool shut_down_ = false;
	size_t boot_tasks_ = 0;
	std::vector<std::function<void()>> hooks_;
	std::map<std::string, std::shared_ptr<void>> extensions_;
	mutable std::mutex mutex_;
};

} // namespace kmodel
