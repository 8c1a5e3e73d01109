// A typed wrapper of the ztkdriver control device for the backup agent.
// Every call goes through the system-call surface, as a real agent's would
// through libc. Results are errno-style: 0 (or the driver's non-negative
// result) on success, the negated errno on failure.
#pragma once
#include "kernel/syscalls.h"
#include "driver/ztkdriver.h"
#include <string>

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

private:
	int fd_ = -1;
};

} // namespace ztk
