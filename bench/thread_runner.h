// The benchmarks' writer threads: each runs its body again and again until
// a shared deadline, all of them started at once.
#pragma once
#include "kernel/types.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

// Runs body(thread, i) in each thread until the deadline or until a body
// returns false; returns the bodies run per second, all threads together.
inline double run_threads(unsigned threads, double seconds, const std::function<bool(unsigned, u64)> &body)
{
	using Clock = std::chrono::steady_clock;
	std::atomic<u64> total{0};
	std::atomic<bool> go{false}, stop{false};
	std::vector<std::thread> pool;
	Clock::time_point deadline;
	for (unsigned t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			while (!go.load())
				std::this_thread::yield();
			u64 i = 0;
			while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
				if (!body(t, i)) {
					stop = true;
					break;
				}
				i++;
			}
			total += i;
		});
	Clock::time_point start = Clock::now();
	deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
	go = true;
	for (auto &th : pool)
		th.join();
	double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
	return (double)total.load() / elapsed;
}

} // namespace bench
