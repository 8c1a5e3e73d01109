// Snapshot devices: the replica table and its indexes, the block major that
// comes and goes with the replicas, creation failures, shutdown with and
// without users, removal; and who may open a device, with the counts and
// records of its opens, driven through /dev/ztkN by emulated processes.
#include "tests/common/driver_fixture.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/syscalls.h"
#include "driver/clone.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <semaphore>
#include <string>
#include <vector>

namespace {

using ztk_test::DriverTest;

// Probes by registering the major itself: a nonzero result means someone already holds it, be it
// the clone driver or another. A successful probe is undone at once, so asking the question
// changes nothing.
bool major_registered()
{
	if (register_blkdev(CLONE_MAJOR, "probe") != 0)
		return true;
	unregister_blkdev(CLONE_MAJOR, "probe");
	return false;
}

// Asks the block layer rather than a file system: the path counts as existing when it resolves to
// a device number. The number itself is dropped.
bool node_exists(const std::string &path)
{
	dev_t dev;
	return lookup_bdev(path.c_str(), &dev) == 0;
}

// Opens path, checks that an ioctl is accepted, closes; 0 or the open's errno.
int open_errno(const std::string &path)
{
	// The caller compares the result with EACCES or ENOENT, so errno is returned right after the
	// failed open, before another call can change it. A failed ioctl or close does not change the
	// returned 0.
	int fd = sys_open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return errno;
	EXPECT_EQ(sys_ioctl(fd, 0x4d2u, 0), 0);
	sys_close(fd);
	return 0;
}

std::string denied(pid_t pid, const std::string &comm)
{
	return "ztk: INFO: denying open on pid: " + std::to_string(pid) + ", comm: " + comm;
}

// A process (a child of the caller) that holds path open until closed.
class OpenHolder {
public:
	// Returns only after the process has tried its open. fd_ and err_ are written before opened_
	// is released, so the caller can read them without a lock once the constructor is done.
	OpenHolder(const std::string &path, const std::string &comm)
	{
		proc_ = kmodel::start_process(
			[this, path] {
				fd_ = sys_open(path.c_str(), O_RDONLY);
				err_ = errno;
				opened_.release();
				// The process sleeps here with the device open, so the later close runs in the
				// same task that opened it. The driver's per-task records depend on that.
				close_now_.acquire();
				if (fd_ >= 0)
					sys_close(fd_);
				return 0;
			},
			{.comm = comm});
		opened_.acquire();
	}
	~OpenHolder() { close(); }
	// Tells whether the open succeeded, not whether it is still held: close() leaves fd_ as it
	// was.
	bool is_open() const { return fd_ >= 0; }
	int error() const { return err_; }
	pid_t tid() const { return proc_->tid(); }
	void close()
	{
		// The destructor calls close() again after an explicit close(). Without this check it
		// would join a process that has already been joined.
		if (closed_)
			return;
		closed_ = true;
		close_now_.release();
		proc_->join();
	}

private:
	kmodel::UserThreadRef proc_;
	int fd_ = -1;
	int err_ = 0;
	bool closed_ = false;
	std::binary_semaphore opened_{0};
	std::binary_semaphore close_now_{0};
};

class CloneTest : public DriverTest {
protected:
	// Gives the session just the fields these tests rely on. hw_sector_size becomes the physical
	// block size of the replica's disk, which is why the failure cases below can break a creation
	// by setting it to 3000.
	void SetUp() override
	{
		DriverTest::SetUp();
		sda_ = add_sda(64ull << 20);
		ASSERT_NE(sda_, nullptr);
		cs_.bdev = sda_->bdev(0);
		cs_.dev = sda_->dev(0);
		cs_.hw_sector_size = 4096;
		kmodel::log_clear();
	}
	void TearDown() override
	{
		// Slot 0 is not used, so the sweep starts at 1. Empty slots are skipped because removing
		// one logs an error. The open records are freed separately afterwards, since they can
		// outlive the replica they were made for.
		for (int i = 1; i < MAX_REPLICAS; i++)
			if (replicas[i])
				blkdev_unclone(i);
		free_device_users();
		DriverTest::TearDown();
	}

