// The ztk tool: parses the command line (CLI11), calls the library and
// prints. Exit codes: 0 success, 1 a failed job, 2 a usage error.
#include "agent/server.h"
#ifdef ZTK_HOST_BRIDGE
#include "host/serve_export.h"
#endif

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Dividing by a double keeps the fraction: 1572864 bytes become "1.5 MiB". The largest u64 still
// fits the buffer.
std::string mib(u64 bytes)
{
	char text[32];
	std::snprintf(text, sizeof(text), "%.1f MiB", bytes / 1048576.0);
	return text;
}

// Nanoseconds to milliseconds with three decimals: 2500000 becomes "2.500 ms".
std::string ms(u64 ns)
{
	char text[32];
	std::snprintf(text, sizeof(text), "%.3f ms", ns / 1e6);
	return text;
}

// Progress: a bar on a terminal, a plain line at each quarter otherwise,
// nothing with --json.
class ProgressView {
public:
	ProgressView(bool json, const std::string &what)
		: enabled_(!json), tty_(isatty(STDOUT_FILENO)), what_(what)
	{
	}
	~ProgressView() { finish(); }
	// A zero total is skipped, as it would make the fraction below a division by zero. The
	// fraction is capped at 1, so the bar never grows past its 30 cells.
	void show(const ztk::Progress &p)
	{
		if (!enabled_ || !p.total)
			return;
		double fraction = std::min(1.0, (double)p.done / (double)p.total);
		double rate = p.seconds > 0 ? p.done / p.seconds / 1048576.0 : 0;
		if (tty_) {
			// The cells are rounded but the printed percentage is cut off, so 0.99 fills all 30
			// cells (29.7 rounded) and still reads 99%.
			int filled = (int)std::lround(fraction * 30);
			// What is left in MiB divided by the rate: 100 MiB at 50 MiB/s gives 2.0 s. With no
			// rate yet it shows 0 instead of dividing by zero.
			double eta = rate > 0 ? (p.total - p.done) / 1048576.0 / rate : 0;
			std::printf("\r  %s [%s%s] %3d%%  %7.1f MiB/s  ETA %4.1fs", what_.c_str(), std::string(filled, '#').c_str(),
				    std::string(30 - filled, '-').c_str(), (int)(fraction * 100), rate, eta);
			// The bar line ends without a newline, so a line-buffered terminal would not show it
			// until flushed.
			std::fflush(stdout);
			drawn_ = true;
			return;
		}
		// Cuts down to whole quarters: 0.6 gives 2 and prints 50%. A jump from 0.2 to 0.8 prints
		// the 75% line alone, since the quarters in between were passed over.
		int quarter = (int)(fraction * 4);
		if (quarter > shown_quarter_) {
			shown_quarter_ = quarter;
			std::printf("  %s: %s of %s (%d%%), %.1f MiB/s\n", what_.c_str(), mib(p.done).c_str(),
				    mib(p.total).c_str(), quarter * 25, rate);
		}
	}
	// Ends the bar's line so that later text starts on a fresh one. It can be called repeatedly:
	// without a bar drawn since the last call it prints nothing, and a later show() can draw a new
	// bar.
	void finish()
	{
		if (drawn_)
			std::printf("\n");
		drawn_ = false;
	}
	ztk::ProgressFn fn()
	{
		// The callback holds a plain pointer to this view, so the view must stay alive and in
		// place for as long as the callback may be called.
		return [this](const ztk::Progress &p) { show(p); };
	}

private:
	bool enabled_;
	bool tty_;
	std::string what_;
	// True while a bar stands on the terminal with its line not yet ended.
	bool drawn_ = false;
	// The highest quarter printed so far. It starts at 0, so there is no line for 0%.
	int shown_quarter_ = 0;
};

// Reports the error and returns the exit code, so a command can end with "return fail(...)". The
// JSON object goes to stdout, where a caller expects the result; the plain text goes to stderr.
int fail(bool as_json, const std::string &error)
{
	if (as_json)
		std::cout << json{{"ok", false}, {"error", error}}.dump() << std::endl;
	else
		std::fprintf(stderr, "ztk: %s\n", error.c_str());
	return kExitFailed;
}

// Resolves against this process's working directory and folds "." and ".." by text alone, without
// following symlinks: in /home/u, "a/../b.img" becomes "/home/u/b.img". An empty path stays empty,
// so an option left out can still be recognized as such.
std::string absolute(const std::string &path)
{
	return path.empty() ? path : fs::absolute(path).lexically_normal().string();
}

