// A typed wrapper of the ztkdriver control device for the backup agent.
// Every call goes through the system-call surface, as a real agent's would
// through libc. Results are errno-style: 0 (or the driver's non-negative
// result) on success, the negated errno on failure.
#pragma once
#include "kernel/syscalls.h"
#include "driver/ztkdriver.h"
#include <string>
#include <vector>

namespace ztk {

inline constexpr const char *kControlPath = "/dev/ztkdriver";

// "6.12.0 build 499"
std::string version_string(const struct version_info &vi);

class ControlDevice {
public:
	ControlDevice() = default;
	~ControlDevice();
	ControlDevice(const ControlDevice &) = delete;
	ControlDevice &operator=(const ControlDevice &) = delete;
	ControlDevice(ControlDevice &&other) noexcept;
	ControlDevice &operator=(ControlDevice &&other) noexcept;

	// Opens the control device, creating its node (character major 120,
	// minor 0) first when the path does not exist yet.
	int open(const std::string &path = kControlPath);
	int close();
	bool is_open() const { return fd_ >= 0; }
	int fd() const { return fd_; }

	// Any command value with any argument (the address of its record, or a
	// plain number): the call's result, or the negated errno.
	int ioctl(unsigned int command, unsigned long argument);
	int ioctl(unsigned int command, void *record) { return ioctl(command, (unsigned long)record); }

	int get_version(struct version_info *vi);
	int get_zt_list_count(int *count);
	// 0 once every session was stopped and the driver shut down.
	int unload();
	int error_cts();
	int unblock_change_records();
	int list_locks();
	// The driver reads and drops the record; it answers 1 in every case.
	int set_cow_file(const struct set_cow_file &request);
	// The obsolete start command: the driver always refuses it (-255).
	int start_zt_obsolete();

	// Session control. The request is sent and its reply copied back
	// whatever the result.
	int start_zt2(struct snap_shot_request *request);
	int stop_zt(struct snap_shot_request *request);
	int thread_wait_timeout(int session_id);
	int no_thread_shutdown(int session_id);
	// Runs in the calling thread until the session's service loop ends.
	int run_io_thread(const struct vx_thread_info &info);

	// Session queries.
	int get_zt_list(struct session_list (&list)[ZTK_MAX_SESSIONS]);
	// Fills at most list.size() records; the caller sizes the vector.
	int get_zt_list2(std::vector<struct session_list> *list);
	// Every started session, oldest first.
	int list_sessions(std::vector<struct session_list> *sessions);
	int get_zt_dev(struct snap_shot_request *request);
	int get_dev_path(int session_id, std::string *path);
	int get_backing_file(int session_id, std::string *path);
	int get_session_error(int session_id, std::string *text);

	// Change records: at most records->size(), waiting until that many
	// are queued or the drain is unblocked; the count taken.
	int get_changed_records(std::vector<struct change_record_usr> *records, struct change_recrod_request *reply);
	int get_changed_records_v2(std::vector<struct change_record_usr_v2> *records,
				   struct change_recrod_request_v2 *reply);

	// Kernel function registration (0, -ENOMEM or -EINVAL).
	int set_default_request_fn(unsigned long address);
	int set_get_task_ioprio_fn(unsigned long address);

private:
	int get_string(unsigned int command, int session_id, std::string *text);
	int fd_ = -1;
};

// The two kernel functions the driver needs, looked up in /proc/kallsyms
// and registered; what is missing and what the driver then cannot do is
// in problems (one line each). 0 when both were registered.
struct KernelFunctions {
	unsigned long submit_bio = 0;	// blk_mq_submit_bio
	unsigned long task_ioprio = 0;	// __get_task_ioprio
	std::vector<std::string> problems;
};
int register_kernel_functions(ControlDevice &control, KernelFunctions *found);

// A block device as /proc/partitions lists it.
struct BlockDevice {
	std::string name;	// "sda1"
	unsigned major = 0;
	unsigned minor = 0;
	unsigned long long bytes = 0;
};
// Every listed device; 0 or a negative errno.
int list_block_devices(std::vector<BlockDevice> *devices);
// The device named by "sda1" or "/dev/sda1"; -ENODEV when there is none.
int find_block_device(const std::string &name_or_path, BlockDevice *device);
// The text for a negative errno ("No such file or directory").
std::string errno_text(int err);

} // namespace ztk
