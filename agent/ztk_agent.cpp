// The control-device wrapper: one method per command, errno-style results.
#include "agent/ztk_agent.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>
#include <memory>
#include <utility>

namespace ztk {

namespace {

// Must be applied directly to the call's result, before anything else can change errno. Values of
// zero and above pass through, so a command may return more than plain success.
int result_of(long ret)
{
	return ret < 0 ? -errno : (int)ret;
}

// The whole of a text file of the model (/proc/...), read in pieces.
int read_text_file(const char *path, std::string *text)
{
	int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	text->clear();
	char piece[4096];
	// Reads until a zero-length result, since /proc files do not report a usable size beforehand.
	for (;;) {
		ssize_t n = sys_read(fd, piece, sizeof(piece));
		if (n < 0) {
			// Saved first, because the close may change errno.
			int err = -errno;
			sys_close(fd);
			return err;
		}
		if (n == 0)
			break;
		text->append(piece, (size_t)n);
	}
	sys_close(fd);
	return 0;
}

// Returns the first match, read as hexadecimal, or 0 if the name is absent. A kernel that hides
// its addresses prints zeros, which gives 0 as well, so callers treat a hidden symbol like a
// missing one.
unsigned long kallsyms_address(const std::string &table, const std::string &name)
{
	std::istringstream lines(table);
	std::string address, type, symbol;
	while (lines >> address >> type >> symbol) {
		if (symbol == name)
			return std::stoul(address, nullptr, 16);
	}
	return 0;
}

} // namespace

std::string version_string(const struct version_info &vi)
{
	return std::to_string(vi.major) + "." + std::to_string(vi.minor) + "." + std::to_string(vi.maint) +
	       " build " + std::to_string(vi.build);
}

ControlDevice::~ControlDevice()
{
	close();
}

// Leaves -1 in the source, so only one object closes the descriptor.
ControlDevice::ControlDevice(ControlDevice &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ControlDevice &ControlDevice::operator=(ControlDevice &&other) noexcept
{
	// Without this test a self-move would close the descriptor and end up holding -1.
	if (this != &other) {
		close();
		fd_ = std::exchange(other.fd_, -1);
	}
	return *this;
}

int ControlDevice::open(const std::string &path)
{
	// A second open is refused, since overwriting fd_ would leak the first descriptor.
	if (is_open())
		return -EBUSY;
	int fd = sys_open(path.c_str(), O_RDWR);
	// Creates the device node only if it is missing, then opens it once more. EEXIST is accepted
	// because another process may have made the node in between.
	if (fd < 0 && errno == ENOENT) {
		if (sys_mknod(path.c_str(), S_IFCHR | 0600, makedev(ZTK_CONTROL_MAJOR, 0)) < 0 && errno != EEXIST)
			return -errno;
		fd = sys_open(path.c_str(), O_RDWR);
	}
	if (fd < 0)
		return -errno;
	fd_ = fd;
	return 0;
}

int ControlDevice::close()
{
	if (!is_open())
		return 0;
	// fd_ is cleared before the close, so even a failing close is not repeated later on a number
	// that may by then belong to another file.
	int fd = std::exchange(fd_, -1);
	return result_of(sys_close(fd));
}

// The commands below all go through here, so each gives -EBADF while the device is not open and
// otherwise a negative errno or the driver's own result.
int ControlDevice::ioctl(unsigned int command, unsigned long argument)
{
	if (!is_open())
		return -EBADF;
	return result_of(sys_ioctl(fd_, command, argument));
}

int ControlDevice::get_version(struct version_info *vi)
{
	return ioctl(GetVersion, vi);
}

int ControlDevice::get_zt_list_count(int *count)
{
	// Received in a 32-bit local and copied out only on success, so *count is untouched by a
	// failure.
	s32 value = 0;
	int ret = ioctl(GetZTListCount, &value);
	if (ret == 0)
		*count = value;
	return ret;
}

int ControlDevice::unload()
{
	return ioctl(Unload, 0UL);
}

int ControlDevice::error_cts()
{
	return ioctl(ErrorCTS, 0UL);
}

int ControlDevice::unblock_change_records()
{
	return ioctl(UnblockChangeRecords, 0UL);
}

int ControlDevice::list_locks()
{
	return ioctl(ListLokcs, 0UL);
}

int ControlDevice::set_cow_file(const struct set_cow_file &request)
{
	return ioctl(SetCowFile, (unsigned long)&request);
}

int ControlDevice::start_zt_obsolete()
{
	return ioctl(StartZT, 0UL);
}

int ControlDevice::start_zt2(struct snap_shot_request *request)
{
	return ioctl(StartZT2, request);
}

int ControlDevice::stop_zt(struct snap_shot_request *request)
{
	return ioctl(StopZT, request);
}

int ControlDevice::thread_wait_timeout(int session_id)
{
	// Zeroed on allocation; the id is the only field this command is given.
	auto request = std::make_unique<struct snap_shot_request>();
	request->id = session_id;
	return ioctl(ThreadWaitTimeout, request.get());
}

int ControlDevice::no_thread_shutdown(int session_id)
{
	auto request = std::make_unique<struct snap_shot_request>();
	request->id = session_id;
	return ioctl(NoThreadShutdown, request.get());
}

// Called on the thread that is to serve the session, which the driver keeps for as long as it
// serves. The caller can close info's file once this returns.
int ControlDevice::run_io_thread(const struct vx_thread_info &info)
{
	// The request goes through a non-const pointer, so a copy keeps the caller's struct unchanged.
	struct vx_thread_info copy = info;
	return ioctl(RunIOThread, &copy);
}

int ControlDevice::get_zt_list(struct session_list (&list)[ZTK_MAX_SESSIONS])
{
	return ioctl(GetZTList, list);
}

// The vector's current size is the number of records asked for, so the caller must size it first;
// this method does not grow it.
int ControlDevice::get_zt_list2(std::vector<struct session_list> *list)
{
	struct session_list_request request = {.size = (s32)list->size(), .sl = list->data()};
	return ioctl(GetZTList2, &request);
}

// Asks for the count, then fetches that many records. The set can change between the two commands,
// so the result is a snapshot and not a guarantee.
int ControlDevice::list_sessions(std::vector<struct session_list> *sessions)
{
	int count = 0;
	if (int err = get_zt_list_count(&count))
		return err;
	// A negative count is raised to 0, because cast to size_t it would become a huge length. The
	// records start out zeroed, which is how unfilled ones are recognised below.
	sessions->assign((size_t)std::max(count, 0), {});
	if (count <= 0)
		return 0;
	if (int err = get_zt_list2(sessions))
		return err;
	// Sessions that stopped between the two commands leave zero records.
	std::erase_if(*sessions, [](const struct session_list &s) { return s.time == 0 && s.block_size == 0; });
	return 0;
}

int ControlDevice::get_zt_dev(struct snap_shot_request *request)
{
	return ioctl(GetZTDev, request);
}

// Shared by the three text queries. *text is written only on success, so a caller's empty string
// stays empty on failure.
int ControlDevice::get_string(unsigned int command, int session_id, std::string *text)
{
	auto request = std::make_unique<struct get_string>();
	request->id = session_id;
	int ret = ioctl(command, request.get());
	// strnlen stops at the field's size, so a field filled without a terminating zero is not read
	// past its end.
	if (ret == 0)
		text->assign(request->string, strnlen(request->string, sizeof(request->string)));
	return ret;
}

int ControlDevice::get_dev_path(int session_id, std::string *path)
{
	return get_string(GetDevPath, session_id, path);
}

int ControlDevice::get_backing_file(int session_id, std::string *path)
{
	return get_string(GetBackingFile, session_id, path);
}

int ControlDevice::get_session_error(int session_id, std::string *text)
{
	return get_string(GetSessionError, session_id, text);
}

// The size of *records is the room offered to the driver, so it must be set before the call.
// reply->cru points into the vector and goes stale if the vector is resized.
int ControlDevice::get_changed_records(std::vector<struct change_record_usr> *records,
				       struct change_recrod_request *reply)
{
	*reply = {.size = (s32)records->size(), .tracking = 0, .inqueue = 0, .cru = records->data()};
	return ioctl(GetChangedRecords, reply);
}

// Works as get_changed_records does, with the v2 record layout.
int ControlDevice::get_changed_records_v2(std::vector<struct change_record_usr_v2> *records,
					  struct change_recrod_request_v2 *reply)
{
	*reply = {.size = (s32)records->size(), .tracking = 0, .inqueue = 0, .cru = records->data()};
	return ioctl(GetChangedRecordsV2, reply);
}

int ControlDevice::set_default_request_fn(unsigned long address)
{
	// The driver is handed a pointer to the address, not the address itself.
	return ioctl(SetDefaultRequestFnAbs, &address);
}

int ControlDevice::set_get_task_ioprio_fn(unsigned long address)
{
	return ioctl(SetGetTaskIoprioFn, &address);
}

// Tries both functions even if the first fails. Each failure adds a line to found->problems, and
// the return value is the first error met, or 0.
int register_kernel_functions(ControlDevice &control, KernelFunctions *found)
{
	*found = {};
	std::string table;
	if (int err = read_text_file("/proc/kallsyms", &table)) {
		found->problems.push_back("cannot read /proc/kallsyms: " + errno_text(err) +
					  "; incremental backups of multi-queue disks will fail");
		return err;
	}
	found->submit_bio = kallsyms_address(table, "blk_mq_submit_bio");
	found->task_ioprio = kallsyms_address(table, "__get_task_ioprio");
	int result = 0;
	if (!found->submit_bio) {
		found->problems.push_back("blk_mq_submit_bio is not in /proc/kallsyms: the driver cannot pass writes "
					  "of multi-queue disks on, so snapshots and change tracking of them fail");
		result = -ENOENT;
	} else if (int err = control.set_default_request_fn(found->submit_bio)) {
		found->problems.push_back("the driver refused blk_mq_submit_bio: " + errno_text(err) +
					  "; snapshots and change tracking of multi-queue disks fail");
		result = err;
	}
	if (!found->task_ioprio) {
		found->problems.push_back("__get_task_ioprio is not in /proc/kallsyms: the driver computes the I/O "
					  "priority of backing-file requests itself");
		// The ?: keeps an error already recorded for blk_mq_submit_bio, so the later one does not
		// hide it.
		result = result ?: -ENOENT;
	} else if (int err = control.set_get_task_ioprio_fn(found->task_ioprio)) {
		found->problems.push_back("the driver refused __get_task_ioprio: " + errno_text(err) +
					  "; it computes the I/O priority of backing-file requests itself");
		result = result ?: err;
	}
	return result;
}

int list_block_devices(std::vector<BlockDevice> *devices)
{
	std::string text;
	// On failure *devices keeps what it held, as it is cleared only after the read.
	if (int err = read_text_file("/proc/partitions", &text))
		return err;
	devices->clear();
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		BlockDevice dev;
		unsigned long long kib = 0;
		// The heading and the blank line after it do not parse as numbers, so they are skipped
		// without a special case.
		if (fields >> dev.major >> dev.minor >> kib >> dev.name) {
			// The table counts in units of 1024 bytes: 1048576 becomes 1073741824 bytes.
			dev.bytes = kib * 1024;
			devices->push_back(dev);
		}
	}
	return 0;
}

int find_block_device(const std::string &name_or_path, BlockDevice *device)
{
	// rfind with position 0 can match only at the start, so it is a prefix test; 5 is the length
	// of "/dev/". Other names are compared as given.
	std::string name = name_or_path.rfind("/dev/", 0) == 0 ? name_or_path.substr(5) : name_or_path;
	std::vector<BlockDevice> devices;
	if (int err = list_block_devices(&devices))
		return err;
	for (const auto &dev : devices) {
		if (dev.name == name) {
			*device = dev;
			return 0;
		}
	}
	return -ENODEV;
}

std::string errno_text(int err)
{
	// Accepts either sign, so -2 and 2 give the same text and callers can pass results or errno
	// values alike.
	return std::strerror(err < 0 ? -err : err);
}

} // namespace ztk