// ---- demo ----

std::string check_key(const std::string &name)
{
	// Builds the JSON key of a check: letters and digits in lower case, each run of other
	// characters as one underscore, none at the start. "Copy (2)" gives "copy_2_" here and
	// "copy_2" after the trim below. Names that differ only in case or punctuation end up with the
	// same key.
	std::string key;
	for (char c : name) {
		// The cast matters because isalnum and tolower are undefined for negative values, which a
		// plain char can hold for non-ASCII bytes.
		if (isalnum((unsigned char)c))
			key += (char)tolower((unsigned char)c);
		else if (!key.empty() && key.back() != '_')
			key += '_';
	}
	while (!key.empty() && key.back() == '_')
		key.pop_back();
	return key;
}

void print_demo_table(const ztk::DemoResult &r)
{
	const ztk::BackupReport &f = r.full, &i = r.incremental;
	auto row = [](const char *name, const std::string &a, const std::string &b) {
		std::printf("  %-20s %16s %16s\n", name, a.c_str(), b.c_str());
	};
	auto num = [](u64 v) { return std::to_string(v); };
	auto rate = [](double v) {
		char text[32];
		std::snprintf(text, sizeof(text), "%.1f MiB/s", v);
		return std::string(text);
	};
	std::printf("\n");
	row("", "full", "incremental");
	row("bytes read", mib(f.bytes_read), mib(i.bytes_read));
	row("blocks copied out", num(f.blocks_copied_out), num(i.blocks_copied_out));
	row("extents in backup", num(f.extents_copied) + " of " + num(f.extents_total),
	    num(i.extents_copied) + " of " + num(i.extents_total));
	row("freeze window", ms(f.frozen_ns), ms(i.frozen_ns));
	row("throughput", rate(f.mib_per_second()), rate(i.mib_per_second()));
	row("writes meanwhile", num(r.writes_during_full), num(r.writes_between));
	std::printf("  (the freeze window is measured by the driver on the model's clock)\n\n");
}

int run_demo(bool as_json, const std::string &dir, bool keep)
{
	// Declared before the options because their progress callback points into it.
	ProgressView progress(as_json, "copy");
	ztk::DemoOptions options{.work_dir = dir, .keep = keep, .progress = progress.fn()};
	if (!as_json) {
		std::printf("ztk demo: full and incremental backups of /dev/sda1 while writers run\n");
		// Ends a bar still on screen before printing the step's line. The callback is set for text
		// output only, which keeps stdout to the single JSON object otherwise.
		options.step = [&](const std::string &what) {
			progress.finish();
			std::printf("- %s\n", what.c_str());
			std::fflush(stdout);
		};
	}
	ztk::DemoResult result;
	std::string error;
	// A nonzero result means the job itself could not be completed. Checks that ran and did not
	// pass come back in the result instead and are judged by passed() further down.
	if (ztk::run_demo(options, &result, &error))
		return fail(as_json, "the main job failed: " + error);
	progress.finish();
	if (as_json) {
		json checks = json::object();
		for (const auto &c : result.checks)
			checks[check_key(c.name)] = c.passed;
		json out = {{"ok", result.passed()}, {"full", ztk::report_json(result.full)},
			    {"incremental", ztk::report_json(result.incremental)},
			    {"writes_during_full", result.writes_during_full}, {"writes_between", result.writes_between},
			    {"seconds", result.seconds}, {"checks", checks}};
		// The directory is named just when --keep or --dir was given; without them it is a
		// temporary one that the reader could not open afterwards.
		if (keep || !dir.empty())
			out["work_dir"] = result.work_dir;
		std::cout << out.dump(2) << std::endl;
		return result.passed() ? 0 : kExitFailed;
	}
	print_demo_table(result);
	// The detail is printed for failed checks that have one. The temporary string behind c_str()
	// lives until the printf call is over, so the pointer is good for that long.
	for (const auto &c : result.checks)
		std::printf("check: %s: %s%s\n", c.name.c_str(), c.passed ? "passed" : "FAILED",
			    c.detail.empty() || c.passed ? "" : (" (" + c.detail + ")").c_str());
	if (keep || !dir.empty())
		std::printf("backups kept in %s\n", result.work_dir.c_str());
	if (!result.passed()) {
		std::printf("result: FAILED; rerun with ZTK_LOG_ECHO=1 to see the kernel log\n");
		return kExitFailed;
	}
	std::printf("result: all %zu checks passed in %.1f s\n", result.checks.size(), result.seconds);
	return 0;
}

