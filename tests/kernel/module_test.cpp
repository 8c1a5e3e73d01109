// Modules: a test module with a character device. Open files pin it,
// removal is refused while they are open, a failed load leaves nothing.
#define KBUILD_MODNAME "ztktestmod"
#include "kernel/types.h"
#include <sys/sysmacros.h>
#include "kernel/chrdev.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/module.h"
#include "kernel/syscalls.h"
#include "tests/common/expect_report.h"

namespace {

constexpr unsigned int test_major = 231;

// Shared by every test in this file, and bumped by the device callbacks and the exit function, so
// a test must start from zero before it can check exact counts.
std::atomic<int> opens{0}, releases{0}, exits{0};
// Handed back by testmod_init once the region is registered; a nonzero value makes the load fail
// at that late point.
int init_result = 0;
long open_during_exit = 0;	// what opening our own device gave while going

int testmod_open(struct inode *, struct file *)
{
	opens++;
	return 0;
}

int testmod_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}

// The owner field ties an open file to the module: two opens give a module refcount of 2.
const struct file_operations testmod_fops = {
	.owner = THIS_MODULE,
	.open = testmod_open,
	.release = testmod_release,
};

int testmod_init(void)
{
	// Four minors from 0, so 231:0 to 231:3 belong to the module and 231:4 does not.
	int err = __register_chrdev(test_major, 0, 4, "ztktest", &testmod_fops);
	if (err)
		return err;
	// A failed init must undo its own registration, because the exit function is not run for a
	// module that never went live.
	if (init_result) {
		__unregister_chrdev(test_major, 0, 4, "ztktest");
		return init_result;
	}
	return 0;
}

void testmod_exit(void)
{
	// The open has to come before the unregister: with the region still present, a failure can
	// only come from the module's going state.
	struct file *f = chrdev_open_dev(MKDEV(test_major, 0), O_RDWR);
	open_during_exit = IS_ERR(f) ? PTR_ERR(f) : 0;
	if (!IS_ERR(f))
		fput(f);
	__unregister_chrdev(test_major, 0, 4, "ztktest");
	exits++;
}

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_LICENSE("Proprietary");
MODULE_VERSION("1.2.3");
MODULE_DESCRIPTION("model test module");
MODULE_AUTHOR("ztk");

class ModuleTest : public testing::Test {
protected:
	void SetUp() override
	{
		// A module left loaded by one test runs its exit function at that machine's shutdown,
		// after the test body, so the counts are cleared here.
		opens = releases = exits = 0;
		init_result = 0;
	}
	kmodel::Machine machine;
};

TEST_F(ModuleTest, MetadataAndStateFollowLoadAndRemoval)
{
	// The module can be found before it is loaded, and the same struct goes from UNFORMED to LIVE
	// and back.
	struct module *mod = kmodel::find_module("ztktestmod");
	ASSERT_NE(mod, nullptr);
	EXPECT_EQ(mod, THIS_MODULE);
	EXPECT_STREQ(mod->name, "ztktestmod");
	EXPECT_STREQ(mod->license, "Proprietary");
	EXPECT_STREQ(mod->version, "1.2.3");
	EXPECT_STREQ(mod->description, "model test module");
	EXPECT_STREQ(mod->author, "ztk");
	EXPECT_EQ(mod->state, MODULE_STATE_UNFORMED);
	ASSERT_EQ(machine.load_module("ztktestmod"), 0);
	EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
	EXPECT_EQ(machine.load_module("ztktestmod"), -EEXIST);
	EXPECT_EQ(machine.load_module("no_such_module"), -ENOENT);
	EXPECT_EQ(machine.remove_module("no_such_module"), -ENOENT);
	ASSERT_EQ(machine.remove_module("ztktestmod"), 0);
	EXPECT_EQ(mod->state, MODULE_STATE_UNFORMED);
	EXPECT_EQ(exits, 1);
	EXPECT_EQ(machine.remove_module("ztktestmod"), -ENOENT);
}

