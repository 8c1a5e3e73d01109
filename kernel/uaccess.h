// Copies between kernel memory and the memory of the calling user process.
// User programs are host threads of this process, so a user address is a
// host address; a fault on a bad one ends the copy short instead of the
// process (see uaccess.cpp for how).
// Fault-injection site "uaccess". The copies may sleep.
#pragma once
#include "kernel/types.h"
#include <type_traits>

// Highest user address plus one (x86-64, 4-level page tables).
#define TASK_SIZE_MAX ((1UL << 47) - PAGE_SIZE)

// True when addr..addr+size lies below the user limit without wrapping.
static inline bool __access_ok(const void __user *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;
	return size <= TASK_SIZE_MAX && a <= TASK_SIZE_MAX - size;
}
#define access_ok(addr, size) __access_ok((const void __user *)(addr), (size))

// Return the number of bytes not copied (0 on success). copy_from_user
// zeroes the part of the kernel buffer that it could not fill.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// Zeroes user memory; returns the bytes not cleared.
unsigned long clear_user(void __user *to, unsigned long n);
// Faults in size bytes of user memory at uaddr for writing without
// changing them, as a direct read does before the device writes there;
// returns the bytes not faulted in (the range from the first page that
// cannot be written on).
size_t fault_in_writeable(char __user *uaddr, size_t size);
// True when a user copy of n bytes at uaddr may go ahead: the range is the
// calling process's user memory and the fault-injection site "uaccess" lets
// it pass. For a transfer that the host kernel makes straight from or into
// user memory, which then checks every page as a copy would.
bool user_access_allowed(const void __user *uaddr, unsigned long n);
// Copies a NUL-terminated string of at most count bytes; returns its length
// (count when no NUL came within count bytes) or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// A kmalloc'ed copy of user memory, or ERR_PTR(-EFAULT / -ENOMEM).
void *memdup_user(const void __user *src, size_t len);

#define __uaccess_value_t(ptr) std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>>

// Return 0 or -EFAULT; a failed get_user sets x to 0.
#define get_user(x, ptr)                                                                  \
	({                                                                                \
		__uaccess_value_t(ptr) __gu_val{};                                        \
		int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0; \
		(x) = __gu_val;                                                           \
		__gu_err;                                                                 \
	})
#define put_user(x, ptr)                                                                \
	({                                                                              \
		__uaccess_value_t(ptr) __pu_val = (x);                                  \
		copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;         \
	})
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)

namespace kmodel {

// Anonymous user memory with a chosen protection (PROT_* of mmap), for
// tests that hand the kernel good, read-only or inaccessible buffers.
class UserMapping {
public:
	UserMapping(size_t pages, int prot);
	~UserMapping();
	UserMapping(const UserMapping &) = delete;
	UserMapping &operator=(const UserMapping &) = delete;

	void __user *user() const { return addr_; }
	char *data() const { return static_cast<char *>(addr_); }
	size_t size() const { return size_; }
	// Changes the protection of the whole mapping or of one page.
	void protect(int prot);
	void protect_page(size_t page, int prot);

private:
	void *addr_;
	size_t size_;
};

// An address range of the given pages that the process can never access:
// reserved without any access, so that nothing else is placed there.
void __user *unmapped_user_address(size_t pages = 1);

// How user copies survive bad addresses: "fixup" (a plain copy whose faults
// are caught), "process_vm" or "pipe" (the host kernel checks the range).
// The choice is probed once; tests may switch it (false: not available here).
const char *uaccess_mechanism();
bool set_uaccess_mechanism(std::string_view name);

} // namespace kmodel
