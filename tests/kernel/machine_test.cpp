// The machine harness: a clean boot and shutdown, hooks and extensions,
// and leak reports for what is left behind.
#include "kernel/types.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "tests/common/expect_report.h"

namespace {

// The tests run kmodel::Machine objects inside inner scopes, so that shutdown, called directly or
// by the destructor, is over before the checks that follow the scope. What they look at is state
// that outlives a machine: the filed reports, the clock speed, a log of the order of events, and
// objects kept past shutdown on purpose.
TEST(Machine, BootsAndShutsDownCleanly)
{
	printk(KERN_INFO "before boot\n");
	{
		kmodel::Machine machine({.clock_speed = 20.0});
		EXPECT_EQ(kmodel::Machine::active(), &machine);
		EXPECT_FALSE(machine.log_contains("before boot"));
		EXPECT_DOUBLE_EQ(kmodel::clock_speed(), 20.0);
		auto p = machine.start_process([] {
			printk(KERN_INFO "hello from %s\n", current->comm);
			void *mem = kmalloc(64, GFP_KERNEL);
			kfree(mem);
			return 5;
		}, {.comm = "greeter"});
		EXPECT_EQ(p->join(), 5);
		EXPECT_EQ(machine.log_count("hello from greeter"), 1u);
		machine.shutdown();
		EXPECT_TRUE(machine.is_shut_down());
		EXPECT_EQ(kmodel::Machine::active(), nullptr);
		machine.shutdown();	// idempotent; the destructor does nothing more
	}
	EXPECT_EQ(kmodel::report_count(), 0u);
	EXPECT_DOUBLE_EQ(kmodel::clock_speed(), 1.0);
}

TEST(Machine, ShutdownJoinsProcessesThenRunsHooksLastFirst)
{
	std::vector<std::string> order;
	std::atomic<bool> release{false};
	std::weak_ptr<void> ext_seen;
	{
		kmodel::Machine machine;
		auto ext = std::make_shared<int>(7);
		machine.set_extension("disks", ext);
		ext_seen = ext;
		EXPECT_EQ(*machine.extension_as<int>("disks"), 7);
		EXPECT_EQ(machine.extension("none"), nullptr);
		// With the local pointer gone the machine holds the last reference, so ext_seen expires
		// when the machine lets the extension go.
		ext.reset();
		auto p = machine.start_process([&] {
			while (!release)
				std::this_thread::yield();
			order.push_back("process");
			return 0;
		});
		machine.add_shutdown_hook([&] { order.push_back("first"); });
		machine.add_shutdown_hook([&] {
			order.push_back("second");
			EXPECT_FALSE(ext_seen.expired());	// extensions outlive the hooks
		});
		// Set last, so both hooks are registered while the process still spins. The vector has no
		// lock; joining the process before the hooks run keeps the pushes apart.
		release = true;
	}
	EXPECT_EQ(order, (std::vector<std::string>{"process", "second", "first"}));
	EXPECT_TRUE(ext_seen.expired());
}

TEST(Machine, LeftoversAreReportedAsLeaks)
{
	void *leaked = nullptr;
	{
		kmodel::Machine machine;
		leaked = kmalloc(100, GFP_KERNEL);
		ASSERT_NE(leaked, nullptr);
		machine.shutdown();
		EXPECT_GE(take_reports_of("leak"), 1u);
	}
	kfree(leaked);

	struct file *open_file = nullptr;
	{
		kmodel::Machine machine;
		open_file = kmodel::new_test_file({});
		machine.shutdown();
		EXPECT_EQ(take_reports_of("leak"), 1u);
	}
	fput(open_file);
	// This thread's fput may leave the release to a worker, so the flush finishes it before the
	// next machine boots.
	flush_delayed_fput();

	// A task whose handle is still held.
	{
		kmodel::Machine machine;
		// The task is created but never started; the reference held in t is the leak, and it is
		// put after the report has been taken.
		struct task_struct *t = kmodel::create_process_task(current, {.comm = "stray"});
		machine.shutdown();
		EXPECT_EQ(take_reports_of("leak"), 1u);
		put_task_struct(t);
	}
}

} // namespace