TEST_F(ModuleTest, OpenFilePinsTheModuleUntilLastClose)
{
	ASSERT_EQ(machine.load_module("ztktestmod"), 0);
	struct module *mod = THIS_MODULE;
	int remove_while_open = 0, errno_while_open = 0;
	auto agent = machine.start_process([&] {
		// Each nonzero return value marks the step that failed, and join() hands it to the test.
		if (sys_mknod("/dev/ztktest", S_IFCHR | 0600, makedev(test_major, 1)))
			return 1;
		int fd1 = sys_open("/dev/ztktest", O_RDWR);
		int fd2 = sys_open("/dev/ztktest", O_RDWR);
		if (fd1 < 0 || fd2 < 0)
			return 2;
		if (module_refcount(mod) != 2)
			return 3;
		// Kept for a check after the join; two descriptors are open here, and after the first
		// close one still pins the module.
		remove_while_open = kmodel::remove_module("ztktestmod");
		sys_close(fd1);
		if (kmodel::remove_module("ztktestmod") != -EWOULDBLOCK)
			return 4;
		errno_while_open = sys_ioctl(fd2, 1, 0) == -1 ? errno : 0;
		sys_close(fd2);
		return 0;
	});
	ASSERT_EQ(agent->join(), 0);
	EXPECT_EQ(remove_while_open, -EWOULDBLOCK);
	EXPECT_EQ(errno_while_open, ENOTTY);	// no ioctl entry
	EXPECT_EQ(opens, 2);
	EXPECT_EQ(releases, 2);
	EXPECT_EQ(module_refcount(mod), 0);
	EXPECT_TRUE(machine.module_loaded("ztktestmod"));

	ASSERT_EQ(machine.remove_module("ztktestmod"), 0);
	EXPECT_EQ(open_during_exit, -ENXIO);	// a going module cannot be pinned
	// The device node outlives the module, so this open gets as far as the device number and fails
	// with ENXIO, not ENOENT.
	auto late = machine.start_process([] {
		int fd = sys_open("/dev/ztktest", O_RDWR);
		return fd < 0 ? errno : 0;
	});
	EXPECT_EQ(late->join(), ENXIO);	// the region is gone with the module
}

TEST_F(ModuleTest, FailedLoadLeavesNothingAndMayBeRetried)
{
	init_result = -ENOMEM;
	EXPECT_EQ(machine.load_module("ztktestmod"), -ENOMEM);
	EXPECT_FALSE(machine.module_loaded("ztktestmod"));
	EXPECT_FALSE(kmodel::chrdev_registered(MKDEV(test_major, 0)));
	EXPECT_EQ(machine.remove_module("ztktestmod"), -ENOENT);
	EXPECT_EQ(exits, 0);

	init_result = 0;
	ASSERT_EQ(machine.load_module("ztktestmod"), 0);
	EXPECT_TRUE(kmodel::chrdev_registered(MKDEV(test_major, 3)));
	EXPECT_FALSE(kmodel::chrdev_registered(MKDEV(test_major, 4)));
	// Left loaded: the machine's shutdown removes it.
}

TEST_F(ModuleTest, ShutdownRemovesLoadedModules)
{
	ASSERT_EQ(machine.load_module("ztktestmod"), 0);
	machine.shutdown();
	EXPECT_EQ(exits, 1);
	EXPECT_FALSE(kmodel::module_loaded("ztktestmod"));
}

TEST_F(ModuleTest, ShutdownReportsAModuleItCannotRemove)
{
	ASSERT_EQ(machine.load_module("ztktestmod"), 0);
	// No process owns this file, so no exit closes it and its reference lasts through the
	// shutdown.
	struct file *f = chrdev_open_dev(MKDEV(test_major, 0), O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	machine.shutdown();
	// The refused removal, then the open file and the region the module
	// still holds as leaks.
	std::map<std::string, int> checks;
	for (auto &r : kmodel::take_reports())
		checks[r.check]++;
	// Reports are tallied by check name, so their order does not matter; the size check rules out
	// a third kind.
	EXPECT_EQ(checks["module"], 1);
	EXPECT_EQ(checks["leak"], 2);
	EXPECT_EQ(checks.size(), 2u);
	fput(f);
	// The final release of a file may be deferred; running it now drops the module reference,
	// which the removal below needs.
	flush_delayed_fput();
	EXPECT_EQ(kmodel::remove_module("ztktestmod"), 0);
}

TEST(ChrdevRegions, OverlapsAreRefusedAndMajorZeroAllocates)
{
	kmodel::Machine machine;
	static const struct file_operations fops = {};
	// Takes minors 10 to 19. Below, 19 to 23 collides at 19 and 0 to 10 at 10, while 0 to 9 just
	// fits.
	ASSERT_EQ(__register_chrdev(200, 10, 10, "a", &fops), 0);
	EXPECT_EQ(__register_chrdev(200, 19, 5, "b", &fops), -EBUSY);
	EXPECT_EQ(__register_chrdev(200, 0, 11, "b", &fops), -EBUSY);
	EXPECT_EQ(__register_chrdev(200, 0, 10, "b", &fops), 0);
	EXPECT_EQ(register_chrdev(200, "c", &fops), -EBUSY);
	// Major 0 asks for a free major, returned as a positive number; the search runs downwards, so
	// the next caller gets dyn - 1.
	int dyn = register_chrdev(0, "dyn", &fops);
	EXPECT_GE(dyn, 234);
	EXPECT_LE(dyn, 254);
	EXPECT_EQ(register_chrdev(0, "dyn2", &fops), dyn - 1);
	EXPECT_EQ(register_chrdev(CHRDEV_MAJOR_MAX, "big", &fops), -EINVAL);
	unregister_chrdev((unsigned)dyn - 1, "dyn2");
	unregister_chrdev((unsigned)dyn, "dyn");
	__unregister_chrdev(200, 0, 10, "b");
	__unregister_chrdev(200, 10, 10, "a");
	EXPECT_FALSE(kmodel::chrdev_registered(MKDEV(200, 12)));
}

} // namespace
