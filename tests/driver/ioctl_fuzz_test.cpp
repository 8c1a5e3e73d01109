// Random command values and arguments through the control device: every
// call ends with its command's result or "not found", the agent process
// lives on, and nothing is reported or leaked.
#include "tests/common/driver_fixture.h"
#include "agent/ztk_agent.h"
#include "kernel/uaccess.h"

#include <sys/mman.h>

#include <random>
#include <set>

namespace {

using ztk_test::DriverTest;

// Commands that are answered with a fixed result whatever the argument.
const std::set<unsigned int> kAnyArgument = {StartZT, ErrorCTS, UnblockChangeRecords, ListLokcs, SetCowFile};

TEST_F(DriverTest, RandomCommandsAndAddressesNeverHurtTheDriver)
{
	kmodel::UserMapping writable(2, PROT_READ | PROT_WRITE);
	kmodel::UserMapping read_only(2, PROT_READ);
	const unsigned long addresses[] = {
		0,
		1,
		(unsigned long)writable.user(),
		(unsigned long)writable.user() + PAGE_SIZE - 3,	// record crosses into the next page
		(unsigned long)read_only.user(),
		(unsigned long)kmodel::unmapped_user_address(),
		0xffff888000000000UL,	// a kernel address
		~0UL,
	};
	// Command values: the known ones with their bits disturbed, and noise.
	const unsigned int known[] = {StartZT, GetVersion, GetZTListCount, ErrorCTS, UnblockChangeRecords,
				      ListLokcs, SetCowFile, Unload};

	int unexpected = 0, calls = 0;
	ASSERT_EQ(run_agent([&] {
			  ztk::ControlDevice control;
			  if (int err = control.open())
				  return err;
			  std::mt19937 rng(20261222);
			  for (int i = 0; i < 3000; i++) {
				  unsigned int cmd = rng();
				  if (i % 2 == 0) {
					  cmd = known[rng() % std::size(known)];
					  if (i % 6 == 0)
						  cmd ^= 1U << (rng() % 32);
				  }
				  unsigned long arg = addresses[rng() % std::size(addresses)];
				  int ret = control.ioctl(cmd, arg);
				  calls++;
				  bool ok;
				  if (cmd == StartZT)
					  ok = ret == -255;
				  else if (cmd == SetCowFile)
					  ok = ret == 1;
				  else if (kAnyArgument.count(cmd))
					  ok = ret == 0;
				  else if (cmd == GetVersion || cmd == GetZTListCount || cmd == Unload)
					  ok = ret == 0 || ret == -1;
				  else
					  ok = ret == -1;
				  if (!ok)
					  unexpected++;
			  }
			  return control.close();
		  }),
		  0);
	EXPECT_EQ(calls, 3000);
	EXPECT_EQ(unexpected, 0);
	// A good request still gets its answer afterwards.
	struct version_info vi {};
	int ret = run_agent([&] {
		ztk::ControlDevice control;
		if (int err = control.open())
			return err;
		return control.get_version(&vi);
	});
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(vi.build, 499u);
}

} // namespace
