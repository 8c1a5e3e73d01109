// The control-device wrapper: one method per command, errno-style results.
#include "agent/ztk_agent.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utility>

namespace ztk {

namespace {

int result_of(long ret)
{
	return ret < 0 ? -errno : (int)ret;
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

ControlDevice::ControlDevice(ControlDevice &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ControlDevice &ControlDevice::operator=(ControlDevice &&other) noexcept
{
	if (this != &other) {
		close();
		fd_ = std::exchange(other.fd_, -1);
	}
	return *this;
}

int ControlDevice::open(const std::string &path)
{
	if (is_open())
		return -EBUSY;
	int fd = sys_open(path.c_str(), O_RDWR);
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
	int fd = std::exchange(fd_, -1);
	return result_of(sys_close(fd));
}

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

} // namespace ztk
