// Allocation and copy fault sweep. Agent scenarios that together send every
// command, read and write snapshot disks, run several sessions on one disk
// and on neighbouring partitions, keep change tracking across sessions and
// stop and unload with snapshot disks open are first run once each (three
// times in the long form) to learn the fault sites the driver reaches and
// how many calls it makes: a site is a call of the
// model's failure points made from one place in the driver. Then each site
// is failed alone, at its first call and at every call, and the n-th
// injectable call of each scenario is failed, each case in a child process
// with a time limit. A case passes when nothing crashed, hung, leaked or
// fired a debug check and the agent found nothing wrong (see agent_rig.h).
// One scenario runs on a filesystem of 1 KiB blocks, one on the whole disk.
#include "tests/system/agent_rig.h"
#include "tests/system/child_case.h"
#include "kernel/fault.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <unordered_set>

namespace {

using namespace ztk_sys;
namespace fault = kmodel::fault;

constexpr int kModeCT = USER_SPACE_FILE | CHANGE_TRACKING;

// ---- the scenarios, run in an agent process ----

void every_command(Rig &, Agent &a)
{
	a.register_functions();
	a.small_commands();
	Session *s = a.start(0, kModeCT);
	if (s) {
		a.serve(s);
		a.queries(s);
		a.write_source(0, 12, 1);
		if (s->served) {
			a.check_snapshot(s);
			a.write_snapshot(s, 5);
		}
		a.drain(false);
		a.stop(s);
	}
	a.write_source(0, 4, 2);
	a.drain(true);
	a.unload();
}

void several_sessions(Rig &, Agent &a)
{
	a.register_functions();
	Session *one = a.start(0, kModeCT);
	Session *two = a.start(0, USER_SPACE_FILE);
	Session *next_door = a.start(1, kModeCT);
	for (Session *s : {one, two, next_door})
		if (s)
			a.serve(s);
	a.write_source(0, 10, 3);
	a.write_source(1, 10, 4);
	for (Session *s : {one, two, next_door})
		if (s && s->served)
			a.check_snapshot(s);
	if (two && two->served)
		a.write_snapshot(two, 9);
	// A session whose service thread never comes.
	if (Session *idle = a.start(1, USER_SPACE_FILE))
		a.no_thread_shutdown(idle);
	for (Session *s : {two, one, next_door})
		if (s)
			a.stop(s);
	a.drain(true);
	a.unload();
}

void tracking_across_sessions(Rig &, Agent &a)
{
	a.register_functions();
	if (Session *first = a.start(0, kModeCT)) {
		a.serve(first);
		a.write_source(0, 8, 5);
		a.stop(first);
	}
	a.write_source(0, 8, 6);	// recorded with no snapshot session running
	if (Session *second = a.start(0, kModeCT)) {
		a.serve(second);
		a.write_source(0, 8, 7);
		if (second->served)
			a.check_snapshot(second);
		a.drain(true);
		a.stop(second);
	}
	a.write_source(0, 4, 8);
	a.drain(false);
	a.check_records();
	a.command("ErrorCTS", ErrorCTS, 0UL, {.ok = {0}, .failed = {}});
	a.unload();
}

// A process of the agent's that keeps a snapshot disk open, as a mount
// would (its opens hold the disk, unlike the agent's own).
class DiskHolder {
public:
	explicit DiskHolder(int id)
	{
		holder_ = kmodel::fork_process([this, id] {
			set_task_comm(current, "mounter");
			int fd = sys_open(("/dev/ztk" + std::to_string(id)).c_str(), O_RDONLY);
			opened_ = fd >= 0 ? 1 : -1;
			opened_.notify_all();
			release_.wait(false);
			return fd >= 0 ? sys_close(fd) : 0;
		});
		opened_.wait(0);
	}
	~DiskHolder()
	{
		release_ = true;
		release_.notify_all();
		holder_->join();
	}
	bool opened() const { return opened_ == 1; }

private:
	std::atomic<int> opened_{0};
	std::atomic<bool> release_{false};
	kmodel::UserThreadRef holder_;
};

void open_disks(Rig &, Agent &a)
{
	a.register_functions();
	Session *s = a.start(1, kModeCT);
	if (!s)
		return;
	a.serve(s);
	a.write_source(1, 6, 9);
	{
		DiskHolder mount(s->id);
		if (mount.opened()) {
			a.stop(s, true);
			a.unload(true);
			// After an unload, even a failed one, starts are refused.
			if (a.start(0, kModeCT))
				a.ledger().problem("a start was accepted after an unload");
		}
	}
	a.stop(s);
	a.drain(true);
	a.unload();
}

// Sub-block paths: a filesystem of 1 KiB blocks, whose snapshot disk is
// read and written in pieces of the driver's blocks, next to a session of
// the other partition.
void small_blocks(Rig &, Agent &a)
{
	a.register_functions();
	Session *small = a.start(1, kModeCT);
	Session *next_door = a.start(0, USER_SPACE_FILE);
	for (Session *s : {small, next_door})
		if (s)
			a.serve(s);
	a.write_source(1, 12, 10);
	a.write_source(0, 6, 11);
	for (Session *s : {small, next_door})
		if (s && s->served)
			a.check_snapshot(s);
	if (small && small->served)
		a.write_snapshot(small, 7);
	a.drain(true);
	for (Session *s : {next_door, small})
		if (s)
			a.stop(s);
	a.unload();
}

// A session of the whole disk, whose filesystem spans the partition table
// and both partitions.
void whole_disk(Rig &, Agent &a)
{
	a.register_functions();
	Session *s = a.start(0, kModeCT);
	if (!s)
		return;
	a.serve(s);
	a.write_source(0, 12, 12);
	if (s->served) {
		a.check_snapshot(s);
		a.write_snapshot(s, 300);
	}
	a.drain(true);
	a.stop(s);
	a.write_source(0, 4, 13);
	a.drain(false);
	a.unload();
}

struct ScenarioEntry {
	const char *name;
	void (*run)(Rig &, Agent &);
	RigOptions rig = {};
};

const ScenarioEntry kScenarios[] = {
	{"every command", every_command},
	{"several sessions", several_sessions},
	{"tracking across sessions", tracking_across_sessions},
	{"open disks", open_disks},
	{"small blocks", small_blocks, {.fs_block = {kBlock, 1024, kBlock}}},
	{"whole disk", whole_disk, {.whole_disk = true}},
};

// ---- one case in a child ----

// Return addresses known to lie in the driver (learnt by the discovery runs).
std::unordered_set<void *> g_driver_frames;

void *innermost_driver_frame(const fault::CallStack &stack)
{
	for (int i = 0; i < stack.depth; i++)
		if (g_driver_frames.count(stack.frames[i]))
			return stack.frames[i];
	return nullptr;
}

struct CaseSpec {
	int scenario = 0;
	bool discover = false;
	std::string site;		// "" with any_driver_call
	void *frame = nullptr;		// the driver's call: the innermost driver frame
	bool any_driver_call = false;	// the n-th call made from the driver
	long skip = 0;
	long times = 1;
	std::string label;
};

void run_scenario_in_child(const CaseSpec &sweep_case, ChildOutput &out)
{
	Ledger ledger;
	std::mutex seen_lock;
	std::map<std::vector<void *>, std::pair<std::string, long>> seen;	// stack -> site, calls
	Rig rig(kScenarios[sweep_case.scenario].rig);
	if (!rig.ready()) {
		out.line("P the rig did not come up");
		return;
	}
	int rule = 0;
	if (sweep_case.discover) {
		fault::set_observer([&](std::string_view site, gfp_t, const fault::CallStack &stack) {
			std::vector<void *> frames(stack.frames, stack.frames + stack.depth);
			std::lock_guard<std::mutex> guard(seen_lock);
			auto &entry = seen[frames];
			entry.first = std::string(site);
			entry.second++;
		});
	} else {
		fault::Rule r{.site = sweep_case.site, .skip = sweep_case.skip, .times = sweep_case.times};
		void *frame = sweep_case.frame;
		if (sweep_case.any_driver_call)
			r.stack_filter = [](const fault::CallStack &stack) { return innermost_driver_frame(stack) != nullptr; };
		else
			r.stack_filter = [frame](const fault::CallStack &stack) { return innermost_driver_frame(stack) == frame; };
		rule = fault::add(r);
	}
	long injected = 0;
	auto lift_faults = [&] {
		if (rule) {
			injected = fault::failures(rule);
			fault::remove(rule);
			rule = 0;
		}
		fault::set_observer(nullptr);
	};

	if (rig.load()) {
		if (kmodel::log_contains("ztk: ERROR: "))
			ledger.failed();
		else
			ledger.problem("the load failed without its message");
		lift_faults();
	} else {
		// A 32-bit agent has no way in.
		auto compat = rig.machine().start_process(
			[] {
				ztk::ControlDevice control;
				struct version_info vi = {};
				return control.open() ?: control.get_version(&vi);
			},
			{.comm = "orv-agent", .compat = true});
		if (int ret = compat->join(); ret != -ENOTTY)
			ledger.problem("a 32-bit agent got " + std::to_string(ret));
		auto agent = rig.machine().start_process(
			[&] {
				Agent a(rig, ledger);
				if (!a.open())
					return 1;
				kScenarios[sweep_case.scenario].run(rig, a);
				lift_faults();
				a.clean_up();
				a.check_records();
				a.close();
				return 0;
			},
			{.comm = "orv-agent"});
		agent->join();
	}
	lift_faults();
	rig.check_sources(ledger);
	for (auto &r : rig.shutdown())
		ledger.problem("debug check [" + r.check + "] " + r.text);

	for (auto &p : ledger.problems)
		out.line("P " + p);
	out.line("F " + std::to_string(ledger.clean_failures));
	out.line("I " + std::to_string(injected));
	for (auto &[frames, entry] : seen) {
		std::string line = "S " + entry.first + " " + std::to_string(entry.second);
		char hex[32];
		for (void *f : frames) {
			snprintf(hex, sizeof(hex), " %" PRIxPTR, (uintptr_t)f);
			line += hex;
		}
		out.line(line);
	}
}

// ---- what the parent makes of it ----

enum class Outcome { success, clean_failure, not_reached, bad };

struct CaseReport {
	Outcome outcome = Outcome::bad;
	long injected = 0;
	std::vector<std::string> problems;
	std::vector<std::string> site_lines;
};

CaseReport judge(const ChildResult &r)
{
	CaseReport c;
	long failures = 0;
	for (auto &l : r.lines) {
		if (l.rfind("P ", 0) == 0)
			c.problems.push_back(l.substr(2));
		else if (l.rfind("F ", 0) == 0)
			failures = std::stol(l.substr(2));
		else if (l.rfind("I ", 0) == 0)
			c.injected = std::stol(l.substr(2));
		else if (l.rfind("S ", 0) == 0)
			c.site_lines.push_back(l.substr(2));
	}
	if (r.end == ChildResult::End::timed_out)
		c.problems.push_back("hang: the case did not end within its time limit");
	else if (r.end == ChildResult::End::signalled)
		c.problems.push_back("crash: signal " + std::to_string(r.code) + "\n" + r.stderr_tail);
	else if (r.code != 0)
		c.problems.push_back("crash: exit code " + std::to_string(r.code) + "\n" + r.stderr_tail);
	if (!c.problems.empty())
		c.outcome = Outcome::bad;
	else if (c.injected == 0)
		c.outcome = Outcome::not_reached;
	else
		c.outcome = failures ? Outcome::clean_failure : Outcome::success;
	return c;
}

// A driver call site: a failure point and the driver's return address.
struct Site {
	std::string point;	// "kmalloc", "slab:...", "uaccess", ...
	void *frame;
	std::string where;	// function (file:line)
	std::vector<int> scenarios;
	std::vector<long> calls;	// per scenario
	bool driven = false;
	bool operator<(const Site &o) const { return std::tie(point, frame) < std::tie(o.point, o.frame); }
};

// Where each address lies, by the program's own debug information.
std::map<void *, std::string> locate(const std::set<void *> &addrs, std::set<void *> *in_driver)
{
	std::map<void *, std::string> where;
	Dl_info self;
	if (!dladdr((void *)&locate, &self))
		return where;
	std::string in = testing::TempDir() + "ztk_sweep_addrs_" + std::to_string(getpid());
	std::vector<void *> order;
	{
		std::ofstream f(in);
		for (void *a : addrs) {
			Dl_info info;
			if (!dladdr(a, &info) || info.dli_fbase != self.dli_fbase)
				continue;
			f << std::hex << "0x" << ((uintptr_t)a - (uintptr_t)self.dli_fbase - 1) << '\n';
			order.push_back(a);
		}
	}
	std::string cmd = "addr2line -i -f -C -a -e /proc/" + std::to_string(getpid()) + "/exe < " + in;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return where;
	size_t idx = (size_t)-1;
	std::string func;
	char buf[4096];
	bool want_func = true;
	while (fgets(buf, sizeof(buf), p)) {
		std::string line(buf);
		if (!line.empty() && line.back() == '\n')
			line.pop_back();
		if (line.rfind("0x", 0) == 0 && line.find(' ') == std::string::npos && line.find(':') == std::string::npos) {
			idx++;
			want_func = true;
			continue;
		}
		if (idx >= order.size())
			continue;
		if (want_func) {
			func = line;
			want_func = false;
			continue;
		}
		want_func = true;
		if (line.find("/driver/") != std::string::npos && !in_driver->count(order[idx])) {
			in_driver->insert(order[idx]);
			where[order[idx]] = func + " (" + line.substr(line.rfind('/') + 1) + ")";
		}
	}
	pclose(p);
	unlink(in.c_str());
	return where;
}

// Runs the cases in children, each judged as it ends.
std::vector<CaseReport> run_cases(const std::vector<CaseSpec> &cases, unsigned workers)
{
	std::vector<CaseReport> reports(cases.size());
	auto limit = std::chrono::seconds(sanitized_build() ? 240 : 90);
	std::string scratch = testing::TempDir() + "ztk_sweep_" + std::to_string(getpid());
	run_children(
		cases.size(), workers, limit, scratch,
		[&](size_t i, ChildOutput &out) { run_scenario_in_child(cases[i], out); },
		[&](size_t i, const ChildResult &r) { reports[i] = judge(r); });
	return reports;
}

TEST(FaultSweep, EverySiteAndEveryNthCallFailsCleanly)
{
	const bool full = long_form();
	const unsigned workers = getenv("ZTK_JOBS") ? (unsigned)atoi(getenv("ZTK_JOBS")) : std::max(2u, std::thread::hardware_concurrency());
	const size_t nscen = std::size(kScenarios);

	// Discovery: every stack that reached a failure point, per scenario.
	// How many calls a run makes varies with timing (a snapshot disk write
	// that waits for a copy is recorded each time it is examined): the long
	// form runs each scenario three times and sweeps up to the most calls
	// seen.
	const size_t draws = full ? 3 : 1;
	std::vector<CaseSpec> discovery;
	for (size_t d = 0; d < draws; d++)
		for (size_t i = 0; i < nscen; i++)
			discovery.push_back({.scenario = (int)i, .discover = true});
	std::vector<CaseReport> found = run_cases(discovery, workers);
	struct Stack {
		std::string point;
		long calls;
		size_t draw;
		std::vector<void *> frames;
	};
	std::vector<std::vector<Stack>> stacks(nscen);
	std::set<void *> addrs;
	for (size_t k = 0; k < found.size(); k++) {
		size_t i = k % nscen;
		ASSERT_TRUE(found[k].problems.empty()) << kScenarios[i].name << " went wrong without faults:\n"
						       << testing::PrintToString(found[k].problems);
		for (auto &l : found[k].site_lines) {
			std::istringstream in(l);
			Stack s;
			s.draw = k / nscen;
			in >> s.point >> s.calls;
			std::string hex;
			while (in >> hex) {
				s.frames.push_back((void *)(uintptr_t)std::stoull(hex, nullptr, 16));
				addrs.insert(s.frames.back());
			}
			stacks[i].push_back(std::move(s));
		}
	}
	std::set<void *> driver;
	auto where = locate(addrs, &driver);
	ASSERT_FALSE(driver.empty()) << "no driver frame found (addr2line and debug information are needed)";
	g_driver_frames.insert(driver.begin(), driver.end());

	std::map<std::pair<std::string, void *>, Site> sites;
	std::vector<long> injectable(nscen, 0);
	for (size_t i = 0; i < nscen; i++) {
		std::vector<long> per_draw(draws, 0);
		std::map<std::pair<std::string, void *>, std::vector<long>> site_draws;
		for (auto &s : stacks[i]) {
			auto it = std::find_if(s.frames.begin(), s.frames.end(), [&](void *f) { return driver.count(f); });
			if (it == s.frames.end())
				continue;
			per_draw[s.draw] += s.calls;
			auto &calls = site_draws[{s.point, *it}];
			calls.resize(draws, 0);
			calls[s.draw] += s.calls;
		}
		injectable[i] = *std::max_element(per_draw.begin(), per_draw.end());
		for (auto &[key, calls] : site_draws) {
			Site &site = sites[key];
			site.point = key.first;
			site.frame = key.second;
			site.where = where[key.second];
			site.scenarios.push_back((int)i);
			site.calls.push_back(*std::max_element(calls.begin(), calls.end()));
		}
	}

	// The cases: each site alone, at its first call and at every call
	// (in its first scenario, or in every scenario reaching it in the
	// long form), and the n-th driver call of each scenario.
	std::vector<CaseSpec> cases;
	std::vector<Site *> case_site;
	for (auto &[key, site] : sites) {
		size_t nsc = full ? site.scenarios.size() : 1;
		for (size_t k = 0; k < nsc; k++)
			for (long times : {1L, -1L}) {
				cases.push_back({.scenario = site.scenarios[k], .site = site.point, .frame = site.frame,
						 .times = times,
						 .label = site.point + " in " + site.where + (times == 1 ? ", first call" : ", every call") +
							  " [" + kScenarios[site.scenarios[k]].name + "]"});
				case_site.push_back(&site);
			}
	}
	const long samples = sanitized_build() ? 12 : 40;
	for (size_t i = 0; i < nscen; i++) {
		long n = injectable[i];
		long step = full ? 1 : std::max(1L, n / samples);
		for (long k = full ? 0 : step / 2; k < n; k += step) {
			cases.push_back({.scenario = (int)i, .any_driver_call = true, .skip = k, .times = 1,
					 .label = "driver call " + std::to_string(k) + " of " + std::to_string(n) + " [" +
						  kScenarios[i].name + "]"});
			case_site.push_back(nullptr);
		}
	}

	std::vector<CaseReport> reports = run_cases(cases, workers);

	std::map<Outcome, long> counts;
	std::vector<size_t> bad;
	for (size_t i = 0; i < cases.size(); i++) {
		counts[reports[i].outcome]++;
		if (case_site[i] && reports[i].injected > 0)
			case_site[i]->driven = true;
		if (reports[i].outcome == Outcome::bad)
			bad.push_back(i);
	}
	long driven = std::count_if(sites.begin(), sites.end(), [](auto &kv) { return kv.second.driven; });
	std::ostringstream report;
	report << "fault sweep (" << (full ? "long" : "short") << " form, " << draws << " discovery run(s) per scenario): "
	       << sites.size() << " sites found, " << driven
	       << " driven; " << cases.size() << " cases: " << counts[Outcome::success] << " success, "
	       << counts[Outcome::clean_failure] << " clean failure, " << counts[Outcome::not_reached]
	       << " not reached, " << counts[Outcome::bad] << " neither\n";
	for (size_t i = 0; i < nscen; i++)
		report << "  scenario " << kScenarios[i].name << ": " << injectable[i]
		       << " injectable driver calls (the most of a discovery run)\n";
	for (auto &[key, site] : sites) {
		report << "  site " << site.point << " in " << site.where << ": calls";
		for (size_t k = 0; k < site.scenarios.size(); k++)
			report << " " << site.calls[k] << " [" << kScenarios[site.scenarios[k]].name << "]";
		report << (site.driven ? "" : " -- not driven: its call did not come again in the case run") << "\n";
	}
	for (size_t i : bad) {
		report << "NEITHER: " << cases[i].label << "\n";
		for (auto &p : reports[i].problems)
			report << "    " << p << "\n";
	}
	std::cout << report.str() << std::flush;
	EXPECT_TRUE(bad.empty()) << bad.size() << " cases were neither a success nor a clean failure";
	EXPECT_GT(driven, 0);
}

} // namespace
