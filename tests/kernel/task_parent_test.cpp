// The task tree: when a thread ends, the processes it forked get another
// parent (a live thread of its process, else the nearest subreaper above,
// else init), and a task's parent link may be followed only under
// rcu_read_lock or tasklist_lock, since a parent is freed once its
// children have left it.
#include "kernel/machine.h"
#include "kernel/process.h"
#include "kernel/sched.h"
#include "tests/common/expect_report.h"

#include <gtest/gtest.h>

#include <semaphore>

namespace {

struct Ancestry {
	pid_t parent = 0;
	std::string parent_comm;
	pid_t grandparent = 0;
};

// The parent and grandparent of current, walked as the kernel walks them.
Ancestry ancestry_of_current()
{
	Ancestry a;
	rcu_read_lock();
	struct task_struct *p = rcu_dereference(current->parent);
	if (p) {
		a.parent = p->pid;
		a.parent_comm = p->comm;
		struct task_struct *pp = rcu_dereference(p->parent);
		a.grandparent = pp ? pp->pid : 0;
	}
	rcu_read_unlock();
	return a;
}

} // namespace

TEST(TaskParent, OrphansGoToALiveThreadTheirSubreaperOrInit)
{
	struct Case {
		const char *name;
		bool top_is_subreaper;
		bool middle_has_another_thread;
		const char *new_parent;	// comm of the orphan's parent in the end
	} cases[] = {
		{"no subreaper", false, false, "init"},
		{"subreaper above", true, false, "top"},
		{"a thread of the forker's process lives on", true, true, "sibling"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::Machine machine;
		std::binary_semaphore before_taken{0}, forker_gone{0}, after_taken{0}, sibling_may_end{0};
		Ancestry before, after;
		kmodel::UserThreadRef orphan, sibling;
		auto top = machine.start_process(
			[&] {
				set_child_subreaper(c.top_is_subreaper);
				auto middle = kmodel::start_process(
					[&] {
						if (c.middle_has_another_thread)
							sibling = kmodel::start_thread(
								[&] {
									sibling_may_end.acquire();
									return 0;
								},
								"sibling");
						auto forker = kmodel::start_thread(
							[&] {
								orphan = kmodel::fork_process([&] {
									before = ancestry_of_current();
									before_taken.release();
									forker_gone.acquire();
									after = ancestry_of_current();
									after_taken.release();
									return 0;
								});
								before_taken.acquire();
								return 0;
							},
							"forker");
						return forker->join();
					},
					{.comm = "middle"});
				int rc = middle->join();
				// The forker and middle's main thread have ended.
				forker_gone.release();
				after_taken.acquire();
				return rc;
			},
			{.comm = "top"});
		EXPECT_EQ(top->join(), 0);
		EXPECT_EQ(orphan->join(), 0);
		sibling_may_end.release();
		if (sibling)
			sibling->join();
		EXPECT_EQ(before.parent_comm, "forker");
		EXPECT_EQ(after.parent_comm, c.new_parent);
		if (!strcmp(c.new_parent, "init")) {
			EXPECT_EQ(after.parent, 1);
		}
		orphan.reset();
		sibling.reset();
		machine.shutdown();
	}
}

TEST(TaskParent, ParentLinkFollowedWithoutProtectionIsReported)
{
	kmodel::Machine machine;
	auto p = machine.start_process([] {
		rcu_read_lock();
		struct task_struct *a = rcu_dereference(current->parent);
		rcu_read_unlock();
		read_lock(&tasklist_lock);
		struct task_struct *b = current->parent;
		read_unlock(&tasklist_lock);
		if (kmodel::report_count() || !a || a != b)
			return 1;
		struct task_struct *unprotected = current->parent;
		return unprotected == a ? 0 : 2;
	});
	EXPECT_EQ(p->join(), 0);
	EXPECT_EQ(take_reports_of("lockdep"), 1u);
}

// Walkers follow their ancestry under rcu_read_lock while the processes
// above them end and are freed; no walker meets a freed task (the
// sanitizer builds would catch one).
TEST(TaskParent, AncestryWalksUnderRcuSurviveParentsEndingMeanwhile)
{
	kmodel::Machine machine;
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0};
	std::vector<kmodel::UserThreadRef> walkers;
	std::mutex walkers_mutex;
	auto chains = machine.start_process([&] {
		for (int round = 0; round < 20; round++) {
			auto middle = kmodel::start_process([&] {
				auto walker = kmodel::fork_process([&] {
					// Every walk ends at the top of the tree, through
					// tasks whose names it reads. The walks are counted
					// sixteen at a time: twenty walkers adding to one
					// counter after every walk starve its reader under
					// ThreadSanitizer.
					for (long mine = 1; !stop.load(); mine++) {
						rcu_read_lock();
						int depth = 0;
						size_t names = 0;
						for (struct task_struct *t = current; t && depth < 16;
						     t = rcu_dereference(t->parent), depth++)
							names += strnlen(t->comm, TASK_COMM_LEN);
						rcu_read_unlock();
						if (depth >= 16 || !names)
							return 1;
						if (mine % 16 == 0)
							walks += 16;
					}
					return 0;
				});
				std::lock_guard<std::mutex> guard(walkers_mutex);
				walkers.push_back(walker);
				return 0;
			});
			middle->join();
		}
		return 0;
	});
	EXPECT_EQ(chains->join(), 0);
	while (walks.load() < 1000)
		std::this_thread::yield();
	stop = true;
	for (auto &w : walkers)
		EXPECT_EQ(w->join(), 0);
	walkers.clear();
	machine.shutdown();
}
