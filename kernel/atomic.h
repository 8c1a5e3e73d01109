// atomic_t, atomic64_t, atomic_long_t and atomic bit operations.
#pragma once
#include "kernel/types.h"

// Lock-free counters and bitmaps for state that several threads change at once. The three counter
// structs wrap a std::atomic, while bitmaps stay plain unsigned long words that are reached
// through std::atomic_ref. Operations that name no memory order are sequentially consistent; the
// acquire and release pair, the ONCE macros and the read and write barriers are weaker. Fetch
// forms give the value before the change, return forms the value after it.
typedef struct { std::atomic<int> counter; } atomic_t;
typedef struct { std::atomic<long long> counter; } atomic64_t;
typedef struct { std::atomic<long> counter; } atomic_long_t;

#define ATOMIC_INIT(i) { i }

static inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
static inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
// Pairs with atomic_set_release: a reader that sees the stored value also sees what the writer
// wrote before storing it.
static inline int atomic_read_acquire(const atomic_t *v) { return v->counter.load(std::memory_order_acquire); }
static inline void atomic_set_release(atomic_t *v, int i) { v->counter.store(i, std::memory_order_release); }
static inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
// The new value is computed from the old one, since a second load could see another thread's
// change: adding 3 to 5 fetches 5 and returns 8.
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
static inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline int atomic_fetch_add(int i, atomic_t *v) { return v->counter.fetch_add(i); }
static inline int atomic_fetch_inc(atomic_t *v) { return v->counter.fetch_add(1); }
// True only for the caller that takes the count from 1 to 0, so bio_put and blkg_put free an
// object once.
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline int atomic_cmpxchg(atomic_t *v, int old, int val)
{
	// A failed exchange writes the value it found into old, so old holds the previous value either
	// way. With a counter of 3 and old 5, nothing is stored and 3 returns. The strong form
	// matters: a spurious failure would look like success.
	v->counter.compare_exchange_strong(old, val);
	return old;
}
static inline int atomic_xchg(atomic_t *v, int val) { return v->counter.exchange(val); }
// Adds a unless the counter is u; true when it added.
static inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = v->counter.load();
	// A failed exchange reloads c, so u is tested again before each retry.
	while (c != u)
		if (v->counter.compare_exchange_weak(c, c + a))
			return true;
	return false;
}

static inline long long atomic64_read(const atomic64_t *v) { return v->counter.load(); }
static inline void atomic64_set(atomic64_t *v, long long i) { v->counter.store(i); }
static inline void atomic64_add(long long i, atomic64_t *v) { v->counter.fetch_add(i); }
static inline void atomic64_sub(long long i, atomic64_t *v) { v->counter.fetch_sub(i); }
static inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1); }
static inline void atomic64_dec(atomic64_t *v) { v->counter.fetch_sub(1); }
static inline long long atomic64_inc_return(atomic64_t *v) { return v->counter.fetch_add(1) + 1; }
static inline long long atomic64_fetch_inc(atomic64_t *v) { return v->counter.fetch_add(1); }
// Decrements unless that would go below 0; returns the old value minus 1 either way.
static inline long long atomic64_dec_if_positive(atomic64_t *v)
{
	long long old = v->counter.load();
	while (old > 0 && !v->counter.compare_exchange_weak(old, old - 1))
		;
	// From 3 it stores 2 and returns 2; from 0 it stores nothing and returns -1, so a negative
	// result means no decrement.
	return old - 1;
}

static inline long atomic_long_read(const atomic_long_t *v) { return v->counter.load(); }
static inline void atomic_long_set(atomic_long_t *v, long i) { v->counter.store(i); }
static inline void atomic_long_inc(atomic_long_t *v) { v->counter.fetch_add(1); }
static inline void atomic_long_dec(atomic_long_t *v) { v->counter.fetch_sub(1); }
static inline long atomic_long_add_return(long i, atomic_long_t *v) { return v->counter.fetch_add(i) + i; }
static inline bool atomic_long_dec_and_test(atomic_long_t *v) { return v->counter.fetch_sub(1) == 1; }

// Bit operations on unsigned long words; the atomic ones are real RMWs.
static inline std::atomic_ref<unsigned long> __bitword(volatile unsigned long *addr, unsigned nr)
{
	// Bit 70 is bit 6 of word 1. There is no bounds check, so the caller's array must reach that
	// word.
	return std::atomic_ref<unsigned long>(const_cast<unsigned long &>(addr[nr / 64]));
}
static inline void set_bit(unsigned nr, volatile unsigned long *addr)
{
	__bitword(addr, nr).fetch_or(1UL << (nr % 64));
}
static inline void clear_bit(unsigned nr, volatile unsigned long *addr)
{
	__bitword(addr, nr).fetch_and(~(1UL << (nr % 64)));
}
static inline bool test_bit(unsigned nr, const volatile unsigned long *addr)
{
	return (__bitword(const_cast<volatile unsigned long *>(addr), nr).load() >> (nr % 64)) & 1;
}
static inline bool test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
	// Of several callers racing to set a clear bit, one gets false and may treat the bit as
	// claimed.
	return (__bitword(addr, nr).fetch_or(1UL << (nr % 64)) >> (nr % 64)) & 1;
}
static inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
	return (__bitword(addr, nr).fetch_and(~(1UL << (nr % 64))) >> (nr % 64)) & 1;
}

// Whole-word atomic or/and, used where the kernel uses atomic_or on flag words.
static inline void atomic_or(int i, atomic_t *v) { v->counter.fetch_or(i); }
// Keeps the bits set in i, so clearing a flag takes its complement.
static inline void atomic_and(int i, atomic_t *v) { v->counter.fetch_and(i); }

// One untorn access that orders nothing around it.
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
// The reference is stripped because decltype of an expression such as *p is a reference type.
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (std::remove_reference_t<decltype(x)>)(val), __ATOMIC_RELAXED)
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model stand-alone fences; a read-modify-write of
// one shared word orders as strongly and is understood by it.
namespace kmodel { inline std::atomic<int> barrier_word; }
// Adding 0 leaves the word unchanged; only the ordering counts.
#define smp_mb() kmodel::barrier_word.fetch_add(0, std::memory_order_seq_cst)
#define smp_rmb() kmodel::barrier_word.fetch_add(0, std::memory_order_acq_rel)
#define smp_wmb() kmodel::barrier_word.fetch_add(0, std::memory_order_acq_rel)
#else
// Only the full fence keeps an earlier store ahead of a later load.
#define smp_mb() std::atomic_thread_fence(std::memory_order_seq_cst)
#define smp_rmb() std::atomic_thread_fence(std::memory_order_acquire)
#define smp_wmb() std::atomic_thread_fence(std::memory_order_release)
#endif
