// Writes on a disk with sessions on the whole disk and on two neighbouring
// partitions of odd sizes, with different block sizes side by side: every
// session copies, and every tracker records, exactly the part of a write
// inside its own device, whichever device the write comes through; blocks
// cut short by a device's end are copied as far as the device goes; and a
// write that the interception cannot examine, or an interception that
// ends, fails the sessions instead of changing their snapshots silently.
#include "tests/common/driver_fixture.h"
#include "tests/common/change_records.h"
#include "agent/ztk_agent.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/machine_block.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "kernel/workfs.h"
#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "tests/common/bio_wait.h"
#include "tests/common/served_image.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Sectors of the disk: two partitions back to back, neither a whole number
// of 1 KiB blocks, unpartitioned space before and after, and a disk whose
// own end cuts its last block short as well.
constexpr sector_t DISK_SECTORS = 32768 + 3;
constexpr sector_t P1_START = 2048, P1_SECTORS = 6144 + 3;
constexpr sector_t P2_START = P1_START + P1_SECTORS, P2_SECTORS = 6144 + 5;

struct Device {
	sector_t start;
	sector_t sectors;
};
constexpr Device DEVICES[] = {{0, DISK_SECTORS}, {P1_START, P1_SECTORS}, {P2_START, P2_SECTORS}};

// Block sizes of the whole disk's, the first and the second partition's filesystems.
struct Layout {
	unsigned int bs[3];
};
constexpr Layout LAYOUTS[] = {{{4096, 1024, 4096}}, {{1024, 4096, 1024}}};

struct FastClock {
	FastClock() { kmodel::set_clock_speed(100); }
	~FastClock() { kmodel::set_clock_speed(1); }
};

std::string pattern(u64 seed, size_t len)
{
	std::string s(len, 0);
	for (size_t i = 0; i < len; i++)
		s[i] = (char)((seed * 131 + i * 7 + i / 512) % 251);
	return s;
}

