// A started session on a mounted workload filesystem (sda1, 4096-byte
// blocks) and an agent process that can send one of its threads into the
// driver as the session's service thread.
#pragma once
#include "tests/common/started_session.h"
#include "agent/ztk_agent.h"
#include "kernel/process.h"

#include <functional>

namespace ztk_test {

inline constexpr u64 kPart1 = P1_START;
inline constexpr u32 kBS = BS;
inline constexpr u32 kChunkBlocks = 131072 / kBS;

class ServiceSessionTest : public StartedSessionTest {
protected:
	// No kernel function is registered until a test registers it.
	void SetUp() override
	{
		StartedSessionTest::SetUp();
		default_request_fn = nullptr;
	}
	// A session without change tracking, started as the start command starts it.
	struct cow_session *start() { return StartedSessionTest::start(USER_SPACE_FILE); }
	// An agent thread sending the request in with RunIOThread; its result
	// is what the command returned. open_file gives the descriptor to send
	// (the agent opens it in its own process).
	kmodel::UserThreadRef run_io_thread(struct vx_thread_info ti, std::function<int()> open_file = {})
	{
		return machine().start_process(
			[ti, open_file]() mutable {
				ztk::ControlDevice control;
				if (control.open() != 0)
					return -100;
				if (open_file)
					ti.file_fd = open_file();
				return control.ioctl(RunIOThread, &ti);
			},
			{.comm = kAgentComm});
	}
};

} // namespace ztk_test
