// Bios: splitting and chaining, re-armed completions, and allocation from
// bio sets under injected failures.
#include <gtest/gtest.h>
#include "kernel/fault.h"
#include "kernel/machine.h"
#include "tests/common/expect_report.h"
#include "tests/kernel/block_test_util.h"

using namespace blocktest;

namespace {

// Calls the bio functions directly and judges them by what the completion handlers record and by
// the bios still alive afterwards. Handlers get nothing but the bio, so their results go through
// namespace-level counters that a test clears before use. The fixture supplies a machine and a set
// with four reserved bios; tests about exhaustion, rescue or missing vectors set up their own.
// Pages added by page_bio are not released by bio_put, so free_bio_pages has to come first.
std::atomic<int> parent_completions;
blk_status_t parent_status;

// Counts instead of setting a flag, so that a second completion of the same parent would show.
void count_parent(struct bio *bio)
{
	parent_completions++;
	parent_status = bio->bi_status;
}

class BioTest : public testing::Test {
protected:
	kmodel::Machine machine;
	struct bio_set bs;
	void SetUp() override { ASSERT_EQ(bioset_init(&bs, 4, 0, BIOSET_NEED_BVECS), 0); }
	void TearDown() override { bioset_exit(&bs); }
};

// Fifteen splits of 8 sectors are cut from a 16-page write and chained to it, so the parent's
// handler may run only after sixteen endings, in whatever order they come.
TEST_F(BioTest, SplitPiecesCompleteTheParentOnceWithTheFirstError)
{
	struct Case {
		const char *name;
		std::vector<int> order;			// pieces in completion order; 15 is the parent
		std::map<int, blk_status_t> errors;	// status a piece ends with
		// The first error by completion order wins: in the second case piece 3 ends before piece
		// 12, so NOSPC is kept and IOERR dropped. In the third, the only error comes with the very
		// last ending, after the parent's own.
		blk_status_t expected;
	} cases[] = {
		{"in order, no error", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}, BLK_STS_OK},
		{"parent first, two errors", {15, 9, 3, 0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14},
		 {{3, BLK_STS_NOSPC}, {12, BLK_STS_IOERR}}, BLK_STS_NOSPC},
		{"reversed, error in the last child", {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15, 0},
		 {{0, BLK_STS_MEDIUM}}, BLK_STS_MEDIUM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		parent_completions = 0;
		struct bio *parent = page_bio(nullptr, REQ_OP_WRITE, 1000, 16, 0x10, &bs);
		ASSERT_EQ(parent->bi_iter.bi_size, 64u * 1024);
		parent->bi_end_io = count_parent;
		std::vector<struct bio *> pieces;
		for (int i = 0; i < 15; i++) {
			// The split takes the front and moves the parent on, so piece i starts at 1000 + 8 *
			// i; piece 2, for example, at 1016.
			struct bio *split = bio_split(parent, 8, GFP_NOIO, &bs);
			ASSERT_NE(split, nullptr);
			bio_chain(split, parent);
			// Pieces share the parent's vector table instead of copying it, so the pages are freed
			// once, through the parent.
			EXPECT_EQ(split->bi_io_vec, parent->bi_io_vec);
			EXPECT_EQ(split->bi_iter.bi_sector, 1000u + 8 * i);
			EXPECT_EQ(bio_iter_iovec(split, split->bi_iter).bv_page, parent->bi_io_vec[i].bv_page);
			pieces.push_back(split);
		}
		// 15 * 8 = 120 sectors are gone from the front, and 65536 - 15 * 4096 leaves one page of
		// 4096 bytes.
		EXPECT_EQ(parent->bi_iter.bi_sector, 1000u + 120);
		EXPECT_EQ(parent->bi_iter.bi_size, 4096u);
		pieces.push_back(parent);

		for (size_t k = 0; k < c.order.size(); k++) {
			int piece = c.order[k];
			EXPECT_EQ(parent_completions.load(), 0) << "completed before piece " << piece;
			auto err = c.errors.find(piece);
			if (err != c.errors.end())
				pieces[piece]->bi_status = err->second;
			bio_endio(pieces[piece]);
		}
		EXPECT_EQ(parent_completions.load(), 1);
		EXPECT_EQ(parent_status, c.expected);
		free_bio_pages(parent);
		bio_put(parent);
	}
	// The split pieces are never put here: ending a chained bio also drops it, and a count of 0
	// confirms that.
	EXPECT_EQ(kmodel::live_bio_count(), 0);
}

// A completion that hands the bio back to its owner's handler and ends it
// again, as a driver that intercepted the bio does.
std::atomic<int> final_completions;
bool rearm_inside;
void final_endio(struct bio *)
{
	final_completions++;
}
// Runs as the first completion, swaps in the final handler and ends the bio a second time. The
// added count stands for that second ending.
void rearm_endio(struct bio *bio)
{
	bio->bi_end_io = final_endio;
	atomic_inc(&bio->__bi_remaining);
	bio_endio(bio);
	// Read straight after the nested call, so it is true only if final_endio ran inside it and not
	// later.
	rearm_inside = final_completions == 1;
}

TEST_F(BioTest, ReArmedCompletionDeliversOneFinalCompletion)
{
	for (bool with_child : {false, true}) {
		SCOPED_TRACE(with_child ? "chained child outstanding" : "no chained child");
		final_completions = 0;
		rearm_inside = false;
		struct bio *bio = page_bio(nullptr, REQ_OP_READ, 0, 2, 0, &bs);
		struct bio *child = nullptr;
		if (with_child) {
			child = bio_split(bio, 8, GFP_NOIO, &bs);
			bio_chain(child, bio);
		}
		bio->bi_end_io = rearm_endio;
		// Without a child this runs both handlers at once. With one it only drops the bio's own
		// count, and the child's ending below sets them off.
		bio_endio(bio);
		if (child) {
			EXPECT_EQ(final_completions.load(), 0);
			bio_endio(child);
		}
		EXPECT_EQ(final_completions.load(), 1);
		EXPECT_TRUE(rearm_inside) << "the second bio_endio did not run at once";
		free_bio_pages(bio);
		bio_put(bio);
	}
}

TEST_F(BioTest, AtomicAllocationFailsUnderInjectionAndNoioWaitsForThePool)
{
	struct bio_set small;
	ASSERT_EQ(bioset_init(&small, 1, 0, BIOSET_NEED_BVECS), 0);
	{
		// Only atomic allocations fail in this block, so the GFP_NOIO one succeeds while the same
		// injection is active.
		kmodel::fault::Scoped atomic_fails({.site = "bio_alloc", .gfp = kmodel::fault::GfpClass::atomic});
		EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_ATOMIC, &small), nullptr);
		EXPECT_EQ(atomic_fails.failures(), 1);
		struct bio *noio = bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &small);
		EXPECT_NE(noio, nullptr);
		bio_put(noio);
	}

	// With every allocation failing, the set's single reserved bio is the only source: first takes
	// it, and the waiter must sleep until it is put back.
	kmodel::fault::Scoped all_fail({.site = "bio_alloc"});
	// The reserved bio still comes.
	struct bio *first = bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &small);
	ASSERT_NE(first, nullptr);
	std::atomic<struct bio *> second{nullptr};
	Task waiter([&] { second = bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &small); });
	ASSERT_TRUE(waiter.wait_until_sleeping());
	EXPECT_EQ(second.load(), nullptr);
	// Has to come before the join, because the waiter cannot finish until this bio is back in the
	// pool.
	bio_put(first);
	waiter.join();
	ASSERT_NE(second.load(), nullptr);
	bio_put(second.load());
	bioset_exit(&small);
}