class DiskLayoutTest : public ztk_test::DriverTest {
protected:
	void set_up(const Layout &layout)
	{
		layout_ = layout;
		sda_ = add_sda(DISK_SECTORS * SECTOR_SIZE, {{P1_START * SECTOR_SIZE, P1_SECTORS * SECTOR_SIZE},
							    {P2_START * SECTOR_SIZE, P2_SECTORS * SECTOR_SIZE}});
		ASSERT_NE(sda_, nullptr);
		orig_fops_ = sda_->disk()->fops;
		default_request_fn = blk_mq_submit_bio;
		std::string contents = pattern(1, DISK_SECTORS * SECTOR_SIZE);
		sda_->write_bytes(0, contents.data(), contents.size());

		// A filesystem held the whole disk when its session started; the
		// partitions' filesystems are mounted after it was unmounted.
		kmodel::Workfs *whole = kmodel::workfs_mount(sda_->bdev(0), {.block_size = layout.bs[0]});
		ASSERT_NE(whole, nullptr);
		start(0);
		ASSERT_EQ(kmodel::workfs_unmount(whole), 0);
		for (int dev : {1, 2}) {
			ASSERT_NE(kmodel::mount_workfs(machine(), sda_->bdev(dev), {.block_size = layout.bs[dev]}), nullptr);
			start(dev);
		}
		ASSERT_EQ(sessions_.size(), 3u);
		for (int dev = 0; dev < 3; dev++)
			ASSERT_EQ(sessions_[dev]->blk_size, layout.bs[dev]);
		kmodel::log_clear();
	}
	void TearDown() override
	{
		for (int dev = 0; dev < (int)sessions_.size(); dev++)
			stop(dev);
		EXPECT_EQ(ztk_unload(), 0);
		if (sda_) {
			EXPECT_EQ(sda_->disk()->fops, orig_fops_) << "unload took the hook off";
		}
		ztk_test::DriverTest::TearDown();
	}
	// As the stop command does: unlink, stop, release.
	void stop(int dev)
	{
		struct cow_session *cs = sessions_[dev];
		if (!cs)
			return;
		unlink_session(cs);
		drain_copies(cs);
		EXPECT_EQ(stop_cow_session(cs), 0);
		put_cow_session(cs);
		sessions_[dev] = nullptr;
	}
	void start(int dev)
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = (int)MAJOR(sda_->dev(dev));
		ssr->minor = (int)MINOR(sda_->dev(dev));
		ssr->mode = USER_SPACE_FILE | CHANGE_TRACKING;
		std::strcpy(ssr->backing_file, "/b/img");
		struct cow_session *cs = new_cow_session(ssr.get());
		ASSERT_NE(cs, nullptr) << machine().log_text();
		FastClock fast;
		ASSERT_EQ(start_cow_session(cs), 0) << machine().log_text();
		sessions_.push_back(cs);
	}

	// One bio of data at disk sector through device via (0 the whole disk).
	blk_status_t io(int via, sector_t sector, blk_opf_t op, std::string *data)
	{
		struct page *page = alloc_pages(GFP_KERNEL, 2);
		if (op_is_write(op))
			std::memcpy(page_address(page), data->data(), data->size());
		struct bio *bio = bio_alloc(sda_->bdev(via), 4, op, GFP_NOIO);
		bio->bi_iter.bi_sector = sector - DEVICES[via].start;
		for (size_t done = 0; done < data->size(); done += PAGE_SIZE)
			bio_add_page(bio, page + done / PAGE_SIZE, std::min<size_t>(PAGE_SIZE, data->size() - done), 0);
		blk_status_t status = ztk_test::submit_and_wait(bio);
		if (!op_is_write(op))
			data->assign((const char *)page_address(page), data->size());
		bio_put(bio);
		__free_pages(page, 2);
		return status;
	}
	blk_status_t write(int via, sector_t sector, const std::string &data)
	{
		std::string copy = data;
		return io(via, sector, REQ_OP_WRITE, &copy);
	}

	struct Copy {
		u64 blk;
		std::string bytes;
		bool operator==(const Copy &) const = default;
		friend std::ostream &operator<<(std::ostream &os, const Copy &c)
		{
			return os << "block " << c.blk << " (" << c.bytes.size() << " bytes)";
		}
	};
	// The copies queued for a session's service thread, completed as it would.
	std::vector<Copy> drain_copies(struct cow_session *cs)
	{
		std::vector<Copy> out;
		while (struct bio *bio = dequeue_bio(cs->thread_info)) {
			out.push_back({bio->bi_iter.bi_sector * SECTOR_SIZE / cs->blk_size,
				       std::string((const char *)page_address(bio->bi_io_vec[0].bv_page),
						   bio->bi_iter.bi_size)});
			bio_endio(bio);
		}
		return out;
	}
	// What a session must copy of a write of disk sectors [first, end):
	// each block of its device the write touches, as far as the device goes.
	std::vector<Copy> expected_copies(int dev, sector_t first, sector_t end, const std::string &before)
	{
		const Device &d = DEVICES[dev];
		const u64 bs = layout_.bs[dev], dev_bytes = d.sectors * SECTOR_SIZE;
		sector_t from = std::max(first, d.start), to = std::min(end, d.start + d.sectors);
		std::vector<Copy> out;
		if (from >= to)
			return out;
		for (u64 b = (from - d.start) * SECTOR_SIZE / bs; b <= (to - 1 - d.start) * SECTOR_SIZE / bs; b++)
			out.push_back({b, before.substr(d.start * SECTOR_SIZE + b * bs,
							std::min<u64>(bs, dev_bytes - b * bs))});
		return out;
	}

	// Every queued change record, taken as a drain takes them.
	std::vector<struct change_record_usr_v2> drain_records(s32 *tracking = nullptr)
	{
		struct change_recrod_request_v2 crr = {};
		crr.size = records_queued();
		std::vector<struct change_record_usr_v2> out(crr.size + 1);
		out.resize(ioctl_get_changed_records_v2(&crr, out.data()));
		if (tracking)
			*tracking = crr.tracking;
		return out;
	}
	// The record a tracker of device dev must get for disk sectors [first, end), if any.
	void expect_record(std::vector<struct change_record_usr_v2> &want, int dev, sector_t first, sector_t end)
	{
		const Device &d = DEVICES[dev];
		sector_t from = std::max(first, d.start), to = std::min(end, d.start + d.sectors);
		if (from < to)
			want.push_back({MAJOR(sda_->dev(dev)), MINOR(sda_->dev(dev)), from - d.start, to - from});
	}

	std::string session_error(int dev)
	{
		struct get_string gs = {};
		gs.id = sessions_[dev]->clone_id;
		EXPECT_EQ(ioctl_get_session_error(&gs), 0);
		return gs.string;
	}

	Layout layout_{};
	kmodel::EmulatedDisk *sda_ = nullptr;
	const struct block_device_operations *orig_fops_ = nullptr;
	std::vector<struct cow_session *> sessions_;	// whole disk, p1, p2
};

