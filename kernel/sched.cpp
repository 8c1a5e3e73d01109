// Tasks, contexts, sleeping and waking, signals.
#include "kernel/sched.h"
#include "kernel/cred.h"
#include "kernel/task_host.h"
#include "kernel/time.h"
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kmodel {
namespace {

std::atomic<pid_t> next_pid{2};	// 1 is init's
// The pid table is never destroyed: a host thread that ends after the
// program's static destructors ran (a worker still finishing at exit) still
// drops its task from it.
struct TaskTable {
	std::mutex mutex;
	std::unordered_map<pid_t, struct task_struct *> by_pid;
};
TaskTable &task_table()
{
	static auto *table = new TaskTable;
	return *table;
}
std::atomic<size_t> live_tasks{0};
thread_local struct task_struct *tls_current = nullptr;

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout)
{
	return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr,
		       FUTEX_BITSET_MATCH_ANY);
}

// Wakes the thread parked on host, if it is.
void unpark(TaskHost *host)
{
	if (host->parked.exchange(0))
		futex(&host->parked, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// Handlers copied from from; a kernel thread's ignore every signal.
struct sighand_struct *new_sighand(const struct sighand_struct *from, bool kernel_thread = false)
{
	auto *sh = new sighand_struct{};
	sh->count = 1;
	spin_lock_init(&sh->siglock);
	for (int i = 0; i < _NSIG_KERNEL; i++)
		sh->action[i].sa.sa_handler = kernel_thread ? SIG_IGN : from ? from->action[i].sa.sa_handler : SIG_DFL;
	return sh;
}

struct signal_struct *new_signal()
{
	auto *sig = new signal_struct{};
	sig->count = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	return sig;
}

void join_thread_group(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	list_add_tail(&t->thread_node, &t->signal->thread_head);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void leave_thread_group(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	list_del_init(&t->thread_node);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

struct io_context *new_io_context(unsigned short ioprio)
{
	auto *ioc = new io_context{};
	atomic_long_set(&ioc->refcount, 1);
	ioc->ioprio = ioprio;
	return ioc;
}

struct task_struct *new_task(const TaskOptions &opts)
{
	auto *t = new task_struct{};
	t->pid = next_pid.fetch_add(1);
	t->tgid = t->pid;
	t->group_leader = t;
	strncpy(t->comm, opts.comm.c_str(), TASK_COMM_LEN - 1);
	t->flags = opts.kernel_thread ? PF_KTHREAD : 0;
	t->static_prio = DEFAULT_PRIO;
	t->policy = SCHED_NORMAL;
	INIT_LIST_HEAD(&t->children);
	INIT_LIST_HEAD(&t->sibling);
	INIT_LIST_HEAD(&t->thread_node);
	t->compat = opts.compat;
	spin_lock_init(&t->alloc_lock);
	t->usage = 1;
	t->host = new TaskHost;
	std::lock_guard<std::mutex> guard(task_table().mutex);
	task_table().by_pid[t->pid] = t;
	return t;
}

// A new task without CLONE_IO gets an io_context of its own only when its
// creator's priority has a class, and then with that priority.
void copy_io(struct task_struct *t, const struct task_struct *creator)
{
	const struct io_context *ioc = creator->io_context;
	if (ioc && IOPRIO_PRIO_CLASS(ioc->ioprio) != IOPRIO_CLASS_NONE)
		t->io_context = new_io_context(ioc->ioprio);
}

void inherit_scheduling(struct task_struct *t, const struct task_struct *creator)
{
	t->static_prio = creator->static_prio;
	t->policy = creator->policy;
	copy_io(t, creator);
}

// Host threads that never were bound get a kernel thread of their own.
struct task_struct *anonymous_task()
{
	struct AnonymousHolder {
		struct task_struct *task = nullptr;
		~AnonymousHolder()
		{
			if (task)
				put_task_struct(task);
		}
	};
	thread_local AnonymousHolder holder;
	if (!holder.task) {
		holder.task = new_task({.comm = "kworker/host", .kernel_thread = true});
		holder.task->cred = kmodel::prepare_cred(nullptr);
		holder.task->sighand = new_sighand(nullptr, true);
		holder.task->signal = new_signal();
		join_thread_group(holder.task);
		holder.task->host->anonymous = true;
	}
	return holder.task;
}

} // namespace

struct task_struct *create_process_task(struct task_struct *creator, const TaskOptions &opts)
{
	struct task_struct *t = new_task(opts);
	if (!opts.kernel_thread)
		t->mm = new mm_struct{1};
	t->cred = kmodel::prepare_cred(creator && !opts.kernel_thread ? creator->cred : nullptr, opts.ids);
	// A user process started by a kernel thread starts with default
	// handlers, as a user-mode helper does.
	bool inherit = creator && !(creator->flags & PF_KTHREAD);
	t->sighand = new_sighand(inherit ? creator->sighand : nullptr, opts.kernel_thread);
	t->signal = new_signal();
	join_thread_group(t);
	if (creator) {
		get_task_struct(creator);	// the parent link's reference
		inherit_scheduling(t, creator);
		write_lock_irq(&tasklist_lock);
		t->parent = creator;
		t->real_parent = creator;
		list_add_tail(&t->sibling, &creator->children);
		write_unlock_irq(&tasklist_lock);
	}
	live_tasks++;
	return t;
}

struct task_struct *create_thread_task(struct task_struct *creator, const TaskOptions &opts)
{
	struct task_struct *t = new_task(opts);
	t->tgid = creator->tgid;
	t->group_leader = creator->group_leader;
	write_lock_irq(&tasklist_lock);
	t->parent = creator->parent.raw();
	t->real_parent = creator->real_parent.raw();
	if (t->parent.raw())
		get_task_struct(t->parent.raw());	// the parent link's reference
	write_unlock_irq(&tasklist_lock);
	t->compat = creator->compat;
	t->mm = creator->mm;
	if (t->mm)
		t->mm->mm_users++;
	t->cred = get_cred(creator->cred);
	t->sighand = creator->sighand;
	if (t->sighand)
		t->sighand->count++;
	t->signal = creator->signal;
	t->signal->count++;
	join_thread_group(t);
	inherit_scheduling(t, creator);
	live_tasks++;
	return t;
}

namespace {

// A thread of p's process that is not exiting, or null.
struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node)
		if (!(READ_ONCE(t->flags) & PF_EXITING))
			return t;
	return nullptr;
}

// Who takes the orphans of father. Called with tasklist_lock held for
// writing.
struct task_struct *find_new_reaper(struct task_struct *father)
{
	struct task_struct *reaper = find_alive_thread(father);
	if (reaper)
		return reaper;
	struct task_struct *init = init_task();
	for (struct task_struct *a = father->real_parent.raw(); a && a != init; a = a->real_parent.raw()) {
		if (!a->signal->is_child_subreaper)
			continue;
		if ((reaper = find_alive_thread(a)))
			return reaper;
	}
	return init;
}

} // namespace

struct task_struct *init_task()
{
	static struct task_struct *init = [] {
		struct task_struct *t = new task_struct{};
		t->pid = t->tgid = 1;
		t->group_leader = t;
		strncpy(t->comm, "init", TASK_COMM_LEN - 1);
		t->static_prio = DEFAULT_PRIO;
		spin_lock_init(&t->alloc_lock);
		INIT_LIST_HEAD(&t->children);
		INIT_LIST_HEAD(&t->sibling);
		INIT_LIST_HEAD(&t->thread_node);
		t->mm = new mm_struct{1};
		t->cred = prepare_cred(nullptr);
		t->sighand = new_sighand(nullptr);
		t->signal = new_signal();
		join_thread_group(t);
		t->usage = 1;	// never freed
		t->host = new TaskHost;
		t->host->anonymous = true;
		std::lock_guard<std::mutex> guard(task_table().mutex);
		task_table().by_pid[1] = t;
		return t;
	}();
	return init;
}

void exit_task_links(struct task_struct *t)
{
	struct task_struct *init = init_task();
	std::vector<struct task_struct *> old_links;	// parent references to drop
	unsigned long flags;
	local_irq_save(flags);
	write_lock(&tasklist_lock);
	task_lock(t);
	t->flags |= PF_EXITING;
	task_unlock(t);
	struct task_struct *reaper = find_new_reaper(t);
	struct task_struct *child, *next;
	list_for_each_entry_safe(child, next, &t->children, sibling) {
		struct task_struct *thread;
		spin_lock(&child->sighand->siglock);
		list_for_each_entry(thread, &child->signal->thread_head, thread_node) {
			if (thread->real_parent.raw() != t)
				continue;
			get_task_struct(reaper);
			thread->real_parent = reaper;
			thread->parent = reaper;
			old_links.push_back(t);
		}
		spin_unlock(&child->sighand->siglock);
		list_move_tail(&child->sibling, &reaper->children);
	}
	// Nobody waits for the exit status: the task leaves its parent's
	// children at once.
	list_del_init(&t->sibling);
	write_unlock(&tasklist_lock);
	local_irq_restore(flags);
	(void)init;
	for (struct task_struct *old : old_links)
		put_task_struct(old);
}

TaskBinding::TaskBinding(struct task_struct *task) : previous_(tls_current)
{
	tls_current = task;
}

TaskBinding::~TaskBinding()
{
	tls_current = previous_;
}

struct task_struct *bound_task()
{
	return tls_current;
}

struct task_struct *find_task_by_pid(pid_t pid)
{
	std::lock_guard<std::mutex> guard(task_table().mutex);
	auto it = task_table().by_pid.find(pid);
	return it == task_table().by_pid.end() ? nullptr : it->second;
}

size_t live_task_count()
{
	return live_tasks.load();
}

// The clock changed speed: parked sleepers with a deadline recompute the
// host instant they wait for. The new clock was published before; a sleeper
// announces its park with an exchange, which reads what the exchange here
// wrote when it comes later, so each sleeper either reads the new clock or
// is woken here.
void retime_sleepers()
{
	std::lock_guard<std::mutex> guard(task_table().mutex);
	for (auto &[pid, t] : task_table().by_pid)
		unpark(t->host);
}

void run_in_irq(const std::function<void()> &fn)
{
	unsigned long flags = arch_local_irq_save();
	irq_enter();
	fn();
	irq_exit();
	arch_local_irq_restore(flags);
}

} // namespace kmodel

