/*
 * Builds an ext4 filesystem on a loop device and removes it again by running shell commands and
 * judging them by exit status and output. attach() comes first, as it finds the device that
 * format_ext4() and mount() name in their commands. Each step records what it set up only once it
 * has succeeded, and take_down() works from those records, so it can also undo a half-built chain.
 */
#include "host/host_chain.h"
#include "host/host_mounts.h"

#include <cerrno>
#include <cstdio>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ztk::host {

CommandResult run_command(const std::string &command)
{
	CommandResult r;
	FILE *p = ::popen((command + " 2>&1").c_str(), "r");
	if (!p)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		r.output.append(buf, n);
	// The output was read to its end first, so the command cannot block on a full pipe while
	// pclose() waits for it.
	int status = ::pclose(p);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::string shell_quote(const std::string &s)
{
	std::string out = "'";
	// A quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close, escaped
	// quote, reopen.
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

std::string chain_unavailable()
{
	if (geteuid() != 0)
		return "not running as root";
	if (::access("/dev/fuse", R_OK | W_OK) != 0)
		return "/dev/fuse is not usable";
	if (::access("/dev/loop-control", R_OK | W_OK) != 0)
		return "no loop devices (/dev/loop-control)";
	for (const char *tool : {"losetup", "mkfs.ext4", "e2fsck", "fsfreeze", "mount", "umount"})
		if (run_command(std::string("command -v ") + tool).status != 0)
			return std::string(tool) + " is not installed";
	return "";
}

namespace {

bool still_backed_by(const std::string &loop, const std::string &file)
{
	for (const HostLoop &l : loops_backed_by(file))
		if (l.device == loop)
			return true;
	return false;
}

} // namespace

int HostFilesystem::attach(const std::string &file, bool read_only, std::string *error)
{
	std::string options = read_only ? "--read-only" : "--direct-io=on";
	CommandResult r = run_command("losetup " + options + " --find --show " + shell_quote(file));
	// Stderr is mixed into the output, so exit status 0 is not enough: a warning ahead of the
	// device name would end up in loop_.
	if (r.status != 0 || r.output.rfind("/dev/loop", 0) != 0) {
		if (error)
			*error = "losetup over " + file + " failed: " + r.output;
		return -EIO;
	}
	loop_ = r.output.substr(0, r.output.find('\n'));
	file_ = file;
	return 0;
}

int HostFilesystem::format_ext4(std::string *error)
{
	CommandResult r = run_command("mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " +
				      loop_);
	if (r.status != 0) {
		if (error)
			*error = "mkfs.ext4 on " + loop_ + " failed: " + r.output;
		return -EIO;
	}
	return 0;
}

int HostFilesystem::mount(const std::string &dir, const std::string &options, std::string *error)
{
	CommandResult r = run_command("mount -t ext4 -o " + shell_quote(options) + " " + loop_ + " " + shell_quote(dir));
	if (r.status != 0) {
		if (error)
			*error = "mount of " + loop_ + " on " + dir + " failed: " + r.output;
		return -EIO;
	}
	mountpoint_ = dir;
	return 0;
}

// On failure the fields not yet undone stay set, so another call resumes there. A failed unmount
// returns before the detach, which would pull the device from under a live mount.
int HostFilesystem::take_down(std::string *error)
{
	if (!mountpoint_.empty()) {
		if (int err = unmount_retrying(mountpoint_)) {
			if (error)
				*error = "umount " + mountpoint_ + " failed";
			return err;
		}
		mountpoint_.clear();
	}
	if (!loop_.empty() && still_backed_by(loop_, file_)) {
		CommandResult r = run_command("losetup -d " + loop_);
		if (r.status != 0) {
			if (error)
				*error = "losetup -d " + loop_ + " failed: " + r.output;
			return -EIO;
		}
	}
	loop_.clear();
	return 0;
}

} // namespace ztk::host
