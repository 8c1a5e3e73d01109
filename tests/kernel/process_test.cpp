// Emulated processes: Linux's parent rule, file tables shared by threads
// and copied by fork, signals ending interruptible waits, exit closing files.
#include "kernel/types.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "tests/common/expect_report.h"
#include <semaphore>

namespace {

class ProcessTest : public testing::Test {
protected:
	kmodel::Machine machine;
};

// A task's parent, read as the kernel reads it.
static struct task_struct *parent_of_current()
{
	rcu_read_lock();
	struct task_struct *p = rcu_dereference(current->parent);
	rcu_read_unlock();
	return p;
}

TEST_F(ProcessTest, ThreadsShareTheCreatorsParentAndForkedChildrenHaveTheForker)
{
	struct task_struct *creator = current;
	struct task_struct *main_parent = nullptr, *thread_task = nullptr;
	struct task_struct *thread_parent = nullptr, *child_parent = nullptr, *grandthread_parent = nullptr;
	pid_t main_tgid = 0, thread_tgid = 0, child_tgid = 0, child_ppid = 0;
	bool thread_compat = false;
	std::string child_comm, renamed_comm;
	struct task_struct *renamed_parent = nullptr;
	auto proc = machine.start_process([&] {
		main_parent = parent_of_current();
		main_tgid = sys_getpid();
		auto thread = kmodel::start_thread([&] {
			thread_task = current;
			thread_parent = parent_of_current();
			thread_tgid = sys_getpid();
			thread_compat = current->compat;
			auto child = kmodel::fork_process([&] {
				child_parent = parent_of_current();
				child_tgid = sys_getpid();
				child_ppid = sys_getppid();
				child_comm = current->comm;
				auto grandthread = kmodel::start_thread([&] {
					grandthread_parent = parent_of_current();
					return 0;
				});
				return grandthread->join();
			});
			int rc = child->join();
			// A child under a name of its own, as one that executed a program.
			kmodel::fork_process([&] {
				renamed_comm = current->comm;
				renamed_parent = parent_of_current();
				return 0;
			}, "ztk-bridge")->join();
			return rc;
		}, "worker");
		return thread->join();
	}, {.comm = "agent", .compat = true});
	ASSERT_EQ(proc->join(), 0);
	EXPECT_EQ(main_parent, creator);
	EXPECT_EQ(thread_parent, creator);		// not the creating thread
	EXPECT_EQ(thread_tgid, main_tgid);
	EXPECT_TRUE(thread_compat);
	EXPECT_EQ(child_parent, thread_task);		// the forking thread
	EXPECT_NE(child_tgid, main_tgid);
	EXPECT_EQ(child_ppid, main_tgid);		// getppid names the forker's process
	EXPECT_EQ(child_comm, "worker");
	EXPECT_EQ(renamed_comm, "ztk-bridge");
	EXPECT_EQ(renamed_parent, thread_task);
	EXPECT_EQ(grandthread_parent, thread_task);
	EXPECT_EQ(proc->pid(), main_tgid);
	EXPECT_EQ(proc->task(), nullptr);		// released once joined
}

TEST_F(ProcessTest, ThreadsShareTheFileTableAndForkCopiesIt)
{
	struct file *f = kmodel::new_test_file({.data = "shared"});
	long id = kmodel::test_file_id(f);
	int fd_seen_by_thread = -1, fd_from_thread = -1, fd_from_child = -1;
	struct file *child_file = nullptr;
	bool parent_sees_thread_fd = false, parent_sees_child_file = true, child_saw_original = false;
	bool original_survives_child_close = false;
	auto proc = machine.start_process([&] {
		int fd = kmodel::fd_install(f);
		kmodel::start_thread([&] {
			struct file *got = fget((unsigned)fd);
			fd_seen_by_thread = got == f ? fd : -1;
			if (got)
				fput(got);
			fd_from_thread = kmodel::fd_install(kmodel::new_test_file({}));
			return 0;
		})->join();
		struct file *t = fget((unsigned)fd_from_thread);
		parent_sees_thread_fd = t != nullptr;
		if (t)
			fput(t);
		kmodel::fork_process([&] {
			struct file *got = fget((unsigned)fd);
			child_saw_original = got == f;
			if (got)
				fput(got);
			sys_close(fd);		// the parent's descriptor stays
			child_file = kmodel::new_test_file({});
			fd_from_child = kmodel::fd_install(child_file);
			return 0;
		})->join();
		struct file *orig = fget((unsigned)fd);
		original_survives_child_close = orig == f;
		if (orig)
			fput(orig);
		struct file *c = fget((unsigned)fd_from_child);
		parent_sees_child_file = c == child_file;
		if (c)
			fput(c);
		return 0;	// exits with its files open
	});
	ASSERT_EQ(proc->join(), 0);
	EXPECT_GE(fd_seen_by_thread, 0);
	EXPECT_TRUE(parent_sees_thread_fd);
	EXPECT_TRUE(child_saw_original);
	EXPECT_TRUE(original_survives_child_close);
	EXPECT_GE(fd_from_child, 0);
	EXPECT_FALSE(parent_sees_child_file);
	EXPECT_TRUE(kmodel::test_file_released(id));	// closed at exit
	EXPECT_EQ(kmodel::live_file_count(), 0u);
}

TEST_F(ProcessTest, SignalEndsAnInterruptibleWaitAndIsHandledOnReturn)
{
	static std::atomic<pid_t> handled_on{0};
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<bool> never{false};
	int wait_result = 0;
	std::atomic<bool> handler_ran_after_return{false};
	auto proc = machine.start_process([&] {
		struct sigaction sa = {};
		sa.sa_handler = [](int) { handled_on = current->pid; };
		sys_sigaction(SIGUSR1, &sa, nullptr);
		auto waiter = kmodel::start_thread([&] {
			wait_result = wait_event_interruptible(wq, never.load());
			bool before = handled_on == current->pid;
			sys_getpid();
			handler_ran_after_return = !before && handled_on == current->pid;
			return 0;
		});
		while (waiter->task()->__state.load() != TASK_INTERRUPTIBLE)
			std::this_thread::yield();
		waiter->send_signal(SIGUSR1);
		return waiter->join();
	});
	ASSERT_EQ(proc->join(), 0);
	EXPECT_EQ(wait_result, -ERESTARTSYS);
	EXPECT_TRUE(handler_ran_after_return);
}

// A bounded wait for a thread's end tells a thread still running from one
// that ended, and leaves the joining to join.
TEST_F(ProcessTest, WaitFinishedTellsARunningThreadFromAnEndedOne)
{
	std::binary_semaphore go{0};
	bool early = true, late = false, unjoined = false;
	int result = 0;
	auto proc = machine.start_process([&] {
		auto worker = kmodel::start_thread([&] {
			go.acquire();
			return 7;
		});
		early = worker->wait_finished(std::chrono::milliseconds(20));
		go.release();
		late = worker->wait_finished(std::chrono::seconds(60)) && worker->finished();
		unjoined = worker->task() != nullptr;
		result = worker->join();
		return 0;
	});
	ASSERT_EQ(proc->join(), 0);
	EXPECT_FALSE(early);
	EXPECT_TRUE(late);
	EXPECT_TRUE(unjoined);
	EXPECT_EQ(result, 7);
}

// The task's I/O priority as the kernel computes it (read under task_lock,
// as it must be for another task than current).
int ioprio_of(struct task_struct *t)
{
	task_lock(t);
	int prio = __get_task_ioprio(t);
	task_unlock(t);
	return prio;
}

TEST_F(ProcessTest, IoPriorityFollowsTheKernelRule)
{
	struct Case {
		const char *what;
		int policy;
		long nice;
		int ioprio;	// given with set_task_ioprio; -1: no io_context
		int expected;
	} cases[] = {
		{"no io_context", SCHED_NORMAL, 0, -1, 0},
		{"class none, nice 0", SCHED_NORMAL, 0, 0, 0x4004},
		{"class none, nice -19", SCHED_NORMAL, -19, 0, 0x4000},
		{"class none, nice 19", SCHED_NORMAL, 19, 0, 0x4007},
		{"class none, fifo", SCHED_FIFO, 0, 0, 0x2004},
		{"class none, round robin", SCHED_RR, -5, 0, 0x2003},
		{"class none, deadline", SCHED_DEADLINE, 0, 0, 0x2004},
		{"class none, idle policy", SCHED_IDLE, 10, 0, 0x6006},
		{"class none, batch", SCHED_BATCH, 0, 0, 0x4004},
		{"idle class", SCHED_NORMAL, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), 0x6000},
		{"best effort 3 wins over nice", SCHED_NORMAL, -19, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), 0x4003},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct task_struct *t = kmodel::create_process_task(nullptr, {.comm = "ioprio"});
		t->policy = c.policy;
		set_user_nice(t, c.nice);
		EXPECT_EQ(task_nice(t), c.nice);
		if (c.ioprio >= 0) {
			EXPECT_EQ(set_task_ioprio(t, c.ioprio), 0);
		}
		EXPECT_EQ(ioprio_of(t), c.expected);
		put_task_struct(t);
	}

	// Out-of-range nice values are ignored, not clamped.
	struct task_struct *t = kmodel::create_process_task(nullptr, {.comm = "nice"});
	set_user_nice(t, -5);
	set_user_nice(t, -21);
	set_user_nice(t, 20);
	EXPECT_EQ(task_nice(t), -5);
	EXPECT_EQ(t->static_prio, 115);

	// Reading another task's priority without its task_lock is reported.
	EXPECT_EQ(__get_task_ioprio(t), 0);
	EXPECT_EQ(take_reports_of("lockdep"), 1u);
	put_task_struct(t);
}

