// The service-thread queue under load: producers in completion context and
// in process context (holding back while the queue is long) against one
// consumer that sleeps on io_wait as the service thread does.
#include "kernel/types.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"
#include "driver/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int IRQ_PRODUCERS = 4;
constexpr int TASK_PRODUCERS = 2;
constexpr int PRODUCERS = IRQ_PRODUCERS + TASK_PRODUCERS;
constexpr int PER_PRODUCER = 3000;
constexpr int EARLY = 10; // queued before the consumer enters

struct Queue {
	struct io_thread iot;
	struct io_thread_info ti;

	Queue()
	{
		init_io_thread(&iot);
		init_io_thread_info(&ti);
		ti.io_threads[0] = &iot;
	}
};

u64 tag(int producer, int seq) { return ((u64)producer << 32) | (u32)seq; }

// Serves until stopped and drained, as the service thread's loop does.
std::vector<u64> consume(Queue &q)
{
	std::vector<u64> seen;
	atomic_inc(&q.iot.started);
	for (;;) {
		struct bio *bio = dequeue_bio(&q.ti);
		if (bio) {
			seen.push_back(bio->bi_iter.bi_sector);
			continue;
		}
		if (atomic_read(&q.ti.io_threads_stop))
			break;
		wait_event(q.iot.io_wait, atomic_read(&q.iot.bio_list_count) > 0 ||
						  atomic_read(&q.ti.io_threads_stop));
	}
	return seen;
}

TEST(QueueConcurrencyTest, EveryBioIsServedOnceInItsProducersOrder)
{
	Queue q;
	std::unique_ptr<struct bio[]> bios(new struct bio[PRODUCERS * PER_PRODUCER]());
	auto bio_of = [&](int p, int seq) {
		struct bio *bio = &bios[p * PER_PRODUCER + seq];
		bio->bi_iter.bi_sector = tag(p, seq);
		return bio;
	};

	for (int seq = 0; seq < EARLY; seq++)
		queue_bio(&q.ti, bio_of(0, seq));

	std::vector<u64> seen;
	std::thread consumer([&] { seen = consume(q); });
	std::vector<std::thread> producers;
	for (int p = 0; p < PRODUCERS; p++) {
		producers.emplace_back([&, p] {
			for (int seq = (p == 0 ? EARLY : 0); seq < PER_PRODUCER; seq++) {
				struct bio *bio = bio_of(p, seq);
				if (p < IRQ_PRODUCERS) {
					kmodel::run_in_irq([&] { queue_bio(&q.ti, bio); });
				} else {
					// Hold back while the queue is long; the consumer's
					// wake at 255 must let us go on.
					wait_event(q.iot.queue_wait, atomic_read(&q.iot.bio_list_count) <= 300);
					queue_bio(&q.ti, bio);
				}
			}
		});
	}
	for (auto &t : producers)
		t.join();
	stop_io_threads(&q.ti);
	consumer.join();

	ASSERT_EQ(seen.size(), (size_t)PRODUCERS * PER_PRODUCER);
	std::vector<int> next(PRODUCERS, 0);
	for (u64 t : seen) {
		int p = (int)(t >> 32), seq = (int)(u32)t;
		ASSERT_LT(p, PRODUCERS);
		ASSERT_EQ(seq, next[p]) << "producer " << p;
		next[p]++;
	}
	EXPECT_EQ(atomic_read(&q.iot.bio_list_count), 0);
	EXPECT_TRUE(bio_list_empty(&q.iot.bio_list));
	EXPECT_EQ(dequeue_bio(&q.ti), nullptr);
}

// The queue runs empty after every bio: the consumer goes to sleep on
// io_wait, as the service thread does, while the next bio is queued from a
// completion, whose producer then waits on queue_wait until it is taken.
// A wake lost between either side's look at the count and its sleep stops
// both until the timeout.
TEST(QueueConcurrencyTest, EachBioQueuedToAnEmptyQueueWakesTheConsumerAboutToSleep)
{
	constexpr int kRounds = 10000;
	const long kWait = (long)msecs_to_jiffies(2000);
	// A wait that ran to its end (1 left, or 0) was not woken, whatever
	// the condition was by then.
	auto woken = [](long left) { return left > 1; };
	Queue q;
	std::unique_ptr<struct bio[]> bios(new struct bio[kRounds]());
	std::atomic<int> lost{0};
	std::vector<u64> seen;

	std::thread consumer([&] {
		atomic_inc(&q.iot.started);
		for (int i = 0; i < kRounds; i++) {
			if (!woken(wait_event_timeout(q.iot.io_wait, atomic_read(&q.iot.bio_list_count) > 0, kWait))) {
				lost++;
				return;
			}
			struct bio *bio = dequeue_bio(&q.ti);
			if (!bio) {
				lost++;
				return;
			}
			seen.push_back(bio->bi_iter.bi_sector);
		}
	});
	std::thread producer([&] {
		for (int i = 0; i < kRounds; i++) {
			bios[i].bi_iter.bi_sector = (u64)i;
			kmodel::run_in_irq([&] { queue_bio(&q.ti, &bios[i]); });
			if (!woken(wait_event_timeout(q.iot.queue_wait, atomic_read(&q.iot.bio_list_count) == 0, kWait))) {
				lost++;
				return;
			}
		}
	});
	producer.join();
	consumer.join();

	EXPECT_EQ(lost.load(), 0);
	ASSERT_EQ(seen.size(), (size_t)kRounds);
	for (int i = 0; i < kRounds; i++)
		ASSERT_EQ(seen[i], (u64)i);
}

TEST(QueueConcurrencyTest, BiosFromManyCompletionsComeOutInTheOrderTheyWereQueued)
{
	Queue q;
	constexpr int PER_IRQ = 2000;
	std::unique_ptr<struct bio[]> bios(new struct bio[IRQ_PRODUCERS * PER_IRQ]());
	// Each completion's queueing and its place in the record of what was
	// queued happen as one step, so that the record is the queue's order.
	std::mutex order_lock;
	std::vector<u64> queued;

	std::vector<u64> seen;
	std::thread consumer([&] { seen = consume(q); });
	std::vector<std::thread> producers;
	for (int p = 0; p < IRQ_PRODUCERS; p++) {
		producers.emplace_back([&, p] {
			for (int seq = 0; seq < PER_IRQ; seq++) {
				struct bio *bio = &bios[p * PER_IRQ + seq];
				bio->bi_iter.bi_sector = tag(p, seq);
				kmodel::run_in_irq([&] {
					std::lock_guard<std::mutex> guard(order_lock);
					queue_bio(&q.ti, bio);
					queued.push_back(bio->bi_iter.bi_sector);
				});
			}
		});
	}
	for (auto &t : producers)
		t.join();
	stop_io_threads(&q.ti);
	consumer.join();

	ASSERT_EQ(queued.size(), (size_t)IRQ_PRODUCERS * PER_IRQ);
	EXPECT_EQ(seen, queued);
}

} // namespace
