// Coverage-guided fuzzing of what an agent process can send: each input is
// a sequence of operations decoded from its bytes -- control commands with
// records of random contents (unterminated texts, huge and negative sizes,
// live, stopped and unknown session ids, arrays smaller than the size they
// claim) at good, null, unmapped, read-only, kernel and unaligned
// addresses, session starts, service threads with odd buffers and
// descriptors, reads and writes of the snapshot disks (from children of
// the agent) and writes to the source. Every user record ends at a guard
// page, so that a copy longer than the record faults instead of reading or
// writing past it; no address is taken from the input as it is. One machine
// serves every input; after each one its sessions are stopped, and the
// module is reloaded when the input unloaded it. A debug check of the
// kernel model aborts the run, so that libFuzzer keeps the input.
#include "agent/ztk_agent.h"
#include "kernel/blkdev.h"
#include "kernel/debug.h"
#include "kernel/fs.h"
#include "kernel/machine.h"
#include "kernel/machine_block.h"
#include "kernel/process.h"
#include "kernel/slab.h"
#include "kernel/syscalls.h"
#include "kernel/uaccess.h"
#include "kernel/workfs.h"
#include "driver/ztkdriver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

void blk_mq_submit_bio(struct bio *bio);
int __get_task_ioprio(struct task_struct *p);