struct task_struct *get_current(void)
{
	struct task_struct *t = kmodel::tls_current;
	return t ? t : kmodel::anonymous_task();
}

namespace kmodel {
namespace {

// The last reference went a grace period ago: no reader of a parent link
// can still see the task.
void free_task(struct task_struct *t)
{
	if (t->sighand && t->sighand->count.fetch_sub(1) == 1)
		delete t->sighand;
	if (t->signal && t->signal->count.fetch_sub(1) == 1)
		delete t->signal;
	if (t->mm && t->mm->mm_users.fetch_sub(1) == 1)
		delete t->mm;
	put_cred(t->cred);
	if (t->io_context && atomic_long_dec_and_test(&t->io_context->refcount))
		delete t->io_context;
	delete t->host;
	delete t;
}

void free_task_rcu(struct rcu_head *head)
{
	free_task(container_of(head, struct task_struct, rcu));
}

} // namespace
} // namespace kmodel

DEFINE_RWLOCK(tasklist_lock);

void task_rcu_ptr::check() const
{
	if (rcu_read_lock_held() || lock_is_held(&tasklist_lock.dep_map))
		return;
	struct task_struct *t = current;
	kmodel::report("lockdep",
		       "WARNING: suspicious RCU usage: %s/%d follows a task's parent link without rcu_read_lock or "
		       "tasklist_lock",
		       t->comm, t->pid);
}

