// `ztk serve --export DIR`: the server's disks served to this machine as
// files in DIR (one per partition, for the host to loop-mount and put its
// own filesystem on), backups of those partitions named by device, by
// exported file or by the host mountpoint, with the host filesystem frozen
// for the snapshot and the snapshot disk exported read-only as DIR/ztkN
// while the backup runs; on every exit path the host's mounts of the
// files come off, their loop devices are detached and FUSE is unmounted.
#pragma once
#include "agent/server.h"
#include "host/bridge.h"

#include <string>

namespace ztk::host {

class ServeExport {
public:
	// Exports the bare disks of server (booted, not yet running) at dir
	// and hooks into its backups and its shutdown.
	int attach(ztk::Server &server, const std::string &dir, std::string *error);
	Bridge &bridge() { return bridge_; }

private:
	int prepare_backup(ztk::BackupOptions &options, ztk::Replier &reply, std::string *error);
	int release_snapshot(ztk::Session &session, ztk::Replier &reply);

	ztk::Server *server_ = nullptr;
	Bridge bridge_;
};

} // namespace ztk::host
