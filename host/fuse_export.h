// A FUSE filesystem of flat files, each backed by a ModelServer: the
// host's reads and writes of a file become requests to its server and are
// answered from the server's threads, so that the FUSE threads are never
// held by the model. Entries and attributes are not cached by the host, so
// files appear and vanish at once. The export counts the host's opens of
// each file and refuses to remove a file that is open.
#pragma once
#include "host/model_server.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse_session;

namespace ztk::host {

struct FuseExportOptions {
	std::string mountpoint;		// an existing directory
	unsigned max_threads = 16;	// FUSE threads (they only queue requests)
};

class FuseExport {
public:
	FuseExport();
	~FuseExport();
	FuseExport(const FuseExport &) = delete;
	FuseExport &operator=(const FuseExport &) = delete;

	int mount(const FuseExportOptions &options, std::string *error);
	bool mounted() const { return session_ != nullptr; }
	const std::string &mountpoint() const { return options_.mountpoint; }
	// Ends the FUSE session and removes the mount. Files still open on
	// the host read EIO (or ENOTCONN) from then on: release them first.
	void unmount();

	// A file of size bytes served by server (which must outlive the
	// file). -EEXIST for a name in use.
	int add_file(const std::string &name, u64 size, bool writable, ModelServer *server);
	// Waits up to wait_ms for the host to close the file, then removes it;
	// -EBUSY (file kept) while it is still open, -ENOENT for no such file.
	int remove_file(const std::string &name, int wait_ms = 0);
	// The host's opens of the file, or -ENOENT.
	int host_opens(const std::string &name) const;
	std::string path_of(const std::string &name) const { return options_.mountpoint + "/" + name; }

	struct File;
	struct Table;

private:
	FuseExportOptions options_;
	std::unique_ptr<Table> table_;
	struct fuse_session *session_ = nullptr;
	std::thread loop_;
};

} // namespace ztk::host
