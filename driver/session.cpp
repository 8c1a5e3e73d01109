// The queue of bios between the I/O path and a session's service thread:
// many producers (completions, the snapshot device), one consumer.
#include "kernel/types.h"
#include "kernel/bio.h"
#include "kernel/spinlock.h"
#include "kernel/sync.h"
#include "driver/session.h"

void init_io_thread(struct io_thread *iot)
{
	init_waitqueue_head(&iot->io_wait);
	init_waitqueue_head(&iot->queue_wait);
	atomic_set(&iot->started, 0);
	iot->thread_pos = 0;
	spin_lock_init(&iot->bio_list_lock);
	atomic_set(&iot->bio_list_count, 0);
	bio_list_init(&iot->bio_list);
}

void init_io_thread_info(struct io_thread_info *ti)
{
	atomic_set(&ti->io_threads_started, 0);
	atomic_set(&ti->io_threads_stop, 0);
	spin_lock_init(&ti->io_threads_lock);
	init_completion(&ti->io_thread_done);
}

void queue_bio(struct io_thread_info *ti, struct bio *bio)
{
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	atomic_inc(&iot->bio_list_count);
	bio->bi_next = NULL;
	bio_list_add(&iot->bio_list, bio);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	wake_up(&iot->io_wait);
}

/* The wake-up happens after the lock is released: io_threads_lock is a leaf. */
struct bio *dequeue_bio(struct io_thread_info *ti)
{
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;
	struct bio *bio;
	int left = 0;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio = bio_list_pop(&iot->bio_list);
	if (bio) {
		bio->bi_next = NULL;
		left = atomic_dec_return(&iot->bio_list_count);
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);

	if (bio && left <= IO_QUEUE_WAKE_LEVEL)
		wake_up_all(&iot->queue_wait);
	return bio;
}

void stop_io_threads(struct io_thread_info *ti)
{
	struct io_thread *iot = ti->io_threads[0];

	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&iot->started) > 0)
		wake_up(&iot->io_wait);
}
