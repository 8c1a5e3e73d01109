// Credentials and capability checks.
#include "kernel/cred.h"
#include "kernel/sched.h"

namespace kmodel {

// Builds credentials, counts their users and answers group and capability questions about the
// current task. Explicit ids win over a credential to copy, and with neither the result is root.
// The last put_cred frees the object.
const struct cred *prepare_cred(const struct cred *from, const UserIds *ids)
{
	auto *c = new cred{};
	c->usage = 1;
	if (from && !ids) {
		c->uid = from->uid, c->euid = from->euid, c->fsuid = from->fsuid;
		c->gid = from->gid, c->egid = from->egid, c->fsgid = from->fsgid;
		c->ngroups = from->ngroups;
		std::copy(from->groups, from->groups + from->ngroups, c->groups);
		c->cap_effective = from->cap_effective;
		return c;
	}
	UserIds root;
	const UserIds &u = ids ? *ids : root;
	c->uid = c->euid = c->fsuid = KUIDT_INIT(u.uid);
	c->gid = c->egid = c->fsgid = KGIDT_INIT(u.gid);
	c->ngroups = (int)std::min<size_t>(u.groups.size(), NGROUPS_MODEL);
	for (int i = 0; i < c->ngroups; i++)
		c->groups[i] = KGIDT_INIT(u.groups[i]);
	// Bits above CAP_LAST_CAP are dropped, so the set holds only defined capabilities.
	c->cap_effective = kernel_cap_t{u.caps & CAP_FULL_SET.val};
	return c;
}

} // namespace kmodel

const struct cred *get_cred(const struct cred *cred)
{
	const_cast<struct cred *>(cred)->usage++;
	return cred;
}

void put_cred(const struct cred *cred)
{
	// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
	if (cred && const_cast<struct cred *>(cred)->usage.fetch_sub(1) == 1)
		delete cred;
}

const struct cred *current_cred(void)
{
	return current->cred;
}

bool in_group_p(kgid_t gid)
{
	const struct cred *c = current_cred();
	if (gid_eq(c->fsgid, gid))
		return true;
	return std::any_of(c->groups, c->groups + c->ngroups, [gid](kgid_t g) { return gid_eq(g, gid); });
}

bool capable(int cap)
{
	struct task_struct *t = current;
	if (cap < 0 || cap > CAP_LAST_CAP || !(t->cred->cap_effective.val & CAP_TO_MASK(cap)))
		return false;
	// Other bits of flags may change concurrently, so the update is made under the task lock.
	task_lock(t);
	t->flags |= PF_SUPERPRIV;
	task_unlock(t);
	return true;
}
