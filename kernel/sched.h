// Tasks, contexts and scheduling. Every host thread that runs kernel code
// is bound to a task_struct; current names it. Sleeping goes through
// set_current_state()/schedule() and waking through wake_up_process().
#pragma once
#include "kernel/atomic.h"
#include "kernel/debug.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/rcupdate.h"

#define TASK_COMM_LEN 16

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_WAKEKILL 0x0100
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
// Sleeps through every signal but a fatal one.
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_IO_WORKER 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_KSWAPD 0x00020000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_LOCAL_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000

#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define MAX_RT_PRIO 100
#define DEFAULT_PRIO 120
#define MIN_NICE -20
#define MAX_NICE 19
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

// Thread flags.
#define TIF_SIGPENDING 2

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// preempt_count layout as in the kernel.
#define PREEMPT_OFFSET 0x00000001
#define SOFTIRQ_OFFSET 0x00000100
#define HARDIRQ_OFFSET 0x00010000
#define NMI_OFFSET 0x00100000
#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x00f00000

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_CLASS_NONE 0
#define IOPRIO_CLASS_RT 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_CLASS_INVALID 7
#define IOPRIO_PRIO_VALUE(cls, level) ((unsigned short)(((cls) << IOPRIO_CLASS_SHIFT) | (level)))
#define IOPRIO_PRIO_CLASS(prio) (((prio) >> IOPRIO_CLASS_SHIFT) & 0x7)
#define IOPRIO_PRIO_LEVEL(prio) ((prio) & 0x7)

#define _NSIG_KERNEL 64

struct files_struct;
struct cred;
struct bio_list;
struct callback_head;
struct blk_plug;
struct module;

struct io_context {
	atomic_long_t refcount;
	unsigned short ioprio;
};

struct k_sigaction {
	struct sigaction sa;	// sa.sa_handler: SIG_DFL, SIG_IGN or a handler
};

// Signal handlers shared by the threads of one process.
struct sighand_struct {
	std::atomic<int> count;
	spinlock_t siglock;
	struct k_sigaction action[_NSIG_KERNEL];
};

#define SIGNAL_GROUP_EXIT 0x00000004	// the process is exiting as a whole

// What the threads of one process share besides their handlers.
struct signal_struct {
	std::atomic<int> count;		// threads that reference it
	struct list_head thread_head;	// the threads (thread_node), under siglock
	unsigned int flags;		// SIGNAL_*, under siglock
	int group_exit_code;
	bool is_child_subreaper;	// orphans below it come to it, under tasklist_lock
};
static inline bool signal_group_exit(const struct signal_struct *sig) { return sig->flags & SIGNAL_GROUP_EXIT; }

// Kernel threads ignore every signal (their handlers are SIG_IGN) except
// those they allow: SIG_KTHREAD from anyone, SIG_KTHREAD_KERNEL only when
// the kernel sends it (send_sig with priv).
#define SIG_KTHREAD ((__sighandler_t)2)
#define SIG_KTHREAD_KERNEL ((__sighandler_t)3)

// Guards the task tree (parents, children) and its writers; readers of a
// task's parent hold it for reading or are inside rcu_read_lock.
extern rwlock_t tasklist_lock;

// A task's link to its parent. A parent can exit at any time: its
// children then get another parent and it is freed a grace period later,
// so the link may be followed only inside rcu_read_lock or with
// tasklist_lock held; any other read is reported, as the kernel's RCU
// checking reports it. Written under tasklist_lock.
class task_rcu_ptr {
public:
	operator struct task_struct *() const
	{
		check();
		return p_.load(std::memory_order_acquire);
	}
	struct task_struct *operator->() const { return *this; }
	task_rcu_ptr &operator=(struct task_struct *t)
	{
		p_.store(t, std::memory_order_release);
		return *this;
	}
	// Without the check: for the task tree's own writers.
	struct task_struct *raw() const { return p_.load(std::memory_order_acquire); }

private:
	void check() const;
	std::atomic<struct task_struct *> p_{nullptr};
};
static inline struct task_struct *__rcu_dereference(const task_rcu_ptr &p) { return p; }

// A process's user address space, shared by its threads. Kernel threads
// have none: user copies fail in them.
struct mm_struct {
	std::atomic<int> mm_users;
};

namespace kmodel { struct TaskHost; }

struct task_struct {
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	unsigned int flags;			// PF_*, guarded by alloc_lock for others
	unsigned long thread_flags;		// TIF_*
	std::atomic<long> __state;
	std::atomic<int> on_rq{1};		// 0 while parked in schedule()
	int static_prio;
	int policy;
	task_rcu_ptr parent;			// who gets told of our exit; referenced while it is
	task_rcu_ptr real_parent;		// (another task after it exits)
	struct list_head children;		// processes forked by this thread, under tasklist_lock
	struct list_head sibling;		// in the parent's children
	struct task_struct *group_leader;
	struct signal_struct *signal;
	struct list_head thread_node;		// in signal->thread_head
	struct io_context *io_context;
	struct sighand_struct *sighand;
	std::atomic<unsigned long long> pending; // bit (sig - 1) per pending signal
	struct files_struct *files;
	struct mm_struct *mm;			// null in kernel threads
	const struct cred *cred;		// ids and capabilities (referenced)
	bool compat;				// a 32-bit task
	spinlock_t alloc_lock;			// task_lock()

	// Context of the CPU this task runs on (per task in the model).
	int preempt_count;
	bool irqs_off;

	// Held locks, for lock-order checking.
	const struct lockdep_map *held_locks[MAX_LOCK_DEPTH];
	int lockdep_depth;

