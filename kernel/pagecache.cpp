// The page cache of block devices. Cached pages are host memory owned by
// the mapping; write-back copies each page's dirty sectors into pages of
// the page allocator and sends them as write bios, so a page under
// write-back stays writable. A page is written back by one write-back at
// a time (PG_writeback semantics), so the device never sees two writes of
// one sector overtake each other.
#include "kernel/pagecache.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/mm.h"
#include "kernel/fault.h"
#include "kernel/sync.h"

namespace kmodel {

namespace {

constexpr unsigned SECTORS_PER_PAGE = PAGE_SIZE >> SECTOR_SHIFT;
constexpr unsigned WRITEBACK_BIO_BYTES = 1u << 20;
static_assert(SECTORS_PER_PAGE == 8, "dirty masks are one byte per page");

struct CachedPage {
	pgoff_t index = 0;
	bool locked = false;	// being read in or changed (PG_locked)
	int writeback = 0;	// write-back bios of it in flight
	bool removed = false;	// no longer in the mapping
	u8 dirty = 0;		// dirty 512-byte sectors
	u8 data[PAGE_SIZE];
};
using PagePtr = std::shared_ptr<CachedPage>;

} // namespace

struct MappingHost {
	spinlock_t lock;			// guards pages and every CachedPage's flags (irqsave)
	std::map<pgoff_t, PagePtr> pages;
	wait_queue_head_t wait;			// page unlocked, write-back ended
	std::atomic<long> writeback_bios{0};
};

namespace {

struct MappingRegistry {
	std::mutex mutex;
	std::vector<std::unique_ptr<struct address_space>> mappings;
	std::vector<std::unique_ptr<MappingHost>> hosts;

