// User copies. User programs are host threads of this process, so a user
// address is a host address; what it may not do is crash the process on a
// bad one. The usual way is Linux's own: a plain copy whose fault on a user
// page is caught and turned into a short copy (the exception table's job
// in the kernel; here a SIGSEGV/SIGBUS handler jumps back to the copy).
// Where that cannot be set up, process_vm_readv/writev on our own pid honour
// page protections and report EFAULT, and where those are not allowed (some
// sandboxes) a per-thread pipe does the same job, since write(2) and read(2)
// fail with EFAULT on bad buffers. Copies go page by page so that a copy
// that faults part-way reports exactly the bytes it could not copy.
#include "kernel/uaccess.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include <fcntl.h>
#include <map>
#include <mutex>
#include <setjmp.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum class Mechanism { fixup, process_vm, pipe };

// ---- copies whose faults on user pages are caught ----

// The copy in progress on this thread: where to jump back to, and the user
// range whose faults are the copy's (any other fault is a real crash).
struct FixupScope {
	sigjmp_buf jump;
	uintptr_t from, to;
};
thread_local FixupScope *volatile fixup_scope = nullptr;

struct sigaction previous_segv, previous_bus;

void pass_fault_on(int sig, siginfo_t *info, void *uctx)
{
	const struct sigaction &prev = sig == SIGBUS ? previous_bus : previous_segv;
	if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
		prev.sa_sigaction(sig, info, uctx);
		return;
	}
	if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
		prev.sa_handler(sig);
		return;
	}
	// Returning re-runs the faulting access, which now takes the default action.
	signal(sig, SIG_DFL);
}

void user_fault_handler(int sig, siginfo_t *info, void *uctx)
{
	FixupScope *scope = fixup_scope;
	uintptr_t at = (uintptr_t)info->si_addr;
	if (scope && at >= scope->from && at < scope->to) {
		fixup_scope = nullptr;
		siglongjmp(scope->jump, 1);
	}
	pass_fault_on(sig, info, uctx);
}

bool install_fault_handler()
{
	struct sigaction sa = {};
	sa.sa_sigaction = user_fault_handler;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);
	return sigaction(SIGSEGV, &sa, &previous_segv) == 0 && sigaction(SIGBUS, &sa, &previous_bus) == 0;
}

// A copy the compiler knows nothing about: a user address may be any
// value, null included, and only the hardware decides whether it works.
inline void copy_bytes(void *dst, const void *src, size_t n)
{
#if defined(__x86_64__)
	asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
#else
	volatile char *d = static_cast<volatile char *>(dst);
	const volatile char *s = static_cast<const volatile char *>(src);
	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
#endif
}

// The copy itself is not instrumented: under AddressSanitizer the kernel
// side is checked here, as the sanitizer would check a memcpy.
void check_kernel_side(bool to_user, char *kbuf, size_t n)
{
#if defined(__SANITIZE_ADDRESS__)
	if (void *bad = __asan_region_is_poisoned(kbuf, n))
		__asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0),
				    bad, !to_user, n);
#else
	(void)to_user, (void)kbuf, (void)n;
#endif
}

// Runs step(address, length, offset) over the n bytes at uaddr, a page of
// user memory at a time; a fault on a user page ends the walk. Returns the
// bytes done before the first page that faulted.
template <typename Step> size_t walk_user_pages(uintptr_t uaddr, size_t n, Step step)
{
	FixupScope scope;
	volatile size_t done = 0;

	scope.from = uaddr;
	scope.to = uaddr + n;
	if (sigsetjmp(scope.jump, 0) == 0) {
		fixup_scope = &scope;
		while (done < n) {
			uintptr_t a = uaddr + done;
			size_t len = std::min(PAGE_SIZE - (a & (PAGE_SIZE - 1)), n - done);
			step(a, len, a - uaddr);
			done = done + len;
		}
	}
	fixup_scope = nullptr;
	return done;
}

// Copies up to n bytes; returns how many were copied before the first user
// page that faulted.
size_t copy_fixup(bool to_user, char *kbuf, uintptr_t uaddr, size_t n)
{
	check_kernel_side(to_user, kbuf, n);
	return walk_user_pages(uaddr, n, [&](uintptr_t a, size_t len, size_t offset) {
		if (to_user)
			copy_bytes((void *)a, kbuf + offset, len);
		else
			copy_bytes(kbuf + offset, (const void *)a, len);
	});
}

// Writes to one byte of each page of n bytes at uaddr without changing
// it (an atomic or of zero); returns the bytes before the first page whose
// write faulted.
size_t touch_fixup(uintptr_t uaddr, size_t n)
{
	return walk_user_pages(uaddr, n, [](uintptr_t a, size_t, size_t) {
#if defined(__x86_64__)
		asm volatile("lock orb $0, (%0)" : : "r"(a) : "memory");
#else
		__atomic_fetch_or((volatile char *)a, 0, __ATOMIC_RELAXED);
#endif
	});
}