// ---- apply, verify ----

int run_apply(bool as_json, const std::string &chain_dir, int upto, const std::string &output)
{
	ztk::Chain chain;
	std::string error;
	if (ztk::load_chain(chain_dir, &chain, &error))
		return fail(as_json, error);
	if (chain.backups.empty())
		return fail(as_json, "chain " + chain_dir + " holds no backups; make one with 'ztk backup'");
	// Any negative number selects the newest backup: with three backups, -1 gives index 2, and 0
	// gives the first. The subtraction cannot wrap, as an empty chain was turned away above.
	size_t top = upto < 0 ? chain.backups.size() - 1 : (size_t)upto;
	ztk::ApplyReport report;
	{
		// The inner scope ends the view, and with it the bar's line, before the report is printed.
		ProgressView progress(as_json, "apply");
		if (ztk::apply_chain(chain, top, output, progress.fn(), &report, &error))
			return fail(as_json, "cannot apply " + chain_dir + ": " + error);
	}
	if (as_json) {
		// The hash is given as hex text because JSON readers that hold numbers as doubles lose
		// digits above 2^53.
		std::cout << json{{"ok", true}, {"image", report.image_path}, {"manifest", report.manifest_path},
				  {"backups_applied", report.backups_applied}, {"bytes_written", report.bytes_written},
				  {"image_xxh3", ztk::hex64(report.image_xxh3)}}
				     .dump()
			  << std::endl;
	} else {
		std::printf("applied %zu backup(s) of %s up to number %zu: %s (%s of data)\n", report.backups_applied,
			    chain_dir.c_str(), top, report.image_path.c_str(), mib(report.bytes_written).c_str());
		std::printf("manifest %s; check it with 'ztk verify %s'\n", report.manifest_path.c_str(),
			    report.image_path.c_str());
	}
	return 0;
}

int run_verify(bool as_json, const std::string &path)
{
	ztk::VerifyReport report;
	std::string error;
	{
		ProgressView progress(as_json, "verify");
		// A nonzero result means that the check could not be carried out. Damage that was found is
		// no error here: it is listed in the report, and the exit code at the end follows
		// report.ok().
		if (ztk::verify_path(path, progress.fn(), &report, &error))
			return fail(as_json, "cannot verify " + path + ": " + error);
	}
	if (as_json) {
		std::cout << json{{"ok", report.ok()}, {"what", report.what}, {"backups", report.backups},
				  {"extents_checked", report.extents_checked}, {"bytes_checked", report.bytes_checked},
				  {"problems", report.problems}}
				     .dump()
			  << std::endl;
	} else {
		for (const auto &p : report.problems)
			std::printf("problem: %s\n", p.c_str());
		std::printf("%s %s: %zu backup(s), %llu extents, %s checked: %s\n", report.what.c_str(), path.c_str(),
			    report.backups, (unsigned long long)report.extents_checked, mib(report.bytes_checked).c_str(),
			    report.ok() ? "all match their manifests" : "DAMAGED");
		if (!report.ok())
			std::printf("the damaged backups cannot be trusted; make a new full backup with 'ztk backup --full'\n");
	}
	return report.ok() ? 0 : kExitFailed;
}

// ---- version ----

int run_version(bool as_json)
{
	std::string driver;
	ztk::EmbeddedMachine em;
	std::string error;
	int err = em.boot({}, &error);
	// The agent code runs only after a successful boot; err keeps whichever of the two failed.
	if (!err)
		err = em.run_agent([&]() -> int {
			ztk::ControlDevice control;
			struct version_info vi {};
			// The GNU "a ?: b" yields a when it is nonzero, else b. So get_version is called only
			// once open returned 0, and e holds the first error.
			if (int e = control.open() ?: control.get_version(&vi))
				return e;
			// Turned into text here because vi lives only as long as this lambda.
			driver = ztk::version_string(vi);
			return 0;
		});
	std::vector<std::string> problems;
	// Runs whether or not the boot and the query succeeded. A problem found in the shutdown makes
	// the command fail even when the version was read.
	em.shutdown(&problems);
	// run_agent is not given the error string, so when that is empty the text comes from the
	// errno.
	if (err)
		return fail(as_json, "cannot ask the driver for its version: " + (error.empty() ? ztk::errno_text(err) : error));
	if (as_json)
		std::cout << json{{"ok", true}, {"tool", ztk::tool_version()}, {"driver", driver}}.dump() << std::endl;
	else
		std::printf("%s, driver %s\n", ztk::tool_version().c_str(), driver.c_str());
	return problems.empty() ? 0 : fail(as_json, problems.front());
}

