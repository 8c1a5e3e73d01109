// The host's side of the chain over an exported file: a loop device over
// the file, an ext4 made on it and its mount, taken down in order
// (unmount, then detach). The steps run the host's own tools, as an
// administrator would.
#pragma once
#include <string>

namespace ztk::host {

struct CommandResult {
	int status = -1;	// exit status, or -1 when the command did not run
	std::string output;	// stdout and stderr
};
CommandResult run_command(const std::string &command);
std::string shell_quote(const std::string &s);

// Empty when this machine can run the chain (root, /dev/fuse, loop devices
// and the tools), else what is missing.
std::string chain_unavailable();

class HostFilesystem {
public:
	HostFilesystem() = default;
	~HostFilesystem() { take_down(nullptr); }
	HostFilesystem(const HostFilesystem &) = delete;
	HostFilesystem &operator=(const HostFilesystem &) = delete;

	// losetup over file (read-only, or read-write with --direct-io=on).
	int attach(const std::string &file, bool read_only, std::string *error);
	// mkfs.ext4 with 4 KiB blocks and no discard on the loop device.
	int format_ext4(std::string *error);
	int mount(const std::string &dir, const std::string &options, std::string *error);
	// Unmounts (when mounted) and detaches (when attached). A loop device
	// that is no longer over our file (someone detached it, and it may be
	// another's now) is left alone.
	int take_down(std::string *error);

	const std::string &loop_device() const { return loop_; }
	const std::string &mountpoint() const { return mountpoint_; }

private:
	std::string loop_;
	std::string file_;
	std::string mountpoint_;
};

} // namespace ztk::host