namespace {

constexpr u64 kPartBytes = 2ull << 20;
constexpr u32 kBlock = 4096;

// The input, read front to back; past its end every byte is 0.
class Input {
public:
	Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	bool more() const { return pos_ < size_; }
	uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v = v << 8 | byte();
		return v;
	}
	void fill(void *dst, size_t n)
	{
		if (!n)
			return;
		size_t take = std::min(n, size_ - std::min(pos_, size_));
		if (take)
			std::memcpy(dst, data_ + pos_, take);
		pos_ += take;
		std::memset((char *)dst + take, 0, n - take);
	}

private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

// User memory whose last accessible byte is followed by a page nobody may touch.
class Guarded {
public:
	explicit Guarded(size_t bytes)
		: pages_((bytes + PAGE_SIZE - 1) / PAGE_SIZE + 1), map_(pages_, PROT_READ | PROT_WRITE)
	{
		map_.protect_page(pages_ - 1, PROT_NONE);
	}
	// An address whose next n bytes end at the guard page.
	char *ending(size_t n) const { return map_.data() + (pages_ - 1) * PAGE_SIZE - n; }
	void read_only() { map_.protect(PROT_READ); }

private:
	size_t pages_;
	kmodel::UserMapping map_;
};

// Where an argument points.
enum AddrKind { good, null, unmapped, read_only, kernel, undersized, small_number, unaligned, nr_addr_kinds };

struct Arg {
	unsigned long addr;
	std::unique_ptr<Guarded> memory;
};

// A record of size bytes with contents from the input, placed by kind.
Arg place(Input &in, size_t size, std::vector<char> *contents = nullptr, AddrKind kind = nr_addr_kinds)
{
	if (kind == nr_addr_kinds)
		kind = (AddrKind)(in.byte() % nr_addr_kinds);
	std::vector<char> bytes(std::max<size_t>(size, 1));
	if (contents)
		bytes = *contents, bytes.resize(std::max<size_t>(size, 1));
	else
		in.fill(bytes.data(), size);
	Arg a;
	switch (kind) {
	case null:
		a.addr = 0;
		return a;
	case unmapped:
		a.addr = (unsigned long)kmodel::unmapped_user_address();
		return a;
	case kernel:
		a.addr = 0xffff888000000000UL + in.byte() * PAGE_SIZE;
		return a;
	case small_number:
		a.addr = in.byte();
		return a;
	default:
		break;
	}
	// Undersized: only half the record fits before the guard page.
	size_t room = kind == undersized ? size / 2 : size;
	size_t shift = kind == unaligned ? 1 : 0;
	a.memory = std::make_unique<Guarded>(size + shift + 1);
	char *at = a.memory->ending(room + shift);
	if (room)
		std::memcpy(at, bytes.data(), room);
	if (kind == read_only)
		a.memory->read_only();
	a.addr = (unsigned long)at;
	return a;
}

struct Command {
	unsigned int code;
	size_t size;	// bytes of the record it reads or writes
};

const Command kCommands[] = {
	{StartZT, 0},
	{StopZT, sizeof(struct snap_shot_request)},
	{GetZTList, 16 * sizeof(struct session_list)},
	{GetZTDev, sizeof(struct snap_shot_request)},
	{GetDevPath, sizeof(struct get_string)},
	{GetBackingFile, sizeof(struct get_string)},
	{GetSessionError, sizeof(struct get_string)},
	{GetChangedRecords, sizeof(struct change_recrod_request)},
	{UnblockChangeRecords, 0},
	{ListLokcs, 0},
	{GetVersion, sizeof(struct version_info)},
	{GetZTList2, sizeof(struct session_list_request)},
	{GetZTListCount, sizeof(s32)},
	{Unload, 0},
	{ErrorCTS, 0},
	{SetCowFile, sizeof(struct set_cow_file)},
	{StartZT2, sizeof(struct snap_shot_request)},
	{ThreadWaitTimeout, sizeof(struct snap_shot_request)},
	{NoThreadShutdown, sizeof(struct snap_shot_request)},
	{GetChangedRecordsV2, sizeof(struct change_recrod_request_v2)},
	{SetDefaultRequestFnAbs, sizeof(unsigned long)},
	{SetGetTaskIoprioFn, sizeof(unsigned long)},
};

// The machine every input runs on, and the agent process that runs them:
// one process for the whole run, handed each input in turn.
struct World {
	std::unique_ptr<kmodel::Machine> machine;
	kmodel::EmulatedDisk *sda = nullptr;
	kmodel::Workfs *fs = nullptr;
	std::string backing_dir;
	kmodel::UserThreadRef agent;
	std::mutex lock;
	std::condition_variable changed;
	std::function<void()> work;	// the input to run, or empty
	bool quit = false;
};
World *world;

// Runs fn in the agent process and waits for it.
void in_agent(std::function<void()> fn)
{
	std::unique_lock<std::mutex> guard(world->lock);
	world->work = std::move(fn);
	world->changed.notify_all();
	world->changed.wait(guard, [] { return !world->work; });
}

int agent_main()
{
	std::unique_lock<std::mutex> guard(world->lock);
	for (;;) {
		world->changed.wait(guard, [] { return world->work || world->quit; });
		if (!world->work)
			return 0;
		guard.unlock();
		world->work();
		guard.lock();
		world->work = nullptr;
		world->changed.notify_all();
	}
}

// What one input has done so far.
class Run {
public:
	explicit Run(Input &in) : in_(in) {}
	~Run() { finish_run(); }

