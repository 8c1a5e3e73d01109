// The server: disk locks, the control socket, the agent process that
// serves requests one client at a time, and the client side.
#include "agent/server.h"
#include "agent/host_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ztk {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Limit on what read_line gathers while it looks for a newline: 1 << 20 is 1048576 bytes. It is
// tested before each recv of up to 4096 bytes, so the buffer can grow past it by less than one
// piece. The client reads replies through the same function, so the limit holds in both
// directions.
constexpr size_t kMaxRequestBytes = 1 << 20;

std::atomic<bool> terminate_requested{false};
// -1 means no pipe. A byte written by the handler stays in the pipe, so a signal that lands
// between run's loop test and its poll still wakes that poll.
int wake_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than set a lock-free flag and call write, which is
// async-signal-safe. The flag is set before the byte is written, so a loop woken by the byte finds
// it set.
void on_terminate(int)
{
	terminate_requested = true;
	if (wake_pipe[1] >= 0) {
		char c = 1;
		(void)!write(wake_pipe[1], &c, 1);
	}
}

// Returns 0 or a negative errno from transfer_all. dump() escapes newlines inside strings, so the
// one added here is the only line break in the message and marks its end.
int write_line(int fd, const json &line)
{
	std::string text = line.dump() + "\n";
	return transfer_all(text.size(), [&](size_t done) {
		// MSG_NOSIGNAL turns a vanished peer into an EPIPE result; without it SIGPIPE would end
		// the whole process.
		return send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
	});
}

// One line from fd (without its newline); false at the end or on error.
bool read_line(int fd, std::string *buffer, std::string *line)
{
	for (;;) {
		// Bytes after the newline stay in *buffer for the next call, so a caller must pass the
		// same buffer for the same fd. With "a\nb" buffered, the call gives "a" and leaves "b".
		size_t nl = buffer->find('\n');
		if (nl != std::string::npos) {
			*line = buffer->substr(0, nl);
			buffer->erase(0, nl + 1);
			return true;
		}
		if (buffer->size() > kMaxRequestBytes)
			return false;
		char piece[4096];
		ssize_t n = recv(fd, piece, sizeof(piece), 0);
		if (n < 0 && errno == EINTR)
			continue;
		// An unfinished last line is not delivered: its bytes stay in *buffer and the caller sees
		// only false.
		if (n <= 0)
			return false;
		buffer->append(piece, (size_t)n);
	}
}

bool fill_address(const std::string &path, struct sockaddr_un *addr)
{
	*addr = {};
	addr->sun_family = AF_UNIX;
	// Equality is refused too, because the copy below takes size() + 1 bytes to include the
	// terminating zero.
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

// Returns a connected socket, or -1 with errno set. bind_socket uses it to probe for a live
// server, send_request to reach one.
int connect_to(const std::string &path)
{
	struct sockaddr_un addr;
	if (!fill_address(path, &addr)) {
		// fill_address makes no system call that would set errno, and callers read errno after -1.
		errno = ENAMETOOLONG;
		return -1;
	}
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr))) {
		// close may overwrite errno, so the connect error is saved across it.
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

BackupMode parse_mode(const std::string &mode)
{
	if (mode == "full")
		return BackupMode::full;
	if (mode == "incremental")
		return BackupMode::incremental;
	if (mode == "auto")
		return BackupMode::automatic;
	// The exception is caught in dispatch, which turns it into a "bad request" reply.
	throw std::invalid_argument("mode must be auto, full or incremental, not " + mode);
}

json failure(const std::string &error)
{
	return {{"ok", false}, {"error", error}};
}

} // namespace

json report_json(const BackupReport &r)
{
	return {
		{"device", r.device},
		{"manifest", r.manifest_path},
		{"kind", r.kind},
		{"reason", r.reason},
		{"sequence", r.sequence},
		{"snapshot_id", r.snapshot_id},
		{"size", r.size},
		{"bytes_read", r.bytes_read},
		{"blocks_copied_out", r.blocks_copied_out},
		{"changed_blocks", r.changed_blocks},
		{"extents_total", r.extents_total},
		{"extents_copied", r.extents_copied},
		{"freeze_call_ns", r.freeze_call_ns},
		{"freeze_window_ns", r.frozen_ns},
		{"copy_seconds", r.copy_seconds},
		{"mib_per_second", r.mib_per_second()},
		{"image_xxh3", hex64(r.image_xxh3)},
	};
}