void put_task_struct(struct task_struct *t)
{
	if (t->usage.fetch_sub(1) != 1)
		return;
	{
		std::lock_guard<std::mutex> guard(kmodel::task_table().mutex);
		kmodel::task_table().by_pid.erase(t->pid);
	}
	if (!t->host->anonymous)
		kmodel::live_tasks--;
	// A task that never exited (never bound to a thread of its own) leaves
	// the tree now.
	unsigned long flags;
	local_irq_save(flags);
	write_lock(&tasklist_lock);
	list_del_init(&t->sibling);
	write_unlock(&tasklist_lock);
	local_irq_restore(flags);
	kmodel::leave_thread_group(t);
	// The parent's own free waits for a grace period in turn, so a reader
	// that reached this task can still follow its link.
	if (struct task_struct *parent = t->parent.raw())
		put_task_struct(parent);
	// A host thread's own task goes as that thread ends; nothing can walk
	// to it by then.
	if (t->host->anonymous)
		kmodel::free_task(t);
	else
		call_rcu(&t->rcu, kmodel::free_task_rcu);
}

// Out-of-range values are ignored, not clamped, as in the kernel.
void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < MIN_NICE || nice > MAX_NICE)
		return;
	p->static_prio = NICE_TO_PRIO((int)nice);
}

