// Virtually contiguous allocations (page-aligned host memory here).
// Fault-injection site "vmalloc"; every area is counted for leak checks.
#pragma once
#include "kernel/types.h"
#include "kernel/gfp.h"

void *vmalloc(unsigned long size) __attribute__((malloc));
void *vzalloc(unsigned long size) __attribute__((malloc));
void *__vmalloc(unsigned long size, gfp_t gfp_mask) __attribute__((malloc));
void *vmalloc_array(size_t n, size_t size) __attribute__((malloc));
void *vcalloc(size_t n, size_t size) __attribute__((malloc));
// Frees an area (null is fine).
void vfree(const void *addr);
// True when addr lies inside a live vmalloc area.
bool is_vmalloc_addr(const void *addr);