// The handler works when a copy from an inaccessible page comes back short.
// ThreadSanitizer's own signal handling does not let a handler jump out of
// a fault, so its builds use the host kernel's checks.
bool fixup_works()
{
#if defined(__SANITIZE_THREAD__)
	return false;
#endif
	static std::once_flag once;
	static bool works = false;
	std::call_once(once, [] {
		void *none = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (none == MAP_FAILED || !install_fault_handler())
			return;
		char buf[8] = "probe";
		works = copy_fixup(false, buf, (uintptr_t)none, sizeof(buf)) == 0 &&
			copy_fixup(true, buf, (uintptr_t)none, sizeof(buf)) == 0;
		munmap(none, PAGE_SIZE);
	});
	return works;
}

bool process_vm_works()
{
	char src[8] = "probe", dst[8] = {};
	struct iovec local = {dst, sizeof(dst)};
	struct iovec remote = {src, sizeof(src)};
	ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	return n == (ssize_t)sizeof(src) && !memcmp(src, dst, sizeof(src));
}

Mechanism probe_mechanism()
{
	if (fixup_works())
		return Mechanism::fixup;
	return process_vm_works() ? Mechanism::process_vm : Mechanism::pipe;
}

std::atomic<Mechanism> &chosen_mechanism()
{
	static std::atomic<Mechanism> m{probe_mechanism()};
	return m;
}

Mechanism mechanism() { return chosen_mechanism().load(std::memory_order_relaxed); }

constexpr size_t IOV_BATCH = 64;

// Copies up to n bytes between kernel memory and user memory at uaddr;
// returns how many bytes were copied before the first bad page.
size_t copy_process_vm(bool to_user, char *kbuf, uintptr_t uaddr, size_t n)
{
	size_t done = 0;
	pid_t self = getpid();
	while (done < n) {
		struct iovec remote[IOV_BATCH];
		size_t batch = 0, batch_bytes = 0;
		uintptr_t a = uaddr + done;
		while (batch < IOV_BATCH && done + batch_bytes < n) {
			size_t in_page = PAGE_SIZE - (a & (PAGE_SIZE - 1));
			size_t len = std::min(in_page, n - done - batch_bytes);
			remote[batch++] = {(void *)a, len};
			a += len;
			batch_bytes += len;
		}
		struct iovec local = {kbuf + done, batch_bytes};
		ssize_t r = to_user ? process_vm_writev(self, &local, 1, remote, batch, 0)
				    : process_vm_readv(self, &local, 1, remote, batch, 0);
		if (r <= 0)
			break;
		done += (size_t)r;
		if ((size_t)r < batch_bytes)
			break;
	}
	return done;
}

struct ThreadPipe {
	int fds[2] = {-1, -1};
	ThreadPipe()
	{
		if (pipe2(fds, O_CLOEXEC))
			fds[0] = fds[1] = -1;
	}
	~ThreadPipe()
	{
		if (fds[0] >= 0) {
			close(fds[0]);
			close(fds[1]);
		}
	}
	void drain()
	{
		char scratch[PAGE_SIZE];
		int avail = 0;
		while (!ioctl(fds[0], FIONREAD, &avail) && avail > 0)
			if (read(fds[0], scratch, std::min<size_t>(avail, sizeof(scratch))) <= 0)
				break;
	}
};

// Moves one chunk (at most a page, so it fits the pipe) through the pipe.
ssize_t pipe_chunk(ThreadPipe &p, bool to_user, char *kbuf, char *ubuf, size_t len)
{
	const char *src = to_user ? kbuf : ubuf;
	char *dst = to_user ? ubuf : kbuf;
	ssize_t w = write(p.fds[1], src, len);
	if (w <= 0)
		return 0;
	size_t got = 0;
	while (got < (size_t)w) {
		ssize_t r = read(p.fds[0], dst + got, (size_t)w - got);
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	if (got < (size_t)w)
		p.drain();
	return (ssize_t)got;
}

size_t copy_pipe(bool to_user, char *kbuf, uintptr_t uaddr, size_t n)
{
	thread_local ThreadPipe p;
	if (p.fds[0] < 0)
		return 0;
	size_t done = 0;
	while (done < n) {
		uintptr_t a = uaddr + done;
		size_t len = std::min(PAGE_SIZE - (a & (PAGE_SIZE - 1)), n - done);
		ssize_t got = pipe_chunk(p, to_user, kbuf + done, (char *)a, len);
		done += (size_t)got;
		if ((size_t)got < len)
			break;
	}
	return done;
}

// User memory is what the calling process can reach: a kernel thread has
// none, and memory the kernel allocated lies outside every process's
// range, as kernel addresses lie above the user limit.
bool user_range(const void __user *uaddr, unsigned long n)
{
	return current->mm && access_ok(uaddr, n) && !kmodel::is_kernel_memory((const void *)uaddr, n);
}

// Copies with the chosen mechanism; returns the bytes copied.
size_t copy_checked(bool to_user, char *kbuf, uintptr_t uaddr, size_t n)
{
	switch (mechanism()) {
	case Mechanism::fixup:
		return copy_fixup(to_user, kbuf, uaddr, n);
	case Mechanism::process_vm:
		return copy_process_vm(to_user, kbuf, uaddr, n);
	case Mechanism::pipe:
		return copy_pipe(to_user, kbuf, uaddr, n);
	}
	return 0;
}

// Returns the bytes not copied.
unsigned long user_copy(bool to_user, void *kbuf, const void __user *uaddr, unsigned long n)
{
	might_sleep();
	if (!n)
		return 0;
	if (!user_range(uaddr, n) || kmodel::fault::should_fail("uaccess"))
		return n;
	return n - copy_checked(to_user, static_cast<char *>(kbuf), (uintptr_t)uaddr, n);
}

} // namespace