TEST_F(ProcessTest, NewTasksInheritAnIoPriorityOnlyWhenItHasAClass)
{
	int inherited = -1, with_class = -1, thread_of_classless = -1, fork_of_classless = -1;
	auto proc = machine.start_process([&] {
		set_task_ioprio(current, 0);	// an io_context of class none
		thread_of_classless = kmodel::start_thread([] { return __get_task_ioprio(current); })->join();
		fork_of_classless = kmodel::fork_process([] { return __get_task_ioprio(current); })->join();
		set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
		with_class = kmodel::start_thread([&] {
			inherited = __get_task_ioprio(current);
			// Its own io_context: a change here does not reach the creator.
			set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1));
			return __get_task_ioprio(current);
		})->join();
		return __get_task_ioprio(current);
	});
	EXPECT_EQ(proc->join(), 0x6000);
	EXPECT_EQ(thread_of_classless, 0);	// no io_context: priority 0
	EXPECT_EQ(fork_of_classless, 0);
	EXPECT_EQ(inherited, 0x6000);
	EXPECT_EQ(with_class, 0x4001);
}

} // namespace

namespace {

// The threads of one process sleep interruptibly (for ten seconds at most)
// until a group exit; each tells whether SIGKILL ended its sleep.
struct SleepingProcess {
	wait_queue_head_t wq;
	std::atomic<int> asleep{0};
	std::atomic<int> killed{0};
	std::vector<kmodel::UserThreadRef> threads;

