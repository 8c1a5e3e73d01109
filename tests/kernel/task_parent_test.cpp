// A task's parent link holds a reference for the task's whole life, so the
// chain of ancestors stays readable after an ancestor's thread has ended and
// been joined (the driver walks it to find a task's ancestry).
#include "kernel/machine.h"
#include "kernel/process.h"
#include "kernel/sched.h"

#include <gtest/gtest.h>

#include <semaphore>

TEST(TaskParent, AncestorsStayReadableAfterTheyEnded)
{
	kmodel::Machine machine;
	std::binary_semaphore middle_joined{0};
	pid_t top_pid = 0, middle_pid = 0;
	std::string seen_top, seen_middle;
	kmodel::UserThreadRef grandchild;

	auto top = machine.start_process(
		[&] {
			top_pid = current->pid;
			auto middle = kmodel::start_process(
				[&] {
					middle_pid = current->pid;
					grandchild = kmodel::start_process(
						[&] {
							middle_joined.acquire();
							struct task_struct *p = current->parent;
							seen_middle = p ? p->comm : "";
							EXPECT_EQ(p ? p->pid : 0, middle_pid);
							struct task_struct *pp = p ? p->parent : nullptr;
							seen_top = pp ? pp->comm : "";
							EXPECT_EQ(pp ? pp->pid : 0, top_pid);
							return 0;
						},
						{.comm = "grandchild"});
					return 0;
				},
				{.comm = "middle"});
			return middle->join();
		},
		{.comm = "top"});
	EXPECT_EQ(top->join(), 0);
	middle_joined.release();
	EXPECT_EQ(grandchild->join(), 0);
	EXPECT_EQ(seen_middle, "middle");
	EXPECT_EQ(seen_top, "top");
	grandchild.reset();
	machine.shutdown();
}