std::string layout_name(const Layout &l)
{
	return "disk" + std::to_string(l.bs[0]) + "_p" + std::to_string(l.bs[1]) + "_p" + std::to_string(l.bs[2]);
}

void PrintTo(const Layout &l, std::ostream *os)
{
	*os << layout_name(l);
}

// ---- which sessions and trackers a write reaches, and what they keep ----

struct WriteCase {
	const char *name;
	int via;	 // device the bio is submitted to
	sector_t sector; // first disk sector
	sector_t sectors;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
	*os << c.name;
}

constexpr WriteCase WRITES[] = {
	{"PartitionsFirstBlockThroughIt", 2, P2_START, 8},
	{"PartitionsFirstBlockThroughTheDisk", 0, P2_START, 8},
	{"FirstPartitionsPartialLastBlock", 1, P2_START - 3, 3},
	{"SecondPartitionsPartialLastBlock", 2, P2_START + P2_SECTORS - 5, 5},
	{"LastBlocksOfTheFirstPartition", 1, P2_START - 11, 11},
	{"AcrossBothPartitionsThroughTheDisk", 0, P2_START - 7, 16},
	{"IntoTheFirstPartitionFromBeforeIt", 0, P1_START - 2, 8},
	{"InsideAPartitionAlsoReachesTheDisksSession", 1, P1_START + 100, 8},
	{"TheDisksLastSectors", 0, DISK_SECTORS - 3, 3},
};

class LayoutWriteTest : public DiskLayoutTest,
			public testing::WithParamInterface<std::tuple<Layout, WriteCase>> {
protected:
	void SetUp() override
	{
		DiskLayoutTest::SetUp();
		set_up(std::get<0>(GetParam()));
	}
};

TEST_P(LayoutWriteTest, EachDeviceKeepsExactlyItsOwnPartOfTheWrite)
{
	const WriteCase &c = std::get<1>(GetParam());
	const sector_t end = c.sector + c.sectors;
	const std::string before = sda_->read_bytes(0, DISK_SECTORS * SECTOR_SIZE);
	const std::string data = pattern(2, c.sectors * SECTOR_SIZE);

	ASSERT_EQ(write(c.via, c.sector, data), BLK_STS_OK);
	EXPECT_EQ(sda_->read_bytes(c.sector * SECTOR_SIZE, data.size()), data) << "the write landed";

	std::vector<struct change_record_usr_v2> want;
	for (int dev = 0; dev < 3; dev++) {
		SCOPED_TRACE("device " + std::to_string(dev));
		EXPECT_EQ(session_error(dev), "") << "no session fails for a write of its own device or a neighbour's";
		EXPECT_EQ(drain_copies(sessions_[dev]), expected_copies(dev, c.sector, end, before));
		expect_record(want, dev, c.sector, end);
	}
	s32 tracking = -1;
	auto got = drain_records(&tracking);
	auto key = [](const change_record_usr_v2 &r) { return std::tie(r.minor, r.start_sector, r.num_sectors); };
	std::sort(got.begin(), got.end(), [&](auto &a, auto &b) { return key(a) < key(b); });
	std::sort(want.begin(), want.end(), [&](auto &a, auto &b) { return key(a) < key(b); });
	EXPECT_EQ(got, want) << "one record per tracker, of its own sectors";
	EXPECT_EQ(tracking, 1);
	EXPECT_EQ(driver_lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Writes, LayoutWriteTest, testing::Combine(testing::ValuesIn(LAYOUTS), testing::ValuesIn(WRITES)),
			 [](const auto &info) {
				 return layout_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
			 });

// ---- snapshots, failures ----

class LayoutTest : public DiskLayoutTest, public testing::WithParamInterface<Layout> {
protected:
	void SetUp() override
	{
		DiskLayoutTest::SetUp();
		set_up(GetParam());
	}
	// One read of a session's snapshot device, its copied blocks served
	// from what the session queued, as its service thread would.
	std::string snapshot_read(int dev, sector_t sector, size_t len)
	{
		struct cow_session *cs = sessions_[dev];
		struct file *file = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, cs->clone_id), BLK_OPEN_READ, nullptr,
							  nullptr);
		EXPECT_FALSE(IS_ERR(file));
		if (IS_ERR(file))
			return {};
		struct page *page = alloc_pages(GFP_KERNEL, 1);
		struct bio *bio = bio_alloc(file_bdev(file), 2, REQ_OP_READ, GFP_NOIO);
		bio->bi_iter.bi_sector = sector;
		for (size_t done = 0; done < len; done += PAGE_SIZE)
			bio_add_page(bio, page + done / PAGE_SIZE, std::min<size_t>(PAGE_SIZE, len - done), 0);
		EXPECT_EQ(ztk_test::submit_served(bio, cs, stored_[dev]), BLK_STS_OK);
		std::string out((const char *)page_address(page), len);
		bio_put(bio);
		__free_pages(page, 1);
		bdev_fput(file);
		return out;
	}
	std::map<u64, char> stored_[3];	// each session's backing store, by byte of its device
};