	void clear()
	{
		std::lock_guard<std::mutex> guard(mutex);
		mappings.clear();
		hosts.clear();
	}
};

MappingRegistry &registry()
{
	static MappingRegistry r;
	return r;
}

// Mappings belong to the block devices of one machine; a new machine
// starts with none.
const bool registered = register_lifecycle_check({
	.name = "pagecache",
	.at_boot = [] { registry().clear(); },
	.at_shutdown = nullptr,
});

// The host lock is also taken by write-back completions in interrupt context.
unsigned long lock_host(MappingHost *h)
{
	unsigned long flags;
	spin_lock_irqsave(&h->lock, flags);
	return flags;
}

void unlock_host(MappingHost *h, unsigned long flags)
{
	spin_unlock_irqrestore(&h->lock, flags);
}

struct address_space *load_mapping(struct block_device *bdev)
{
	return __atomic_load_n(&bdev->bd_mapping, __ATOMIC_ACQUIRE);
}

loff_t device_bytes(struct block_device *bdev)
{
	return bdev_nr_bytes(bdev);
}

// Sectors of page index that lie on the device.
u8 sectors_on_device(struct block_device *bdev, pgoff_t index)
{
	loff_t start = (loff_t)index << PAGE_SHIFT;
	loff_t size = device_bytes(bdev);
	if (start >= size)
		return 0;
	loff_t n = std::min<loff_t>(SECTORS_PER_PAGE, (size - start) >> SECTOR_SHIFT);
	return (u8)((1u << n) - 1);
}

// Sectors of a page touched by bytes [from, to) of the page.
u8 sector_mask(unsigned from, unsigned to)
{
	unsigned first = from >> SECTOR_SHIFT;
	unsigned last = (to + SECTOR_SIZE - 1) >> SECTOR_SHIFT;
	return (u8)(((1u << last) - 1) & ~((1u << first) - 1));
}

// Takes the page lock. Returns false when the page left the mapping
// while we waited; the caller looks it up again.
bool lock_page(MappingHost *h, CachedPage *p)
{
	bool ok = false;
	wait_event(h->wait, ({
		bool got;
		unsigned long hflags = lock_host(h);
		got = p->removed || !p->locked;
		if (got && !p->removed)
			p->locked = true;
		ok = got && !p->removed;
		unlock_host(h, hflags);
		got;
	}));
	return ok;
}

void unlock_page(MappingHost *h, CachedPage *p)
{
	unsigned long hflags = lock_host(h);
	p->locked = false;
	unlock_host(h, hflags);
	wake_up_all(&h->wait);
}

void wait_on_writeback(MappingHost *h, CachedPage *p)
{
	wait_event(h->wait, ({
		bool idle;
		unsigned long hflags = lock_host(h);
		idle = !p->writeback;
		unlock_host(h, hflags);
		idle;
	}));
}

PagePtr lookup(MappingHost *h, pgoff_t index)
{
	unsigned long hflags = lock_host(h);
	auto it = h->pages.find(index);
	PagePtr p = it == h->pages.end() ? nullptr : it->second;
	unlock_host(h, hflags);
	return p;
}

// Reads the device's sectors of one page into buf (the rest is zeroed).
int read_page_from_device(struct block_device *bdev, pgoff_t index, u8 *buf)
{
	u8 mask = sectors_on_device(bdev, index);
	memset(buf, 0, PAGE_SIZE);
	unsigned n = (unsigned)__builtin_popcount(mask);
	if (!n)
		return 0;
	return bdev_read_sync(bdev, (sector_t)index * SECTORS_PER_PAGE, buf, (size_t)n << SECTOR_SHIFT);
}

// Returns page index locked, reading it in when it is not cached and
// read_in is set (else it starts zeroed).
int get_locked_page(struct address_space *mapping, pgoff_t index, bool read_in, PagePtr *out)
{
	MappingHost *h = mapping->i_private;
	for (;;) {
		PagePtr p = lookup(h, index);
		if (p) {
			if (!lock_page(h, p.get()))
				continue;
			*out = p;
			return 0;
		}
		if (fault::should_fail("pagecache", GFP_KERNEL))
			return -ENOMEM;
		auto fresh = std::make_shared<CachedPage>();
		fresh->index = index;
		fresh->locked = true;
		bool inserted;
		unsigned long hflags = lock_host(h);
		inserted = h->pages.emplace(index, fresh).second;
		unlock_host(h, hflags);
		if (!inserted)
			continue;
		atomic_long_inc(&mapping->nrpages);
		int err = read_in ? read_page_from_device(mapping->host, index, fresh->data) : 0;
		if (err) {
			unsigned long hflags = lock_host(h);
			h->pages.erase(index);
			fresh->removed = true;
			fresh->locked = false;
			unlock_host(h, hflags);
			atomic_long_dec(&mapping->nrpages);
			wake_up_all(&h->wait);
			return err;
		}
		*out = fresh;
		return 0;
	}
}

int check_range(struct block_device *bdev, loff_t offset, size_t len)
{
	if (offset < 0)
		return -EINVAL;
	if ((u64)offset + len > (u64)device_bytes(bdev))
		return -ENOSPC;
	return 0;
}

void set_dirty(struct address_space *mapping, CachedPage *p, u8 mask)
{
	MappingHost *h = mapping->i_private;
	unsigned long hflags = lock_host(h);
	bool was_clean = !p->dirty;
	p->dirty |= mask;
	unlock_host(h, hflags);
	if (was_clean)
		atomic_long_inc(&mapping->nrdirty);
}

// ---------------------------------------------------------------------------
// Write-back.

struct WritebackBatch {
	atomic_t pending;	// bios in flight + 1 for the submitter while it submits
	struct completion done;
	std::atomic<int> error{0};
	bool waited = false;	// a waiter owns the batch (else the last bio frees it)
};

// What one write-back bio carries: the cache pages whose write-back it
// counts, and the allocator pages (one reference each) with their copies.
struct WritebackBio {
	struct address_space *mapping;
	WritebackBatch *batch;
	std::vector<std::pair<PagePtr, u8>> pages;	// cache page, sectors carried
	std::vector<struct page *> copies;
};

void put_batch(WritebackBatch *batch)
{
	if (!atomic_dec_and_test(&batch->pending))
		return;
	if (batch->waited)
		complete(&batch->done);
	else
		delete batch;
}

void record_error(struct address_space *mapping, WritebackBatch *batch, int err)
{
	int zero = 0;
	batch->error.compare_exchange_strong(zero, err);
	atomic_cmpxchg(&mapping->wb_err, 0, err);
}

// Marks sectors of a page dirty again (their write did not happen), with
// the host lock held. Returns 1 when the page was clean.
long redirty_locked(CachedPage *p, u8 mask)
{
	if (p->removed)
		return 0;
	long was_clean = !p->dirty;
	p->dirty |= mask;
	return was_clean;
}

// Ends write-back of the pages a bio carried. A failed write leaves the
// sectors dirty again so the data is not lost and a later sync retries.
void end_writeback(WritebackBio *wb, int err)
{
	struct address_space *mapping = wb->mapping;
	MappingHost *h = mapping->i_private;
	long redirtied = 0;
	unsigned long hflags = lock_host(h);
	for (auto &[p, mask] : wb->pages) {
		p->writeback--;
		if (err)
			redirtied += redirty_locked(p.get(), mask);
	}
	unlock_host(h, hflags);
	if (redirtied)
		mapping->nrdirty.counter.fetch_add(redirtied);
	if (err)
		record_error(mapping, wb->batch, err);
	wake_up_all(&h->wait);
}

void writeback_endio(struct bio *bio)
{
	auto *wb = static_cast<WritebackBio *>(bio->bi_private);
	int err = blk_status_to_errno(bio->bi_status);
	end_writeback(wb, err);
	for (struct page *copy : wb->copies)
		__free_page(copy);
	WritebackBatch *batch = wb->batch;
	delete wb;
	bio_put(bio);
	put_batch(batch);
}

// Collects runs of dirty sectors into bios, in device order; runs that
// continue each other share a bio.
class WritebackBuilder {
public:
	WritebackBuilder(struct address_space *mapping, WritebackBatch *batch) : mapping_(mapping), batch_(batch) {}