// A stacking handler that sends two bios down from a one-bio set while the
// allocator fails: the second allocation waits for the first bio, which
// sits on the handler's own bio list until the set's rescuer sends it.
struct bio_set rescue_set;
struct gendisk *lower_disk;
std::atomic<int> lower_done;
// The put returns the bio to the one-bio set, which is what wakes the second allocation in
// upper_submit.
void lower_endio(struct bio *bio)
{
	lower_done++;
	bio_put(bio);
}
void lower_submit(struct bio *bio)
{
	bio_endio(bio);
}
// Round 0 takes the only bio, and submitting it from inside a submit handler merely queues it.
// Round 1 then sleeps in the allocation until the rescuer sends the queued bio down, lower_submit
// ends it and lower_endio frees it.
void upper_submit(struct bio *bio)
{
	for (int i = 0; i < 2; i++) {
		struct bio *down = bio_alloc_bioset(lower_disk->part0, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO,
						    &rescue_set);
		down->bi_end_io = lower_endio;
		submit_bio_noacct(down);
	}
	bio_endio(bio);
}
const struct block_device_operations lower_fops = {.submit_bio = lower_submit};
const struct block_device_operations upper_fops = {.submit_bio = upper_submit};

TEST_F(BioTest, RescuerSendsDownBiosTheWaitingSubmitterHolds)
{
	ASSERT_EQ(bioset_init(&rescue_set, 1, 0, BIOSET_NEED_RESCUER), 0);
	lower_done = 0;
	lower_disk = add_bio_disk("lower", 240, &lower_fops, 1 << 16);
	lower_disk->queue->limits.features |= BLK_FEAT_WRITE_CACHE;	// keeps the empty flushes
	struct gendisk *upper = add_bio_disk("upper", 241, &upper_fops, 1 << 16);
	// Allocated before the injection starts, so only the allocations in upper_submit have to live
	// off a reserve.
	struct bio *bio = bio_alloc(upper->part0, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO);
	upper->queue->limits.features |= BLK_FEAT_WRITE_CACHE;
	{
		kmodel::fault::Scoped fails({.site = "bio_alloc"});
		EXPECT_EQ(submit_and_wait(bio), BLK_STS_OK);
	}
	EXPECT_EQ(lower_done.load(), 2);
	bio_put(bio);
	remove_bio_disk(upper);
	remove_bio_disk(lower_disk);
	bioset_exit(&rescue_set);
}

