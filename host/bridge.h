// The host bridge: model block devices served to this machine's kernel as
// files of one FUSE mount, for the host to loop-mount and put a real
// filesystem on, and each live snapshot disk served read-only next to
// them. An exported device carries the model's forwarding filesystem, so
// the driver sees a mounted filesystem there, and its freeze and thaw
// become FIFREEZE and FITHAW of the host filesystem on it.
//
// Calls that start servers (export_device, export_snapshot) run in a task
// of the model; export_snapshot in the task that started the session, as
// only it and its descendants may open the snapshot disk.
#pragma once
#include "host/fuse_export.h"
#include "host/host_freeze.h"
#include "host/model_server.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct block_device;
struct super_block;

namespace ztk::host {

struct BridgeOptions {
	std::string mountpoint;		// directory for the FUSE mount
	unsigned device_threads = 8;	// server threads per exported device
	unsigned snapshot_threads = 4;	// server threads per snapshot disk
	unsigned fuse_threads = 16;
	int freeze_limit_ms = 10000;
	int hold_limit_ms = 30000;
	int release_wait_ms = 3000;	// how long a withdrawal waits for the host's last close
};

class Bridge {
public:
	Bridge() = default;
	~Bridge() { shutdown(nullptr); }
	Bridge(const Bridge &) = delete;
	Bridge &operator=(const Bridge &) = delete;

	int mount(const BridgeOptions &options, std::string *error);
	const std::string &mountpoint() const { return options_.mountpoint; }
	std::string path_of(const std::string &name) const { return fuse_.path_of(name); }

	// Exports the model device node /dev/<name> (bdev) read-write as the
	// file <name>, with the forwarding filesystem of fs_block_size bytes
	// mounted on it in the model.
	int export_device(const std::string &name, struct block_device *bdev, unsigned fs_block_size,
			  std::string *error);
	// Names the host mountpoint of the filesystem on an exported device:
	// the target of its FIFREEZE and FITHAW. Empty (the default): the
	// mount of a loop device over the exported file, found at each freeze.
	int set_host_mount(const std::string &name, const std::string &mountpoint, std::string *error);
	HostFreeze *freezer(const std::string &name);
	// Where the host has mounted the filesystem on an exported device
	// (through a loop device over its file), or "".
	std::string host_mountpoint(const std::string &name) const;
	// The exported device behind a source: its name, its exported file,
	// or a host directory on the filesystem it carries. "" for none.
	std::string device_for_source(const std::string &source) const;
	std::vector<std::string> exported() const;

	// Exports /dev/ztk<id> read-only as the file ztk<id>.
	int export_snapshot(int id, std::string *error);
	// Withdraws an export (the server's handle closes, the file goes):
	// -EBUSY, with the export kept, while the host still has it open.
	int withdraw(const std::string &name, std::string *error);
	int host_opens(const std::string &name) const { return fuse_.host_opens(name); }

	// -EXDEV when path lies on a host filesystem that an exported device
	// carries: the service thread's writes would come back through the
	// snapshotted device and be copied out again.
	int check_backing_file(const std::string &path, std::string *error) const;

	// Every exit path: thaws what we froze, unmounts the host's mounts of
	// our files and detaches their loop devices, withdraws every export
	// and unmounts FUSE, in that order. Each step is a line in log.
	void shutdown(std::vector<std::string> *log);

private:
	struct Export {
		std::string name;
		bool snapshot = false;
		std::unique_ptr<ModelServer> server;
		struct super_block *fs = nullptr;	// the forwarding filesystem of a device
		std::unique_ptr<HostFreeze> freeze;
	};
	int end_export(Export &e, std::string *error);

	BridgeOptions options_;
	FuseExport fuse_;
	std::map<std::string, std::unique_ptr<Export>> exports_;
};

} // namespace ztk::host
