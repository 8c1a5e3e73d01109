// The low-level FUSE operations of the export: a root directory of flat
// files, inode numbers never reused, and I/O handed to the file's server.
#define FUSE_USE_VERSION 314
#include "host/fuse_export.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ztk::host {

// One exported file. Everything but opens is set in add_file before the entry is published and not
// changed later, so the handlers read those fields without the lock. The server is borrowed: a
// shared_ptr to the File keeps the File alive, not its server.
struct FuseExport::File {
	std::string name;
	fuse_ino_t ino = 0;
	u64 size = 0;
	bool writable = false;
	ModelServer *server = nullptr;
	int opens = 0;		// under the table's lock
};

// The files of one export, shared by the FUSE threads.
struct FuseExport::Table {
	mutable std::mutex mutex;
	// Signalled after opens drops; remove_file waits on it.
	std::condition_variable closed;
	std::map<fuse_ino_t, std::shared_ptr<FuseExport::File>> by_ino;
	// Starts at 2 because FUSE_ROOT_ID is 1. As numbers only go up, an old inode number still held
	// by the kernel can't come to mean another file.
	fuse_ino_t next_ino = 2;

	// Returns shared ownership, so a request can go on using the File after remove_file erased it.
	// Both overloads take the mutex, which isn't recursive: don't call them with it held.
	std::shared_ptr<FuseExport::File> find(fuse_ino_t ino) const
	{
		std::lock_guard lock(mutex);
		auto it = by_ino.find(ino);
		return it == by_ino.end() ? nullptr : it->second;
	}
	std::shared_ptr<FuseExport::File> find(const std::string &name) const
	{
		std::lock_guard lock(mutex);
		for (auto &[ino, f] : by_ino)
			if (f->name == name)
				return f;
		return nullptr;
	}
};

namespace {

using FileTable = FuseExport::Table;

FileTable &table_of(fuse_req_t req)
{
	// The user data is the table pointer that mount passes to fuse_session_new.
	return *static_cast<FileTable *>(fuse_req_userdata(req));
}

// A null f stands for the root directory. The modes matter, because the mount's
// default_permissions option has the kernel check them.
struct stat stat_of(const FuseExport::File *f)
{
	struct stat st = {};
	st.st_ino = f ? f->ino : FUSE_ROOT_ID;
	st.st_uid = getuid();
	st.st_gid = getgid();
	st.st_nlink = f ? 1 : 2;
	st.st_mode = !f ? S_IFDIR | 0755 : f->writable ? S_IFREG | 0600 : S_IFREG | 0400;
	st.st_size = f ? (off_t)f->size : 0;
	st.st_blksize = 4096;
	// Rounds up to 512-byte units: 1000 bytes give 2 blocks.
	st.st_blocks = (blkcnt_t)((st.st_size + 511) / 512);
	return st;
}

void export_init(void *, struct fuse_conn_info *conn)
{
	conn->max_write = 1u << 20;
	conn->max_readahead = 1u << 20;
	// With write-back caching the host kernel could complete a write before it reached the server.
	conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void export_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	auto f = parent == FUSE_ROOT_ID ? table_of(req).find(std::string(name)) : nullptr;
	if (!f) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	// Zeroed timeouts keep the kernel from caching the name or attributes, so a removed file stops
	// resolving at once.
	struct fuse_entry_param e = {};
	e.ino = f->ino;
	e.attr = stat_of(f.get());
	fuse_reply_entry(req, &e);
}

void export_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	if (ino == FUSE_ROOT_ID) {
		struct stat st = stat_of(nullptr);
		fuse_reply_attr(req, &st, 0);
		return;
	}
	auto f = table_of(req).find(ino);
	if (!f) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct stat st = stat_of(f.get());
	fuse_reply_attr(req, &st, 0);
}

void export_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	if (ino != FUSE_ROOT_ID) {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	std::vector<std::pair<std::string, struct stat>> entries = {{".", stat_of(nullptr)}, {"..", stat_of(nullptr)}};
	{
		// The entries are copied under the lock, and the reply is built without it.
		FileTable &t = table_of(req);
		std::lock_guard lock(t.mutex);
		for (auto &[i, f] : t.by_ino)
			entries.emplace_back(f->name, stat_of(f.get()));
	}
	std::vector<char> buf(size);
	size_t used = 0;
	// off is the index to resume at, since each entry carries the index after its own. With ".",
	// ".." and one file, the file carries 3; a call with off 3 adds nothing, and the empty reply
	// marks the end.
	for (size_t i = (size_t)off; i < entries.size(); i++) {
		size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
					     &entries[i].second, (off_t)(i + 1));
		// fuse_add_direntry returns the space an entry needs even if it didn't fit and wasn't
		// written, so the entry is left for the next call.
		if (n > size - used)
			break;
		used += n;
	}
	fuse_reply_buf(req, buf.data(), used);
}