TEST_P(LayoutTest, SnapshotsReadTheOldSectorsOfBlocksCutShortByTheirDevice)
{
	const std::string before = sda_->read_bytes(0, DISK_SECTORS * SECTOR_SIZE);
	struct Tail {
		int via;
		sector_t sector, sectors;
	} tails[] = {{1, P2_START - 3, 3}, {2, P2_START + P2_SECTORS - 5, 5}, {0, DISK_SECTORS - 3, 3}};
	for (const Tail &t : tails)
		ASSERT_EQ(write(t.via, t.sector, pattern(3, t.sectors * SECTOR_SIZE)), BLK_STS_OK);
	for (int dev = 0; dev < 3; dev++) {
		SCOPED_TRACE("device " + std::to_string(dev));
		const Device &d = DEVICES[dev];
		const sector_t tail = d.sectors - 11;	// the last 11 sectors: whole blocks and the cut one
		EXPECT_EQ(snapshot_read(dev, tail, 11 * SECTOR_SIZE),
			  before.substr((d.start + tail) * SECTOR_SIZE, 11 * SECTOR_SIZE));
		EXPECT_EQ(session_error(dev), "");
	}
	EXPECT_EQ(driver_lines(), std::vector<std::string>{});
}

TEST_P(LayoutTest, ServiceThreadsStoreAndReadBackBlocksCutShortByTheirDevice)
{
	const std::string before = sda_->read_bytes(0, DISK_SECTORS * SECTOR_SIZE);
	const std::string path = testing::TempDir() + "layout_" + std::to_string(getpid()) + "_";
	kmodel::UserMapping buffers[2] = {{2, PROT_READ | PROT_WRITE}, {2, PROT_READ | PROT_WRITE}};
	std::vector<kmodel::UserThreadRef> threads;
	for (int dev : {0, 1}) {
		struct vx_thread_info ti = {.id = 0, .session_id = sessions_[dev]->clone_id, .file_fd = -1,
					    .buffer_size = 2 * PAGE_SIZE,
					    .user_addr = (u64)(unsigned long)buffers[dev].user()};
		std::string file = path + std::to_string(dev);
		threads.push_back(machine().start_process(
			[ti, file]() mutable {
				ztk::ControlDevice control;
				if (control.open() != 0)
					return -100;
				ti.file_fd = sys_open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
				return control.ioctl(RunIOThread, &ti);
			},
			{.comm = ztk_test::kAgentComm}));
		wait_for_completion(&sessions_[dev]->thread_info->io_thread_done);
	}
	ASSERT_EQ(write(1, P2_START - 11, pattern(7, 11 * SECTOR_SIZE)), BLK_STS_OK);
	ASSERT_EQ(write(0, DISK_SECTORS - 11, pattern(8, 11 * SECTOR_SIZE)), BLK_STS_OK);
	for (int dev : {0, 1}) {
		SCOPED_TRACE("device " + std::to_string(dev));
		const Device &d = DEVICES[dev];
		struct file *snap = bdev_file_open_by_dev(MKDEV(CLONE_MAJOR, sessions_[dev]->clone_id), BLK_OPEN_READ,
							  nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(snap));
		struct page *page = alloc_pages(GFP_KERNEL, 1);
		struct bio *bio = bio_alloc(file_bdev(snap), 2, REQ_OP_READ, GFP_NOIO);
		bio->bi_iter.bi_sector = d.sectors - 11;
		bio_add_page(bio, page, 11 * SECTOR_SIZE, 0);
		EXPECT_EQ(ztk_test::submit_and_wait(bio), BLK_STS_OK);
		EXPECT_TRUE(std::string((const char *)page_address(page), 11 * SECTOR_SIZE) ==
			    before.substr((d.start + d.sectors - 11) * SECTOR_SIZE, 11 * SECTOR_SIZE))
			<< "the old sectors, from the backing file";
		bio_put(bio);
		__free_pages(page, 1);
		bdev_fput(snap);
		EXPECT_EQ(session_error(dev), "");
		stop(dev);
		unlink((path + std::to_string(dev)).c_str());
	}
	for (auto &t : threads)
		EXPECT_EQ(t->join(), 0);
}

