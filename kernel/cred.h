// Credentials: user and group ids and capabilities of a task. A new
// process and a new thread start with their creator's credentials; tasks
// made without a creator (kernel threads, the host's own threads) run as
// root with every capability.
#pragma once
#include "kernel/types.h"

typedef struct { uid_t val; } kuid_t;
typedef struct { gid_t val; } kgid_t;
typedef struct { u64 val; } kernel_cap_t;

#define KUIDT_INIT(v) (kuid_t{(uid_t)(v)})
#define KGIDT_INIT(v) (kgid_t{(gid_t)(v)})
#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21
#define CAP_MKNOD 27
#define CAP_LAST_CAP 40
#define CAP_TO_MASK(cap) (1ULL << (cap))
#define CAP_FULL_SET (kernel_cap_t{(1ULL << (CAP_LAST_CAP + 1)) - 1})
#define CAP_EMPTY_SET (kernel_cap_t{0})

#define NGROUPS_MODEL 32

struct cred {
	std::atomic<int> usage;
	kuid_t uid, euid, fsuid;
	kgid_t gid, egid, fsgid;
	int ngroups;
	kgid_t groups[NGROUPS_MODEL];	// supplementary groups
	kernel_cap_t cap_effective;
};

// The group "disk" that owns block device nodes.
#define DISK_GID 6

const struct cred *get_cred(const struct cred *cred);
void put_cred(const struct cred *cred);
const struct cred *current_cred(void);
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
// Whether the task's filesystem group or one of its supplementary groups
// is gid.
bool in_group_p(kgid_t gid);
// Whether current has the capability (effective set); a task that used
// one is marked PF_SUPERPRIV, as the kernel marks it.
bool capable(int cap);

namespace kmodel {

// Identities a user process can be started with.
struct UserIds {
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;
	u64 caps = CAP_FULL_SET.val;
	// A plain user: not root and without any capability.
	static UserIds unprivileged(uid_t uid = 1000, gid_t gid = 1000) { return {uid, gid, {}, 0}; }
};

// New credentials (usage 1): a copy of from, or root with every
// capability when from is null; with ids, those ids instead.
const struct cred *prepare_cred(const struct cred *from, const UserIds *ids = nullptr);

} // namespace kmodel
