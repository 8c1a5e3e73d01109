// A session's first failure against queries of its message from another
// thread: an agent that asks while the session fails gets no message or
// the whole one, never part of it.
#include "tests/common/driver_fixture.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>

namespace {

class SessionConcurrencyTest : public ztk_test::DriverTest {};

TEST_F(SessionConcurrencyTest, AQueryWhileTheSessionFailsGetsNoMessageOrAllOfIt)
{
	constexpr int kRounds = 2000;
	const std::string message(255, 'f');
	struct cow_session cs {};
	char stored[256];
	std::barrier round(2);
	int torn = 0;

	std::thread failer([&] {
		for (int i = 0; i < kRounds; i++) {
			round.arrive_and_wait();
			invalidate_session(&cs, message.c_str());
			round.arrive_and_wait();
		}
	});
	for (int i = 0; i < kRounds; i++) {
		std::memset(stored, 0, sizeof(stored));
		cs.errorMsg = stored;
		atomic_set(&cs.error, 0);
		round.arrive_and_wait();
		char got[256];
		do {
			copy_session_error(&cs, got, sizeof(got));
			if (got[0] && message != got)
				torn++;
		} while (!got[0]);
		round.arrive_and_wait();
	}
	failer.join();
	cs.errorMsg = nullptr;

	EXPECT_EQ(torn, 0) << "rounds in which a query returned part of the message";
}

} // namespace
