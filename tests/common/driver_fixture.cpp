#include "tests/common/driver_fixture.h"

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

void DriverTest::SetUp()
{
	MachineTest::SetUp();
	ASSERT_EQ(machine().load_module(kDriverModule), 0) << machine().log_text();
	machine().log_clear();
}

} // namespace ztk_test