// The result of the write is dropped, so a client that hangs up does not stop the job that reports
// to it.
void Replier::event(const json &line)
{
	write_line(fd_, line);
}

Server::Server()
{
	add_builtin_commands();
}

Server::~Server()
{
	// Matters when start succeeded but run was not called: run sets listen_fd_ to -1 and has
	// already removed the socket by then.
	if (listen_fd_ >= 0) {
		close(listen_fd_);
		unlink(options_.socket_path.c_str());
	}
	unlock_disks();
}

void Server::add_command(const std::string &name, Handler handler)
{
	// Adding a name a second time replaces its handler, built-in ones included. A handler named
	// "stop" would not be reached, because serve_client takes that command before dispatch.
	commands_[name] = std::move(handler);
}

void Server::add_builtin_commands()
{
	add_command("status", [this](const json &, Replier &) { return status(); });
	add_command("backup", [this](const json &request, Replier &reply) { return backup(request, reply); });
	add_command("workload", [this](const json &request, Replier &) { return workload(request); });
	add_command("version", [](const json &, Replier &) {
		return json{{"ok", true}, {"tool", tool_version()}};
	});
}

// Each image is guarded by a flock on a file beside it. The kernel drops the lock when the process
// dies, so a leftover .lock file alone blocks nobody.
int Server::lock_disks(std::string *error)
{
	for (const auto &disk : options_.disks) {
		std::string path = disk.image_path + ".lock";
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0) {
			*error = "cannot create " + path + ": " + std::strerror(errno);
			return -errno;
		}
		if (flock(fd, LOCK_EX | LOCK_NB)) {
			// Zeroed and read one byte short, so the text is terminated even when pread fails or
			// fills the space. It holds what the other server wrote about itself below.
			char holder[512] = {};
			(void)!pread(fd, holder, sizeof(holder) - 1, 0);
			close(fd);
			*error = "disk image " + disk.image_path + " is already served by another ztk server (" +
				 std::string(holder) + "); stop that server first";
			return -EBUSY;
		}
		// The file is emptied before this text goes in, otherwise a longer text from an earlier
		// holder would leave its tail behind.
		std::string holder = "pid " + std::to_string(getpid()) + ", socket " + options_.socket_path;
		(void)!ftruncate(fd, 0);
		(void)!pwrite(fd, holder.data(), holder.size(), 0);
		lock_fds_.push_back(fd);
		lock_paths_.push_back(path);
	}
	return 0;
}

void Server::unlock_disks()
{
	// The names go while the locks are still held. After the close another server could lock the
	// same file, and the unlink would then take away a lock file in use.
	for (const auto &path : lock_paths_)
		unlink(path.c_str());
	for (int fd : lock_fds_)
		close(fd);
	// Emptied so that a second call, such as the destructor's after run, finds nothing to do.
	lock_fds_.clear();
	lock_paths_.clear();
}

int Server::bind_socket(std::string *error)
{
	struct sockaddr_un addr;
	if (!fill_address(options_.socket_path, &addr)) {
		*error = "socket path " + options_.socket_path + " is too long";
		return -ENAMETOOLONG;
	}
	// The socket file alone proves nothing, but a successful connect means a process is listening.
	// Only after this fails is the path removed, which bind needs because it refuses an existing
	// name.
	if (int fd = connect_to(options_.socket_path); fd >= 0) {
		close(fd);
		*error = "another ztk server listens on " + options_.socket_path + "; stop it with 'ztk stop --socket " +
			 options_.socket_path + "' or give another --socket";
		return -EADDRINUSE;
	}
	unlink(options_.socket_path.c_str());	// a socket left by a server that died
	listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// The chain stops at the first failing call, so errno belongs to that call. Up to 8
	// connections are asked to queue while one client is being served.
	if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr *)&addr, sizeof(addr)) || listen(listen_fd_, 8)) {
		int err = errno;
		*error = "cannot listen on " + options_.socket_path + ": " + std::strerror(err);
		if (listen_fd_ >= 0)
			close(listen_fd_);
		listen_fd_ = -1;
		return -err;
	}
	return 0;
}