	// Adds the sectors in mask of page p (locked by the caller and put
	// under write-back by start_page_writeback) whose data was copied into copy. Takes over
	// the caller's reference on copy. Returns 0, or -ENOMEM when no bio
	// could be had: the sectors not sent are dirty again.
	int add_page(const PagePtr &p, u8 mask, struct page *copy)
	{
		int err = 0;
		for (unsigned s = 0; s < SECTORS_PER_PAGE;) {
			if (!(mask & (1u << s))) {
				s++;
				continue;
			}
			unsigned e = s;
			while (e < SECTORS_PER_PAGE && (mask & (1u << e)))
				e++;
			if (!err)
				err = add_run(p, copy, s, e);
			if (err)
				redirty(p, sector_mask(s << SECTOR_SHIFT, e << SECTOR_SHIFT));
			s = e;
		}
		__free_page(copy);
		return err;
	}

	void finish() { submit(); }

private:
	int add_run(const PagePtr &p, struct page *copy, unsigned s, unsigned e)
	{
		sector_t sector = (sector_t)p->index * SECTORS_PER_PAGE + s;
		unsigned len = (e - s) << SECTOR_SHIFT;
		if (bio_ && (sector != next_sector_ || bio_->bi_vcnt >= bio_->bi_max_vecs ||
			     bio_->bi_iter.bi_size + len > WRITEBACK_BIO_BYTES))
			submit();
		if (!bio_ && !start(sector))
			return -ENOMEM;
		__bio_add_page(bio_, copy, len, s << SECTOR_SHIFT);
		u8 carried = sector_mask(s << SECTOR_SHIFT, e << SECTOR_SHIFT);
		if (!wb_->pages.empty() && wb_->pages.back().first == p) {
			wb_->pages.back().second |= carried;
		} else {
			MappingHost *h = mapping_->i_private;
			unsigned long hflags = lock_host(h);
			p->writeback++;
			unlock_host(h, hflags);
			wb_->pages.emplace_back(p, carried);
		}
		if (std::find(wb_->copies.begin(), wb_->copies.end(), copy) == wb_->copies.end()) {
			get_page(copy);
			wb_->copies.push_back(copy);
		}
		next_sector_ = sector + (e - s);
		return 0;
	}

