// The user ABI of ztkdriver: the records that cross the control device and
// the ioctl command values. Shared by the driver and the agent; 64-bit
// x86-64 user space only (little-endian, 8-byte longs and pointers, natural
// alignment, padding as the records below lay it out).
#pragma once
#include <type_traits>
#include "kernel/types.h"

#define ZTK_CONTROL_MAJOR 120
#define ZTK_CONTROL_MINORS 256
#define ZTK_CONTROL_NAME "ztkdriver"

#define ZTK_VERSION_MAJOR 6
#define ZTK_VERSION_MINOR 12
#define ZTK_VERSION_MAINT 0
#define ZTK_VERSION_BUILD 499

// These lengths are part of the ABI. Changing one moves every later field of the records that
// embed it and changes the size bits of their command values, so the layout and command assertions
// below fail to compile.
#define ZTK_NAME_LEN 256
#define ZTK_PATH_LEN 4096
// Besides naming the session limit, this fixes the length of a GetZTList reply through
// ZTK_ZTLIST_RECORDS, so raising it would make the driver's reply larger than the array an
// existing agent provides.
#define ZTK_MAX_SESSIONS 16

/* Mode bits of snap_shot_request.mode. */
#define CHANGE_TRACKING 1	// in: keep change tracking for the device
#define SESSION_STARTED 2	// out: set in the reply of a successful start
#define USER_SPACE_FILE 4	// in: the agent's service threads write the backing file

/* Start, stop and session lookups. */
struct snap_shot_request {
	// A request names its session here, and a successful StartZT2 hands the new session's id back
	// in the same field.
	s32 id;
	s32 major;
	s32 minor;
	s32 mode;
	s32 active_sessions;
	// The four texts are fixed arrays filled by user space, and nothing in the record guarantees a
	// terminating NUL. A reader has to bound itself by the array length.
	char device_name[ZTK_NAME_LEN];
	char device_path[ZTK_PATH_LEN];
	char backing_file[ZTK_PATH_LEN];
	char backing_dev[ZTK_PATH_LEN];
	// The texts end at 20 + 256 + 3 * 4096 = 12564, which is not a multiple of 8, so four padding
	// bytes precede this field and it starts at 12568.
	u64 time;
	u64 bfree;
	u64 sec_get_freez;
	u64 nsec_get_freez;
	u64 sec_froze;
	u64 nsec_froze;
};

/* One session in a list reply. */
struct session_list {
	s32 id;
	u64 time;
	u64 changed_blocks;
	u64 block_size;
	u64 sec_get_freez;
	u64 nsec_get_freez;
	u64 sec_froze;
	u64 nsec_froze;
	// The two 32-bit fields at the end fill bytes 64 to 71 together, so the record has no tail
	// padding and an array of them has a stride of 72.
	s32 mode;
	s32 error;
};

struct session_list_request {
	// Counts records, not bytes. It is the caller's claim about the array at sl, and it may be
	// negative or larger than the memory really there.
	s32 size;
	struct session_list __user *sl;
};

struct get_string {
	s32 id;
	char string[ZTK_PATH_LEN];
};

struct change_record_usr {
	// Two 16-bit numbers take four bytes, and four of padding follow before start_sector at 8. The
	// v2 record widens both numbers to 64 bits and has no padding.
	u16 major;
	u16 minor;
	u64 start_sector;
	u64 num_sectors;
};

struct change_record_usr_v2 {
	u64 major;
	u64 minor;
	u64 start_sector;
	u64 num_sectors;
};

struct change_recrod_request {
	s32 size;
	s32 tracking;
	s32 inqueue;
	struct change_record_usr __user *cru;
};

// Has the same size and offsets as the first request; only the element type behind cru differs.
// The command number alone tells which record width the caller's array has.
struct change_recrod_request_v2 {
	s32 size;
	s32 tracking;
	s32 inqueue;
	struct change_record_usr_v2 __user *cru;
};

struct version_info {
	u64 major;
	u64 minor;
	u64 maint;
	u64 build;
};

struct set_cow_file {
	s32 id;
	s32 fd;
	char backing_file[ZTK_PATH_LEN];
};

// Passed by the thread that is to serve the session. file_fd is a descriptor of the calling
// process, and user_addr carries the address of its buffer of buffer_size bytes as a plain
// integer.
struct vx_thread_info {
	s32 id;
	s32 session_id;
	s32 file_fd;
	s32 buffer_size;
	u64 user_addr;
};