void export_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	FileTable &t = table_of(req);
	std::unique_lock lock(t.mutex);
	auto it = t.by_ino.find(ino);
	if (it == t.by_ino.end()) {
		lock.unlock();
		fuse_reply_err(req, ENOENT);
		return;
	}
	if ((fi->flags & O_ACCMODE) != O_RDONLY && !it->second->writable) {
		lock.unlock();
		fuse_reply_err(req, EROFS);
		return;
	}
	// Counted before the reply, under the same lock as the lookup, so remove_file can't erase the
	// file between the two.
	it->second->opens++;
	bool writable = it->second->writable;
	lock.unlock();
	// No host page cache over a writable device: every read and write
	// reaches the model, so a freeze of the host filesystem is complete
	// once its write-back returned. A read-only file never changes while
	// it exists, so the host may cache it and read ahead.
	fi->direct_io = writable;
	fi->keep_cache = 0;
	// No release follows an open whose reply failed, so the count is taken back here. The iterator
	// is still valid, because remove_file doesn't erase a file with a counted open.
	if (fuse_reply_open(req, fi) != 0) {
		std::lock_guard relock(t.mutex);
		it->second->opens--;
		t.closed.notify_all();
	}
}

void export_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	FileTable &t = table_of(req);
	{
		std::lock_guard lock(t.mutex);
		auto it = t.by_ino.find(ino);
		if (it != t.by_ino.end() && it->second->opens > 0)
			it->second->opens--;
	}
	t.closed.notify_all();
	fuse_reply_err(req, 0);
}

// Turns a server result into the one reply a request gets: a negative result is an errno,
// otherwise it is the byte count.
void reply_io(fuse_req_t req, ssize_t result, const char *data, bool write)
{
	if (result < 0)
		fuse_reply_err(req, (int)-result);
	else if (write)
		fuse_reply_write(req, (size_t)result);
	else
		fuse_reply_buf(req, data, (size_t)result);
}

void export_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	auto f = table_of(req).find(ino);
	if (!f) {
		fuse_reply_err(req, EBADF);
		return;
	}
	// Reading at or past the end gives an empty reply, which means end of file. The check also
	// keeps the subtraction below from wrapping: 8192 bytes asked for 4096 before the end become
	// 4096.
	if ((u64)off >= f->size) {
		fuse_reply_buf(req, nullptr, 0);
		return;
	}
	ServerRequest r;
	r.kind = ServerRequest::read;
	r.offset = (u64)off;
	r.length = (size_t)std::min<u64>(size, f->size - (u64)off);
	// req is captured by value, as it stays valid until it is answered, even after this handler
	// has returned.
	r.done = [req](ssize_t n, const char *data) { reply_io(req, n, data, false); };
	f->server->submit(std::move(r));
}

void export_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
	auto f = table_of(req).find(ino);
	if (!f || !f->writable) {
		fuse_reply_err(req, f ? EROFS : EBADF);
		return;
	}
	// A write that would cross the end is refused whole, not shortened. Comparing size with the
	// room left avoids the overflow that off + size could have.
	if ((u64)off >= f->size || size > f->size - (u64)off) {
		fuse_reply_err(req, ENOSPC);
		return;
	}
	ServerRequest r;
	r.kind = ServerRequest::write;
	r.offset = (u64)off;
	// buf belongs to FUSE and is good only until this handler returns, so the request takes its
	// own copy.
	r.data.assign(buf, buf + size);
	r.done = [req](ssize_t n, const char *) { reply_io(req, n, nullptr, true); };
	f->server->submit(std::move(r));
}

void export_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *)
{
	auto f = table_of(req).find(ino);
	if (!f) {
		fuse_reply_err(req, EBADF);
		return;
	}
	ServerRequest r;
	r.kind = ServerRequest::sync;
	r.done = [req](ssize_t n, const char *) { fuse_reply_err(req, n < 0 ? (int)-n : 0); };
	f->server->submit(std::move(r));
}

void export_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
	// Comes with each close of a descriptor. No written data is held back here, so there is
	// nothing to push out; syncing is left to fsync.
	fuse_reply_err(req, 0);
}

