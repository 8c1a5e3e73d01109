/*
 * Finds loop devices and their mounts from what the kernel publishes in /sys/block and
 * /proc/self/mountinfo, and takes them down. take_down_host_users() gets the loops from
 * loops_backed_by(), passes each device number to mounts_of(), unmounts what comes back and then
 * turns to the loop itself. Nothing is kept between calls, so each lookup reads the host's state
 * afresh.
 */
#include "host/host_mounts.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace ztk::host {

namespace {

std::string read_line(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	return line;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// For example, \040 is octal for 32, a blank, so my\040disk becomes my disk. A backslash
		// without three characters after it is copied as it stands.
		if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
			out += (char)std::stoi(s.substr(i + 1, 3), nullptr, 8);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

bool under(const std::string &file, const std::string &path)
{
	if (file == path)
		return true;
	// The slash keeps /exp/a from matching /exp/ab. path must not be empty, as back() needs a
	// character.
	std::string dir = path.back() == '/' ? path : path + "/";
	return file.compare(0, dir.size(), dir) == 0;
}

int detach_loop(const std::string &device)
{
	int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	int rc = ::ioctl(fd, LOOP_CLR_FD, 0);
	int err = rc ? -errno : 0;
	::close(fd);
	return err;
}

} // namespace

std::vector<HostLoop> loops_backed_by(const std::string &path)
{
	std::vector<HostLoop> loops;
	DIR *d = ::opendir("/sys/block");
	if (!d)
		return loops;
	while (struct dirent *e = ::readdir(d)) {
		std::string name = e->d_name;
		if (name.rfind("loop", 0) != 0)
			continue;
		std::string backing = read_line("/sys/block/" + name + "/loop/backing_file");
		// A loop device with no file bound has no backing_file attribute, so the line read is
		// empty and the device is skipped.
		if (backing.empty() || !under(backing, path))
			continue;
		std::string numbers = read_line("/sys/block/" + name + "/dev");
		unsigned major = 0, minor = 0;
		if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
			continue;
		loops.push_back({"/dev/" + name, makedev(major, minor), backing});
	}
	::closedir(d);
	return loops;
}

int unmount_retrying(const std::string &mountpoint)
{
	for (int attempt = 0; attempt < 50; attempt++) {
		// Without flags this is no lazy unmount, so a filesystem in use gives EBUSY instead of
		// lingering out of sight. EINVAL is the kernel's answer for a path that is no mountpoint.
		if (::umount2(mountpoint.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT)
			return 0;
		if (errno != EBUSY)
			return -errno;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return -EBUSY;
}

std::vector<std::string> mounts_of(dev_t dev)
{
	std::vector<std::string> out;
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	// mountinfo gives the device as decimal major:minor in its third field, such as 7:3. The
	// file's order is kept, since take_down_host_users() walks the list backwards.
	std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string id, parent, numbers, root, mountpoint;
		fields >> id >> parent >> numbers >> root >> mountpoint;
		if (numbers == want)
			out.push_back(unescape(mountpoint));
	}
	return out;
}

int take_down_host_users(const std::string &dir, std::vector<std::string> *log)
{
	int result = 0;
	auto note = [&](const std::string &s) {
		if (log)
			log->push_back(s);
	};
	for (const HostLoop &loop : loops_backed_by(dir)) {
		// Newest mount first: a mount over a mount comes off first.
		auto mounts = mounts_of(loop.dev);
		for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
			int err = unmount_retrying(*it);
			note(err ? "could not unmount " + *it + ": " + std::strerror(-err) : "unmounted " + *it);
			// The real errno goes only to the log, and the remaining mounts are still tried.
			if (err)
				result = -EBUSY;
		}
		if (result)
			continue;	// never pull a loop device from under a mount
		int err = detach_loop(loop.device);
		note(err ? "could not detach " + loop.device + ": " + std::strerror(-err)
			 : "detached " + loop.device + " (" + loop.backing_file + ")");
		if (err)
			result = -EBUSY;
	}
	return result;
}

bool same_filesystem(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	// A failed stat() gives false too, so false does not prove that the filesystems differ.
	return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

} // namespace ztk::host