TEST_P(LayoutTest, TheLookupNeedsNoMemorySoEverySessionItOverlapsExaminesTheWrite)
{
	const std::string before = sda_->read_bytes(0, DISK_SECTORS * SECTOR_SIZE);
	ASSERT_EQ(write(1, P1_START + 64, pattern(4, 4096)), BLK_STS_OK);
	for (int dev : {0, 1})
		EXPECT_EQ(drain_copies(sessions_[dev]), expected_copies(dev, P1_START + 64, P1_START + 72, before)) << dev;
	drain_records();
	{
		// A rewrite of the copied blocks while no kmalloc can succeed: the
		// sessions are found and the blocks examined without allocating.
		kmodel::fault::Scoped no_memory({.site = "kmalloc"});
		ASSERT_EQ(write(1, P1_START + 64, pattern(5, 4096)), BLK_STS_OK);
		EXPECT_EQ(no_memory.failures(), 0);
	}
	for (int dev = 0; dev < 3; dev++)
		EXPECT_EQ(session_error(dev), "") << dev;
	s32 tracking = -1;
	auto got = drain_records(&tracking);
	std::set<u64> minors;
	for (auto &r : got)
		minors.insert(r.minor);
	EXPECT_EQ(minors, (std::set<u64>{MINOR(sda_->dev(0)), MINOR(sda_->dev(1))}));
	EXPECT_EQ(tracking, 1);
	EXPECT_EQ(driver_lines(), std::vector<std::string>{});
}

TEST_P(LayoutTest, EndedInterceptionFailsEverySessionAndTrackerOfTheDisk)
{
	default_request_fn = nullptr;	// the entry point was never registered
	ASSERT_EQ(write(2, P2_START + 8, pattern(5, 4096)), BLK_STS_OK);
	EXPECT_EQ(sda_->disk()->fops, orig_fops_) << "interception ended";
	for (int dev = 0; dev < 3; dev++) {
		EXPECT_EQ(session_error(dev), "INTERCEPTION ENDED") << dev;
		EXPECT_EQ(atomic_read(&sessions_[dev]->cts->missed_write), 1) << dev;
	}
	s32 tracking = -1;
	drain_records(&tracking);
	EXPECT_EQ(tracking, 0) << "the next drain reports the loss";
	auto lines = driver_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], "ztk: ERROR: failed to get default request fn for device, incrementals would fail");
	EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
				[](const std::string &l) { return l.rfind("ztk: INFO: CTS has been disabled", 0) == 0; }),
		  3)
		<< "each tracker once";
	// Later writes go straight to the disk.
	kmodel::log_clear();
	ASSERT_EQ(write(1, P1_START + 8, pattern(6, 4096)), BLK_STS_OK);
	EXPECT_EQ(sda_->read_bytes((P1_START + 8) * SECTOR_SIZE, 4096), pattern(6, 4096));
	EXPECT_EQ(driver_lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, testing::ValuesIn(LAYOUTS),
			 [](const auto &info) { return layout_name(info.param); });

} // namespace
