/*
 * Ties a block device or snapshot disk to a server that does its I/O and to a file in the FUSE
 * mount, and takes these apart again. Mounting comes first, since its options supply the limits
 * and thread counts of later exports. An export is built privately and enters exports_ only once
 * its server runs and its file is listed; a failure at those two steps, a withdrawal and a
 * shutdown share one teardown. Lookups match names, paths and directories against exports_ and the
 * host's loop devices.
 */
#include "host/bridge.h"
#include "host/host_mounts.h"
#include "kernel/blkdev.h"
#include "kernel/forwardfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace ztk::host {

namespace {

std::string with_errno(const std::string &what, int err)
{
	// err is a negative errno, so it is negated for strerror: -ENOENT gives "what: No such file or
	// directory".
	return what + ": " + std::strerror(-err);
}

} // namespace

int Bridge::mount(const BridgeOptions &options, std::string *error)
{
	options_ = options;
	return fuse_.mount({.mountpoint = options.mountpoint, .max_threads = options.fuse_threads}, error);
}

int Bridge::export_device(const std::string &name, struct block_device *bdev, unsigned fs_block_size,
			  std::string *error)
{
	if (exports_.count(name)) {
		*error = name + " is exported already";
		return -EEXIST;
	}
	auto e = std::make_unique<Export>();
	e->name = name;
	e->freeze = std::make_unique<HostFreeze>(HostFreezeOptions{
		.mountpoint = "",
		.find_mountpoint = [this, name] { return host_mountpoint(name); },
		.freeze_limit_ms = options_.freeze_limit_ms,
		.hold_limit_ms = options_.hold_limit_ms});
	// The callbacks below hold this raw pointer. Moving e into exports_ leaves the heap object
	// where it is, so the pointer stays good.
	HostFreeze *freeze = e->freeze.get();
	int err = 0;
	e->fs = kmodel::forwardfs_mount(bdev, fs_block_size,
					{.freeze = [freeze] { return freeze->freeze(); },
					 .thaw = [freeze] { return freeze->thaw(); }},
					&err);
	if (!e->fs) {
		*error = with_errno("cannot mount the forwarding filesystem on " + name, err);
		return err;
	}
	e->server = std::make_unique<ModelServer>();
	err = e->server->start("/dev/" + name, O_RDWR, options_.device_threads, ServerSpawn::process);
	if (!err)
		err = fuse_.add_file(name, (u64)bdev_nr_bytes(bdev), true, e->server.get());
	if (err) {
		*error = with_errno("cannot export /dev/" + name, err);
		// Undoes as much as was reached. The null error keeps the message set above, and err keeps
		// the first failure.
		end_export(*e, nullptr);
		return err;
	}
	exports_[name] = std::move(e);
	return 0;
}

int Bridge::set_host_mount(const std::string &name, const std::string &mountpoint, std::string *error)
{
	HostFreeze *f = freezer(name);
	if (!f) {
		*error = name + " is not an exported device";
		return -ENOENT;
	}
	f->set_mountpoint(mountpoint);
	return 0;
}

HostFreeze *Bridge::freezer(const std::string &name)
{
	// A snapshot's entry has no freeze, so it yields nullptr just as an unknown name does, and
	// set_host_mount answers -ENOENT for both.
	auto it = exports_.find(name);
	return it == exports_.end() ? nullptr : it->second->freeze.get();
}

std::string Bridge::host_mountpoint(const std::string &name) const
{
	// A loop device without a mount is passed over; the first mount found wins.
	for (const HostLoop &loop : loops_backed_by(fuse_.path_of(name))) {
		auto mounts = mounts_of(loop.dev);
		if (!mounts.empty())
			return mounts.front();
	}
	return "";
}

std::string Bridge::device_for_source(const std::string &source) const
{
	// rfind from position 0 is a prefix test: "/dev/vda" becomes "vda", while "vda" stays as it
	// is.
	std::string bare = source.rfind("/dev/", 0) == 0 ? source.substr(5) : source;
	struct stat st;
	// A failed stat leaves is_dir false, so st is read only after it was filled.
	bool is_dir = ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	for (auto &[name, e] : exports_) {
		if (e->snapshot)
			continue;
		if (bare == name || source == fuse_.path_of(name))
			return name;
		if (!is_dir)
			continue;
		for (const HostLoop &loop : loops_backed_by(fuse_.path_of(name)))
			if (loop.dev == st.st_dev)
				return name;
	}
	return "";
}