// The order matters: the locks come before the boot, so two servers do not run on one image, and
// the socket comes last, so no client can connect before the machine is up. A failure after the
// locks undoes the earlier steps.
int Server::start(const ServeOptions &options, std::string *error)
{
	options_ = options;
	if (options_.disks.empty()) {
		*error = "no disk to serve; give --disk IMAGE";
		return -EINVAL;
	}
	if (int err = lock_disks(error))
		return err;
	std::error_code ec;
	// The error_code form does not throw, and the result is not examined here; a directory that
	// cannot be used shows up when a session creates its backing file.
	fs::create_directories(options_.backing_dir, ec);
	if (int err = machine_.boot({.disks = options_.disks, .clock_speed = options_.clock_speed}, error)) {
		// Problems met while undoing the boot are dropped, so *error keeps the first cause.
		std::vector<std::string> ignored;
		machine_.shutdown(&ignored);
		unlock_disks();
		return err;
	}
	if (int err = bind_socket(error)) {
		std::vector<std::string> ignored;
		machine_.shutdown(&ignored);
		unlock_disks();
		return err;
	}
	return 0;
}

int Server::run(const std::function<void(const std::string &)> &ready)
{
	// The handlers are installed only if the pipe exists; otherwise SIGINT and SIGTERM keep the
	// action they had.
	if (pipe2(wake_pipe, O_CLOEXEC) == 0) {
		struct sigaction sa = {};
		sa.sa_handler = on_terminate;
		sigaction(SIGINT, &sa, nullptr);
		sigaction(SIGTERM, &sa, nullptr);
	}
	// The connection of the client that sent "stop". It is kept open past the loop so that its
	// reply can report how the shutdown went.
	int stop_fd = -1;
	std::string agent_error;
	int rc = machine_.run_agent([&]() -> int {
		Agent agent;
		if (int err = agent.open(&agent_error))
			return err;
		// Points at a local of this function, so it is valid only until the reset below. The
		// handlers use agent_ without a null test and rely on running inside this loop.
		agent_ = &agent;
		std::string names;
		for (const auto &v : machine_.volumes())
			names += (names.empty() ? "" : ", ") + v.name;
		if (ready) {
			for (const auto &w : agent.warnings())
				ready("warning: " + w);
			ready("serving " + names + " on " + options_.socket_path);
		}
		while (!stopping_ && !terminate_requested) {
			// Waits without a timeout for a client or a signal. If poll is interrupted, revents
			// stay zero and the loop condition is tested again.
			struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
			if (poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
				break;
			// The wake byte is left unread: once it is there terminate_requested is set, so the
			// loop condition ends the loop.
			if (!(fds[0].revents & POLLIN))
				continue;
			int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			// Handles one request to its end, so a long backup holds up the clients behind it.
			serve_client(fd);
			if (stopping_)
				stop_fd = fd;
			else
				close(fd);
		}
		std::string error;
		if (agent.retry_stops(&error))
			problems_.push_back(error);
		agent_ = nullptr;
		agent.close();
		return 0;
	});
	// agent_error is filled only when the agent fails to open; any other failure is described from
	// rc.
	if (rc)
		problems_.push_back(agent_error.empty() ? "the agent failed: " + errno_text(rc) : agent_error);
	// These run in the order they were added, with the machine still up but agent_ already null.
	for (auto &step : shutdown_steps_)
		step();
	machine_.shutdown(&problems_);
	close(listen_fd_);
	listen_fd_ = -1;
	unlink(options_.socket_path.c_str());
	unlock_disks();
	// Answered last: problems_ is complete by now, and the locks and the socket are gone, so a
	// client that has its reply can start a new server on the same disks at once.
	if (stop_fd >= 0) {
		json reply = {{"ok", problems_.empty()}, {"problems", problems_}};
		if (!problems_.empty())
			reply["error"] = "the server's shutdown was not clean: " + problems_.front();
		write_line(stop_fd, reply);
		close(stop_fd);
	}
	for (int &fd : wake_pipe) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	return problems_.empty() ? 0 : 1;
}

bool Server::terminating() const
{
	return stopping_ || terminate_requested;
}

void Server::serve_client(int fd)
{
	// The buffer lives for this call only, so a connection carries one request and bytes after its
	// first line are dropped.
	std::string buffer, line;
	if (!read_line(fd, &buffer, &line))
		return;
	Replier reply(fd);
	json request;
	try {
		request = json::parse(line);
	} catch (const std::exception &e) {
		write_line(fd, failure(std::string("the request is not JSON: ") + e.what()));
		return;
	}
	// value() throws on JSON that is not an object, hence the test before it. Such a request goes
	// on to dispatch, where at() throws and the client gets a failure reply.
	if (request.is_object() && request.value("cmd", "") == "stop") {
		stopping_ = true;	// answered once the machine is down
		return;
	}
	write_line(fd, dispatch(request, reply));
}

// Missing or mistyped fields surface as exceptions, here and in the handlers, and the catch below
// makes them failure replies, so a bad request does not end the server.
json Server::dispatch(const json &request, Replier &reply)
{
	try {
		std::string name = request.at("cmd").get<std::string>();
		auto it = commands_.find(name);
		if (it == commands_.end()) {
			// "stop" is added by hand because it is not in commands_. The map is sorted, so the
			// built-in set reads "stop, backup, status, version, workload".
			std::string known = "stop";
			for (const auto &[n, h] : commands_)
				known += ", " + n;
			return failure("unknown command " + name + " (known: " + known + ")");
		}
		return it->second(request, reply);
	} catch (const std::exception &e) {
		return failure(std::string("bad request: ") + e.what());
	}
}

json Server::status()
{
	json out = {{"ok", true}, {"pid", getpid()}, {"socket", options_.socket_path}, {"tool", tool_version()}};
	std::vector<BlockDevice> devices;
	// On failure the vector stays empty and the reply carries an empty device list.
	list_block_devices(&devices);
	json devs = json::array();
	for (const auto &d : devices) {
		json dev = {{"name", d.name}, {"major", d.major}, {"minor", d.minor}, {"bytes", d.bytes}};
		// A device without tracking gets no "tracking" key at all.
		if (auto t = agent_->drainer().tracked(d))
			dev["tracking"] = {{"base", t->base}, {"lost", t->lost}, {"changed_blocks", t->changes.count()}};
		devs.push_back(dev);
	}
	out["devices"] = devs;
	std::vector<struct session_list> sessions;
	json list = json::array();
	if (agent_->control().list_sessions(&sessions) == 0) {
		for (const auto &s : sessions) {
			// The three lookups leave their string alone on failure, so a session that ends
			// meanwhile shows empty fields and the reply still goes out.
			std::string path, backing, error;
			agent_->control().get_dev_path(s.id, &path);
			agent_->control().get_backing_file(s.id, &backing);
			agent_->control().get_session_error(s.id, &error);
			list.push_back({{"id", s.id}, {"snapshot", "/dev/ztk" + std::to_string(s.id)}, {"device", path},
					{"backing_file", backing}, {"block_size", s.block_size}, {"time", s.time},
					{"failed", s.error != 0}, {"error", error}});
		}
	}
	out["sessions"] = list;
	DrainerStats stats = agent_->drainer().stats();
	out["change_records"] = {{"queued", stats.last_inqueue}, {"drained", stats.records},
				 {"tracking", stats.tracking}, {"drainer_memory_bytes", agent_->drainer().memory_bytes()}};
	out["stuck_sessions"] = agent_->stuck_sessions();
	out["warnings"] = agent_->warnings();
	return out;
}

json Server::backup(const json &request, Replier &reply)
{
	BackupOptions options{.device = request.at("device").get<std::string>(),
			      .chain_dir = request.at("chain").get<std::string>(),
			      .backing_dir = options_.backing_dir,
			      .mode = parse_mode(request.value("mode", std::string("auto")))};
	// The callback holds reply by reference, which works because agent_->backup returns before
	// reply goes away.
	options.progress = [&reply](const Progress &p) {
		reply.event({{"event", "progress"}, {"done", p.done}, {"total", p.total}, {"seconds", p.seconds}});
	};
	// Writes to the source once the snapshot started, before the copy.
	u64 writes_during = request.value("writes_during", (u64)0);
	// Looked up before the job starts, so a request that cannot be met is refused before any
	// snapshot exists. Without writes_during a device with no filesystem is accepted.
	kmodel::Workfs *volume = machine_.volume(options.device);
	if (writes_during && !volume)
		return failure("no filesystem of this server is on " + options.device + " to write to during the backup");
	options.on_started = [&](Session &) {
		if (!writes_during)
			return;
		kmodel::Workload writers(volume, {.threads = 1, .mode = kmodel::WriteMode::direct,
						  .writes_per_thread = writes_during, .seed = (u64)time(nullptr)});
		writers.wait();
	};
	BackupReport report;
	std::string error;
	// Runs after the options are complete, so the step sees and may change them all, callbacks
	// included. A nonzero result refuses the backup.
	if (backup_step_ && backup_step_(options, reply, &error))
		return failure(error);
	if (agent_->backup(options, &report, &error))
		return failure(error);
	return {{"ok", true}, {"backup", report_json(report)}};
}

json Server::workload(const json &request)
{
	std::string device = request.at("device").get<std::string>();
	u64 writes = request.value("writes", (u64)1000);
	kmodel::Workfs *volume = machine_.volume(device);
	if (!volume)
		return failure("no filesystem of this server is on " + device + "; 'ztk status' lists the devices");
	u64 seed = request.value("seed", (u64)getpid() ^ (u64)time(nullptr));
	u64 done = 0;
	int err = 0;
	{
		// The writes are split so that the halves add up: 5 gives (5 + 1) / 2 = 3 buffered and 5 /
		// 2 = 2 direct. The two writers get different seeds.
		kmodel::Workload buffered(volume, {.threads = 1, .mode = kmodel::WriteMode::buffered,
						   .writes_per_thread = (writes + 1) / 2, .seed = seed});
		kmodel::Workload direct(volume, {.threads = 1, .mode = kmodel::WriteMode::direct,
						 .writes_per_thread = writes / 2, .seed = seed + 1});
		buffered.wait();
		direct.wait();
		done = buffered.writes_done() + direct.writes_done();
		// Takes the first nonzero error, the buffered writer's before the direct one's.
		err = buffered.first_error() ?: direct.first_error();
	}
	if (err)
		return failure("a writer on " + device + " failed: " + errno_text(err));
	return {{"ok", true}, {"device", device}, {"writes", done}};
}

// Returning 0 means that a final line arrived, not that the command succeeded; the caller must
// look at "ok" in *reply.
int send_request(const std::string &socket_path, const json &request, const std::function<void(const json &)> &on_event,
		 json *reply, std::string *error)
{
	int fd = connect_to(socket_path);
	if (fd < 0) {
		int err = errno;
		*error = "no ztk server listens on " + socket_path + " (" + std::strerror(err) +
			 "); start one with 'ztk serve --disk IMAGE &'";
		return -err;
	}
	if (int err = write_line(fd, request)) {
		close(fd);
		*error = "cannot send the request to " + socket_path + ": " + errno_text(err);
		return err;
	}
	std::string buffer, line;
	// read_line gives false for a closed connection, a receive error and an overlong line alike,
	// and all three end in -EPROTO below.
	while (read_line(fd, &buffer, &line)) {
		json parsed;
		try {
			parsed = json::parse(line);
		} catch (const std::exception &e) {
			close(fd);
			*error = std::string("the server sent a line that is not JSON: ") + e.what();
			return -EPROTO;
		}
		if (parsed.contains("event")) {
			if (on_event)
				on_event(parsed);
			continue;
		}
		close(fd);
		*reply = parsed;
		return 0;
	}
	close(fd);
	*error = "the server at " + socket_path + " closed the connection without a reply";
	return -EPROTO;
}

} // namespace ztk