	int clone() { return blkdev_clone(cs_.dev, &cs_); }
	struct blkdev_replica *replica(int id) { return get_blkdev_replica(id); }
	// Runs fn in a new agent process that first creates replica 1 and so owns it.
	int run_owner(std::function<int()> fn)
	{
		return run_agent([this, fn] {
			// The replica's owner is the task that creates it, so the creation has to run inside
			// the new process and not in the test body. If it gets another index than 1, the
			// result is -1 and the caller's check for 0 fails.
			if (clone() != 1)
				return -1;
			return fn();
		});
	}

	kmodel::EmulatedDisk *sda_ = nullptr;
	struct cow_session cs_ = {};
};

TEST_F(CloneTest, ReplicaDiskMirrorsItsSourceWithFixedLimits)
{
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = replica(1);
	ASSERT_NE(r, nullptr);
	struct gendisk *disk = r->disk;
	ASSERT_NE(disk, nullptr);
	EXPECT_STREQ(disk->disk_name, "ztk1");
	EXPECT_TRUE(node_exists("/dev/ztk1"));
	// The minor is the slot index, so slot 1 is device (121,1) and is named ztk1.
	EXPECT_EQ(disk_devt(disk), MKDEV(121, 1));
	EXPECT_EQ(disk->fops, &clone_bd_op);
	EXPECT_EQ(disk->private_data, r);
	EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART);
	EXPECT_EQ(get_capacity(disk), sda_->bdev(0)->bd_nr_sectors);
	EXPECT_EQ(get_sects(1), sda_->bdev(0)->bd_nr_sectors);
	EXPECT_EQ(r->nr_sects, sda_->bdev(0)->bd_nr_sectors);
	EXPECT_EQ(r->owner, current->pid);
	EXPECT_EQ(r->dev, cs_.dev);
	EXPECT_EQ(r->cs, &cs_);
	EXPECT_EQ(r->bdev, cs_.bdev);
	EXPECT_TRUE(bdev_test_flag(disk->part0, BD_HAS_SUBMIT_BIO));

	const struct queue_limits &lim = disk->queue->limits;
	// The limits agree on one 4 KiB block per request: 8 sectors of 512 bytes are 4096 bytes,
	// which is one segment of 4096. The boundary mask 0xFFF is 4096 - 1, so a segment cannot cross
	// a 4 KiB boundary either.
	EXPECT_EQ(lim.max_hw_sectors, 8u);
	EXPECT_EQ(lim.max_sectors, 8u);
	EXPECT_EQ(lim.max_segments, 1u);
	EXPECT_EQ(lim.max_segment_size, 4096u);
	EXPECT_EQ(lim.seg_boundary_mask, 0xFFFul);
	EXPECT_EQ(lim.virt_boundary_mask, 0xFFFul);
	EXPECT_EQ(lim.logical_block_size, 512u);
	EXPECT_EQ(lim.physical_block_size, 4096u);
	EXPECT_EQ(lim.features, 0u);
	// Zero limits mean the disk offers neither discard nor write-zeroes, so the block layer does
	// not send it such requests.
	EXPECT_EQ(lim.max_discard_sectors, 0u);
	EXPECT_EQ(lim.max_write_zeroes_sectors, 0u);
}

TEST_F(CloneTest, IndexIsTheLowestFreeSlotAndIsReused)
{
	EXPECT_EQ(next_replica(), 1);
	ASSERT_EQ(clone(), 1);
	ASSERT_EQ(clone(), 2);
	ASSERT_EQ(clone(), 3);
	EXPECT_EQ(atomic_read(&clone_count), 3);

	// With 1, 2 and 3 taken, freeing 2 makes 2 the next index although 4 is free as well. Freeing
	// 1 afterwards gives 1 again, and with the gaps filled the following creation gets 4.
	EXPECT_EQ(blkdev_unclone(2), 0);
	EXPECT_FALSE(node_exists("/dev/ztk2"));
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(clone(), 2);
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(clone(), 1);
	EXPECT_STREQ(replica(1)->disk->disk_name, "ztk1");
	EXPECT_EQ(clone(), 4);
}