	void redirty(const PagePtr &p, u8 mask)
	{
		MappingHost *h = mapping_->i_private;
		unsigned long hflags = lock_host(h);
		long was_clean = redirty_locked(p.get(), mask);
		unlock_host(h, hflags);
		if (was_clean)
			atomic_long_inc(&mapping_->nrdirty);
	}

	bool start(sector_t sector)
	{
		bio_ = bio_alloc(mapping_->host, BIO_MAX_VECS, REQ_OP_WRITE, GFP_NOFS);
		if (!bio_)
			return false;
		bio_->bi_iter.bi_sector = sector;
		bio_->bi_end_io = writeback_endio;
		wb_ = new WritebackBio{mapping_, batch_, {}, {}};
		bio_->bi_private = wb_;
		return true;
	}

	void submit()
	{
		if (!bio_)
			return;
		atomic_inc(&batch_->pending);
		mapping_->i_private->writeback_bios++;
		submit_bio(bio_);
		bio_ = nullptr;
		wb_ = nullptr;
	}

	struct address_space *mapping_;
	WritebackBatch *batch_;
	struct bio *bio_ = nullptr;
	WritebackBio *wb_ = nullptr;
	sector_t next_sector_ = 0;
};

// Pages of the range that are dirty (or also under write-back), in index order.
std::vector<PagePtr> pages_in_range(MappingHost *h, pgoff_t first, pgoff_t last, bool dirty_only)
{
	std::vector<PagePtr> out;
	unsigned long hflags = lock_host(h);
	for (auto it = h->pages.lower_bound(first); it != h->pages.end() && it->first <= last; ++it)
		if (it->second->dirty || (!dirty_only && it->second->writeback))
			out.push_back(it->second);
	unlock_host(h, hflags);
	return out;
}

// Takes the dirty sectors of a locked page and puts it under write-back
// in the same step, as clearing a folio's dirty flag for I/O and starting
// its write-back do under the folio lock: a walk of the mapping never
// finds the page neither dirty nor under write-back while its data is on
// the way to the disk, so a wait for the range's write-back waits for it.
// The write-back count taken here holds until end_page_setup, by which
// time the page's bios count it themselves. Returns 0 when it has none.
u8 start_page_writeback(struct address_space *mapping, CachedPage *p)
{
	MappingHost *h = mapping->i_private;
	unsigned long hflags = lock_host(h);
	u8 mask = p->dirty;
	p->dirty = 0;
	if (mask)
		p->writeback++;
	unlock_host(h, hflags);
	if (mask)
		atomic_long_dec(&mapping->nrdirty);
	return mask;
}

// Drops the write-back count start_page_writeback took.
void end_page_setup(MappingHost *h, CachedPage *p)
{
	unsigned long hflags = lock_host(h);
	p->writeback--;
	unlock_host(h, hflags);
	wake_up_all(&h->wait);
}

// Starts write-back of the dirty pages in [first, last]. A page whose
// earlier write-back is still in flight is waited for first.
int write_range(struct address_space *mapping, pgoff_t first, pgoff_t last, WritebackBatch *batch)
{
	MappingHost *h = mapping->i_private;
	WritebackBuilder builder(mapping, batch);
	int err = 0;
	for (PagePtr &p : pages_in_range(h, first, last, true)) {
		if (!lock_page(h, p.get()))
			continue;
		wait_on_writeback(h, p.get());
		struct page *copy = alloc_page(GFP_NOFS);
		if (!copy) {
			unlock_page(h, p.get());
			err = -ENOMEM;
			break;
		}
		memcpy(page_address(copy), p->data, PAGE_SIZE);
		u8 mask = start_page_writeback(mapping, p.get());
		if (mask) {
			err = builder.add_page(p, mask, copy);
			end_page_setup(h, p.get());
		} else {
			__free_page(copy);
		}
		unlock_page(h, p.get());
		if (err)
			break;
	}
	builder.finish();
	return err;
}

void wait_range_writeback(struct address_space *mapping, pgoff_t first, pgoff_t last)
{
	MappingHost *h = mapping->i_private;
	for (PagePtr &p : pages_in_range(h, first, last, false))
		wait_on_writeback(h, p.get());
}

bool range_to_pages(loff_t lstart, loff_t lend, pgoff_t *first, pgoff_t *last)
{
	if (lstart < 0 || lend < lstart)
		return false;
	*first = (pgoff_t)(lstart >> PAGE_SHIFT);
	*last = (pgoff_t)(lend >> PAGE_SHIFT);
	return true;
}

// ---------------------------------------------------------------------------
// Synchronous bio I/O with allocator pages.

struct SyncIo {
	std::vector<struct page *> pages;
	~SyncIo()
	{
		for (struct page *p : pages)
			__free_page(p);
	}
};

int bio_sync(struct block_device *bdev, blk_opf_t opf, sector_t sector, u8 *data, size_t len)
{
	if (len & (SECTOR_SIZE - 1))
		return -EINVAL;
	while (len) {
		size_t chunk = std::min<size_t>(len, WRITEBACK_BIO_BYTES);
		unsigned nr = (unsigned)DIV_ROUND_UP(chunk, PAGE_SIZE);
		SyncIo io;
		struct bio *bio = bio_alloc(bdev, (unsigned short)nr, opf, GFP_NOIO);
		bio->bi_iter.bi_sector = sector;
		for (size_t done = 0; done < chunk; done += PAGE_SIZE) {
			struct page *page = alloc_page(GFP_NOIO);
			if (!page) {
				bio_put(bio);
				return -ENOMEM;
			}
			io.pages.push_back(page);
			size_t n = std::min<size_t>(PAGE_SIZE, chunk - done);
			if (op_is_write(opf))
				memcpy(page_address(page), data + done, n);
			__bio_add_page(bio, page, (unsigned)n, 0);
		}
		int err = submit_bio_wait(bio);
		bio_put(bio);
		if (err)
			return err;
		if (!op_is_write(opf))
			for (size_t i = 0; i < io.pages.size(); i++)
				memcpy(data + i * PAGE_SIZE, page_address(io.pages[i]),
				       std::min<size_t>(PAGE_SIZE, chunk - i * PAGE_SIZE));
		data += chunk;
		len -= chunk;
		sector += chunk >> SECTOR_SHIFT;
	}
	return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Model interface.

struct address_space *bdev_mapping(struct block_device *bdev)
{
	struct address_space *mapping = load_mapping(bdev);
	if (mapping)
		return mapping;
	MappingRegistry &r = registry();
	std::lock_guard<std::mutex> guard(r.mutex);
	mapping = load_mapping(bdev);
	if (mapping)
		return mapping;
	auto host = std::make_unique<MappingHost>();
	spin_lock_init(&host->lock);
	init_waitqueue_head(&host->wait);
	auto m = std::make_unique<struct address_space>();
	m->host = bdev;
	m->i_private = host.get();
	mapping = m.get();
	r.hosts.push_back(std::move(host));
	r.mappings.push_back(std::move(m));
	__atomic_store_n(&bdev->bd_mapping, mapping, __ATOMIC_RELEASE);
	return mapping;
}

// Calls fn(index, offset in page, length) for each page a byte range
// touches, in order; stops at the first non-zero result and returns it.
template <class Fn> static int for_each_page_piece(loff_t offset, size_t len, Fn &&fn)
{
	while (len) {
		pgoff_t index = (pgoff_t)(offset >> PAGE_SHIFT);
		unsigned from = (unsigned)(offset & (PAGE_SIZE - 1));
		unsigned n = (unsigned)std::min<size_t>(len, PAGE_SIZE - from);
		int err = fn(index, from, n);
		if (err)
			return err;
		offset += n;
		len -= n;
	}
	return 0;
}

int pagecache_write(struct block_device *bdev, loff_t offset, const void *data, size_t len)
{
	might_sleep();
	int err = check_range(bdev, offset, len);
	if (err)
		return err;
	struct address_space *mapping = bdev_mapping(bdev);
	MappingHost *h = mapping->i_private;
	const u8 *src = static_cast<const u8 *>(data);
	return for_each_page_piece(offset, len, [&](pgoff_t index, unsigned from, unsigned n) {
		// A page written whole needs nothing from the disk.
		bool read_in = from != 0 || n != PAGE_SIZE;
		PagePtr p;
		int err = get_locked_page(mapping, index, read_in, &p);
		if (err)
			return err;
		memcpy(p->data + from, src, n);
		set_dirty(mapping, p.get(), sector_mask(from, from + n));
		unlock_page(h, p.get());
		src += n;
		return 0;
	});
}

int pagecache_read(struct block_device *bdev, loff_t offset, void *buf, size_t len)
{
	might_sleep();
	int err = check_range(bdev, offset, len);
	if (err)
		return err == -ENOSPC ? -EINVAL : err;
	struct address_space *mapping = bdev_mapping(bdev);
	MappingHost *h = mapping->i_private;
	u8 *dst = static_cast<u8 *>(buf);
	return for_each_page_piece(offset, len, [&](pgoff_t index, unsigned from, unsigned n) {
		PagePtr p;
		int err = get_locked_page(mapping, index, true, &p);
		if (err)
			return err;
		memcpy(dst, p->data + from, n);
		unlock_page(h, p.get());
		dst += n;
		return 0;
	});
}

int pagecache_prepare_direct_write(struct block_device *bdev, loff_t offset, size_t len)
{
	struct address_space *mapping = load_mapping(bdev);
	if (!mapping || !len)
		return 0;
	return filemap_write_and_wait_range(mapping, offset, offset + (loff_t)len - 1);
}

void pagecache_update_clean(struct block_device *bdev, loff_t offset, const void *data, size_t len)
{
	struct address_space *mapping = load_mapping(bdev);
	if (!mapping)
		return;
	MappingHost *h = mapping->i_private;
	const u8 *src = static_cast<const u8 *>(data);
	for_each_page_piece(offset, len, [&](pgoff_t index, unsigned from, unsigned n) {
		PagePtr p = lookup(h, index);
		if (p && lock_page(h, p.get())) {
			memcpy(p->data + from, src, n);
			unlock_page(h, p.get());
		}
		src += n;
		return 0;
	});
}

PagecacheStats pagecache_stats(struct block_device *bdev)
{
	struct address_space *mapping = load_mapping(bdev);
	if (!mapping)
		return {0, 0, 0};
	return {atomic_long_read(&mapping->nrpages), atomic_long_read(&mapping->nrdirty),
		mapping->i_private->writeback_bios.load()};
}

int bdev_write_sync(struct block_device *bdev, sector_t sector, const void *data, size_t len)
{
	return bio_sync(bdev, REQ_OP_WRITE, sector, const_cast<u8 *>(static_cast<const u8 *>(data)), len);
}

int bdev_read_sync(struct block_device *bdev, sector_t sector, void *buf, size_t len)
{
	return bio_sync(bdev, REQ_OP_READ, sector, static_cast<u8 *>(buf), len);
}

int submit_swap_write(struct block_device *bdev, sector_t sector, const void *data, size_t len)
{
	if (!len || len > PAGE_SIZE || (len & (SECTOR_SIZE - 1)))
		return -EINVAL;
	struct page *page = alloc_page(GFP_NOIO);
	if (!page)
		return -ENOMEM;
	memcpy(page_address(page), data, len);
	SetPageSwapCache(page);
	struct bio *bio = bio_alloc(bdev, 1, REQ_OP_WRITE | REQ_SWAP, GFP_NOIO);
	bio->bi_iter.bi_sector = sector;
	__bio_add_page(bio, page, (unsigned)len, 0);
	int err = submit_bio_wait(bio);
	bio_put(bio);
	ClearPageSwapCache(page);
	ClearPageSwapBacked(page);
	__free_page(page);
	return err;
}

} // namespace kmodel

using namespace kmodel;

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	pgoff_t first, last;
	if (!mapping || !range_to_pages(start, end, &first, &last))
		return 0;
	auto *batch = new WritebackBatch;
	atomic_set(&batch->pending, 1);
	init_completion(&batch->done);
	int err = write_range(mapping, first, last, batch);
	put_batch(batch);
	return err;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	might_sleep();
	pgoff_t first, last;
	if (!mapping || !range_to_pages(lstart, lend, &first, &last))
		return 0;
	auto *batch = new WritebackBatch;
	atomic_set(&batch->pending, 1);
	init_completion(&batch->done);
	batch->waited = true;
	int err = write_range(mapping, first, last, batch);
	put_batch(batch);
	wait_for_completion_io(&batch->done);
	if (!err)
		err = batch->error.load();
	delete batch;
	wait_range_writeback(mapping, first, last);
	int wb_err = atomic_xchg(&mapping->wb_err, 0);
	if (!err)
		err = wb_err;
	return err;
}

int filemap_write_and_wait(struct address_space *mapping)
{
	return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}

int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_write_and_wait(load_mapping(bdev));
}

