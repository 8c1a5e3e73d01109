// The backup job: decide full or incremental from the chain and the
// drainer's state, start a snapshot with change tracking, copy the whole
// snapshot or its changed extents, check that the driver kept the session
// sound, stop it and only then write the manifest.
#include "agent/backup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace ztk {

namespace fs = std::filesystem;

namespace {

constexpr u32 kTrackingBlock = 4096;
constexpr const char *kSourceUntouched = "; the source filesystem is untouched, run the backup again";

// err is a negative errno; callers turn a short read, which carries no errno, into -EIO first. A
// failing session check adds the driver's own account, because a broken session is often the real
// cause of the read error.
std::string read_error(Session &session, u64 offset, ssize_t err)
{
	std::string text = "cannot read snapshot " + session.snapshot_path() + " at byte " + std::to_string(offset) +
			   ": " + errno_text((int)err);
	std::string driver;
	if (session.check(&driver))
		text += "; " + driver + kSourceUntouched;
	return text;
}

} // namespace

Agent::~Agent()
{
	close();
}

// The order matters: registration and the drainer both work through control_, so nothing else
// starts if it cannot be opened. Problems with the kernel functions do not change the return
// value.
int Agent::open(std::string *error)
{
	if (int err = control_.open()) {
		*error = std::string("cannot open the control device ") + kControlPath + ": " + errno_text(err) +
			 "; is the ztkdriver module loaded?";
		return err;
	}
	register_kernel_functions(control_, &kernel_functions_);
	drainer_.start();
	return 0;
}

void Agent::close()
{
	// Makes a second close() harmless, so the destructor can call it after an explicit one.
	if (!control_.is_open())
		return;
	std::string ignored;
	// Sessions are stopped while the control device they were built on is still open. The drainer
	// goes next because its thread calls control_ until it is joined, and the device closes last.
	retry_stops(&ignored);
	drainer_.stop();
	control_.close();
}

// Walks the list from the front and gives up at the first refusal, leaving that session and those
// behind it in stuck_. Sessions stopped before it are already erased, so a later call resumes
// where this one ended.
int Agent::retry_stops(std::string *error)
{
	for (auto it = stuck_.begin(); it != stuck_.end();) {
		if ((*it)->stop(error))
			return -EBUSY;
		it = stuck_.erase(it);
	}
	return 0;
}

// Takes ownership of the session. After a clean stop it is destroyed on return; after a refused
// stop it moves to stuck_, which keeps the object alive for retry_stops().
int Agent::finish_session(std::unique_ptr<Session> session, std::string *error)
{
	if (int err = session->stop(error)) {
		stuck_.push_back(std::move(session));
		return err;
	}
	return 0;
}

// Tests the reasons for a full backup in order and stores the first that holds; only when none
// holds does *full become false. In automatic mode the reason is just reported, while in
// incremental mode it becomes the error and -EAGAIN.
int Agent::decide(const BackupOptions &options, const BlockDevice &device, const Chain &chain, bool *full,
		  std::string *reason, std::string *error)
{
	*full = true;
	// Must come before tracked() is read, so that the copy taken there includes the records queued
	// up to now.
	bool drained = drainer_.flush();
	if (chain.backups.empty()) {
		*reason = "the chain holds no backup yet";
	} else if (options.mode == BackupMode::full) {
		*reason = "a full backup was asked for";
	} else {
		const ChainEntry &last = chain.backups.back();
		const std::string name = fs::path(last.manifest_path).filename().string();
		// A snapshot copy of the drainer's state. Its base stays empty until this agent has
		// written a backup of the device, so after a restart even an unchanged chain leads to a
		// full backup.
		auto tracked = drainer_.tracked(device);
		if (!drained)
			*reason = "the change-record drainer is not running";
		else if (last.manifest.size != device.bytes)
			*reason = "the device's size changed since " + name;
		else if (!tracked || tracked->base.empty())
			*reason = "this agent has no change records since " + name +
				  " (the agent restarted after it was made)";
		else if (tracked->base != hex64(last.manifest.image_xxh3))
			*reason = "change tracking follows backup " + tracked->base + ", not " + name;
		else if (!tracked->lost.empty())
			*reason = "change tracking was lost since " + name + ": " + tracked->lost;
		else
			*full = false;
	}
	if (*full && options.mode == BackupMode::incremental) {
		*error = "an incremental backup of /dev/" + device.name + " is not possible: " + *reason +
			 "; run a full backup";
		return -EAGAIN;
	}
	return 0;
}

