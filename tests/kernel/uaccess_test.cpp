// User copies: good copies copy, bad addresses fail with the bytes not
// copied and the process goes on; every mechanism behaves the same.
#include "kernel/uaccess.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/process.h"
#include "kernel/vmalloc.h"
#include "tests/kernel/task_thread.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "tests/common/expect_report.h"
#include <sys/mman.h>

namespace {

// Runs each test body once per user-copy mechanism named by GetParam(). The choice of mechanism
// outlives the fixture object, so SetUp saves the one in force and TearDown puts it back.
class Uaccess : public testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		// Saved before the switch is tried, because TearDown runs even when SetUp skips or fails
		// and needs a name to restore.
		previous_ = kmodel::uaccess_mechanism();
		if (!kmodel::set_uaccess_mechanism(GetParam())) {
#if defined(__SANITIZE_THREAD__)
			if (std::string(GetParam()) == "fixup")
				GTEST_SKIP() << "ThreadSanitizer builds copy through the host kernel";
#endif
			// Fails instead of skipping, so that a host lacking a mechanism cannot silently drop
			// its tests; "fixup" under ThreadSanitizer is the one absence let through. Either exit
			// keeps the test body from running.
			GTEST_FAIL() << "user-copy mechanism " << GetParam() << " is not available on this host";
		}
	}
	void TearDown() override { kmodel::set_uaccess_mechanism(previous_); }

	// The copies act for a user process.
	kmodel::UserTaskScope process_;

private:
	std::string previous_;
};

// Yields 3, 10, 17 and so on, wrapping modulo 256 (index 37 gives 262, stored as 6). Neighbouring
// bytes differ, so a copy that lands a few bytes off shows up in memcmp.
std::vector<char> pattern(size_t n)
{
	std::vector<char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = char(i * 7 + 3);
	return v;
}

TEST_P(Uaccess, GoodCopiesCopyAcrossPages)
{
	kmodel::UserMapping user(3, PROT_READ | PROT_WRITE);
	// With 4096-byte pages this is 8292 bytes; from offset 50 they end 150 bytes into the third
	// page.
	std::vector<char> src = pattern(2 * PAGE_SIZE + 100), back(src.size());
	char __user *at = user.data() + 50;	// not page-aligned: spans three pages
	EXPECT_EQ(copy_to_user(at, src.data(), src.size()), 0u);
	EXPECT_EQ(memcmp(user.data() + 50, src.data(), src.size()), 0);
	EXPECT_EQ(copy_from_user(back.data(), at, back.size()), 0u);
	EXPECT_EQ(back, src);
	// A zero length counts as complete success, since the result is the number of bytes left over.
	EXPECT_EQ(copy_to_user(at, src.data(), 0), 0u);

	// Ordinary host memory of the process is user memory too.
	std::vector<char> heap(300, 0);
	EXPECT_EQ(copy_to_user(heap.data(), src.data(), heap.size()), 0u);
	EXPECT_EQ(memcmp(heap.data(), src.data(), heap.size()), 0);
}