TEST_F(CloneTest, AllSlotsTakenRefusesTheNextCreation)
{
	for (int i = 1; i < MAX_REPLICAS; i++)
		ASSERT_EQ(clone(), i);
	// Slots 1 to 255 are taken now. The search then gives 256, one past the last index, and the
	// creation must turn that into -ENOMEM instead of using it to index the table.
	EXPECT_EQ(next_replica(), 256);
	EXPECT_TRUE(node_exists("/dev/ztk255"));
	kmodel::log_clear();

	EXPECT_EQ(clone(), -ENOMEM);
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: max 256 writers supported"));
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: could not create new replica for device (8,0)."));
	EXPECT_EQ(atomic_read(&clone_count), 255);
	EXPECT_TRUE(major_registered());
}

TEST_F(CloneTest, MajorComesWithTheFirstReplicaAndGoesWithTheLast)
{
	EXPECT_FALSE(major_registered());
	ASSERT_EQ(clone(), 1);
	EXPECT_TRUE(major_registered());
	ASSERT_EQ(clone(), 2);
	blkdev_unclone(1);
	EXPECT_TRUE(major_registered());
	blkdev_unclone(2);
	EXPECT_FALSE(major_registered());
	EXPECT_EQ(atomic_read(&clone_count), 0);

	// A stale slot left while no replica exists is cleared by the next first creation.
	struct blkdev_replica stale = {};
	// Both slots point at one object on the stack, so the clearing may drop the pointers but must
	// not free them. The next creation returning 1 shows that the table is cleared before an index
	// is chosen, or slot 1 would count as taken.
	replicas[1] = &stale;
	replicas[7] = &stale;
	EXPECT_EQ(clone(), 1);
	EXPECT_TRUE(major_registered());
	EXPECT_EQ(replicas[7], nullptr);
}

