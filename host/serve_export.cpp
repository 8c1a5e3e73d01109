#include "host/serve_export.h"
#include "host/host_mounts.h"
#include "kernel/machine_block.h"

#include <cerrno>
#include <cstdio>

namespace ztk::host {

int ServeExport::attach(ztk::Server &server, const std::string &dir, std::string *error)
{
	server_ = &server;
	if (int err = bridge_.mount({.mountpoint = dir}, error))
		return err;
	for (const auto &layout : server.options().disks) {
		if (!layout.bare)
			continue;
		kmodel::EmulatedDisk *disk = kmodel::find_disk(server.machine().machine(), layout.name);
		for (size_t p = 1; disk && p <= layout.partitions.size(); p++)
			if (int err = bridge_.export_device(layout.name + std::to_string(p), disk->bdev((int)p), 4096, error))
				return err;
	}
	server.set_backup_step([this](ztk::BackupOptions &o, ztk::Replier &r, std::string *e) {
		return prepare_backup(o, r, e);
	});
	server.add_shutdown_step([this] {
		std::vector<std::string> log;
		bridge_.shutdown(&log);
		for (const auto &line : log)
			std::printf("ztk serve: %s\n", line.c_str());
		std::fflush(stdout);
	});
	server.add_command("exports", [this](const nlohmann::json &, ztk::Replier &) {
		nlohmann::json files = nlohmann::json::array();
		for (const auto &name : bridge_.exported())
			files.push_back({{"name", name},
					 {"file", bridge_.path_of(name)},
					 {"host_opens", bridge_.host_opens(name)},
					 {"host_mountpoint", bridge_.host_mountpoint(name)}});
		return nlohmann::json{{"ok", true}, {"dir", bridge_.mountpoint()}, {"files", files}};
	});
	return 0;
}

int ServeExport::prepare_backup(ztk::BackupOptions &options, ztk::Replier &reply, std::string *error)
{
	std::string device = bridge_.device_for_source(options.device);
	if (device.empty())
		return 0;	// not an exported device: the model's own filesystem
	options.device = device;
	if (int err = bridge_.check_backing_file(options.backing_dir + "/ztk-" + device, error))
		return err;
	options.on_started = [this, &reply, device](ztk::Session &s) {
		std::string error;
		if (bridge_.export_snapshot(s.id(), &error))
			reply.event({{"event", "warning"}, {"message", error}});
		else
			reply.event({{"event", "snapshot"}, {"file", bridge_.path_of("ztk" + std::to_string(s.id()))},
				     {"host_mountpoint", bridge_.freezer(device)->state().mountpoint}});
	};
	options.before_stop = [this, &reply, device](ztk::Session &s) {
		int rc = release_snapshot(s, reply);
		// A freeze the watchdog ended may have let writes in before the
		// snapshot's instant: such a snapshot is not kept.
		HostFreezeState st = bridge_.freezer(device)->state();
		if (st.cut_short) {
			reply.event({{"event", "warning"}, {"message", st.last_error}});
			return 1;
		}
		return rc;
	};
	return 0;
}

// The stop waits while the host holds the snapshot's file: stopping would
// leave the host reading EIO. A stop request or a signal ends the wait
// by taking the host's mounts of it down first.
int ServeExport::release_snapshot(ztk::Session &session, ztk::Replier &reply)
{
	std::string name = "ztk" + std::to_string(session.id());
	std::string error;
	for (;;) {
		int err = bridge_.withdraw(name, &error);
		if (err != -EBUSY)
			return 0;	// withdrawn, or never exported
		if (server_->terminating()) {
			take_down_host_users(bridge_.path_of(name), nullptr);
			return bridge_.withdraw(name, &error) ? 1 : 0;
		}
		reply.event({{"event", "waiting"}, {"message", error}});
	}
}

} // namespace ztk::host