TEST_P(Uaccess, BadAddressesFailWholeAndLeaveMemoryAlone)
{
	kmodel::UserMapping ro(1, PROT_READ), none(1, PROT_NONE);
	void __user *unmapped = kmodel::unmapped_user_address(2);
	std::vector<char> src = pattern(200);
	struct Case {
		const char *what;
		void __user *addr;
		// Selects the expected copy_from_user result only; copy_to_user and clear_user must fail
		// at each of these addresses.
		bool readable;
	} cases[] = {
		{"read-only", ro.user(), true},
		{"no access", none.user(), false},
		{"unmapped", unmapped, false},
		{"kernel half", (void __user *)0xffff888000000000UL, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The full length coming back means that not one byte was written.
		EXPECT_EQ(copy_to_user(c.addr, src.data(), src.size()), src.size());
		std::vector<char> dst(200, 'x');
		unsigned long left = copy_from_user(dst.data(), c.addr, dst.size());
		if (c.readable) {
			// The mapping still reads as zeros, while src begins with 3 and dst held 'x'. Zeros in
			// dst therefore show both that this read worked and that the write before it did not.
			EXPECT_EQ(left, 0u);
			EXPECT_EQ(dst, std::vector<char>(200, 0));	// the copy_to_user wrote nothing
		} else {
			EXPECT_EQ(left, dst.size());
			EXPECT_EQ(dst, std::vector<char>(200, 0));	// uncopied bytes are zeroed
		}
		EXPECT_EQ(clear_user(c.addr, 10), 10u);
	}
}

TEST_P(Uaccess, CopyStopsAtTheFirstBadPage)
{
	kmodel::UserMapping user(2, PROT_READ | PROT_WRITE);
	memset(user.data(), 'u', PAGE_SIZE);
	user.protect_page(1, PROT_NONE);
	// Forty bytes fit before page 1, so a 100-byte copy moves 40 and reports 60 left.
	char __user *at = user.data() + PAGE_SIZE - 40;
	std::vector<char> src = pattern(100);
	EXPECT_EQ(copy_to_user(at, src.data(), 100), 60u);
	EXPECT_EQ(memcmp(user.data() + PAGE_SIZE - 40, src.data(), 40), 0);

	std::vector<char> dst(100, 'x');
	EXPECT_EQ(copy_from_user(dst.data(), at, 100), 60u);
	EXPECT_EQ(memcmp(dst.data(), src.data(), 40), 0);
	// The 60 bytes that could not be read must be zeroed, leaving none of the 'x' filler behind.
	EXPECT_EQ(std::count(dst.begin() + 40, dst.end(), 0), 60);
}

TEST_P(Uaccess, FaultInForWritingStopsAtTheFirstPageThatCannotBeWrittenAndChangesNothing)
{
	kmodel::UserMapping user(4, PROT_READ | PROT_WRITE);
	std::vector<char> src = pattern(4 * PAGE_SIZE);
	memcpy(user.data(), src.data(), src.size());
	// Starting 100 bytes in and asking for 100 bytes less than four pages makes the range end
	// exactly at the end of the mapping.
	char __user *at = user.data() + 100;
	EXPECT_EQ(fault_in_writeable(at, 4 * PAGE_SIZE - 100), 0u);
	user.protect_page(2, PROT_READ);
	// Pages 0 and 1 pass, and everything from the start of page 2 is reported, including page 3
	// although it is writable: (4 pages - 100) - (2 pages - 100) = 2 pages.
	EXPECT_EQ(fault_in_writeable(at, 4 * PAGE_SIZE - 100), 2 * PAGE_SIZE);
	user.protect_page(2, PROT_NONE);
	EXPECT_EQ(fault_in_writeable(at, 4 * PAGE_SIZE - 100), 2 * PAGE_SIZE);
	// A range that begins in the bad page makes no progress, so its whole length comes back.
	EXPECT_EQ(fault_in_writeable(user.data() + 2 * PAGE_SIZE, 10), 10u);
	EXPECT_EQ(fault_in_writeable(at, 0), 0u);
	// Access must return before memcmp can read page 2. The comparison then shows that probing for
	// write access altered no byte.
	user.protect_page(2, PROT_READ | PROT_WRITE);
	EXPECT_EQ(memcmp(user.data(), src.data(), src.size()), 0);

	kmodel::UserMapping ro(1, PROT_READ);
	void *kernel = kmalloc(64, GFP_KERNEL);
	EXPECT_EQ(fault_in_writeable(ro.data(), 64), 64u);
	EXPECT_EQ(fault_in_writeable((char __user *)kmodel::unmapped_user_address(), 64), 64u);
	EXPECT_EQ(fault_in_writeable((char __user *)kernel, 64), 64u) << "kernel memory is no user memory";
	kfree(kernel);
}

TEST_P(Uaccess, ScalarsStringsAndDuplicates)
{
	kmodel::UserMapping user(2, PROT_READ | PROT_WRITE);
	u64 __user *slot = reinterpret_cast<u64 *>(user.data());
	EXPECT_EQ(put_user(0x1122334455667788ULL, slot), 0);
	u64 v = 0;
	EXPECT_EQ(get_user(v, slot), 0);
	EXPECT_EQ(v, 0x1122334455667788ULL);
	auto *bad = static_cast<u32 __user *>(kmodel::unmapped_user_address());
	u32 w = 5;
	EXPECT_EQ(get_user(w, bad), -EFAULT);
	// A failed get_user clears its destination, so the earlier 5 must be gone.
	EXPECT_EQ(w, 0u);
	EXPECT_EQ(put_user(w, bad), -EFAULT);

	// A string that ends just before the inaccessible page, and one that runs into it.
	char *end = user.data() + 2 * PAGE_SIZE - 6;
	// The word and its terminator take five of the last six bytes of the mapping; the 'x' after
	// them takes the sixth and must not be counted.
	memcpy(end, "snap", 5);
	memcpy(end + 5, "x", 1);
	user.protect_page(1, PROT_READ);
	char buf[32];
	// The result is the string's length without its terminator, here 4. When the limit of 3 is
	// reached first, the result is the limit.
	EXPECT_EQ(strncpy_from_user(buf, end, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "snap");
	EXPECT_EQ(strncpy_from_user(buf, end, 3), 3);
	user.protect_page(1, PROT_NONE);
	// These three bytes end page 0 with no terminator, so the search for one enters page 1 and
	// yields -EFAULT, not a short length.
	memcpy(user.data() + PAGE_SIZE - 3, "abc", 3);
	EXPECT_EQ(strncpy_from_user(buf, user.data() + PAGE_SIZE - 3, sizeof(buf)), -EFAULT);

	// The same bytes can be duplicated because the length is explicit and stops at the page end; a
	// length of 4 would need the first byte of page 1. Failure comes back as an error pointer, and
	// a good copy is freed with kfree.
	void *dup = memdup_user(user.data() + PAGE_SIZE - 3, 3);
	ASSERT_FALSE(IS_ERR(dup));
	EXPECT_EQ(memcmp(dup, "abc", 3), 0);
	kfree(dup);
	EXPECT_EQ(PTR_ERR(memdup_user(user.data() + PAGE_SIZE - 3, 4)), -EFAULT);
}

TEST_P(Uaccess, InjectedFailureAndSleepingContext)
{
	kmodel::UserMapping user(1, PROT_READ | PROT_WRITE);
	char buf[16] = "kernel";
	{
		// The rule fires once: the first copy fails whole, the second passes, and failures() stays
		// at 1.
		kmodel::fault::Scoped rule({.site = "uaccess", .times = 1});
		EXPECT_EQ(copy_to_user(user.user(), buf, sizeof(buf)), sizeof(buf));
		EXPECT_EQ(copy_to_user(user.user(), buf, sizeof(buf)), 0u);
		EXPECT_EQ(rule.failures(), 1);
	}
	EXPECT_STREQ(user.data(), "kernel");
	// Copying with a spinlock held still moves the data; the single might_sleep report is what
	// marks the context as wrong.
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	EXPECT_EQ(copy_from_user(buf, user.user(), sizeof(buf)), 0u);
	spin_unlock(&lock);
	EXPECT_EQ(take_reports_of("might_sleep"), 1u);
}

// Kernel memory lies outside every process's reach, whatever the host
// could copy: a kernel address given as a user one fails whole.
TEST_P(Uaccess, KernelAddressesAreNotUserMemory)
{
	char small_buf[64] = {};
	void *kmem = kmalloc(100, GFP_KERNEL);
	void *large = kmalloc(3 * PAGE_SIZE, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	void *vmem = vzalloc(2 * PAGE_SIZE);
	ASSERT_TRUE(kmem && large && page && vmem);
	// Addresses in the middle of an object stand beside starting addresses, so recognising only
	// the pointer an allocator returned is not enough.
	struct Case {
		const char *name;
		void *addr;
	} cases[] = {
		{"kmalloc", kmem},
		{"inside a kmalloc object", static_cast<char *>(kmem) + 50},
		{"large kmalloc", large},
		{"page", page_address(page)},
		{"vmalloc", static_cast<char *>(vmem) + PAGE_SIZE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(copy_to_user((void __user *)c.addr, small_buf, 10), 10u);
		EXPECT_EQ(copy_from_user(small_buf, (const void __user *)c.addr, 10), 10u);
	}
	// A user range that merely ends in kernel memory fails too.
	EXPECT_EQ(copy_from_user(small_buf, (const void __user *)(static_cast<char *>(kmem) - 8), 16), 16u);
	kfree(kmem);
	kfree(large);
	__free_page(page);
	vfree(vmem);
}

TEST_P(Uaccess, KernelThreadsHaveNoUserMemory)
{
	kmodel::UserMapping user(1, PROT_READ | PROT_WRITE);
	char buf[8] = "abc";
	// The same copy succeeds for the process first, which pins the later failure on the kind of
	// task and not on the mapping.
	EXPECT_EQ(copy_to_user(user.user(), buf, sizeof(buf)), 0u);
	unsigned long left = 0;
	struct task_struct *kthread = kmodel::create_process_task(nullptr, {.comm = "kworker/0:1", .kernel_thread = true});
	// The binding ends with the host thread, and join() comes before the task reference is dropped
	// and before left is read.
	std::thread([&] {
		kmodel::TaskBinding binding(kthread);
		left = copy_to_user(user.user(), buf, sizeof(buf));
	}).join();
	put_task_struct(kthread);
	EXPECT_EQ(left, sizeof(buf));
}

// Each string both selects the mechanism and forms the test name's suffix, so a new entry may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mechanisms, Uaccess, testing::Values("fixup", "process_vm", "pipe"),
			 [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

TEST(UaccessLimits, AccessOk)
{
	EXPECT_TRUE(access_ok((void __user *)0x1000, 100));
	// The range starts 10 bytes below the limit and runs 90 past it. In the next check the end
	// wraps round to 1, so comparing only the sum with the limit would wrongly accept it.
	EXPECT_FALSE(access_ok((void __user *)(TASK_SIZE_MAX - 10), 100));
	EXPECT_FALSE(access_ok((void __user *)~0UL, 2));
}

} // namespace

// The fault handler that ends a bad copy short leaves every other fault
// what it was: the process still dies of it.
TEST(UaccessFixup, FaultsOutsideACopyStillEndTheProcess)
{
	// Outside the parameterised fixture, the test sees whichever mechanism is in force by default.
	if (std::string(kmodel::uaccess_mechanism()) != "fixup")
		GTEST_SKIP() << "user copies do not catch faults here";
	// This style runs the test binary afresh for the child instead of continuing from a bare fork,
	// which matters when other threads may exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			volatile char *bad = static_cast<volatile char *>(kmodel::unmapped_user_address());
			*bad = 1;
		},
		"");
}