void set_task_comm(struct task_struct *p, const char *name)
{
	task_lock(p);
	strncpy(p->comm, name, TASK_COMM_LEN - 1);
	p->comm[TASK_COMM_LEN - 1] = '\0';
	task_unlock(p);
}

char *get_task_comm(char *buf, size_t len, struct task_struct *p)
{
	task_lock(p);
	snprintf(buf, len, "%s", p->comm);
	task_unlock(p);
	return buf;
}

pid_t task_pid_nr(struct task_struct *p)
{
	return p->pid;
}

static int task_nice_ioclass(const struct task_struct *p)
{
	if (p->policy == SCHED_IDLE)
		return IOPRIO_CLASS_IDLE;
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		return IOPRIO_CLASS_RT;
	return IOPRIO_CLASS_BE;
}

int __get_task_ioprio(struct task_struct *p)
{
	if (p != current)
		lockdep_assert_held(&p->alloc_lock);
	if (!p->io_context)
		return 0;
	int prio = p->io_context->ioprio;
	if (IOPRIO_PRIO_CLASS(prio) != IOPRIO_CLASS_NONE)
		return prio;
	int level = (p->static_prio - MAX_RT_PRIO) / 5;
	if (level >= 8)
		return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
	return IOPRIO_PRIO_VALUE(task_nice_ioclass(p), level);
}

int set_task_ioprio(struct task_struct *p, int ioprio)
{
	int err = 0;
	task_lock(p);
	if (p->flags & PF_EXITING) {
		err = -ESRCH;
	} else {
		if (!p->io_context)
			p->io_context = kmodel::new_io_context(0);
		p->io_context->ioprio = (unsigned short)ioprio;
	}
	task_unlock(p);
	return err;
}

void preempt_disable(void)
{
	current->preempt_count++;
}

void preempt_enable(void)
{
	struct task_struct *t = current;
	if (--t->preempt_count < 0) {
		kmodel::report("bug", "preempt count underflow in %s/%d", t->comm, t->pid);
		t->preempt_count = 0;
	}
}

void irq_enter(void)
{
	current->preempt_count += HARDIRQ_OFFSET;
}

void irq_exit(void)
{
	current->preempt_count -= HARDIRQ_OFFSET;
}

void local_bh_disable(void)
{
	current->preempt_count += SOFTIRQ_OFFSET;
}

void local_bh_enable(void)
{
	current->preempt_count -= SOFTIRQ_OFFSET;
}

void __might_sleep(const char *file, int line)
{
	struct task_struct *t = current;
	if (!t->preempt_count && !t->irqs_off)
		return;
	kmodel::report("might_sleep",
		       "BUG: sleeping function called from invalid context at %s:%d in_atomic(): %d, irqs_disabled(): %d, in_interrupt(): %d, pid: %d, name: %s",
		       file, line, t->preempt_count != 0, t->irqs_off,
		       (t->preempt_count & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK)) != 0, t->pid, t->comm);
}