bool user_access_allowed(const void __user *uaddr, unsigned long n)
{
	might_sleep();
	return user_range(uaddr, n) && !kmodel::fault::should_fail("uaccess");
}

size_t fault_in_writeable(char __user *uaddr, size_t size)
{
	might_sleep();
	if (!size)
		return 0;
	if (!user_range(uaddr, size) || kmodel::fault::should_fail("uaccess"))
		return size;
	if (mechanism() == Mechanism::fixup)
		return size - touch_fixup((uintptr_t)uaddr, size);
	// The host kernel checks each page: a byte of the range read and
	// written back, which the caller's own write then replaces.
	size_t done = 0;
	while (done < size) {
		uintptr_t a = (uintptr_t)uaddr + done;
		size_t len = std::min(PAGE_SIZE - (a & (PAGE_SIZE - 1)), size - done);
		char byte;
		if (copy_checked(false, &byte, a, 1) != 1 || copy_checked(true, &byte, a, 1) != 1)
			break;
		done += len;
	}
	return size - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return user_copy(true, const_cast<void *>(from), to, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long left = user_copy(false, to, from, n);
	if (left)
		memset(static_cast<char *>(to) + (n - left), 0, left);
	return left;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	static const char zeroes[PAGE_SIZE] = {};
	unsigned long done = 0;
	while (done < n) {
		unsigned long len = std::min<unsigned long>(PAGE_SIZE, n - done);
		unsigned long left = copy_to_user(static_cast<char *>(to) + done, zeroes, len);
		done += len - left;
		if (left)
			break;
	}
	return n - done;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	long done = 0;
	while (done < count) {
		uintptr_t a = (uintptr_t)src + done;
		long len = std::min<long>(PAGE_SIZE - (a & (PAGE_SIZE - 1)), count - done);
		unsigned long left = copy_from_user(dst + done, (const char __user *)a, len);
		const void *nul = memchr(dst + done, 0, len - left);
		if (nul)
			return static_cast<const char *>(nul) - dst;
		done += len - (long)left;
		if (left)
			return -EFAULT;
	}
	return count;
}

void *memdup_user(const void __user *src, size_t len)
{
	void *p = kmalloc(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

namespace kmodel {

UserMapping::UserMapping(size_t pages, int prot) : size_(pages * PAGE_SIZE)
{
	addr_ = mmap(nullptr, size_, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (addr_ == MAP_FAILED) {
		fprintf(stderr, "UserMapping: mmap of %zu pages failed: %s\n", pages, strerror(errno));
		abort();
	}
}

UserMapping::~UserMapping() { munmap(addr_, size_); }

void UserMapping::protect(int prot) { mprotect(addr_, size_, prot); }

void UserMapping::protect_page(size_t page, int prot)
{
	mprotect(static_cast<char *>(addr_) + page * PAGE_SIZE, PAGE_SIZE, prot);
}

void __user *unmapped_user_address(size_t pages)
{
	// The range stays reserved without access: once unmapped, the host's
	// allocator (a sanitizer's above all) could map something else there.
	static std::mutex mutex;
	static std::map<size_t, void *> reserved;
	std::lock_guard<std::mutex> lock(mutex);
	void *&addr = reserved[pages];
	if (!addr) {
		addr = mmap(nullptr, pages * PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (addr == MAP_FAILED)
			abort();
	}
	return addr;
}

const char *uaccess_mechanism()
{
	switch (mechanism()) {
	case Mechanism::fixup:
		return "fixup";
	case Mechanism::process_vm:
		return "process_vm";
	default:
		return "pipe";
	}
}

bool set_uaccess_mechanism(std::string_view name)
{
	if (name == "fixup" && fixup_works()) {
		chosen_mechanism() = Mechanism::fixup;
		return true;
	}
	if (name == "pipe") {
		chosen_mechanism() = Mechanism::pipe;
		return true;
	}
	if (name == "process_vm" && process_vm_works()) {
		chosen_mechanism() = Mechanism::process_vm;
		return true;
	}
	return false;
}

} // namespace kmodel
