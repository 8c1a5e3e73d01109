// Per-CPU data. The model's CPUs are the host's: a task is on the host CPU
// its thread last ran on, and nothing keeps it there (two tasks may find the
// same CPU at once), so per-CPU data that more than one task changes needs
// its lock here as it needs one against the kernel's remote readers.
#pragma once
#include "kernel/types.h"

extern unsigned int nr_cpu_ids;

// The CPU the caller runs on, with no check: it may have moved on already.
int raw_smp_processor_id(void);
// The same, for a caller that cannot move (preemption or interrupts off):
// anywhere else it is reported.
int smp_processor_id(void);

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)

// One zeroed copy of the object per possible CPU, each on cache lines of its
// own. A live area at shutdown is a leak.
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
size_t __percpu_stride(size_t size);

#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))
#define per_cpu_ptr(ptr, cpu) \
	((decltype(ptr))((char *)(ptr) + (size_t)(cpu) * __percpu_stride(sizeof(*(ptr)))))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())
#define raw_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
