// Whole transfers over host calls that may move fewer bytes than asked.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace ztk {

// Calls step(done) until length bytes have moved; step makes one host call
// (pread, pwrite, send, ...) for the bytes from done on and returns what that
// call returned. A call cut short by a signal is made again. 0, or -errno of
// the failing call, or -ENODATA when a call moved nothing (end of file).
template <typename Step>
int transfer_all(size_t length, Step step)
{
	size_t done = 0;
	while (done < length) {
		ssize_t n = step(done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			return -ENODATA;
		done += (size_t)n;
	}
	return 0;
}

} // namespace ztk