	void go()
	{
		if (control_.open())
			abort();
		if (fresh_module_)
			register_kernel_functions();
		for (int ops = 0; ops < 24 && in_.more(); ops++)
			step();
	}
	bool unloaded() const { return unloaded_; }
	// A module just loaded knows no kernel function yet.
	static inline bool fresh_module_ = true;
	void finish() { finish_run(); }

private:
	int session_id()
	{
		uint8_t k = in_.byte();
		switch (k % 6) {
		case 0:
		case 1:
			return live_.empty() ? 1 : *std::next(live_.begin(), k % live_.size());
		case 2:
			return stopped_.empty() ? 2 : *std::next(stopped_.begin(), k % stopped_.size());
		case 3:
			return -(int)in_.byte();
		case 4:
			return (int)in_.u32();
		default:
			return in_.byte();
		}
	}
	int32_t size_value()
	{
		switch (in_.byte() % 8) {
		case 0: return 0;
		case 1: return 1;
		case 2: return 16;
		case 3: return 64;
		case 4: return INT_MAX;
		case 5: return -1;
		case 6: return INT_MIN;
		default: return (int32_t)(in_.u32() & 0xffff);
		}
	}
	unsigned long kernel_function()
	{
		switch (in_.byte() % 6) {
		case 0: return (unsigned long)&blk_mq_submit_bio;
		case 1: return (unsigned long)&__get_task_ioprio;
		case 2: return (unsigned long)&blk_mq_submit_bio + 1;
		case 3: return (unsigned long)&bio_endio;
		case 4: return 0;
		default: return (unsigned long)in_.u32() << 12;
		}
	}
	// A user array for a record's pointer field: room for cap entries of each bytes.
	unsigned long array_field(size_t each, int32_t claimed)
	{
		size_t cap = std::min<size_t>(claimed > 0 ? (size_t)claimed : 1, 64);
		if (in_.byte() % 2)
			cap = std::max<size_t>(1, cap / 2);	// smaller than it claims
		std::vector<char> zeros(cap * each);
		Arg a = place(in_, cap * each, &zeros);
		arrays_.push_back(std::move(a.memory));
		return a.addr;
	}

	void fix_up(unsigned int code, std::vector<char> &rec)
	{
		uint8_t how = in_.byte();
		harmless_pointers(code, rec);
		if (!(how & 1))
			return;	// the raw bytes as they came
		auto *ssr = (struct snap_shot_request *)rec.data();
		if (how & 8)
			unterminated_texts(code, rec);
		switch (code) {
		case StartZT2: {
			static const dev_t devs[] = {MKDEV(8, 1), MKDEV(8, 2), MKDEV(8, 0), MKDEV(121, 1), MKDEV(8, 9)};
			dev_t dev = devs[in_.byte() % std::size(devs)];
			ssr->major = (int)MAJOR(dev);
			ssr->minor = (int)MINOR(dev);
			if (how & 2)
				ssr->mode |= USER_SPACE_FILE;
			if (how & 4)
				std::snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s/b%u", world->backing_dir.c_str(),
					      in_.byte());
			break;
		}
		case StopZT:
		case GetZTDev:
		case ThreadWaitTimeout:
		case NoThreadShutdown:
			ssr->id = session_id();
			if (how & 2) {
				ssr->major = 8;
				ssr->minor = in_.byte() % 3;
			}
			break;
		case GetDevPath:
		case GetBackingFile:
		case GetSessionError:
			((struct get_string *)rec.data())->id = session_id();
			break;
		case GetChangedRecords: {
			auto *crr = (struct change_recrod_request *)rec.data();
			crr->size = size_value();
			crr->cru = (struct change_record_usr *)array_field(sizeof(struct change_record_usr), crr->size);
			break;
		}
		case GetChangedRecordsV2: {
			auto *crr = (struct change_recrod_request_v2 *)rec.data();
			crr->size = size_value();
			crr->cru = (struct change_record_usr_v2 *)array_field(sizeof(struct change_record_usr_v2), crr->size);
			break;
		}
		case GetZTList2: {
			auto *slr = (struct session_list_request *)rec.data();
			slr->size = size_value();
			slr->sl = (struct session_list *)array_field(sizeof(struct session_list), slr->size);
			break;
		}
		case SetDefaultRequestFnAbs:
		case SetGetTaskIoprioFn: {
			unsigned long fn = kernel_function();
			std::memcpy(rec.data(), &fn, sizeof(fn));
			break;
		}
		default:
			break;
		}
	}

