// Helpers for tests that expect a debug check to fire.
#pragma once
#include <gtest/gtest.h>
#include "kernel/debug.h"

// Takes the reports filed so far and returns how many came from check.
inline size_t take_reports_of(const std::string &check)
{
	size_t n = 0;
	for (auto &r : kmodel::take_reports()) {
		if (r.check == check)
			n++;
		else
			ADD_FAILURE() << "unexpected debug report: [" << r.check << "] " << r.text;
	}
	return n;
}