std::vector<std::string> Bridge::exported() const
{
	std::vector<std::string> names;
	for (auto &[name, e] : exports_)
		names.push_back(name);
	return names;
}

int Bridge::export_snapshot(int id, std::string *error)
{
	std::string name = "ztk" + std::to_string(id);
	if (exports_.count(name)) {
		*error = name + " is exported already";
		return -EEXIST;
	}
	auto e = std::make_unique<Export>();
	e->name = name;
	e->snapshot = true;
	e->server = std::make_unique<ModelServer>();
	int err = e->server->start("/dev/" + name, O_RDONLY, options_.snapshot_threads, ServerSpawn::fork);
	// The size comes from the server, so the server has to be started before the file is added.
	if (!err)
		err = fuse_.add_file(name, e->server->size(), false, e->server.get());
	if (err) {
		*error = with_errno("cannot export snapshot disk /dev/" + name, err);
		end_export(*e, nullptr);
		return err;
	}
	exports_[name] = std::move(e);
	return 0;
}

int Bridge::withdraw(const std::string &name, std::string *error)
{
	auto it = exports_.find(name);
	if (it == exports_.end()) {
		*error = name + " is not exported";
		return -ENOENT;
	}
	// On failure the entry stays in exports_, so the caller can try again.
	int err = end_export(*it->second, error);
	if (err)
		return err;
	exports_.erase(it);
	return 0;
}

int Bridge::end_export(Export &e, std::string *error)
{
	// The file goes first, so that the host can't reach a server that is being stopped. Only
	// -EBUSY ends the work here: -ENOENT can mean that the export failed before add_file, and the
	// rest must still be torn down.
	int err = fuse_.remove_file(e.name, options_.release_wait_ms);
	if (err == -EBUSY) {
		if (error)
			*error = e.name + " is still open on the host (" + std::to_string(fuse_.host_opens(e.name)) +
				 " opens of " + fuse_.path_of(e.name) +
				 "): unmount it and detach its loop device first";
		return err;
	}
	if (e.freeze)
		e.freeze->release();
	if (e.server)
		e.server->stop();
	if (e.fs) {
		err = kmodel::forwardfs_unmount(e.fs);
		if (err) {
			if (error)
				*error = with_errno("cannot unmount the forwarding filesystem of " + e.name, err);
			return err;
		}
		// Cleared only after success, so a repeated call doesn't unmount twice.
		e.fs = nullptr;
	}
	return 0;
}

int Bridge::check_backing_file(const std::string &path, std::string *error) const
{
	// The nearest directory that exists holds the file once it is made.
	std::filesystem::path dir = std::filesystem::path(path).parent_path();
	std::error_code ec;
	// For /data/new/x.img with only /data present, this climbs from /data/new to /data. A plain
	// x.img has an empty parent, which becomes "." below. Errors land in ec instead of throwing.
	while (!dir.empty() && dir != dir.root_path() && !std::filesystem::exists(dir, ec))
		dir = dir.parent_path();
	if (dir.empty())
		dir = ".";
	for (auto &[name, e] : exports_) {
		if (!e->freeze)
			continue;
		std::string mp = e->freeze->mountpoint();
		if (!mp.empty() && same_filesystem(dir.string(), mp)) {
			*error = "backing file " + path + " would lie on " + mp + ", the filesystem on " + name +
				 " that the snapshot freezes and copies: put it on another filesystem";
			return -EXDEV;
		}
	}
	return 0;
}

void Bridge::shutdown(std::vector<std::string> *log)
{
	// Thawing comes first because writers block on a frozen filesystem, and taking down its users
	// could hang on them.
	for (auto &[name, e] : exports_)
		if (e->freeze)
			e->freeze->release();
	if (fuse_.mounted())
		take_down_host_users(options_.mountpoint, log);
	// Runs after the host's users are gone, since each file still open costs a wait of up to
	// release_wait_ms. The error goes into a local string because log may be null.
	for (auto it = exports_.begin(); it != exports_.end();) {
		std::string error;
		if (end_export(*it->second, &error) && log)
			log->push_back(error);
		// A failed end keeps nothing usable: the FUSE mount goes next.
		if (it->second->server)
			it->second->server->stop();
		it = exports_.erase(it);
	}
	if (fuse_.mounted()) {
		fuse_.unmount();
		if (log)
			log->push_back("unmounted " + options_.mountpoint);
	}
}

} // namespace ztk::host