	// The raw bytes of a record may hold an address that the fuzzer saw
	// compared in this process: host memory that belongs to no user, which
	// a copy to it would corrupt unseen. Such a pointer field is moved out
	// of the user range; only array_field gives a user address.
	static void harmless_pointers(unsigned int code, std::vector<char> &rec)
	{
		size_t at;
		switch (code) {
		case GetChangedRecords: at = offsetof(struct change_recrod_request, cru); break;
		case GetChangedRecordsV2: at = offsetof(struct change_recrod_request_v2, cru); break;
		case GetZTList2: at = offsetof(struct session_list_request, sl); break;
		default: return;
		}
		unsigned long p;
		std::memcpy(&p, rec.data() + at, sizeof(p));
		if (p >= PAGE_SIZE)
			p |= 0xffff800000000000UL;
		std::memcpy(rec.data() + at, &p, sizeof(p));
	}

	// Text fields without a terminating NUL.
	static void unterminated_texts(unsigned int code, std::vector<char> &rec)
	{
		if (rec.size() == sizeof(struct snap_shot_request)) {
			auto *ssr = (struct snap_shot_request *)rec.data();
			std::memset(ssr->device_name, 'n', sizeof(ssr->device_name));
			std::memset(ssr->device_path, 'p', sizeof(ssr->device_path));
			std::memset(ssr->backing_file, 'b', sizeof(ssr->backing_file));
			std::memset(ssr->backing_dev, 'd', sizeof(ssr->backing_dev));
		} else if (rec.size() == sizeof(struct get_string)) {
			std::memset(((struct get_string *)rec.data())->string, 's', ZTK_PATH_LEN);
		} else if (code == SetCowFile) {
			std::memset(((struct set_cow_file *)rec.data())->backing_file, 'f', ZTK_PATH_LEN);
		}
	}

	void command()
	{
		uint8_t pick = in_.byte();
		unsigned int code = pick < 2 * std::size(kCommands) ? kCommands[pick % std::size(kCommands)].code : in_.u32();
		size_t size = 0;
		for (auto &c : kCommands)
			if (c.code == code)
				size = c.size;
		// The record's first bytes come from the input, the rest are zero.
		std::vector<char> rec(std::max<size_t>(size, 1));
		in_.fill(rec.data(), std::min<size_t>(size, (size_t)in_.byte() * 32));
		fix_up(code, rec);
		// A drain returns at once only when unblocked.
		if (code == GetChangedRecords || code == GetChangedRecordsV2)
			control_.ioctl(UnblockChangeRecords, 0UL);
		if (code == Unload)
			unloaded_ = true;
		Arg a = place(in_, size, &rec);
		int ret = control_.ioctl(code, a.addr);
		if (code == StartZT2 && ret == 0 && a.memory) {
			s32 id;	// the reply may sit at an odd address
			std::memcpy(&id, (const char *)a.addr + offsetof(struct snap_shot_request, id), sizeof(id));
			live_.insert(id);
		}
		if (code == StopZT && ret == 0)
			forget(((struct snap_shot_request *)rec.data())->id);
		if (code == NoThreadShutdown && ret == -1)
			forget(((struct snap_shot_request *)rec.data())->id);
		arrays_.clear();
	}

	// As the agent does after a load: without the disks' default entry
	// point the first bio of an intercepted disk ends its sessions.
	void register_kernel_functions()
	{
		unsigned long submit = (unsigned long)&blk_mq_submit_bio, ioprio = (unsigned long)&__get_task_ioprio;
		if (control_.ioctl(SetDefaultRequestFnAbs, &submit) || control_.ioctl(SetGetTaskIoprioFn, &ioprio))
			abort();
		fresh_module_ = false;
	}

	void forget(int id)
	{
		if (live_.erase(id))
			stopped_.insert(id);
	}

	void start()
	{
		auto ssr = std::make_unique<struct snap_shot_request>();
		ssr->major = 8;
		ssr->minor = 1 + in_.byte() % 2;
		ssr->mode = USER_SPACE_FILE | (in_.byte() % 2 ? CHANGE_TRACKING : 0);
		std::snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s/s%u", world->backing_dir.c_str(), in_.byte());
		if (control_.ioctl(StartZT2, ssr.get()) == 0)
			live_.insert(ssr->id);
	}