TEST_F(CloneTest, FailedCreationLeavesTableAndMajorAsTheyWere)
{
	struct Case {
		const char *name;
		std::function<void()> arrange;
		const char *message;	// besides "could not create new replica"
	};
	// Held outside the cases so that the injected failure outlives the arrange function that sets
	// it up and lasts through the creation under test.
	std::unique_ptr<kmodel::fault::Scoped> fault;
	kmodel::EmulatedDisk *squatter = nullptr;
	const Case cases[] = {
		{"replica allocation fails",
		 [&] { fault = std::make_unique<kmodel::fault::Scoped>(kmodel::fault::Rule{.site = "kmalloc", .times = 1}); },
		 nullptr},
		{"disk allocation fails (unusable physical block size)", [&] { cs_.hw_sector_size = 3000; },
		 "ztk: ERROR: clone_setup: failed to alloc_disk"},
		{"adding the disk fails (node name taken)",
		 [&] {
			 // Takes the name ztk1, which the driver would give to slot 1. The creation therefore
			 // gets as far as adding its disk and must undo the earlier steps.
			 kmodel::EmulatedDiskOptions opts;
			 opts.name = "ztk1";
			 opts.size = 1 << 20;
			 squatter = kmodel::add_ram_disk(machine(), opts);
			 // A failed ASSERT here leaves just this lambda, not the test, so the checks that
			 // follow would still run.
			 ASSERT_NE(squatter, nullptr);
		 },
		 nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::log_clear();
		c.arrange();
		EXPECT_EQ(clone(), -ENOMEM);
		// The fault must be gone before the second half of the loop, which needs a working
		// creation. For cases that set no fault this does nothing.
		fault.reset();
		EXPECT_TRUE(machine().log_contains("ztk: ERROR: could not create new replica for device (8,0)."));
		if (c.message) {
			EXPECT_TRUE(machine().log_contains(c.message));
		}
		EXPECT_EQ(atomic_read(&clone_count), 0);
		EXPECT_EQ(replica(1), nullptr);
		EXPECT_FALSE(major_registered());
		// The squatter has to go before the next clone(), which needs the name ztk1 for slot 1.
		if (squatter) {
			kmodel::remove_disk(machine(), squatter);
			squatter = nullptr;
		}
		cs_.hw_sector_size = 4096;

		// The major can be registered again, and a failure with a replica present keeps it.
		ASSERT_EQ(clone(), 1);
		cs_.hw_sector_size = 3000;
		EXPECT_EQ(clone(), -ENOMEM);
		cs_.hw_sector_size = 4096;
		EXPECT_TRUE(major_registered());
		EXPECT_EQ(atomic_read(&clone_count), 1);
		// Empties the table again, so that the next case also starts without a replica and without
		// the major.
		blkdev_unclone(1);
	}
}

TEST_F(CloneTest, MajorTakenByAnotherDriverRefusesCreation)
{
	ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
	kmodel::log_clear();
	// The failure comes while the first replica is being set up, so both the count and slot 1 must
	// be given back. Once the other driver lets the major go, the same call succeeds with index 1.
	EXPECT_EQ(clone(), -ENOMEM);
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: could not register clone device driver."));
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(next_replica(), 1);
	unregister_blkdev(CLONE_MAJOR, "other");
	EXPECT_EQ(clone(), 1);
}

TEST_F(CloneTest, IndexesOutsideTheTableFindNothing)
{
	ASSERT_EQ(clone(), 1);
	// -1, 0 and 256 lie outside the usable range 1 to 255, while 2 is inside it but empty.
	// Shutdown and removal return 0 for these ids, so a 0 from them does not prove that a replica
	// was there.
	for (int id : {-1, 0, 256, 2}) {
		SCOPED_TRACE(id);
		kmodel::log_clear();
		EXPECT_EQ(get_blkdev_replica(id), nullptr);
		EXPECT_EQ(get_sects(id), 0u);
		EXPECT_EQ(blkdev_shutdown(id), 0);
		EXPECT_EQ(blkdev_unclone(id), 0);
		EXPECT_TRUE(machine().log_contains("ztk: ERROR: [" + std::to_string(id) + "] not found in replicas"));
		EXPECT_EQ(atomic_read(&clone_count), 1);
		EXPECT_NE(replica(1)->disk, nullptr);
	}
}

TEST_F(CloneTest, ShutdownIsHeldBackOnlyByOtherUsers)
{
	ASSERT_EQ(clone(), 1);
	OpenHolder agent1("/dev/ztk1", "orv-agent");
	OpenHolder agent2("/dev/ztk1", "orv-reader");
	auto reader = std::make_unique<OpenHolder>("/dev/ztk1", "dd");
	ASSERT_TRUE(agent1.is_open() && agent2.is_open() && reader->is_open());
	struct blkdev_replica *r = replica(1);
	// Opens are counted by the opener's program name: the two orv- programs go to users_orv, and
	// dd goes to users. The shutdown looks at users alone to decide whether the disk is busy.
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_EQ(atomic_read(&r->users_orv), 2);

	kmodel::log_clear();
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	// sd counts the requests, refused ones included: 2 after these refusals and 3 after the
	// shutdown that succeeds below. The log line prints the same number.
	EXPECT_EQ(atomic_read(&r->sd), 2);
	EXPECT_NE(r->disk, nullptr);
	EXPECT_TRUE(machine().log_contains("ztk: INFO: Shutdown request 1 on ztk1 with 1 users and 2 orv users."));
	EXPECT_TRUE(machine().log_contains("ztk: INFO: Shutdown request 2 on ztk1 with 1 users and 2 orv users."));
	// The open records, oldest first, after each refusal.
	std::vector<std::string> users;
	for (const std::string &line : log_lines())
		if (line.find("DEVICE USER") != std::string::npos)
			users.push_back(line);
	const std::vector<std::string> once = {
		"ztk: INFO: DEVICE USER: 0," + std::to_string(agent1.tid()) + ",orv-agent : 1",
		"ztk: INFO: DEVICE USER: 0," + std::to_string(agent2.tid()) + ",orv-reader : 1",
		"ztk: INFO: DEVICE USER: 0," + std::to_string(reader->tid()) + ",dd : 1",
	};
	std::vector<std::string> twice = once;
	// Each refusal prints the three records, so two refusals give six lines. The copy is taken
	// from once, because inserting a vector's own range into itself is not allowed.
	twice.insert(twice.end(), once.begin(), once.end());
	EXPECT_EQ(users, twice);

	// With only the agent's opens left the disk goes; the replica stays in its slot.
	reader->close();
	// Two agent opens are still held at this point, yet the shutdown succeeds because users has
	// dropped to 0.
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(atomic_read(&r->sd), 3);
	EXPECT_EQ(r->disk, nullptr);
	// The replica outlives its disk until blkdev_unclone(), so r may still be read here and the
	// late releases below have counts to lower.
	EXPECT_EQ(replica(1), r);
	EXPECT_FALSE(node_exists("/dev/ztk1"));
	EXPECT_EQ(open_errno("/dev/ztk1"), ENOENT);
	EXPECT_EQ(blkdev_shutdown(1), 0);

	// Their releases still find the replica and take their records away.
	agent1.close();
	agent2.close();
	EXPECT_EQ(atomic_read(&r->users_orv), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr);

	// Removal after shutdown frees the replica without touching the removed disk.
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(replica(1), nullptr);
	EXPECT_FALSE(major_registered());
}

TEST_F(CloneTest, OpenIsAdmittedForTheOwnerAndItsDescendantsOnly)
{
	// The thread's id is not known until it runs, so it is kept here for the check of the refusal
	// message after the owner has ended.
	pid_t thread_tid = 0;
	ASSERT_EQ(run_owner([&] {
			  struct Case {
				  const char *name;
				  std::function<int()> open;
				  int expected;
			  };
			  auto child = [](std::function<int()> fn, const char *comm) {
				  return kmodel::start_process(std::move(fn), {.comm = comm})->join();
			  };
			  const Case cases[] = {
				  {"the owner itself", [] { return open_errno("/dev/ztk1"); }, 0},
				  {"a child", [&] { return child([] { return open_errno("/dev/ztk1"); }, "reader"); }, 0},
				  {"a grandchild",
				   [&] {
					   // The opener's direct parent is the sh process and not the owner, so this
					   // open is admitted just because the driver looks further up than one
					   // parent.
					   return child([&] { return child([] { return open_errno("/dev/ztk1"); }, "dd"); },
							"sh");
				   },
				   0},
				  {"a forked agent child",
				   [] { return kmodel::fork_process([] { return open_errno("/dev/ztk1"); })->join(); }, 0},
				  // A new thread's parent is its creator's parent, not its creator.
				  {"another thread of the owner's process",
				   [&] {
					   auto t = kmodel::start_thread([] { return open_errno("/dev/ztk1"); });
					   thread_tid = t->tid();
					   return t->join();
				   },
				   EACCES},
			  };
			  for (const Case &c : cases) {
				  SCOPED_TRACE(c.name);
				  EXPECT_EQ(c.open(), c.expected);
			  }
			  return 0;
		  }),
		  0);
	// The refused thread carries the agent's program name, which shows that the name does not
	// admit an opener. Descent from the owner decides.
	EXPECT_TRUE(machine().log_contains(denied(thread_tid, "orv-agent")));
	struct blkdev_replica *r = replica(1);
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_EQ(atomic_read(&r->users_orv), 0);
	EXPECT_EQ(device_users_head, nullptr);

	// Tasks outside the owner's tree, the agent's own included.
	for (const char *comm : {"dd", "orv-agent"}) {
		SCOPED_TRACE(comm);
		kmodel::log_clear();
		// These processes are started by the machine and not by the owner, so the pair tells
		// descent from name: dd and orv-agent are refused alike. The errno travels back as the
		// exit code.
		auto proc = machine().start_process([] { return open_errno("/dev/ztk1"); }, {.comm = comm});
		pid_t tid = proc->tid();
		EXPECT_EQ(proc->join(), EACCES);
		EXPECT_TRUE(machine().log_contains(denied(tid, comm)));
	}
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(CloneTest, MultipathdRefusalsAreLoggedFirstAndThenEvery51st)
{
	ASSERT_EQ(run_owner([] { return 0; }), 0);
	ASSERT_EQ(run_process(
			  [this] {
				  for (int i = 1; i <= 103; i++) {
					  EXPECT_EQ(open_errno("/dev/ztk1"), EACCES);
					  // The refusals logged are numbers 1, 52 and 103, each 51 after the one
					  // before. The expected line count is therefore 1 up to attempt 51, 2 up to
					  // 102 and 3 at 103.
					  size_t expected = i < 52 ? 1 : i < 103 ? 2 : 3;
					  if (machine().log_count("denying open on pid") != expected)
						  return i;
				  }
				  return 0;
			  },
			  {.comm = "multipathd"}),
		  0);
	EXPECT_EQ(atomic_read(&replica(1)->users), 0);
}

TEST_F(CloneTest, LookupsThatFindNoMatchingReplicaRefuseTheOpen)
{
	ASSERT_EQ(clone(), 1);
	struct gendisk *real = replica(1)->disk;
	// A bare disk with nothing set but its number, passed straight to the driver's open function.
	// The block layer would not route such a disk to the driver.
	struct gendisk other = {};
	struct Case {
		const char *name;
		int major, minor;
		int expected;
		const char *message;
	};
	const Case cases[] = {
		{"minor 0", 121, 0, -ENODEV, "ztk: INFO: Open without clone!"},
		{"another major", 8, 1, -ENODEV, "ztk: INFO: Open without clone!"},
		{"an empty slot", 121, 2, -ENODEV, "ztk: INFO: Open without clone!"},
		{"beyond the table", 121, 300, -ENODEV, "ztk: INFO: Open without clone!"},
		{"another disk with the replica's number", 121, 1, -ERESTARTSYS, "ztk: INFO: Open where disk do not match!"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		kmodel::log_clear();
		other.major = c.major;
		other.first_minor = c.minor;
		EXPECT_EQ(clone_open_blkdev(&other, 0), c.expected);
		EXPECT_TRUE(machine().log_contains(c.message));
	}

	// Here number and disk both match, and just the disk's link back to its replica is broken. The
	// link is restored below before the replica is used again.
	real->private_data = nullptr;
	kmodel::log_clear();
	EXPECT_EQ(clone_open_blkdev(real, 0), -1);
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: Open where clone does not match!"));
	real->private_data = replica(1);
	EXPECT_EQ(atomic_read(&replica(1)->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);

	kmodel::log_clear();
	EXPECT_EQ(clone_close_blkdev(nullptr), 1);
	EXPECT_TRUE(machine().log_contains("ztk: ERROR: close without disk!"));
}

TEST_F(CloneTest, OpensAreCountedAndRecordedPerTask)
{
	ASSERT_EQ(run_owner([this] {
			  struct blkdev_replica *r = replica(1);
			  pid_t me = current->pid;
			  int a = sys_open("/dev/ztk1", O_RDONLY);
			  int b = sys_open("/dev/ztk1", O_RDWR);
			  // EXPECT is used because ASSERT returns without a value and does not compile in a
			  // lambda that returns int.
			  EXPECT_GE(a, 0);
			  EXPECT_GE(b, 0);
			  EXPECT_EQ(atomic_read(&r->users_orv), 2);
			  EXPECT_EQ(atomic_read(&r->users), 0);
			  // This counts opens, not records: the two opens of one task share a single record
			  // whose count is 2.
			  EXPECT_EQ(atomic_read(&device_users_count), 2);
			  struct device_users *du = device_users_head;
			  EXPECT_TRUE(du && !du->next && du->pid == me && du->count == 2 && du->dev == cs_.dev &&
				      std::string(du->comm) == "orv-agent");
			  kmodel::log_clear();
			  kprint_device_users(0);
			  EXPECT_EQ(log_lines(), std::vector<std::string>{"ztk: INFO: DEVICE USER: 0," +
									 std::to_string(me) + ",orv-agent : 2"});

			  // A non-agent child is counted in users, with a record of its own in front.
			  OpenHolder child("/dev/ztk1", "reader");
			  EXPECT_EQ(atomic_read(&r->users), 1);
			  EXPECT_EQ(device_users_head->pid, child.tid());
			  EXPECT_EQ(device_users_head->next, du);
			  child.close();
			  EXPECT_EQ(atomic_read(&r->users), 0);
			  EXPECT_EQ(device_users_head, du);

			  // The first close lowers the record's count from 2 to 1, and the second removes the
			  // record from the list. du must not be read after that.
			  sys_close(a);
			  EXPECT_EQ(du->count, 1u);
			  sys_close(b);
			  EXPECT_EQ(device_users_head, nullptr);
			  EXPECT_EQ(atomic_read(&device_users_count), 0);
			  EXPECT_EQ(atomic_read(&r->users_orv), 0);
			  return 0;
		  }),
		  0);
}

TEST_F(CloneTest, ReleaseIsAttributedToTheReleasingTask)
{
	ASSERT_EQ(run_owner([this] {
			  struct blkdev_replica *r = replica(1);
			  int fd = sys_open("/dev/ztk1", O_RDONLY);
			  EXPECT_GE(fd, 0);
			  // The forked child holds the last reference and releases under another name.
			  std::binary_semaphore parent_closed{0};
			  // The fork shares the open file, so the parent's close below drops one reference
			  // without reaching the driver's release. The semaphore makes sure that the child's
			  // close is the last one.
			  auto child = kmodel::fork_process([fd, &parent_closed] {
				  parent_closed.acquire();
				  set_task_comm(current, "dd");
				  return sys_close(fd);
			  });
			  sys_close(fd);
			  parent_closed.release();
			  EXPECT_EQ(child->join(), 0);
			  // The open was counted under orv-agent and the release under dd. So users_orv stays
			  // at 1 and users goes from 0 to -1, while the total of opens returns to 0. The
			  // parent's record also remains, because the releasing task has none to lower.
			  EXPECT_EQ(atomic_read(&r->users_orv), 1);
			  EXPECT_EQ(atomic_read(&r->users), -1);
			  EXPECT_EQ(atomic_read(&device_users_count), 0);
			  struct device_users *du = device_users_head;
			  EXPECT_TRUE(du && du->pid == current->pid && du->count == 1);
			  return 0;
		  }),
		  0);
}

TEST_F(CloneTest, ReleaseAfterRemovalTouchesNoReplica)
{
	ASSERT_EQ(clone(), 1);
	OpenHolder old("/dev/ztk1", "orv-agent");
	ASSERT_TRUE(old.is_open());
	ASSERT_EQ(blkdev_shutdown(1), 0);
	ASSERT_EQ(blkdev_unclone(1), 0);
	// The slot is taken again by a new device before the old handle is closed.
	ASSERT_EQ(clone(), 1);
	OpenHolder current_user("/dev/ztk1", "orv-agent");
	ASSERT_TRUE(current_user.is_open());
	kmodel::log_clear();

	// The old handle refers to a disk that has left slot 1, though a new disk with the same number
	// sits there. Its release must not lower the new replica's users_orv from 1 to 0, and it
	// leaves the open total at 2.
	old.close();
	EXPECT_TRUE(machine().log_contains("ztk: INFO: Close without clone!"));
	EXPECT_EQ(atomic_read(&replica(1)->users_orv), 1);
	EXPECT_EQ(atomic_read(&device_users_count), 2);
	current_user.close();
	EXPECT_EQ(atomic_read(&replica(1)->users_orv), 0);

	// The old handle's record stays until unload.
	EXPECT_EQ(atomic_read(&device_users_count), 1);
	ASSERT_NE(device_users_head, nullptr);
	EXPECT_EQ(device_users_head->pid, old.tid());
	// Removing the replica does not drop the leftover record. TearDown() frees it with
	// free_device_users().
	blkdev_unclone(1);
	kmodel::log_clear();
	EXPECT_EQ(atomic_read(&device_users_count), 1);
}

TEST_F(CloneTest, FailedRecordAllocationStillAdmitsAndCounts)
{
	ASSERT_EQ(clone(), 1);
	ASSERT_EQ(run_process(
			  [this] {
				  int fd;
				  {
					  // The record is the only sleeping kmalloc the open makes in the driver.
					  kmodel::fault::Scoped f({.site = "kmalloc", .skip = 0, .times = -1});
					  fd = sys_open("/dev/ztk1", O_RDONLY);
				  }
				  EXPECT_GE(fd, 0);
				  EXPECT_EQ(atomic_read(&replica(1)->users), 1);
				  EXPECT_EQ(atomic_read(&device_users_count), 0);
				  EXPECT_EQ(device_users_head, nullptr);
				  EXPECT_TRUE(machine().log_contains("ztk: ERROR: Could not create device_user for user: 0," +
								     std::to_string(current->pid) + ",reader"));
				  sys_close(fd);
				  EXPECT_EQ(atomic_read(&replica(1)->users), 0);
				  // The open was counted in users but not in device_users_count, because its
				  // record could not be made. The release lowers both, which takes them from 1 to
				  // 0 and from 0 to -1.
				  EXPECT_EQ(atomic_read(&device_users_count), -1);
				  return 0;
			  },
			  {.comm = "reader"}),
		  0);
	// A count driven below zero prints nothing and allocates nothing.
	kmodel::log_clear();
	kprint_device_users(0);
	EXPECT_TRUE(log_lines().empty());
}

} // namespace