TEST_F(BioTest, BiosHoldAReferenceOnTheirQueuesRootGroup)
{
	struct gendisk *a = add_bio_disk("blkga", 240, &lower_fops, 1 << 16);
	struct gendisk *b = add_bio_disk("blkgb", 241, &lower_fops, 1 << 16);
	struct blkcg_gq *ga = a->queue->root_blkg, *gb = b->queue->root_blkg;
	ASSERT_NE(ga, nullptr);
	ASSERT_NE(gb, nullptr);
	// The disks may hold references of their own, so the checks compare against these starting
	// counts.
	const int a0 = atomic_read(&ga->refcnt), b0 = atomic_read(&gb->refcnt);

	struct bio *bio = bio_alloc_bioset(a->part0, 0, REQ_OP_READ, GFP_NOIO, &bs);
	struct bio *clone = bio_alloc_clone(a->part0, bio, GFP_NOIO, &bs);
	EXPECT_EQ(bio->bi_blkg, ga);
	EXPECT_EQ(clone->bi_blkg, ga);
	EXPECT_EQ(atomic_read(&ga->refcnt), a0 + 2);
	// Changing the device moves the clone's reference: ga drops from a0 + 2 to a0 + 1 and gb rises
	// from b0 to b0 + 1.
	bio_set_dev(clone, b->part0);
	EXPECT_EQ(clone->bi_blkg, gb);
	EXPECT_EQ(atomic_read(&ga->refcnt), a0 + 1);
	EXPECT_EQ(atomic_read(&gb->refcnt), b0 + 1);
	bio_put(clone);
	bio_put(bio);
	EXPECT_EQ(atomic_read(&ga->refcnt), a0);
	EXPECT_EQ(atomic_read(&gb->refcnt), b0);
	remove_bio_disk(a);
	remove_bio_disk(b);
}

TEST_F(BioTest, SetWithoutVectorsGivesOnlyBiosWithoutVectors)
{
	struct bio_set novecs;
	ASSERT_EQ(bioset_init(&novecs, 2, 0, 0), 0);
	EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &novecs), nullptr);
	// Taking the report also claims it; one left unclaimed would fail the test.
	EXPECT_EQ(take_reports_of("warn"), 1u);
	struct bio *bio = bio_alloc_bioset(nullptr, 0, REQ_OP_READ, GFP_NOIO, &novecs);
	ASSERT_NE(bio, nullptr);
	bio_put(bio);
	bioset_exit(&novecs);
}

TEST_F(BioTest, MoreVectorsThanBioMaxVecsIsABug)
{
	EXPECT_EQ(bio_alloc_bioset(nullptr, BIO_MAX_VECS + 1, REQ_OP_READ, GFP_NOIO, &bs), nullptr);
	EXPECT_EQ(take_reports_of("bug"), 1u);
	struct bio *bio = bio_alloc_bioset(nullptr, BIO_MAX_VECS, REQ_OP_READ, GFP_NOIO, &bs);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio->bi_max_vecs, BIO_MAX_VECS);
	bio_put(bio);
}

TEST_F(BioTest, SegmentsAndAdvanceFollowTheIterator)
{
	struct bio *bio = page_bio(nullptr, REQ_OP_WRITE, 0, 3, 1, &bs);
	// 1536 bytes are 3 sectors into the first page, leaving 4096 - 1536 = 2560 bytes there. The
	// remaining 10752 bytes make 21 sectors, from sector 3 up to 24.
	bio_advance(bio, 512 * 3);
	std::vector<std::pair<unsigned, unsigned>> segs;	// offset, length
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter)
		segs.push_back({bv.bv_offset, bv.bv_len});
	std::vector<std::pair<unsigned, unsigned>> expected = {{1536, 2560}, {0, 4096}, {0, 4096}};
	EXPECT_EQ(segs, expected);
	EXPECT_EQ(bio->bi_iter.bi_sector, 3u);
	EXPECT_EQ(bio_sectors(bio), 21u);
	EXPECT_EQ(bio_end_sector(bio), 24u);
	free_bio_pages(bio);
	bio_put(bio);
}

} // namespace
