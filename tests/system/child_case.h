// Running one case in a forked child with a time limit, so that a crash,
// a sanitizer abort or a hang of the machine under test ends only that
// case. The child writes its findings as lines to a file that the parent
// reads once it is gone; its stderr is kept for the report.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ztk_sys {

struct ChildResult {
	enum class End { exited, signalled, timed_out } end = End::exited;
	int code = 0;			// exit code, or the signal
	std::vector<std::string> lines;	// what the child wrote
	std::string stderr_tail;	// the last part of its stderr
	double seconds = 0;
};

// What a child reports back, one line at a time.
class ChildOutput {
public:
	explicit ChildOutput(std::string path) : path_(std::move(path)) {}
	void line(const std::string &text) { lines_.push_back(text); }
	void write() const
	{
		std::ofstream out(path_, std::ios::trunc);
		for (auto &l : lines_)
			out << l << '\n';
	}

private:
	std::string path_;
	std::vector<std::string> lines_;
};

inline std::string read_tail(const std::string &path, size_t max)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	std::string s = ss.str();
	return s.size() > max ? s.substr(s.size() - max) : s;
}

namespace detail {

struct Running {
	pid_t pid;
	size_t index;
	std::string scratch;
	std::chrono::steady_clock::time_point began;
};

inline pid_t fork_child(const std::string &scratch, const std::function<void(ChildOutput &)> &body)
{
	std::string out_path = scratch + ".out", err_path = scratch + ".err";
	unlink(out_path.c_str());
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (err >= 0) {
			dup2(err, 2);
			close(err);
		}
		ChildOutput out(out_path);
		body(out);
		out.write();
		fflush(nullptr);
		_exit(0);
	}
	return pid;
}

inline ChildResult collect(const Running &job, int status, bool timed_out)
{
	ChildResult r;
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.began).count();
	if (timed_out) {
		r.end = ChildResult::End::timed_out;
	} else if (WIFSIGNALED(status)) {
		r.end = ChildResult::End::signalled;
		r.code = WTERMSIG(status);
	} else {
		r.code = WEXITSTATUS(status);
	}
	std::string out_path = job.scratch + ".out", err_path = job.scratch + ".err";
	std::ifstream in(out_path);
	for (std::string l; std::getline(in, l);)
		r.lines.push_back(l);
	r.stderr_tail = read_tail(err_path, 2000);
	unlink(out_path.c_str());
	unlink(err_path.c_str());
	return r;
}

} // namespace detail

// Runs count cases in forked children, at most workers at once, each killed
// after limit. The parent stays single-threaded (a fork from a process with
// other threads can inherit their locks held). body(i) is what child i runs;
// done(i, result) is called as each ends. scratch names the children's files.
inline void run_children(size_t count, unsigned workers, std::chrono::milliseconds limit, const std::string &scratch,
			 const std::function<void(size_t, ChildOutput &)> &body,
			 const std::function<void(size_t, const ChildResult &)> &done)
{
	std::vector<detail::Running> running;
	size_t next = 0;
	while (next < count || !running.empty()) {
		while (next < count && running.size() < std::max(1u, workers)) {
			std::string path = scratch + "_" + std::to_string(next);
			size_t i = next++;
			pid_t pid = detail::fork_child(path, [&](ChildOutput &out) { body(i, out); });
			running.push_back({pid, i, path, std::chrono::steady_clock::now()});
		}
		bool progressed = false;
		for (size_t k = 0; k < running.size();) {
			int status = 0;
			bool timed_out = false;
			pid_t got = waitpid(running[k].pid, &status, WNOHANG);
			if (got != running[k].pid && std::chrono::steady_clock::now() - running[k].began > limit) {
				kill(running[k].pid, SIGKILL);
				waitpid(running[k].pid, &status, 0);
				timed_out = true;
				got = running[k].pid;
			}
			if (got == running[k].pid) {
				done(running[k].index, detail::collect(running[k], status, timed_out));
				running.erase(running.begin() + (long)k);
				progressed = true;
			} else {
				k++;
			}
		}
		if (!progressed)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

// Whether this build runs under a sanitizer (cases then run slower).
inline bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	return true;
#else
	return false;
#endif
#else
	return false;
#endif
}

// ZTK_LONG=1 asks suites for their long forms (./run.sh soak).
inline bool long_form()
{
	const char *v = getenv("ZTK_LONG");
	return v && *v && *v != '0';
}

} // namespace ztk_sys
