// Test main shared by every suite: a test fails when a debug check of the
// kernel model fired during it and the test did not take the report.
#include <gtest/gtest.h>
#include "kernel/debug.h"
#include "kernel/fault.h"

namespace {

class DebugCheckListener : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override { kmodel::take_reports(); }
	void OnTestEnd(const testing::TestInfo &) override
	{
		kmodel::fault::clear();
		for (auto &r : kmodel::take_reports())
			ADD_FAILURE() << "kernel model debug check fired: [" << r.check << "] " << r.text;
	}
};

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new DebugCheckListener);
	return RUN_ALL_TESTS();
}
