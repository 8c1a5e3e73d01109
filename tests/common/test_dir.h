// An empty host directory of the running test's own, so that tests of one
// suite, or the same suite run twice at once, never share files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace ztk_test {

// TempDir()/<prefix>_<pid>_<test name>, emptied and made afresh.
inline std::string fresh_test_dir(const std::string &prefix)
{
	std::string dir = testing::TempDir() + prefix + "_" + std::to_string(getpid()) + "_" +
			  testing::UnitTest::GetInstance()->current_test_info()->name();
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	return dir;
}

} // namespace ztk_test
