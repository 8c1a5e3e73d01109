// `ztk serve`: a machine that stays up with image-file disks, the agent
// and its drainer, behind a local control socket. Requests and replies are
// JSON lines: a client sends one request object, the server answers with
// zero or more {"event": ...} lines and one final line holding "ok".
//
// The server is a set of disks (the embedded machine), an agent running
// in one agent process, and a dispatcher from command names to handlers;
// further commands (an export of the disks, say) are added with
// add_command.
#pragma once
#include "agent/embedded.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ztk {

inline constexpr const char *kDefaultSocket = "/tmp/ztk.sock";

struct ServeOptions {
	std::vector<DiskSpec> disks;
	std::string socket_path = kDefaultSocket;
	std::string backing_dir = "/tmp";
	double clock_speed = 20;
};

// Sends the lines of one reply.
class Replier {
public:
	explicit Replier(int fd) : fd_(fd) {}
	void event(const nlohmann::json &line);

private:
	int fd_;
};

class Server {
public:
	using Handler = std::function<nlohmann::json(const nlohmann::json &request, Replier &reply)>;

	Server();
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Takes the disks (refusing disks another server holds), boots the
	// machine and binds the socket. Nothing is left behind on failure.
	int start(const ServeOptions &options, std::string *error);
	// Serves requests until a stop request or a termination signal, then
	// shuts everything down. 0 when the shutdown was clean.
	int run(const std::function<void(const std::string &)> &ready);

	void add_command(const std::string &name, Handler handler);
	// Extensions (the host export): a step run on each backup request
	// before the job, which may adjust its options or refuse it with an
	// error; and steps run once requests have ended, before the machine
	// goes down (on a stop request, a signal or an error alike).
	using BackupStep = std::function<int(BackupOptions &options, Replier &reply, std::string *error)>;
	void set_backup_step(BackupStep step) { backup_step_ = std::move(step); }
	void add_shutdown_step(std::function<void()> step) { shutdown_steps_.push_back(std::move(step)); }
	// A stop request or a termination signal came.
	bool terminating() const;
	EmbeddedMachine &machine() { return machine_; }
	Agent *agent() { return agent_; }
	const ServeOptions &options() const { return options_; }
	// Problems met at shutdown (leaks, debug-check reports, sessions left).
	const std::vector<std::string> &problems() const { return problems_; }

private:
	int lock_disks(std::string *error);
	void unlock_disks();
	int bind_socket(std::string *error);
	void serve_client(int fd);
	nlohmann::json dispatch(const nlohmann::json &request, Replier &reply);
	nlohmann::json status();
	nlohmann::json backup(const nlohmann::json &request, Replier &reply);
	nlohmann::json workload(const nlohmann::json &request);
	void add_builtin_commands();

	ServeOptions options_;
	EmbeddedMachine machine_;
	Agent *agent_ = nullptr;
	std::map<std::string, Handler> commands_;
	std::vector<int> lock_fds_;
	std::vector<std::string> lock_paths_;
	int listen_fd_ = -1;
	bool stopping_ = false;
	std::vector<std::string> problems_;
	BackupStep backup_step_;
	std::vector<std::function<void()>> shutdown_steps_;
};

// The client side: sends request to the server at socket_path and hands
// each event line to on_event. 0 with the final line in *reply, or a
// negative errno with *error saying what failed.
int send_request(const std::string &socket_path, const nlohmann::json &request,
		 const std::function<void(const nlohmann::json &)> &on_event, nlohmann::json *reply, std::string *error);

// The JSON form of a backup's report (also the demo's).
nlohmann::json report_json(const BackupReport &report);

} // namespace ztk