// Once the session runs, errors are collected in err instead of returned, so that every path
// reaches finish_session(). Failures after that point remove the data file and hand the changes
// back to the drainer.
int Agent::backup(const BackupOptions &options, BackupReport *report, std::string *error)
{
	*report = {};
	BlockDevice device;
	if (int err = find_block_device(options.device, &device)) {
		*error = "source device " + options.device + " does not exist (" + errno_text(err) +
			 "); 'ztk status' lists the devices";
		return err;
	}
	Chain chain;
	if (int err = load_chain(options.chain_dir, &chain, error))
		return err;
	// Checked against the last backup only, before anything is created or started.
	if (!chain.backups.empty() && chain.backups.back().manifest.device != device.name) {
		*error = "chain " + options.chain_dir + " holds backups of " + chain.backups.back().manifest.device +
			 ", not of " + device.name + "; give another chain directory";
		return -EINVAL;
	}
	std::error_code ec;
	fs::create_directories(options.chain_dir, ec);
	if (ec) {
		*error = "cannot create chain directory " + options.chain_dir + ": " + ec.message();
		return -EIO;
	}
	// Has to precede decide() and begin_snapshot(), which look up the device's entry. For a device
	// already tracked it changes nothing, so changes gathered since the last backup survive.
	drainer_.track(device, kTrackingBlock);
	bool full = true;
	if (int err = decide(options, device, chain, &full, &report->reason, error))
		return err;

	// Called before the start request so that no change falls between two sets: from here on each
	// change goes into both this snapshot's set and the next one's.
	drainer_.begin_snapshot(device);
	auto session = std::make_unique<Session>(control_);
	SessionOptions session_options{.device = device.name, .backing_dir = options.backing_dir,
				       .backing_name = "ztk-" + device.name};
	if (int err = session->start(session_options, error)) {
		// The empty argument is not used: begin_snapshot() left its own set in the drainer, and
		// abort_snapshot() takes that one back.
		drainer_.abort_snapshot(device, {});
		return err;
	}
	drainer_.map_snapshot(session->id(), device);
	if (options.on_started)
		options.on_started(*session);
	// Records queued around the start must be in the snapshot's set before it is fixed below. If
	// that cannot be ensured, marking the loss makes the set unusable for an incremental.
	if (!drainer_.flush())
		drainer_.mark_lost("the change-record drainer stopped");
	SnapshotChanges changes = drainer_.end_snapshot(device);
	// decide() ran before the start, so its answer is tested again against what the start brought.
	// Nothing has been copied or named yet, so switching to full here needs no undoing.
	if (!full && !changes.lost.empty()) {
		full = true;
		report->reason = "change tracking was lost while the snapshot started: " + changes.lost;
	}

	Manifest m;
	m.kind = full ? "full" : "incremental";
	// Counts from zero: with two backups in the chain, the new one gets sequence 2.
	m.sequence = (int)chain.backups.size();
	m.device = device.name;
	m.major = device.major;
	m.minor = device.minor;
	m.size = device.bytes;
	m.block_size = session->block_size();
	// An incremental keeps its parent's extent size, whatever the options say, because its extent
	// indexes replace entries in the parent's checksum table.
	m.extent_size = full ? options.extent_size : chain.backups.back().manifest.extent_size;
	m.snapshot_time = session->times().time;
	m.freeze_call_ns = session->times().freeze_call_ns;
	m.frozen_ns = session->times().frozen_ns;
	m.reason = full ? report->reason : "";
	std::string base = options.chain_dir + "/" + backup_base_name(m.sequence, full);
	m.data_file = fs::path(base).filename().string() + (full ? ".img" : ".data");
	std::string data_path = options.chain_dir + "/" + m.data_file;

	int err = full ? copy_full(*session, options, &m, report, error)
		       : copy_incremental(*session, options, changes.changes, &m, report, error);
	if (!err && !full) {
		std::vector<u64> table;
		err = chain_table(chain, chain.backups.size() - 1, &table, error);
		for (const auto &e : m.extents)
			table[e.index] = e.xxh3;
		m.parent_xxh3 = chain.backups.back().manifest.image_xxh3;
		m.parent_manifest = fs::path(chain.backups.back().manifest_path).filename().string();
		// The checksum covers the whole image without reading unchanged data. With ten extents of
		// which 2 and 7 were copied, those two entries are new and the other eight come from the
		// chain.
		m.image_xxh3 = table_checksum(table, m.size);
	}
	if (!err) {
		std::string driver;
		// Complete reads do not prove that the snapshot held together, so the driver is asked once
		// more after the copy and before the stop.
		if (session->check(&driver)) {
			*error = "backup of /dev/" + device.name + " failed: " + driver + kSourceUntouched;
			err = -EIO;
		}
	}
	if (!err && options.before_stop && options.before_stop(*session)) {
		*error = "backup of /dev/" + device.name + " was abandoned before the stop";
		err = -ECANCELED;
	}
	drainer_.flush();
	// begin_snapshot() emptied this set, so its count is the number of blocks changed since just
	// before the start.
	if (auto tracked = drainer_.tracked(device))
		report->blocks_copied_out = tracked->changes.count();
	// Read here because the session is moved away below.
	report->snapshot_id = session->id();
	report->freeze_call_ns = m.freeze_call_ns;
	report->frozen_ns = m.frozen_ns;
	std::string stop_error;
	// A refused stop fails the backup even when the copy succeeded. An earlier error keeps its
	// code and comes first in the message. The snapshot's mapping then stays, since its disk still
	// exists and may be written.
	if (int stop_err = finish_session(std::move(session), &stop_error)) {
		*error = err ? *error + "; also " + stop_error : stop_error;
		err = err ?: stop_err;
	} else {
		// Writes through the snapshot disk ended with it.
		drainer_.flush();
		drainer_.unmap_snapshot(report->snapshot_id);
	}
	if (err) {
		unlink(data_path.c_str());
		// end_snapshot() has already taken the set out of the drainer, so it is passed back here.
		// The old base returns with it, and the next backup can still be an incremental on the
		// same parent.
		drainer_.abort_snapshot(device, std::move(changes));
		return err;
	}
	m.bytes_read = report->bytes_read;
	m.blocks_copied_out = report->blocks_copied_out;
	std::string manifest_path = base + ".json";
	if (int werr = write_manifest(manifest_path, m, error)) {
		unlink(data_path.c_str());
		drainer_.abort_snapshot(device, std::move(changes));
		return werr;
	}
	// Last step of a success: decide() compares this value with the checksum in the chain's last
	// manifest. The copied changes are simply dropped, as the backup now holds them.
	drainer_.set_base(device, hex64(m.image_xxh3));
	report->device = device.name;
	report->manifest_path = manifest_path;
	report->kind = m.kind;
	report->sequence = m.sequence;
	report->size = m.size;
	report->extents_total = m.nr_extents();
	report->extents_copied = m.extents.size();
	report->image_xxh3 = m.image_xxh3;
	return 0;
}