const struct fuse_lowlevel_ops export_ops = {
	.init = export_init,
	.lookup = export_lookup,
	.getattr = export_getattr,
	.open = export_open,
	.read = export_read,
	.write = export_write,
	.flush = export_flush,
	.release = export_release,
	.fsync = export_fsync,
	.readdir = export_readdir,
};

} // namespace

FuseExport::FuseExport() : table_(std::make_unique<Table>()) {}

FuseExport::~FuseExport()
{
	unmount();
}

int FuseExport::mount(const FuseExportOptions &options, std::string *error)
{
	if (session_)
		return -EALREADY;
	options_ = options;
	// A core dump of this process would wait for its own threads, some
	// of which may wait on I/O to this very mount: such a dump never ends.
	// Without one, a crash closes /dev/fuse and the host's I/O fails.
	prctl(PR_SET_DUMPABLE, 0);
	const char *argv[] = {"ztk-bridge", "-o", "fsname=ztk,subtype=ztk,default_permissions"};
	struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
	struct fuse_session *se = fuse_session_new(&args, &export_ops, sizeof(export_ops), table_.get());
	fuse_opt_free_args(&args);
	if (!se) {
		*error = "could not create a FUSE session (is /dev/fuse there and usable?)";
		return -EIO;
	}
	// session_ is set only after this succeeds, so a failed mount leaves nothing for unmount to
	// undo and can be tried again.
	if (fuse_session_mount(se, options_.mountpoint.c_str()) != 0) {
		fuse_session_destroy(se);
		*error = "could not mount FUSE on " + options_.mountpoint;
		return -EIO;
	}
	session_ = se;
	unsigned max_threads = options_.max_threads;
	// The thread works on copies of the session pointer and the limit, not on members, and stays
	// in fuse_session_loop_mt until the session ends.
	loop_ = std::thread([se, max_threads] {
		struct fuse_loop_config *cfg = fuse_loop_cfg_create();
		fuse_loop_cfg_set_max_threads(cfg, max_threads);
		fuse_loop_cfg_set_idle_threads(cfg, 4);
		fuse_session_loop_mt(se, cfg);
		fuse_loop_cfg_destroy(cfg);
	});
	return 0;
}

void FuseExport::unmount()
{
	if (!session_)
		return;
	fuse_session_exit(session_);
	// The unmount ends the loop's read of /dev/fuse.
	fuse_session_unmount(session_);
	// The loop still uses the session, so it has to end before the session is destroyed.
	loop_.join();
	fuse_session_destroy(session_);
	session_ = nullptr;
}

int FuseExport::add_file(const std::string &name, u64 size, bool writable, ModelServer *server)
{
	if (!session_)
		return -ENOTCONN;
	Table *t = table_.get();
	if (name.empty() || name.find('/') != std::string::npos)
		return -EINVAL;
	// One lock covers the duplicate check and the insertion, so two callers can't both add the
	// same name.
	std::lock_guard lock(t->mutex);
	for (auto &[i, f] : t->by_ino)
		if (f->name == name)
			return -EEXIST;
	auto f = std::make_shared<File>();
	f->name = name;
	f->ino = t->next_ino++;
	f->size = size;
	f->writable = writable;
	f->server = server;
	t->by_ino[f->ino] = f;
	return 0;
}

// Takes a file out of the table once its opens are zero, waiting up to wait_ms for that. On
// timeout the file stays listed and usable, and the caller gets -EBUSY.
int FuseExport::remove_file(const std::string &name, int wait_ms)
{
	Table *t = table_.get();
	std::unique_lock lock(t->mutex);
	auto it = t->by_ino.begin();
	while (it != t->by_ino.end() && it->second->name != name)
		++it;
	if (it == t->by_ino.end())
		return -ENOENT;
	auto f = it->second;
	// The host's last close of a file reaches us after the close returned.
	t->closed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return f->opens == 0; });
	if (f->opens > 0)
		return -EBUSY;
	// Erases by inode number, since the wait gave up the lock and the table may have changed
	// meanwhile.
	t->by_ino.erase(f->ino);
	return 0;
}

int FuseExport::host_opens(const std::string &name) const
{
	Table *t = table_.get();
	// find takes and drops the mutex itself, so the lock for reading opens is taken only
	// afterwards. A negative result means an unknown name, not a count.
	auto f = t->find(name);
	if (!f)
		return -ENOENT;
	std::lock_guard lock(t->mutex);
	return f->opens;
}

} // namespace ztk::host