	// A service thread with a buffer and a descriptor of the input's choosing.
	void serve()
	{
		struct vx_thread_info ti = {};
		ti.id = in_.byte();
		ti.session_id = session_id();
		uint8_t how = in_.byte();
		ti.buffer_size = how & 1 ? (int)(in_.u32() & 0xfffff) : 64 * 1024;
		auto buffer = std::make_shared<Guarded>(64 * 1024);
		switch ((how >> 1) % 4) {
		case 0: ti.user_addr = (u64)(unsigned long)buffer->ending(64 * 1024); break;
		case 1: ti.user_addr = (u64)(unsigned long)buffer->ending(8 * 1024); break;	// shorter than it claims
		case 2: ti.user_addr = (u64)(unsigned long)kmodel::unmapped_user_address(16); break;
		default: ti.user_addr = 0xffff888000000000ULL; break;
		}
		std::string name = world->backing_dir + "/t" + std::to_string(ti.session_id & 0xff);
		int fd_kind = (how >> 3) % 4;
		services_.push_back(kmodel::start_thread([ti, name, buffer, fd_kind]() mutable -> int {
			ztk::ControlDevice own;
			if (own.open())
				return -1;
			ti.file_fd = fd_kind == 0 ? sys_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)
				     : fd_kind == 1 ? -1
				     : fd_kind == 2 ? kmodel::fd_install(kmodel::new_test_file({.enospc_after = 100000}))
						    : 1000;
			int ret = own.ioctl(RunIOThread, &ti);
			if (ti.file_fd >= 0 && ti.file_fd != 1000)
				sys_close(ti.file_fd);
			return ret;
		}));
	}

	// In a child of the agent, which the snapshot disks' open policy admits
	// (a thread of the agent has the agent's parent as its own): I/O that a
	// service thread must serve waits for one, or for the stop that ends
	// the session. The child keeps the agent's command name, so its open
	// does not hold a stop back.
	void snapshot_io(bool write)
	{
		int id = session_id();
		u64 off = (u64)in_.u32() * 512 % (kPartBytes + 8192);
		static const size_t lens[] = {0, 1, 512, 4095, 4096, 8192, 65536, 131072};
		size_t len = lens[in_.byte() % std::size(lens)];
		std::vector<char> data(len);
		in_.fill(data.data(), std::min<size_t>(len, (size_t)in_.byte() * 64));
		auto a = std::make_shared<Arg>(place(in_, len, &data));
		services_.push_back(kmodel::fork_process([id, off, len, write, a]() -> int {
			int fd = sys_open(("/dev/ztk" + std::to_string(id)).c_str(), write ? O_RDWR : O_RDONLY);
			if (fd < 0)
				return 0;
			if (write)
				sys_pwrite(fd, (const void *)a->addr, len, (off_t)off);
			else
				sys_pread(fd, (void *)a->addr, len, (off_t)off);
			return sys_close(fd);
		}));
		settle(services_.back());
	}

	// I/O that ends soon is over before the next step, so that it meets the
	// session as the steps so far left it; I/O that waits for a service
	// thread is left to the stop.
	static void settle(const kmodel::UserThreadRef &child)
	{
		child->wait_finished(std::chrono::milliseconds(2));
	}

	void source_write()
	{
		u64 blk = in_.u32() % world->fs->nr_blocks();
		world->fs->write_pattern(blk, ++generation_, in_.byte() % 2 ? kmodel::WriteMode::direct
									   : kmodel::WriteMode::buffered);
	}

	void step()
	{
		switch (in_.byte() % 10) {
		case 0: case 1: case 2: case 3: command(); break;
		case 4: start(); break;
		case 5: serve(); break;
		case 6: snapshot_io(false); break;
		case 7: snapshot_io(true); break;
		default: source_write(); break;
		}
	}

	// Stops what is left, as an agent that tidies up; then nothing runs.
	void finish_run()
	{
		if (finished_)
			return;
		finished_ = true;
		for (int id : std::set<int>(live_)) {
			auto ssr = std::make_unique<struct snap_shot_request>();
			ssr->id = id;
			control_.ioctl(StopZT, ssr.get());
		}
		s32 count = 0;
		if (control_.ioctl(GetZTListCount, &count) == 0 && count > 0) {
			control_.ioctl(Unload, 0UL);
			unloaded_ = true;
		}
		control_.ioctl(UnblockChangeRecords, 0UL);
		for (auto &t : services_)
			t->join();
		services_.clear();
		control_.close();
	}

	Input &in_;
	ztk::ControlDevice control_;
	std::set<int> live_, stopped_;
	std::vector<kmodel::UserThreadRef> services_;
	std::vector<std::unique_ptr<Guarded>> arrays_;
	bool unloaded_ = false;
	bool finished_ = false;
	static inline u64 generation_ = 1;
};

