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

// Forks; the child runs body (which fills its output) and exits. The
// parent waits at most limit, then kills the child. Call only while the
// process has no other threads (no machine up).
inline ChildResult run_child(const std::string &scratch, std::chrono::milliseconds limit,
			     const std::function<void(ChildOutput &)> &body)
{
	std::string out_path = scratch + ".out", err_path = scratch + ".err";
	unlink(out_path.c_str());
	auto began = std::chrono::steady_clock::now();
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
	ChildResult r;
	int status = 0;
	for (;;) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (std::chrono::steady_clock::now() - began > limit) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			r.end = ChildResult::End::timed_out;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	if (r.end != ChildResult::End::timed_out) {
		if (WIFSIGNALED(status)) {
			r.end = ChildResult::End::signalled;
			r.code = WTERMSIG(status);
		} else {
			r.code = WEXITSTATUS(status);
		}
	}
	std::ifstream in(out_path);
	for (std::string l; std::getline(in, l);)
		r.lines.push_back(l);
	r.stderr_tail = read_tail(err_path, 2000);
	unlink(out_path.c_str());
	unlink(err_path.c_str());
	return r;
}

// Runs cases over workers children at a time; run(i) runs case i (in the
// calling thread, which only forks and waits).
inline void run_cases_parallel(size_t count, unsigned workers, const std::function<void(size_t)> &run)
{
	std::atomic<size_t> next{0};
	std::vector<std::thread> pool;
	for (unsigned w = 0; w < std::max(1u, workers); w++)
		pool.emplace_back([&] {
			for (size_t i; (i = next++) < count;)
				run(i);
		});
	for (auto &t : pool)
		t.join();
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
