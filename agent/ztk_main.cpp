// The ztk tool. Its default job boots an embedded machine, loads the
// driver, asks it for its version from an agent process, shows the
// driver's log, unloads and removes the driver and shuts the machine down,
// failing on any debug-check report or leak.
#include "agent/ztk_agent.h"
#include "kernel/debug.h"
#include "kernel/machine.h"
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kModuleName = "ztkdriver";
constexpr const char *kAgentComm = "orv-agent";

// Prints the driver's log records that arrived since the last call.
class DriverLog {
public:
	explicit DriverLog(kmodel::Machine &machine) : machine_(machine), seen_(machine.log_records().size()) {}

	void print_new()
	{
		auto records = machine_.log_records();
		for (size_t i = seen_; i < records.size(); i++) {
			if (records[i].text.rfind("ztk: ", 0) == 0)
				std::printf("%s\n", records[i].text.c_str());
		}
		seen_ = records.size();
		std::fflush(stdout);
	}

private:
	kmodel::Machine &machine_;
	size_t seen_;
};

int fail(const std::string &what, int err)
{
	std::fprintf(stderr, "ztk: %s: %s\n", what.c_str(), std::strerror(err));
	return 1;
}

// Runs in the agent process: version, the log so far, then Unload.
int agent_version_job(DriverLog &log)
{
	ztk::ControlDevice control;
	if (int err = control.open())
		return fail("cannot open the control device", -err);

	struct version_info vi {};
	if (int err = control.get_version(&vi))
		return fail("GetVersion failed", -err);
	std::printf("%s\n", ztk::version_string(vi).c_str());
	log.print_new();

	if (int err = control.unload())
		return fail("Unload failed", -err);
	if (int err = control.close())
		return fail("closing the control device failed", -err);
	return 0;
}

int report_leftovers()
{
	auto reports = kmodel::take_reports();
	for (auto &r : reports)
		std::fprintf(stderr, "ztk: debug check [%s]: %s\n", r.check.c_str(), r.text.c_str());
	return reports.empty() ? 0 : 1;
}

int run_version_job()
{
	int rc = 0;
	{
		kmodel::Machine machine;
		DriverLog log(machine);

		if (int err = machine.load_module(kModuleName)) {
			log.print_new();
			rc = fail("cannot load ztkdriver", -err);
		} else {
			auto agent = machine.start_process([&log] { return agent_version_job(log); },
							   kmodel::ProcessOptions{.comm = kAgentComm});
			rc = agent->join();
			if (int err = machine.remove_module(kModuleName))
				rc = fail("cannot remove ztkdriver", -err);
			log.print_new();
		}
		machine.shutdown();
	}
	if (report_leftovers())
		rc = 1;
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1) {
		std::fprintf(stderr, "usage: %s\n", argv[0]);
		return 2;
	}
	return run_version_job();
}