// ---- the server's commands ----

int run_remote(bool as_json, const std::string &socket, const json &request, const std::string &what,
	       const std::function<void(const json &)> &print)
{
	ProgressView progress(as_json, what);
	json reply;
	std::string error;
	// The callback handles the events that arrive before the final reply. Failure has two levels:
	// err when the exchange with the server failed, and "ok" in the reply when the server could
	// not do the job.
	int err = ztk::send_request(
		socket, request,
		[&](const json &event) {
			// value() returns the type of its default, hence the u64 zeros: a plain 0 would read
			// the byte counts as int and garble those of 2 GiB and more. Other events with a
			// message go to stderr, apart from the result on stdout.
			if (event.value("event", "") == "progress")
				progress.show({event.value("done", (u64)0), event.value("total", (u64)0),
					       event.value("seconds", 0.0)});
			else if (!as_json && event.contains("message"))
				std::fprintf(stderr, "ztk: %s\n", event.value("message", std::string()).c_str());
		},
		&reply, &error);
	progress.finish();
	if (err)
		return fail(as_json, error);
	// A reply without "ok" counts as a failure.
	if (!reply.value("ok", false))
		return fail(as_json, reply.value("error", std::string("the server reported a failure")));
	if (as_json)
		std::cout << reply.dump() << std::endl;
	else
		print(reply);
	return 0;
}

void print_backup(const json &reply)
{
	// at() throws on a missing key, so the server must send each field read here. The reason must
	// be present too, but may be empty, and then its line is left out.
	const json &b = reply.at("backup");
	std::printf("%s backup number %d of /dev/%s: %s\n", b.at("kind").get<std::string>().c_str(),
		    b.at("sequence").get<int>(), b.at("device").get<std::string>().c_str(),
		    b.at("manifest").get<std::string>().c_str());
	if (!b.at("reason").get<std::string>().empty())
		std::printf("  full because %s\n", b.at("reason").get<std::string>().c_str());
	std::printf("  %s read, %llu of %llu extents, %llu blocks copied out, freeze window %s, %.1f MiB/s\n",
		    mib(b.at("bytes_read").get<u64>()).c_str(), (unsigned long long)b.at("extents_copied").get<u64>(),
		    (unsigned long long)b.at("extents_total").get<u64>(),
		    (unsigned long long)b.at("blocks_copied_out").get<u64>(), ms(b.at("freeze_window_ns").get<u64>()).c_str(),
		    b.at("mib_per_second").get<double>());
}

void print_status(const json &s)
{
	std::printf("server pid %d on %s (%s)\n", s.at("pid").get<int>(), s.at("socket").get<std::string>().c_str(),
		    s.at("tool").get<std::string>().c_str());
	std::printf("devices:\n");
	for (const auto &d : s.at("devices")) {
		std::printf("  %-8s %3u:%-3u %s", d.at("name").get<std::string>().c_str(), d.at("major").get<unsigned>(),
			    d.at("minor").get<unsigned>(), mib(d.at("bytes").get<u64>()).c_str());
		// "tracking" is optional for a device. Within it, an empty "base" means there is no backup
		// to count changes from, and a nonempty "lost" holds the reason why the tracking is no
		// longer complete.
		if (d.contains("tracking")) {
			const json &t = d.at("tracking");
			std::string lost = t.at("lost").get<std::string>();
			std::printf(", tracked: %llu blocks changed since %s%s",
				    (unsigned long long)t.at("changed_blocks").get<u64>(),
				    t.at("base").get<std::string>().empty() ? "no backup yet" : t.at("base").get<std::string>().c_str(),
				    lost.empty() ? "" : ("; LOST: " + lost).c_str());
		}
		std::printf("\n");
	}
	std::printf("sessions: %zu\n", s.at("sessions").size());
	for (const auto &x : s.at("sessions"))
		std::printf("  %s of %s, backing file %s%s\n", x.at("snapshot").get<std::string>().c_str(),
			    x.at("device").get<std::string>().c_str(), x.at("backing_file").get<std::string>().c_str(),
			    x.at("failed").get<bool>() ? (", FAILED: " + x.at("error").get<std::string>()).c_str() : "");
	// Here "tracking" is a boolean about the change records as a whole, unlike the object of the
	// same name under a device.
	const json &c = s.at("change_records");
	std::printf("change records: %d queued, %llu drained, tracking %s\n", c.at("queued").get<int>(),
		    (unsigned long long)c.at("drained").get<u64>(), c.at("tracking").get<bool>() ? "intact" : "LOST");
	for (const auto &w : s.at("warnings"))
		std::printf("warning: %s\n", w.get<std::string>().c_str());
}

