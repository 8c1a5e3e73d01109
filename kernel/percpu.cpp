// Per-CPU areas: one block of cache-line-aligned copies per area.
#include "kernel/percpu.h"
#include "kernel/debug.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

unsigned int host_cpus()
{
	// The configured count, not the online one, is taken; if sysconf fails, one CPU is assumed so
	// that areas are never empty.
	long n = sysconf(_SC_NPROCESSORS_CONF);
	return n > 0 ? (unsigned int)n : 1;
}

std::atomic<long> live_areas{0};
long boot_areas = 0;

// Areas already live when the first callback runs form the baseline; only those beyond it count at
// shutdown.
const bool percpu_check_registered = kmodel::register_lifecycle_check(
	{"percpu", [] { boot_areas = live_areas.load(); },
	 [] {
		 long left = live_areas.load() - boot_areas;
		 if (left > 0)
			 kmodel::report("leak", "percpu: %ld areas still allocated at shutdown", left);
	 }});

} // namespace

unsigned int nr_cpu_ids = host_cpus();

int raw_smp_processor_id(void)
{
	int cpu = sched_getcpu();

	// A failed lookup (-1) or a number past nr_cpu_ids becomes CPU 0, which keeps raw_cpu_ptr
	// inside the block.
	return cpu >= 0 && (unsigned int)cpu < nr_cpu_ids ? cpu : 0;
}

int smp_processor_id(void)
{
	struct task_struct *t = current;

	if (t->preempt_count == 0 && !t->irqs_off)
		kmodel::report("bug", "using smp_processor_id() in preemptible code: %s/%d", t->comm, t->pid);
	return raw_smp_processor_id();
}

size_t __percpu_stride(size_t size)
{
	// Rounds up by masking, so L1_CACHE_BYTES must be a power of two: with 64, size 65 gives 128.
	return (size + L1_CACHE_BYTES - 1) & ~(size_t)(L1_CACHE_BYTES - 1);
}

void *__alloc_percpu(size_t size, size_t align)
{
	// per_cpu_ptr steps by this same stride. Being whole cache lines, the total also suits
	// aligned_alloc.
	size_t bytes = __percpu_stride(size) * nr_cpu_ids;
	void *p;

	if (!size || align > L1_CACHE_BYTES)
		return nullptr;
	p = std::aligned_alloc(L1_CACHE_BYTES, bytes);
	if (!p)
		return nullptr;
	memset(p, 0, bytes);
	live_areas++;
	return p;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	live_areas--;
	std::free(ptr);
}