int Agent::copy_full(Session &session, const BackupOptions &options, Manifest *m, BackupReport *report,
		     std::string *error)
{
	ImageWriter writer;
	std::string path = options.chain_dir + "/" + m->data_file;
	if (int err = writer.open(path, m->size, error))
		return err;
	// Rounds the read size down to whole extents, but to one at least. With 1 MiB reads, 64 KiB
	// extents give 16 per read, while 4 MiB extents give 0 and so a piece of one extent.
	u64 piece = std::max<u64>(m->extent_size, options.read_bytes / m->extent_size * m->extent_size);
	std::vector<char> buffer(piece);
	ProgressTicker ticker(options.progress, m->size);
	for (u64 offset = 0; offset < m->size; offset += piece) {
		u64 length = std::min(piece, m->size - offset);
		ssize_t n = session.read(offset, buffer.data(), length);
		if (n != (ssize_t)length) {
			*error = read_error(session, offset, n < 0 ? n : -EIO);
			return n < 0 ? (int)n : -EIO;
		}
		for (u64 at = 0; at < length; at += m->extent_size)
			if (int err = writer.write_extent(*m, (offset + at) / m->extent_size, buffer.data() + at, error))
				return err;
		report->bytes_read += length;
		ticker.step(report->bytes_read);
	}
	if (int err = writer.close(error))
		return err;
	// The table has a slot for each extent of the image; one without an entry in m->extents keeps
	// the value 0.
	std::vector<u64> table(m->nr_extents());
	for (const auto &e : m->extents)
		table[e.index] = e.xxh3;
	m->image_xxh3 = table_checksum(table, m->size);
	report->copy_seconds = ticker.seconds();
	ticker.step(report->bytes_read, true);
	return 0;
}

