// The machine harness.
#include "kernel/types.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/lockdep.h"
#include "kernel/machine.h"
#include "kernel/module.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/time.h"

namespace kmodel {
namespace {
// Boots a kernel model in the constructor and takes it apart in shutdown, with the running machine
// published in one atomic pointer. Booting resets state shared by the whole process, such as the
// lock graph, the log and the clock speed, and notes how many tasks already live. Modules are
// loaded and removed in short processes that the caller waits for. Shutdown depends on its order:
// processes end before modules go, hooks run while extensions still exist, and leaks are counted
// last.
std::atomic<Machine *> active_machine{nullptr};
} // namespace

Machine::Machine(const MachineOptions &opts) : opts_(opts)
{
	Machine *expected = nullptr;
	if (!active_machine.compare_exchange_strong(expected, this))
		report("bug", "a machine was booted while another one is up");
	run_boot_checks();
	lockdep_reset();
	log_clear();
	reset_ratelimits();
	set_clock_speed(opts.clock_speed);
	set_log_echo(opts.log_echo);
	// Tasks alive before boot are not this machine's leaks; check_leftovers reports only the
	// surplus.
	boot_tasks_ = live_task_count();
}

Machine::~Machine()
{
	shutdown();
}

Machine *Machine::active()
{
	return active_machine.load();
}

UserThreadRef Machine::start_process(std::function<int()> main, const ProcessOptions &opts)
{
	return kmodel::start_process(std::move(main), opts);
}

// insmod and rmmod run the module's init and exit in a process of their own.
int Machine::load_module(const std::string &name)
{
	// The module call's result becomes the exit status of the process, which join hands back.
	auto insmod = kmodel::start_process([name] { return kmodel::load_module(name); }, {.comm = "insmod"});
	return insmod->join();
}

int Machine::remove_module(const std::string &name)
{
	auto rmmod = kmodel::start_process([name] { return kmodel::remove_module(name); }, {.comm = "rmmod"});
	return rmmod->join();
}

bool Machine::module_loaded(const std::string &name) const
{
	return kmodel::module_loaded(name);
}

void Machine::add_shutdown_hook(std::function<void()> hook)
{
	std::lock_guard<std::mutex> guard(mutex_);
	hooks_.push_back(std::move(hook));
}

void Machine::set_extension(const std::string &key, std::shared_ptr<void> value)
{
	std::lock_guard<std::mutex> guard(mutex_);
	extensions_[key] = std::move(value);
}

std::shared_ptr<void> Machine::extension(const std::string &key) const
{
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = extensions_.find(key);
	return it == extensions_.end() ? nullptr : it->second;
}

void Machine::shutdown()
{
	if (shut_down_)
		return;
	// Set before the work starts, so the destructor returns at once after an explicit shutdown.
	shut_down_ = true;
	join_all_user_threads();
	flush_delayed_fput();
	std::vector<std::string> modules = loaded_modules();
	for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
		int err = remove_module(*it);
		if (err)
			report("module", "removing module %s at shutdown failed: %d", it->c_str(), err);
	}
	std::vector<std::function<void()>> hooks;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		// Hooks run without mutex_, since a hook may call extension or set_extension, which take
		// it.
		hooks.swap(hooks_);
	}
	for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
		(*it)();
	flush_delayed_fput();
	{
		std::lock_guard<std::mutex> guard(mutex_);
		// Hooks may hold raw pointers into extensions, as the disk hook does, so these are dropped
		// only now.
		extensions_.clear();
	}
	// What was freed a grace period late (tasks, records) is freed before
	// the machine is gone, so that no callback runs into a later machine
	// or into the end of the process.
	rcu_barrier();
	check_leftovers();
	run_shutdown_checks();
	set_clock_speed(1.0);
	Machine *self = this;
	// Clears the pointer only if it names this machine.
	active_machine.compare_exchange_strong(self, nullptr);
}

void Machine::check_leftovers()
{
	size_t tasks = live_task_count();
	if (tasks > boot_tasks_)
		report("leak", "%zu tasks still live at shutdown", tasks - boot_tasks_);
}

} // namespace kmodel
