// Submitting a bio and waiting for its completion, for suites that drive
// the block layer from a test body.
#pragma once
#include "kernel/bio.h"
#include "kernel/sync.h"

namespace ztk_test {

struct BioDone {
	struct completion done;
	blk_status_t status = BLK_STS_OK;
};

inline void bio_done_endio(struct bio *bio)
{
	BioDone *d = (BioDone *)bio->bi_private;
	d->status = bio->bi_status;
	complete(&d->done);
}

// Submits and waits; returns the status. The bio stays the caller's.
inline blk_status_t submit_and_wait(struct bio *bio)
{
	BioDone d;
	init_completion(&d.done);
	bio->bi_private = &d;
	bio->bi_end_io = bio_done_endio;
	submit_bio(bio);
	wait_for_completion(&d.done);
	return d.status;
}

} // namespace ztk_test