static void check_schedule_context(struct task_struct *t)
{
	if (t->preempt_count || t->irqs_off)
		kmodel::report("might_sleep", "BUG: scheduling while atomic: %s/%d/0x%08x", t->comm, t->pid,
			       t->preempt_count);
}

// Sleeps until woken, a signal ends an interruptible sleep, or the model
// clock reaches deadline (0: none). Returns false on timeout.
//
// A waker turns the sleeping state into TASK_RUNNING with one atomic step
// and then reads the park word; the sleeper sets the park word and then
// reads its state again. Both are sequentially consistent, so either the
// sleeper sees TASK_RUNNING and does not park, or the waker sees the park
// word and wakes the thread.
static bool sleep_until(struct task_struct *t, u64 deadline)
{
	kmodel::TaskHost *host = t->host;
	struct OffRunQueue {
		struct task_struct *t;
		~OffRunQueue() { t->on_rq.store(1); }
	} off_rq{t};
	for (;;) {
		long state = t->__state.load();
		if (state == TASK_RUNNING)
			return true;
		if (signal_pending_state(state, t)) {
			if (t->__state.compare_exchange_strong(state, TASK_RUNNING))
				return true;
			continue;
		}
		if (deadline && kmodel::model_now_ns() >= deadline) {
			// A waker that got here first wins: then it was a wake-up.
			if (t->__state.compare_exchange_strong(state, TASK_RUNNING))
				return false;
			continue;
		}
		t->on_rq.store(0);
		host->parked.exchange(1);
		if (t->__state.load() != state) {
			host->parked.store(0);
			continue;
		}
		struct timespec ts, *timeout = nullptr;
		if (deadline) {
			auto at = kmodel::host_time_of(deadline).time_since_epoch();
			auto secs = std::chrono::duration_cast<std::chrono::seconds>(at);
			ts.tv_sec = (time_t)secs.count();
			ts.tv_nsec = (long)std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count();
			timeout = &ts;
		}
		kmodel::futex(&host->parked, FUTEX_WAIT_BITSET_PRIVATE, 1, timeout);
		host->parked.store(0);
	}
}

void schedule(void)
{
	struct task_struct *t = current;
	check_schedule_context(t);
	sleep_until(t, 0);
}

// Timeouts beyond this many jiffies (about 146 years) have no deadline;
// the model clock in nanoseconds could not represent it.
static const long schedule_timeout_unbounded = (long)(UINT64_MAX / 4 / (NSEC_PER_SEC / HZ));

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	struct task_struct *t = current;
	check_schedule_context(t);
	if (timeout < 0)
		timeout = 0;
	const u64 ns_per_jiffy = NSEC_PER_SEC / HZ;
	u64 start = kmodel::model_now_ns();
	if (timeout >= schedule_timeout_unbounded) {
		sleep_until(t, 0);
		long slept = (long)((kmodel::model_now_ns() - start) / ns_per_jiffy);
		return std::max(timeout - slept, 0L);
	}
	u64 deadline = start + (u64)timeout * ns_per_jiffy + 1;
	if (!sleep_until(t, deadline))
		return 0;
	u64 now = kmodel::model_now_ns();
	return now >= deadline ? 0 : (long)((deadline - now) / ns_per_jiffy);
}