// ---- serve ----

// "a.img" or "a.img:64M" (the disk's size when the image is created).
int parse_disk(const std::string &arg, size_t index, u64 default_size, unsigned partitions, ztk::DiskSpec *layout,
	       std::string *error)
{
	std::string path = arg;
	u64 size = default_size;
	// The last colon separates the size, so "a:b.img:64M" is the path "a:b.img" with 64M. A path
	// that contains a colon therefore needs a size after it: "a:b.img" alone would have "b.img"
	// read as the size and be refused.
	if (size_t colon = arg.rfind(':'); colon != std::string::npos) {
		path = arg.substr(0, colon);
		std::string text = arg.substr(colon + 1);
		char *end = nullptr;
		double value = std::strtod(text.c_str(), &end);
		// The unit is the character at which strtod stopped: "64M" is 64 * 1048576 = 67108864
		// bytes, "1.5G" is 1610612736, and a bare number counts bytes.
		u64 unit = *end == 'G' ? 1ull << 30 : *end == 'M' ? 1ull << 20 : *end == 'K' ? 1ull << 10 : 1;
		// Text without a leading number parses as 0 and is refused by the first test. *end is
		// tested before strchr because strchr also finds the terminating zero.
		if (value <= 0 || (*end && !std::strchr("GMK", *end))) {
			*error = "bad disk size in " + arg + " (use for example 64M)";
			return -EINVAL;
		}
		size = (u64)(value * unit);
	}
	// The position on the command line gives the name: index 0 is sda, 1 is sdb.
	layout->name = std::string("sd") + (char)('a' + index);
	layout->image_path = absolute(path);
	// An existing image keeps its size, and with it its partitions' places.
	std::error_code ec;
	// With an error code these calls do not throw. A failed file_size returns a huge value and
	// sets ec, so ec must be tested too. A missing or empty file gives 0 and keeps the size worked
	// out above.
	if (u64 existing = fs::exists(layout->image_path, ec) ? fs::file_size(layout->image_path, ec) : 0; existing && !ec) {
		// Only a size that differs from both the image and the default is refused. One equal to
		// the default cannot be told from an argument without a size, and the image's own size
		// wins.
		if (size != default_size && size != existing) {
			*error = "disk image " + layout->image_path + " exists with " + std::to_string(existing) +
				 " bytes; drop the size from --disk or remove the image";
			return -EINVAL;
		}
		size = existing;
	}
	// Sets the first MiB aside and gives each partition an equal share, rounded down to whole MiB:
	// 34 MiB with two partitions leaves 33, so 16 MiB each. The partition count must not be 0; the
	// range check on --partitions sees to that.
	u64 each = (size - (1ull << 20)) / partitions / (1ull << 20) * (1ull << 20);
	// Below 1 MiB the unsigned subtraction above wraps to a huge number, so the size has to be
	// tested itself and not just the share.
	if (size <= (1ull << 20) || each == 0) {
		*error = "disk " + arg + " is too small for " + std::to_string(partitions) + " partition(s)";
		return -EINVAL;
	}
	layout->partitions.assign(partitions, each);
	return 0;
}