	// Block layer: the submission lists and plug of the running submit_bio.
	struct bio_list *bio_list;
	struct blk_plug *plug;

	// task_work_add(): work for the way back to user space.
	struct callback_head *task_works = nullptr;
	struct rcu_head rcu;			// the deferred free

	std::atomic<int> usage;
	kmodel::TaskHost *host;
};

struct task_struct *get_current(void);
#define current get_current()

static inline void get_task_struct(struct task_struct *t) { t->usage.fetch_add(1); }
void put_task_struct(struct task_struct *t);

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }
static inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
void set_user_nice(struct task_struct *p, long nice);
void set_task_comm(struct task_struct *p, const char *name);
char *get_task_comm(char *buf, size_t len, struct task_struct *p);
pid_t task_pid_nr(struct task_struct *p);
// The task's I/O priority: 0 without an io_context; a class of none takes
// its class from the policy and its level from the nice value. For another
// task than current, task_lock(p) must be held.
int __get_task_ioprio(struct task_struct *p);
// Sets p's I/O priority (what ioprio_set does once the value is checked),
// giving p an io_context first if it has none. -ESRCH for an exiting task.
int set_task_ioprio(struct task_struct *p, int ioprio);

// Contexts.
static inline int preempt_count(void) { return current->preempt_count; }
void preempt_disable(void);
void preempt_enable(void);
#define in_irq() (preempt_count() & HARDIRQ_MASK)
#define in_softirq() (preempt_count() & SOFTIRQ_MASK)
#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_task() (!in_interrupt())
#define in_atomic() (preempt_count() != 0)
void irq_enter(void);
void irq_exit(void);
void local_bh_disable(void);
void local_bh_enable(void);

// Reports a sleeping call made where sleeping is not allowed.
void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

// Scheduling.
static inline void __set_current_state(long state) { current->__state.store(state); }
static inline void set_current_state(long state) { current->__state.store(state); }
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
int _cond_resched(void);
#define cond_resched() _cond_resched()
void yield(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);

// Signals.
static inline void set_tsk_thread_flag(struct task_struct *t, int flag) { set_bit(flag, &t->thread_flags); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) { clear_bit(flag, &t->thread_flags); }
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag) { return test_bit(flag, &t->thread_flags); }
static inline int signal_pending(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
// A SIGKILL is queued on the task.
static inline int __fatal_signal_pending(struct task_struct *p) { return (p->pending.load() >> (SIGKILL - 1)) & 1; }
static inline int fatal_signal_pending(struct task_struct *p) { return signal_pending(p) && __fatal_signal_pending(p); }
// Whether a pending signal ends a sleep in state: any signal ends an
// interruptible one, only SIGKILL a killable one.
static inline int signal_pending_state(long state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}
// Queues sig on the task (discarded when the process ignores it) and
// ends an interruptible sleep, and a killable one for SIGKILL. Returns 0.
// SIGKILL and SIGSTOP are discarded only when the handler table was set to
// SIG_IGN directly (as kernel code may); sys_sigaction refuses to.
// A SIGKILL to a user process is fatal to all of it: the process is marked
// exiting and SIGKILL is made pending in every thread. A kernel thread
// takes only the signals it allows.
int send_sig(int sig, struct task_struct *p, int priv);
void flush_signals(struct task_struct *t);
// Lets a kernel thread take sig (from anyone); disallow_signal ignores it
// again and drops it if pending.
void allow_signal(int sig);
void allow_kernel_signal(int sig);
void disallow_signal(int sig);
// The calling thread's process exits as a whole: every other thread gets
// SIGKILL pending and its waits end; the caller then leaves as it returns.
void do_group_exit(int exit_code);
// Makes current's process a subreaper: orphans below it come to it
// instead of to init (prctl PR_SET_CHILD_SUBREAPER).
void set_child_subreaper(bool on);

namespace kmodel {

struct UserIds;

struct TaskOptions {
	std::string comm = "task";
	bool kernel_thread = false;	// PF_KTHREAD
	bool compat = false;
	const UserIds *ids = nullptr;	// a process's ids; null: the creator's (root without one)
};

// A new process: its own thread group, sighand copied from the creator,
// parent = creator (the forking thread). No files table (the VFS adds it).
struct task_struct *create_process_task(struct task_struct *creator, const TaskOptions &opts);
// A new thread of creator's process: same tgid and sighand, and the
// creator's parent as its parent.
struct task_struct *create_thread_task(struct task_struct *creator, const TaskOptions &opts);

// What a thread's exit does to the task tree: the processes it forked go
// to another live thread of its process, else to the nearest subreaper
// above it, else to init; it leaves its parent's children and its
// process's threads.
void exit_task_links(struct task_struct *t);
// The init process (pid 1), reaper of the last resort.
struct task_struct *init_task();

// Binds the calling host thread to a task for the lifetime of the object.
class TaskBinding {
public:
	explicit TaskBinding(struct task_struct *task);
	~TaskBinding();
	TaskBinding(const TaskBinding &) = delete;
	TaskBinding &operator=(const TaskBinding &) = delete;

private:
	struct task_struct *previous_;
};

// The task bound to the calling thread, or null.
struct task_struct *bound_task();
struct task_struct *find_task_by_pid(pid_t pid);
// Live tasks (for leak checks at shutdown).
size_t live_task_count();

// Runs fn in interrupt context on the calling thread: hardirq count raised
// and interrupts off, as a completion handler runs.
void run_in_irq(const std::function<void()> &fn);

} // namespace kmodel