#define ZTK_RECORD_LAYOUT(rec, size) static_assert(sizeof(struct rec) == (size), #rec " size")
/* Offsets alone miss a field that grows into padding or changes sign. */
#define ZTK_FIELD_AT(rec, field, off, type)                                           \
	static_assert(offsetof(struct rec, field) == (off), #rec "." #field " offset"); \
	static_assert(std::is_same_v<decltype(rec::field), type>, #rec "." #field " type")

// Six 8-byte fields follow the offset 12568, which gives 12568 + 48 = 12616.
ZTK_RECORD_LAYOUT(snap_shot_request, 12616);
ZTK_FIELD_AT(snap_shot_request, id, 0, s32);
ZTK_FIELD_AT(snap_shot_request, major, 4, s32);
ZTK_FIELD_AT(snap_shot_request, minor, 8, s32);
ZTK_FIELD_AT(snap_shot_request, mode, 12, s32);
ZTK_FIELD_AT(snap_shot_request, active_sessions, 16, s32);
ZTK_FIELD_AT(snap_shot_request, device_name, 20, char[ZTK_NAME_LEN]);
ZTK_FIELD_AT(snap_shot_request, device_path, 276, char[ZTK_PATH_LEN]);
ZTK_FIELD_AT(snap_shot_request, backing_file, 4372, char[ZTK_PATH_LEN]);
ZTK_FIELD_AT(snap_shot_request, backing_dev, 8468, char[ZTK_PATH_LEN]);
ZTK_FIELD_AT(snap_shot_request, time, 12568, u64);
ZTK_FIELD_AT(snap_shot_request, bfree, 12576, u64);
ZTK_FIELD_AT(snap_shot_request, sec_get_freez, 12584, u64);
ZTK_FIELD_AT(snap_shot_request, nsec_get_freez, 12592, u64);
ZTK_FIELD_AT(snap_shot_request, sec_froze, 12600, u64);
ZTK_FIELD_AT(snap_shot_request, nsec_froze, 12608, u64);

ZTK_RECORD_LAYOUT(session_list, 72);
ZTK_FIELD_AT(session_list, id, 0, s32);
ZTK_FIELD_AT(session_list, time, 8, u64);
ZTK_FIELD_AT(session_list, changed_blocks, 16, u64);
ZTK_FIELD_AT(session_list, block_size, 24, u64);
ZTK_FIELD_AT(session_list, sec_get_freez, 32, u64);
ZTK_FIELD_AT(session_list, nsec_get_freez, 40, u64);
ZTK_FIELD_AT(session_list, sec_froze, 48, u64);
ZTK_FIELD_AT(session_list, nsec_froze, 56, u64);
ZTK_FIELD_AT(session_list, mode, 64, s32);
ZTK_FIELD_AT(session_list, error, 68, s32);

ZTK_RECORD_LAYOUT(session_list_request, 16);
ZTK_FIELD_AT(session_list_request, size, 0, s32);
// The plain pointer type matches because __user adds nothing to the C++ type; the same holds for
// both cru fields.
ZTK_FIELD_AT(session_list_request, sl, 8, struct session_list *);

// The strictest alignment here is 4, so 4 + 4096 = 4100 stays as it is and is not rounded up to a
// multiple of 8.
ZTK_RECORD_LAYOUT(get_string, 4100);
ZTK_FIELD_AT(get_string, id, 0, s32);
ZTK_FIELD_AT(get_string, string, 4, char[ZTK_PATH_LEN]);

ZTK_RECORD_LAYOUT(change_record_usr, 24);
ZTK_FIELD_AT(change_record_usr, major, 0, u16);
ZTK_FIELD_AT(change_record_usr, minor, 2, u16);
ZTK_FIELD_AT(change_record_usr, start_sector, 8, u64);
ZTK_FIELD_AT(change_record_usr, num_sectors, 16, u64);

ZTK_RECORD_LAYOUT(change_record_usr_v2, 32);
ZTK_FIELD_AT(change_record_usr_v2, major, 0, u64);
ZTK_FIELD_AT(change_record_usr_v2, minor, 8, u64);
ZTK_FIELD_AT(change_record_usr_v2, start_sector, 16, u64);
ZTK_FIELD_AT(change_record_usr_v2, num_sectors, 24, u64);

ZTK_RECORD_LAYOUT(change_recrod_request, 24);
ZTK_FIELD_AT(change_recrod_request, size, 0, s32);
ZTK_FIELD_AT(change_recrod_request, tracking, 4, s32);
ZTK_FIELD_AT(change_recrod_request, inqueue, 8, s32);
ZTK_FIELD_AT(change_recrod_request, cru, 16, struct change_record_usr *);

ZTK_RECORD_LAYOUT(change_recrod_request_v2, 24);
ZTK_FIELD_AT(change_recrod_request_v2, size, 0, s32);
ZTK_FIELD_AT(change_recrod_request_v2, tracking, 4, s32);
ZTK_FIELD_AT(change_recrod_request_v2, inqueue, 8, s32);
ZTK_FIELD_AT(change_recrod_request_v2, cru, 16, struct change_record_usr_v2 *);

ZTK_RECORD_LAYOUT(version_info, 32);
ZTK_FIELD_AT(version_info, major, 0, u64);
ZTK_FIELD_AT(version_info, minor, 8, u64);
ZTK_FIELD_AT(version_info, maint, 16, u64);
ZTK_FIELD_AT(version_info, build, 24, u64);

ZTK_RECORD_LAYOUT(set_cow_file, 4104);
ZTK_FIELD_AT(set_cow_file, id, 0, s32);
ZTK_FIELD_AT(set_cow_file, fd, 4, s32);
ZTK_FIELD_AT(set_cow_file, backing_file, 8, char[ZTK_PATH_LEN]);

ZTK_RECORD_LAYOUT(vx_thread_info, 24);
ZTK_FIELD_AT(vx_thread_info, id, 0, s32);
ZTK_FIELD_AT(vx_thread_info, session_id, 4, s32);
ZTK_FIELD_AT(vx_thread_info, file_fd, 8, s32);
ZTK_FIELD_AT(vx_thread_info, buffer_size, 12, s32);
ZTK_FIELD_AT(vx_thread_info, user_addr, 16, u64);

#undef ZTK_RECORD_LAYOUT
#undef ZTK_FIELD_AT

/*
 * Command encoding, as the kernel's ioctl numbers are laid out: number in
 * bits 0-7, type in bits 8-15, size in bits 16-29, direction in bits 30-31.
 * Every command of the driver is encoded as a write.
 */
#define ZTK_IOC_NRSHIFT 0
#define ZTK_IOC_TYPESHIFT 8
#define ZTK_IOC_SIZESHIFT 16
#define ZTK_IOC_DIRSHIFT 30
// Fourteen bits hold at most 16383. The largest record, 12616 bytes, fits; a size above the limit
// would be cut by the mask without a diagnostic.
#define ZTK_IOC_SIZEMASK 0x3fffU
#define ZTK_IOC_WRITE 1U
#define ZTK_IOC_READ 2U
// The operands are unsigned so that a direction of 2 can reach bit 31 without signed overflow.
// Only the size is masked: a number above 255 would spill into the type bits.
#define ZTK_IOC(dir, type, nr, size)                                                    \
	((unsigned int)(((dir) << ZTK_IOC_DIRSHIFT) | ((unsigned int)(type) << ZTK_IOC_TYPESHIFT) | \
			((unsigned int)(nr) << ZTK_IOC_NRSHIFT) |                               \
			(((unsigned int)(size) & ZTK_IOC_SIZEMASK) << ZTK_IOC_SIZESHIFT)))
#define ZTK_IOW(type, nr, size) ZTK_IOC(ZTK_IOC_WRITE, (type), (nr), (size))
#define ZTK_IOCTL_TYPE '*'

// The size is part of each value, so growing a record yields a different command that an agent
// built with the earlier layout does not send. Numbers 24 and 43 are not assigned.
enum ztk_ioctl_command : unsigned int {
	StartZT = ZTK_IOW(ZTK_IOCTL_TYPE, 21, sizeof(struct snap_shot_request)),
	StopZT = ZTK_IOW(ZTK_IOCTL_TYPE, 22, sizeof(struct snap_shot_request)),
	// Encodes one record of 72 bytes, although the reply is an array of 16, or 1152 bytes. The
	// size bits identify the command and are no measure of the buffer the caller must supply.
	GetZTList = ZTK_IOW(ZTK_IOCTL_TYPE, 23, sizeof(struct session_list)),
	GetZTDev = ZTK_IOW(ZTK_IOCTL_TYPE, 25, sizeof(struct snap_shot_request)),
	GetDevPath = ZTK_IOW(ZTK_IOCTL_TYPE, 26, sizeof(struct get_string)),
	GetBackingFile = ZTK_IOW(ZTK_IOCTL_TYPE, 27, sizeof(struct get_string)),
	GetSessionError = ZTK_IOW(ZTK_IOCTL_TYPE, 28, sizeof(struct get_string)),
	GetChangedRecords = ZTK_IOW(ZTK_IOCTL_TYPE, 29, sizeof(struct change_recrod_request)),
	UnblockChangeRecords = ZTK_IOW(ZTK_IOCTL_TYPE, 30, sizeof(s32)),
	ListLokcs = ZTK_IOW(ZTK_IOCTL_TYPE, 31, sizeof(s32)),
	// The encoded size is 8, while the reply is a whole version_info of 32 bytes.
	GetVersion = ZTK_IOW(ZTK_IOCTL_TYPE, 32, sizeof(long)),
	GetZTList2 = ZTK_IOW(ZTK_IOCTL_TYPE, 33, sizeof(struct session_list_request)),
	GetZTListCount = ZTK_IOW(ZTK_IOCTL_TYPE, 34, sizeof(s32)),
	Unload = ZTK_IOW(ZTK_IOCTL_TYPE, 35, sizeof(s32)),
	ErrorCTS = ZTK_IOW(ZTK_IOCTL_TYPE, 36, sizeof(s32)),
	SetCowFile = ZTK_IOW(ZTK_IOCTL_TYPE, 37, sizeof(struct set_cow_file)),
	StartZT2 = ZTK_IOW(ZTK_IOCTL_TYPE, 38, sizeof(struct snap_shot_request)),
	// Occupies the calling thread while it serves the session, so an agent issues it from a thread
	// set aside for that.
	RunIOThread = ZTK_IOW(ZTK_IOCTL_TYPE, 39, sizeof(struct vx_thread_info)),
	ThreadWaitTimeout = ZTK_IOW(ZTK_IOCTL_TYPE, 40, sizeof(struct snap_shot_request)),
	NoThreadShutdown = ZTK_IOW(ZTK_IOCTL_TYPE, 41, sizeof(struct snap_shot_request)),
	GetChangedRecordsV2 = ZTK_IOW(ZTK_IOCTL_TYPE, 42, sizeof(struct change_recrod_request_v2)),
	// The argument points to an 8-byte kernel function address. It has to be registered again
	// after each module load, before sessions start, because without it the first bio of an
	// intercepted disk ends that disk's sessions.
	SetDefaultRequestFnAbs = ZTK_IOW(ZTK_IOCTL_TYPE, 44, sizeof(void *)),
	SetGetTaskIoprioFn = ZTK_IOW(ZTK_IOCTL_TYPE, 45, sizeof(void *)),
};

// Worked through: direction 1 gives 0x40000000, size 12616 is 0x3148 and gives 0x31480000, '*' is
// 0x2a and gives 0x2a00, and number 21 is 0x15.
static_assert(StartZT == 0x71482a15U);
static_assert(StopZT == 0x71482a16U);
static_assert(GetZTList == 0x40482a17U);
static_assert(GetZTDev == 0x71482a19U);
// The leading 5 mixes two fields: the direction contributes 4, and the size 4100, or 0x1004,
// contributes 1.
static_assert(GetDevPath == 0x50042a1aU);
static_assert(GetBackingFile == 0x50042a1bU);
static_assert(GetSessionError == 0x50042a1cU);
static_assert(GetChangedRecords == 0x40182a1dU);
static_assert(UnblockChangeRecords == 0x40042a1eU);
static_assert(ListLokcs == 0x40042a1fU);
static_assert(GetVersion == 0x40082a20U);
static_assert(GetZTList2 == 0x40102a21U);
static_assert(GetZTListCount == 0x40042a22U);
static_assert(Unload == 0x40042a23U);
static_assert(ErrorCTS == 0x40042a24U);
static_assert(SetCowFile == 0x50082a25U);
static_assert(StartZT2 == 0x71482a26U);
static_assert(RunIOThread == 0x40182a27U);
static_assert(ThreadWaitTimeout == 0x71482a28U);
static_assert(NoThreadShutdown == 0x71482a29U);
// Differs from GetChangedRecords only in its low byte, 0x2a against 0x1d, since both requests are
// 24 bytes.
static_assert(GetChangedRecordsV2 == 0x40182a2aU);
static_assert(SetDefaultRequestFnAbs == 0x40082a2cU);
static_assert(SetGetTaskIoprioFn == 0x40082a2dU);

/* Each list reply of GetZTList holds this many records. */
#define ZTK_ZTLIST_RECORDS ZTK_MAX_SESSIONS