	SleepingProcess() { init_waitqueue_head(&wq); }
	int sleep()
	{
		asleep++;
		long left = wait_event_interruptible_timeout(wq, false, msecs_to_jiffies(10000));
		if (left == -ERESTARTSYS && fatal_signal_pending(current))
			killed++;
		flush_signals(current);
		return 0;
	}
};

} // namespace

// A SIGKILL to one thread, or a thread's group exit, is fatal to the whole
// process: every other thread has SIGKILL pending and its sleep ends.
TEST_F(ProcessTest, GroupExitMakesSigkillPendingInEveryThread)
{
	struct Case {
		const char *name;
		bool by_group_exit;
	} cases[] = {{"SIGKILL to one thread", false}, {"do_group_exit", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SleepingProcess sp;
		std::binary_semaphore exit_now{0};
		auto main = machine.start_process([&] {
			for (int i = 0; i < 3; i++)
				sp.threads.push_back(kmodel::start_thread([&] { return sp.sleep(); }));
			if (c.by_group_exit) {
				exit_now.acquire();
				do_group_exit(0);
				return signal_group_exit(current->signal) ? 0 : 1;
			}
			return sp.sleep();
		});
		while (sp.asleep.load() < (c.by_group_exit ? 3 : 4))
			std::this_thread::yield();
		if (c.by_group_exit)
			exit_now.release();
		else
			sp.threads[1]->send_signal(SIGKILL);
		EXPECT_EQ(main->join(), 0);
		for (auto &t : sp.threads)
			EXPECT_EQ(t->join(), 0);
		EXPECT_EQ(sp.killed.load(), c.by_group_exit ? 3 : 4);
	}
}

// A kernel thread drops every signal but those it allows; one allowed for
// the kernel only comes when the kernel sends it.
TEST_F(ProcessTest, KernelThreadsIgnoreSignalsTheyDoNotAllow)
{
	struct task_struct *k = kmodel::create_process_task(nullptr, {.comm = "kthread", .kernel_thread = true});
	auto as_k = [k](const std::function<void()> &fn) {
		std::thread([&] {
			kmodel::TaskBinding binding(k);
			fn();
		}).join();
	};
	auto pending = [k](int sig) { return (k->pending.load() >> (sig - 1)) & 1; };
	send_sig(SIGKILL, k, 0);
	send_sig(SIGUSR1, k, 1);
	EXPECT_FALSE(signal_pending(k));
	as_k([] {
		allow_signal(SIGUSR1);
		allow_kernel_signal(SIGUSR2);
	});
	send_sig(SIGUSR1, k, 0);
	send_sig(SIGUSR2, k, 0);
	EXPECT_TRUE(pending(SIGUSR1));
	EXPECT_FALSE(pending(SIGUSR2)) << "from user space";
	send_sig(SIGUSR2, k, 1);
	EXPECT_TRUE(pending(SIGUSR2)) << "from the kernel";
	as_k([] { disallow_signal(SIGUSR1); });
	EXPECT_FALSE(pending(SIGUSR1));
	send_sig(SIGUSR1, k, 1);
	EXPECT_FALSE(pending(SIGUSR1));
	put_task_struct(k);
}