// Copies only the extents that hold changed blocks. Unlike copy_full() it leaves image_xxh3 to
// backup(), which has the chain needed to compute it.
int Agent::copy_incremental(Session &session, const BackupOptions &options, const ChangeSet &changes, Manifest *m,
			    BackupReport *report, std::string *error)
{
	std::vector<u64> extents;
	for (auto [first, count] : changes.runs()) {
		// With 4096-byte blocks and 64 KiB extents, a run of blocks 15 and 16 covers bytes 61440
		// to 69631 and yields extents 0 and 1. The upper limit is held to the image's last extent.
		u64 from = first * changes.block_size() / m->extent_size;
		u64 to = std::min(((first + count) * changes.block_size() - 1) / m->extent_size, m->nr_extents() - 1);
		// Runs come in ascending order, so comparing with the last entry is enough to keep an
		// extent touched by two runs from being listed twice.
		for (u64 e = from; e <= to; e++)
			if (extents.empty() || extents.back() < e)
				extents.push_back(e);
	}
	report->changed_blocks = changes.count();
	IncrementalWriter writer;
	std::string path = options.chain_dir + "/" + m->data_file;
	if (int err = writer.open(path, error))
		return err;
	u64 total = 0;
	for (u64 e : extents)
		total += m->extent_length(e);
	ProgressTicker ticker(options.progress, total);
	u64 per_read = std::max<u64>(1, options.read_bytes / m->extent_size);
	std::vector<char> buffer(per_read * m->extent_size);
	for (size_t i = 0; i < extents.size();) {
		// One read for a run of neighbouring extents.
		size_t j = i + 1;
		// With extents 4, 5, 6 and 9 and per_read 2, the reads are 4 to 5, then 6, then 9. The
		// limit keeps a run within the buffer.
		while (j < extents.size() && j - i < per_read && extents[j] == extents[j - 1] + 1)
			j++;
		u64 offset = extents[i] * m->extent_size;
		// The image's last extent may be short, so the read ends at the image size.
		u64 length = std::min(m->size, extents[j - 1] * m->extent_size + m->extent_size) - offset;
		ssize_t n = session.read(offset, buffer.data(), length);
		if (n != (ssize_t)length) {
			*error = read_error(session, offset, n < 0 ? n : -EIO);
			return n < 0 ? (int)n : -EIO;
		}
		for (size_t k = i; k < j; k++)
			if (int err = writer.write_extent(*m, extents[k], buffer.data() + (extents[k] - extents[i]) * m->extent_size,
							  error))
				return err;
		report->bytes_read += length;
		ticker.step(report->bytes_read);
		i = j;
	}
	if (int err = writer.close(error))
		return err;
	report->copy_seconds = ticker.seconds();
	ticker.step(report->bytes_read, true);
	return 0;
}

} // namespace ztk