int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend)
{
	return filemap_write_and_wait_range(load_mapping(bdev), lstart, lend);
}

void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = load_mapping(bdev);
	if (!mapping)
		return;
	MappingHost *h = mapping->i_private;
	unsigned long hflags = lock_host(h);
	for (auto it = h->pages.begin(); it != h->pages.end();) {
		CachedPage *p = it->second.get();
		if (p->dirty || p->writeback || p->locked) {
			++it;
			continue;
		}
		p->removed = true;
		it = h->pages.erase(it);
		atomic_long_dec(&mapping->nrpages);
	}
	unlock_host(h, hflags);
	wake_up_all(&h->wait);
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	if (!mapping)
		return;
	MappingHost *h = mapping->i_private;
	pgoff_t first = (pgoff_t)(std::max<loff_t>(lstart, 0) >> PAGE_SHIFT);
	std::vector<PagePtr> victims;
	unsigned long hflags = lock_host(h);
	for (auto it = h->pages.lower_bound(first); it != h->pages.end(); ++it)
		victims.push_back(it->second);
	unlock_host(h, hflags);
	for (PagePtr &p : victims) {
		if (!lock_page(h, p.get()))
			continue;
		wait_on_writeback(h, p.get());
		unsigned long hflags = lock_host(h);
		bool was_dirty = p->dirty != 0;
		p->dirty = 0;
		p->removed = true;
		p->locked = false;
		h->pages.erase(p->index);
		unlock_host(h, hflags);
		atomic_long_dec(&mapping->nrpages);
		if (was_dirty)
			atomic_long_dec(&mapping->nrdirty);
		wake_up_all(&h->wait);
	}
}

int blkdev_issue_flush(struct block_device *bdev)
{
	struct bio bio;
	bio_init(&bio, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
	int err = submit_bio_wait(&bio);
	bio_uninit(&bio);
	return err;
}