long schedule_timeout_interruptible(long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void io_schedule(void)
{
	schedule();
}

long io_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

int _cond_resched(void)
{
	might_sleep();
	std::this_thread::yield();
	return 0;
}

void yield(void)
{
	might_sleep();
	std::this_thread::yield();
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	long s = p->__state.load();
	do {
		if (!(s & (long)state))
			return 0;
	} while (!p->__state.compare_exchange_weak(s, TASK_RUNNING));
	kmodel::unpark(p->host);
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	return wake_up_state(p, TASK_NORMAL);
}

// Signals whose default action is to ignore them.
static bool sig_kernel_ignore(int sig)
{
	return sig == SIGCONT || sig == SIGCHLD || sig == SIGWINCH || sig == SIGURG;
}

// A signal the process ignores is discarded when sent: its handler is
// SIG_IGN, or SIG_DFL for a signal that is ignored by default.
static bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Whether p drops sig at once. A kernel thread takes only what it allows.
static bool sig_task_ignored(struct task_struct *p, int sig, int priv)
{
	__sighandler_t handler = p->sighand->action[sig - 1].sa.sa_handler;
	if (p->flags & PF_KTHREAD)
		return !(handler == SIG_KTHREAD || (handler == SIG_KTHREAD_KERNEL && priv));
	return sig_handler_ignored(handler, sig);
}

// Makes sig pending on t. Called with t's siglock held.
static void signal_pending_on(struct task_struct *t, int sig)
{
	t->pending.fetch_or(1ULL << (sig - 1));
	set_tsk_thread_flag(t, TIF_SIGPENDING);
}

// The process of p dies of sig as a whole: SIGKILL in every thread, each
// referenced into woken. Called with the siglock held.
static void zap_threads(struct task_struct *p, int exit_code, struct task_struct *except,
			std::vector<struct task_struct *> &woken)
{
	p->signal->flags |= SIGNAL_GROUP_EXIT;
	p->signal->group_exit_code = exit_code;
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		if (t == except)
			continue;
		signal_pending_on(t, SIGKILL);
		get_task_struct(t);
		woken.push_back(t);
	}
}

static void wake_signalled(std::vector<struct task_struct *> &woken, int sig)
{
	for (struct task_struct *t : woken) {
		wake_up_state(t, sig == SIGKILL ? TASK_INTERRUPTIBLE | TASK_WAKEKILL : TASK_INTERRUPTIBLE);
		put_task_struct(t);
	}
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	if (sig < 1 || sig > _NSIG_KERNEL)
		return -EINVAL;
	std::vector<struct task_struct *> woken;
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	if (!sig_task_ignored(p, sig, priv)) {
		if (sig == SIGKILL && !(p->flags & PF_KTHREAD)) {
			zap_threads(p, SIGKILL, nullptr, woken);
		} else {
			signal_pending_on(p, sig);
			get_task_struct(p);
			woken.push_back(p);
		}
	}
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	wake_signalled(woken, sig);
	return 0;
}

static void set_kthread_handler(int sig, __sighandler_t handler)
{
	struct task_struct *t = current;
	if (sig < 1 || sig > _NSIG_KERNEL)
		return;
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	t->sighand->action[sig - 1].sa.sa_handler = handler;
	if (handler == SIG_IGN)
		t->pending.fetch_and(~(1ULL << (sig - 1)));
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void allow_signal(int sig)
{
	set_kthread_handler(sig, SIG_KTHREAD);
}

void allow_kernel_signal(int sig)
{
	set_kthread_handler(sig, SIG_KTHREAD_KERNEL);
}

void disallow_signal(int sig)
{
	set_kthread_handler(sig, SIG_IGN);
}

void do_group_exit(int exit_code)
{
	struct task_struct *self = current;
	std::vector<struct task_struct *> woken;
	unsigned long flags;
	spin_lock_irqsave(&self->sighand->siglock, flags);
	if (!signal_group_exit(self->signal))
		zap_threads(self, exit_code, self, woken);
	spin_unlock_irqrestore(&self->sighand->siglock, flags);
	wake_signalled(woken, SIGKILL);
}

void set_child_subreaper(bool on)
{
	write_lock_irq(&tasklist_lock);
	current->signal->is_child_subreaper = on;
	write_unlock_irq(&tasklist_lock);
}

void flush_signals(struct task_struct *t)
{
	// Under siglock, as send_sig queues: a signal sent meanwhile is either
	// flushed whole or stays pending with its flag.
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	t->pending.store(0);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}
