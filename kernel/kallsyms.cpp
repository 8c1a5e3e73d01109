// The symbol table behind %ps and /proc/kallsyms.
#include "kernel/kallsyms.h"
#include <dlfcn.h>
#include <link.h>

namespace kmodel {
namespace {

// Keeps named address ranges in a map sorted by start address, filled by kallsyms_add and read by
// the lookups and the text dump. One mutex guards the map, and lookups copy names out while
// holding it.
struct Symbol {
	std::string name;
	unsigned long size;
};

std::mutex symbols_mutex;
std::map<unsigned long, Symbol> symbols;	// by start address

unsigned long host_symbol_size(const void *addr)
{
	Dl_info info;
	const ElfW(Sym) *sym = nullptr;
	if (dladdr1(addr, &info, (void **)&sym, RTLD_DL_SYMENT) && sym && sym->st_size)
		return sym->st_size;
	// Without a known size the symbol covers just its first byte.
	return 1;
}

} // namespace

void kallsyms_add(const char *name, const void *addr, size_t size)
{
	unsigned long start = (unsigned long)addr;
	unsigned long len = size ? size : host_symbol_size(addr);
	std::lock_guard<std::mutex> guard(symbols_mutex);
	symbols[start] = Symbol{name, len};
}

bool kallsyms_lookup(unsigned long addr, std::string *name, unsigned long *offset, unsigned long *size)
{
	std::lock_guard<std::mutex> guard(symbols_mutex);
	// Finds the first symbol starting after addr, so the one before it is the only candidate. With
	// starts 0x100 and 0x200, address 0x180 steps back to 0x100.
	auto it = symbols.upper_bound(addr);
	if (it == symbols.begin())
		return false;
	--it;
	// Rejects addresses in the gap behind a symbol.
	if (addr - it->first >= it->second.size)
		return false;
	if (name)
		*name = it->second.name;
	if (offset)
		*offset = addr - it->first;
	if (size)
		*size = it->second.size;
	return true;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	std::lock_guard<std::mutex> guard(symbols_mutex);
	for (auto &[start, sym] : symbols)
		if (sym.name == name)
			return start;
	return 0;
}

std::string kallsyms_text()
{
	std::lock_guard<std::mutex> guard(symbols_mutex);
	std::string out;
	char line[256];
	for (auto &[start, sym] : symbols) {
		snprintf(line, sizeof(line), "%016lx T %s\n", start, sym.name.c_str());
		out += line;
	}
	return out;
}

} // namespace kmodel
