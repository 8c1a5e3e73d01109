// Kernel function registration: the agent hands in the addresses of
// blk_mq_submit_bio and __get_task_ioprio; only the entry point of the very
// function named is kept, and a hooked multi-queue disk passes its bios on
// through the registered one.
#include "tests/driver/service_session.h"
#include "kernel/kallsyms.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "driver/kfc.h"

namespace {

using Lines = std::vector<std::string>;
using ztk_test::kBS;

// A function of its own whose name merely contains the expected ones.
extern "C" void blk_mq_submit_bio_list_test(struct bio *) {}
// The lookalike above begins with the expected name and this one has it in the middle, so a check
// by prefix or a search for the name would let one through.
extern "C" int x__get_task_ioprio_test(struct task_struct *) { return 0; }

// Prints the address the way the driver's message does: %ps gives the bare name, %pS adds the
// offset, and an address with no symbol comes out alike on both sides.
std::string sym(const char *fmt, unsigned long addr)
{
	char buf[256];
	ksnprintf(buf, sizeof(buf), fmt, (void *)addr);
	return buf;
}

struct Command {
	const char *name;
	unsigned int cmd;
	unsigned long good;		// the function's entry point
	unsigned long other;		// some other kernel function
	unsigned long lookalike;	// a function whose name contains the expected one
	// A function, so that the driver's pointer is read at the moment of the check and not when the
	// table is built.
	std::function<unsigned long()> stored;
	std::string copy_failed, zero, mismatch_prefix, expected_suffix, stored_message;
};

class KfnRegTest : public ztk_test::ServiceSessionTest {
protected:
	void SetUp() override
	{
		ztk_test::ServiceSessionTest::SetUp();
		// Registered so that the lookalikes resolve to their names; without a symbol they would be
		// refused for that reason and prove nothing about the comparison.
		KALLSYMS_ADD(blk_mq_submit_bio_list_test);
		KALLSYMS_ADD(x__get_task_ioprio_test);
	}
	// The command's result as the agent sees it (the negated errno on failure).
	int send(unsigned int cmd, unsigned long value)
	{
		return run_agent([&] {
			ztk::ControlDevice control;
			if (control.open())
				return -100;
			// The ioctl takes a pointer to the address, so the value is put in the agent's own
			// memory first.
			unsigned long addr = value;
			return control.ioctl(cmd, &addr);
		});
	}
	// Passes the argument through unchanged, which lets a test hand the driver a pointer that
	// cannot be read. -100 marks a failed open and is no result the tests expect.
	int send_from(unsigned int cmd, unsigned long argument)
	{
		return run_agent([&] {
			ztk::ControlDevice control;
			if (control.open())
				return -100;
			return control.ioctl(cmd, argument);
		});
	}
};

std::vector<Command> commands()
{
	return {
		{"SetDefaultRequestFnAbs", SetDefaultRequestFnAbs, (unsigned long)&blk_mq_submit_bio,
		 (unsigned long)&submit_bio, (unsigned long)&blk_mq_submit_bio_list_test,
		 [] { return (unsigned long)default_request_fn; },
		 "ztk: ERROR: could not copy default_request_fn_addr from user space.",
		 "ztk: ERROR: invalid default request function address", "ztk: ERROR: invalid default request fn (",
		 ") instead of (blk_mq_submit_bio)", "ztk: INFO: setting default request function"},
		{"SetGetTaskIoprioFn", SetGetTaskIoprioFn, (unsigned long)&__get_task_ioprio,
		 (unsigned long)&blk_mq_submit_bio, (unsigned long)&x__get_task_ioprio_test,
		 [] { return (unsigned long)get_task_ioprio_ptr; },
		 "ztk: ERROR: could not copy get_task_ioprio_addr from user space.",
		 "ztk: ERROR: invalid __get_task_ioprio function address", "ztk: ERROR: invalid get_task_ioprio fn (",
		 ") instead of (__get_task_ioprio)", "ztk: INFO: setting get_task_ioprio function"},
	};
}

TEST_F(KfnRegTest, OnlyTheEntryPointOfTheNamedFunctionIsKept)
{
	// An address of data, which belongs to no function.
	static int not_code;
	for (const Command &c : commands()) {
		SCOPED_TRACE(c.name);
		// Each command also refuses a real function that is not its own; for SetGetTaskIoprioFn
		// this is blk_mq_submit_bio, which the other command accepts. good + 1 resolves to the
		// right name with an offset of 1, so comparing names is not enough.
		struct Refused {
			const char *what;
			unsigned long addr;
			int result;
			std::string message;
		} refused[] = {
			{"zero", 0, -22, c.zero},
			{"other function", c.other, -22, c.mismatch_prefix + sym("%ps", c.other) + c.expected_suffix},
			{"name containing it", c.lookalike, -22,
			 c.mismatch_prefix + sym("%ps", c.lookalike) + c.expected_suffix},
			{"inside the function", c.good + 1, -22,
			 c.mismatch_prefix + sym("%pS", c.good + 1) + c.expected_suffix},
			{"no symbol", (unsigned long)&not_code, -22,
			 c.mismatch_prefix + sym("%ps", (unsigned long)&not_code) + c.expected_suffix},
		};
		for (const Refused &r : refused) {
			SCOPED_TRACE(r.what);
			kmodel::log_clear();
			EXPECT_EQ(send(c.cmd, r.addr), r.result);
			EXPECT_EQ(driver_lines(), Lines{r.message});
			EXPECT_EQ(c.stored(), 0ul) << "nothing stored";
		}
		kmodel::log_clear();
		// A failed copy has its own result, -12 (-ENOMEM), unlike the -22 (-EINVAL) of a refused
		// address.
		EXPECT_EQ(send_from(c.cmd, (unsigned long)kmodel::unmapped_user_address()), -12);
		EXPECT_EQ(driver_lines(), Lines{c.copy_failed});

		kmodel::log_clear();
		EXPECT_EQ(send(c.cmd, c.good), 0);
		EXPECT_EQ(c.stored(), c.good);
		EXPECT_EQ(send(c.cmd, c.good), 0) << "a second registration replaces the first";
		EXPECT_EQ(send(c.cmd, c.other), -22);
		EXPECT_EQ(c.stored(), c.good) << "a refused address leaves the registered one";
		Lines log = driver_lines();
		// Two registrations and one refusal since the log was cleared, one line each.
		ASSERT_EQ(log.size(), 3u);
		EXPECT_EQ(log[0], c.stored_message);
		EXPECT_EQ(log[1], c.stored_message);
	}
}

TEST_F(KfnRegTest, AHookedMultiQueueDiskPassesBiosOnOnlyOnceTheEntryPointIsRegistered)
{
	put_medium(40 * kBS, fill('o'));
	put_medium(41 * kBS, fill('p'));
	ASSERT_EQ(default_request_fn, nullptr) << "nothing registered after the load";

	struct cow_session *cs = start();
	ASSERT_NE(cs, nullptr) << machine().log_text();
	EXPECT_EQ(sda_->disk()->fops->submit_bio, cow_request);
	kmodel::log_clear();
	// Nowhere to pass the copy's read: the disk's interception ends, and
	// the read and the write reach the request queue.
	ASSERT_EQ(io(REQ_OP_WRITE, 40 * kBS, fill('w')), BLK_STS_OK);
	EXPECT_EQ(driver_lines(), Lines{"ztk: ERROR: failed to get default request fn for device, incrementals would fail"});
	EXPECT_EQ(sda_->disk()->fops, orig_fops_);
	EXPECT_EQ(sda_->read_bytes(ztk_test::kPart1 + 40 * kBS, kBS), fill('w'));
	ASSERT_EQ(io(REQ_OP_WRITE, 42 * kBS, fill('x')), BLK_STS_OK);
	EXPECT_EQ(driver_lines().size(), 1u) << "later bios no longer come to the driver";
	// Copies still queued are completed by hand before the session is stopped.
	while (struct bio *copy = dequeue_bio(cs->thread_info))
		bio_endio(copy);
	stop_and_put(cs);

	ASSERT_EQ(send(SetDefaultRequestFnAbs, (unsigned long)&blk_mq_submit_bio), 0);
	// The first session ended with the interception gone, so a new one is started once the
	// function is in place.
	cs = start();
	ASSERT_NE(cs, nullptr) << machine().log_text();
	kmodel::log_clear();
	ASSERT_EQ(io(REQ_OP_WRITE, 41 * kBS, fill('W')), BLK_STS_OK);
	EXPECT_EQ(driver_lines(), Lines{});
	EXPECT_EQ(sda_->disk()->fops->submit_bio, cow_request) << "still hooked";
	EXPECT_EQ(sda_->read_bytes(ztk_test::kPart1 + 41 * kBS, kBS), fill('W'));
	struct bio *copy = dequeue_bio(cs->thread_info);
	ASSERT_NE(copy, nullptr) << "the old block was copied first";
	// Looked at before bio_endio(), after which the bio and its page may be gone. 'p' is what the
	// block held before 'W' was written.
	EXPECT_EQ(std::string((const char *)page_address(copy->bi_io_vec[0].bv_page), kBS), fill('p'));
	bio_endio(copy);
	stop_and_put(cs);
}

} // namespace
