// Kernel symbol table: name, start and size of the functions the model
// makes known.
#pragma once
#include "kernel/types.h"

namespace kmodel {

// Registers a symbol; size 0 asks the host's symbol table for the size.
void kallsyms_add(const char *name, const void *addr, size_t size = 0);
// The symbol containing addr: its name, and addr's offset and the size.
bool kallsyms_lookup(unsigned long addr, std::string *name, unsigned long *offset, unsigned long *size);
unsigned long kallsyms_lookup_name(const char *name);
// The table in /proc/kallsyms form: "<address> T <name>" per line.
std::string kallsyms_text();

} // namespace kmodel

#define KALLSYMS_ADD(fn) kmodel::kallsyms_add(#fn, (const void *)&fn)
