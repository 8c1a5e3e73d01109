/*
 * Gives each test a simulated machine of its own, created in SetUp and shut down before it is
 * destroyed. DriverTest builds on that by loading the driver and then clearing the log, so its
 * tests see only what is logged after the load. The helpers run a process to its end, pick out log
 * lines, add a disk and copy a partition's numbers into a session.
 */
#include "tests/common/driver_fixture.h"
#include "kernel/blkdev.h"
#include "kernel/machine_block.h"
#include "driver/session.h"

namespace ztk_test {

void MachineTest::SetUp()
{
	machine_ = std::make_unique<kmodel::Machine>();
}

void MachineTest::TearDown()
{
	machine_->shutdown();
	machine_.reset();
}

int MachineTest::run_process(std::function<int()> fn, const kmodel::ProcessOptions &opts)
{
	auto process = machine_->start_process(std::move(fn), opts);
	return process->join();
}

std::vector<std::string> MachineTest::log_lines() const
{
	std::vector<std::string> lines;
	for (auto &record : machine_->log_records())
		lines.push_back(record.text);
	return lines;
}

std::vector<std::string> MachineTest::driver_lines() const
{
	std::vector<std::string> lines;
	for (auto &line : log_lines())
		if (line.rfind("ztk: ", 0) == 0)
			lines.push_back(line);
	return lines;
}

kmodel::EmulatedDisk *MachineTest::add_sda(u64 size, std::vector<kmodel::PartitionSpec> partitions)
{
	kmodel::EmulatedDiskOptions opts;
	opts.name = "sda";
	opts.size = size;
	opts.partitions = std::move(partitions);
	kmodel::EmulatedDisk *disk = kmodel::add_ram_disk(*machine_, opts);
	// EXPECT, as ASSERT cannot be used in a function that returns a value: on failure the caller
	// gets the null pointer.
	EXPECT_NE(disk, nullptr) << machine_->log_text();
	return disk;
}

void describe_partition(struct ct_session *cts, struct block_device *part)
{
	cts->dev = part->bd_dev;
	cts->major = part->bd_disk->major;
	cts->first_minor = part->bd_disk->first_minor;
	cts->start_sect = part->bd_start_sect;
	cts->nr_sects = part->bd_nr_sectors;
}

void DriverTest::SetUp()
{
	MachineTest::SetUp();
	ASSERT_EQ(machine().load_module(kDriverModule), 0) << machine().log_text();
	machine().log_clear();
}

} // namespace ztk_test