// Once an input's sessions are stopped and the control device closed,
// the driver holds no change record and no extent node.
void check_driver_caches()
{
	for (const char *cache : {"orv_record_cache", "vx_extent_node"}) {
		kmodel::CacheStats st = kmodel::cache_stats(cache);
		if (st.found && st.live) {
			fprintf(stderr, "%s holds %ld objects after the input\n", cache, st.live);
			abort();
		}
	}
}

void check_reports()
{
	auto reports = kmodel::take_reports();
	for (auto &r : reports)
		fprintf(stderr, "kernel model debug check fired: [%s] %s\n", r.check.c_str(), r.text.c_str());
	if (!reports.empty())
		abort();
}

// At exit, with the leak checks of a machine shutdown. The main thread's
// own task is gone by then, so another thread does it.
void shut_world_down()
{
	if (!world)
		return;
	std::thread([] {
		{
			std::lock_guard<std::mutex> guard(world->lock);
			world->quit = true;
			world->changed.notify_all();
		}
		world->agent->join();
		world->machine->shutdown();
		check_reports();
	}).join();
	if (world->backing_dir != "/tmp")
		std::filesystem::remove_all(world->backing_dir);
}

void boot()
{
	world = new World;
	// The driver's waits of seconds pass in milliseconds.
	world->machine = std::make_unique<kmodel::Machine>(kmodel::MachineOptions{.clock_speed = 10000});
	kmodel::EmulatedDiskOptions d;
	d.name = "sda";
	d.size = (1ull << 20) + 2 * kPartBytes;
	d.partitions = {{1ull << 20, kPartBytes}, {(1ull << 20) + kPartBytes, kPartBytes}};
	world->sda = kmodel::add_ram_disk(*world->machine, d);
	world->fs = kmodel::mount_workfs(*world->machine, world->sda->bdev(1), {.block_size = kBlock});
	kmodel::mount_workfs(*world->machine, world->sda->bdev(2), {.block_size = 1024});
	char dir[] = "/tmp/ztk_fuzz_XXXXXX";
	world->backing_dir = mkdtemp(dir) ? dir : "/tmp";
	if (!world->sda || !world->fs || world->machine->load_module("ztkdriver"))
		abort();
	world->agent = world->machine->start_process(agent_main, {.comm = "orv-agent"});
	atexit(shut_world_down);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!world)
		boot();
	Input in(data, size);
	bool unloaded = false;
	in_agent([&] {
		Run run(in);
		run.go();
		run.finish();
		unloaded = run.unloaded();
	});
	check_driver_caches();
	// An unloaded driver refuses every start: the next input gets a fresh one.
	if (unloaded && (world->machine->remove_module("ztkdriver") || world->machine->load_module("ztkdriver")))
		abort();
	if (unloaded)
		Run::fresh_module_ = true;
	check_reports();
	return 0;
}
