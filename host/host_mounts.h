// What the host has built on the exported files: loop devices whose
// backing file lies in the export, and mounts of those loop devices. The
// bridge takes them down in order (unmount, detach the loop device) before
// the export itself goes, so that no host filesystem is left on a dead
// FUSE file.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace ztk::host {

struct HostLoop {
	std::string device;		// "/dev/loop3"
	dev_t dev = 0;
	std::string backing_file;
};

// Loop devices whose backing file is path or lies under the directory path.
std::vector<HostLoop> loops_backed_by(const std::string &path);
// Mountpoints of the block device dev (this process's mount namespace).
std::vector<std::string> mounts_of(dev_t dev);
// Unmounts mountpoint, retrying for five seconds while it is busy. 0 also
// when nothing is mounted there.
int unmount_retrying(const std::string &mountpoint);
// Unmounts every mount of the loops backed by files under dir, then
// detaches those loops. Each step taken or failed is a line in log.
// 0 when nothing is left, else -EBUSY.
int take_down_host_users(const std::string &dir, std::vector<std::string> *log);
// True when both paths lie on the same host filesystem.
bool same_filesystem(const std::string &a, const std::string &b);

} // namespace ztk::host
