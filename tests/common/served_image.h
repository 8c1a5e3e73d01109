// A session's service thread played by the test: the copies and snapshot
// writes it queues are stored in a map of the device's bytes, and snapshot
// reads are filled from it.
#pragma once
#include "kernel/bio.h"
#include "kernel/mm.h"
#include "driver/session.h"
#include "tests/common/bio_wait.h"

#include <chrono>
#include <map>
#include <thread>

namespace ztk_test {

// What the session has queued, served and completed; the number of bios.
inline int serve_from_image(struct cow_session *cs, std::map<u64, char> &image)
{
	int served = 0;

	while (struct bio *bio = dequeue_bio(cs->thread_info)) {
		u64 pos = bio->bi_iter.bi_sector * 512;
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
			for (unsigned i = 0; i < bv.bv_len; i++, pos++) {
				if (op_is_write(bio->bi_opf))
					image[pos] = p[i];
				else
					p[i] = image.at(pos);
			}
		}
		served++;
		bio_endio(bio);
	}
	return served;
}

// Submits a snapshot bio and serves the session until it completes; its status.
inline blk_status_t submit_served(struct bio *bio, struct cow_session *cs, std::map<u64, char> &image,
				  int *served = nullptr)
{
	BioDone d;
	init_completion(&d.done);
	bio->bi_private = &d;
	bio->bi_end_io = bio_done_endio;
	submit_bio(bio);
	while (!try_wait_for_completion(&d.done)) {
		int n = serve_from_image(cs, image);
		if (served)
			*served += n;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return d.status;
}

} // namespace ztk_test