int run_serve(const std::vector<std::string> &disks, const std::string &socket, const std::string &backing_dir,
	      const std::string &size, unsigned partitions, const std::string &export_dir)
{
	ztk::ServeOptions options{.socket_path = absolute(socket), .backing_dir = absolute(backing_dir)};
	std::string error;
	u64 default_size = 0;
	{
		ztk::DiskSpec probe;
		// Has parse_disk read the --size text through a made-up disk argument, so both spellings
		// of a size follow the same rules.
		if (parse_disk("x:" + size, 0, 0, partitions, &probe, &error))
			return fail(false, error);
		// Brings the default down to what the partitions use: "34M" with two partitions becomes 1
		// + 2 * 16 = 33 MiB. Splitting that again gives the same 16 MiB shares.
		default_size = (1ull << 20) + probe.partitions[0] * partitions;
	}
	for (size_t i = 0; i < disks.size(); i++) {
		ztk::DiskSpec layout;
		if (parse_disk(disks[i], i, default_size, partitions, &layout, &error))
			return fail(false, error);
		layout.bare = !export_dir.empty();
		options.disks.push_back(layout);
	}
	ztk::Server server;
	if (server.start(options, &error))
		return fail(false, "cannot serve: " + error);
#ifdef ZTK_HOST_BRIDGE
	// Declared after the server and thus destroyed before it, as locals go in reverse order.
	ztk::host::ServeExport host_export;
	if (!export_dir.empty()) {
		if (host_export.attach(server, absolute(export_dir), &error)) {
			// A failed attach is followed by a shutdown of the bridge before returning.
			host_export.bridge().shutdown(nullptr);
			return fail(false, "cannot export to " + export_dir + ": " + error);
		}
		for (const auto &name : host_export.bridge().exported())
			std::printf("ztk serve: exported %s as %s\n", name.c_str(), host_export.bridge().path_of(name).c_str());
	}
#else
	// The option is on the command line in every build, so one without the bridge has to refuse it
	// here.
	if (!export_dir.empty())
		return fail(false, "this ztk was built without the host bridge (libfuse3): --export is not available");
#endif
	int rc = server.run([](const std::string &line) {
		std::printf("ztk serve: %s\n", line.c_str());
		// Stdout is fully buffered when it goes to a pipe or a file; without the flush a reader
		// there would see these lines late.
		std::fflush(stdout);
	});
	for (const auto &p : server.problems())
		std::fprintf(stderr, "ztk serve: %s\n", p.c_str());
	std::printf("ztk serve: stopped%s\n", rc ? " with problems" : "");
	return rc ? kExitFailed : 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"ztk: verified full and incremental block-level backups through the ztkdriver snapshot driver"};
	// Exactly one subcommand per call. This is what lets subcommands share the variables below,
	// such as device, chain_dir and as_json.
	app.require_subcommand(1);
	app.set_help_all_flag("--help-all", "Show the help of every subcommand");

	// CLI11 stores references to these variables and fills them in parse(), so they must outlive
	// it. Their initial values are the defaults, and capture_default_str() copies them into the
	// help text when it is called, so they have to be set by then.
	bool as_json = false;
	std::string socket = ztk::kDefaultSocket;
	auto add_json = [&](CLI::App *cmd) { cmd->add_flag("--json", as_json, "Print one JSON object instead of text"); };
	auto add_socket = [&](CLI::App *cmd) {
		cmd->add_option("--socket", socket, "Control socket of the server")->capture_default_str();
	};

	std::string demo_dir;
	bool demo_keep = false;
	auto *demo = app.add_subcommand("demo", "The main job: full and incremental backups of a live filesystem, checked");
	demo->add_option("--dir", demo_dir, "Work directory (kept); default a temporary one, removed after");
	demo->add_flag("--keep", demo_keep, "Keep the work directory");
	add_json(demo);

	std::string device, chain_dir;
	bool full = false, incremental = false;
	auto *backup = app.add_subcommand("backup", "Back up a device of the running server into a chain");
	backup->add_option("--device,-d", device,
			   "Source device, e.g. sda1; with serve --export also its exported file or the host mountpoint of the filesystem on it")
		->required();
	backup->add_option("--chain,-c", chain_dir, "Chain directory")->required();
	auto *full_flag = backup->add_flag("--full", full, "Make a full backup even if an incremental is possible");
	// Giving both flags is a parse error. With neither, the request's mode is "auto".
	backup->add_flag("--incremental", incremental, "Make an incremental or fail")->excludes(full_flag);
	u64 writes_during = 0;
	backup->add_option("--writes-during", writes_during,
			   "Let the server write this many blocks of the device once the snapshot started");
	add_socket(backup);
	add_json(backup);

	// Negative stands for "not given"; run_apply then takes the newest backup.
	int upto = -1;
	std::string output;
	auto *apply = app.add_subcommand("apply", "Build the full image of a chain's backup from its base and incrementals");
	apply->add_option("--chain,-c", chain_dir, "Chain directory")->required();
	apply->add_option("--output,-o", output, "Image to write (its manifest goes to IMAGE.json)")->required();
	apply->add_option("--upto", upto, "Number of the backup to build (default: the newest)");
	add_json(apply);

	std::string verify_path;
	auto *verify = app.add_subcommand("verify", "Recheck a chain, a backup or an applied image against its manifests");
	verify->add_option("path", verify_path, "Chain directory, manifest or image")->required();
	add_json(verify);

	auto *status = app.add_subcommand("status", "Sessions, devices, backing files, errors and queued change records of the server");
	add_socket(status);
	add_json(status);

	auto *version = app.add_subcommand("version", "Versions of the tool and of the driver");
	add_json(version);

	std::vector<std::string> disks;
	std::string backing_dir = "/tmp", disk_size = "34M";
	unsigned partitions = 2;
	auto *serve = app.add_subcommand("serve", "Keep a machine up with image-file disks, the agent and its drainer");
	serve->add_option("--disk", disks, "Disk image (created and formatted when missing), PATH[:SIZE]")->required();
	serve->add_option("--size", disk_size, "Size of a disk image that is created")->capture_default_str();
	serve->add_option("--partitions", partitions, "Partitions of a created disk")->capture_default_str()->check(CLI::Range(1, 8));
	serve->add_option("--backing-dir", backing_dir, "Directory of the sessions' backing files")->capture_default_str();
	std::string export_dir;
	serve->add_option("--export", export_dir,
			  "Serve the disks' partitions to this machine as files in this directory (FUSE), for the host's "
			  "own filesystem, instead of the model's; needs root");
	add_socket(serve);

	auto *stop = app.add_subcommand("stop", "Stop the server; reports whether its shutdown was clean");
	add_socket(stop);
	add_json(stop);

	u64 writes = 1000;
	auto *workload = app.add_subcommand("workload", "Let the server write to one of its filesystems");
	workload->add_option("--device,-d", device, "Device, e.g. sda1")->required();
	workload->add_option("--writes", writes, "Number of block writes, half buffered, half direct")->capture_default_str();
	add_socket(workload);
	add_json(workload);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// Help requests arrive as a ParseError too, with exit code 0. app.exit prints the help or
		// the error, and CLI11's various nonzero codes are all turned into the usage code.
		return app.exit(e) == 0 ? 0 : kExitUsage;
	}

	if (demo->parsed())
		return run_demo(as_json, demo_dir, demo_keep);
	if (apply->parsed())
		return run_apply(as_json, absolute(chain_dir), upto, absolute(output));
	if (verify->parsed())
		return run_verify(as_json, absolute(verify_path));
	if (version->parsed())
		return run_version(as_json);
	if (serve->parsed())
		return run_serve(disks, socket, backing_dir, disk_size, partitions, export_dir);
	if (backup->parsed()) {
		// A path (a host mountpoint, an exported file) is the server's to resolve.
		bool path = device.find('/') != std::string::npos && device.rfind("/dev/", 0) != 0;
		// The server may run in another directory, so paths are made absolute before they are
		// sent. "sda1" and "/dev/sda1" go unchanged, while "./mnt" is resolved here; a directory
		// must be written with a slash or it is taken for a device name.
		json request = {{"cmd", "backup"}, {"device", path ? absolute(device) : device}, {"chain", absolute(chain_dir)},
				{"mode", full ? "full" : incremental ? "incremental" : "auto"},
				{"writes_during", writes_during}};
		return run_remote(as_json, socket, request, "backup", print_backup);
	}
	if (status->parsed())
		return run_remote(as_json, socket, {{"cmd", "status"}}, "status", print_status);
	if (workload->parsed())
		return run_remote(as_json, socket, {{"cmd", "workload"}, {"device", device}, {"writes", writes}}, "workload",
				  [](const json &r) {
					  std::printf("%llu writes to /dev/%s done\n", (unsigned long long)r.at("writes").get<u64>(),
						      r.at("device").get<std::string>().c_str());
				  });
	// The message can claim a clean shutdown because run_remote calls the printer only for a reply
	// whose "ok" is true.
	if (stop->parsed())
		return run_remote(as_json, socket, {{"cmd", "stop"}}, "stop",
				  [](const json &) { std::printf("server stopped; its shutdown was clean\n"); });
	// parse() already rejects a call without a subcommand, so this is reached only by a subcommand
	// that has no branch above. A new one needs its own branch.
	return kExitUsage;
}
