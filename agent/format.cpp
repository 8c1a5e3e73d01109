// Manifests through nlohmann::json, checksums through libxxhash, and the
// image and incremental files as plain host files.
#include "agent/format.h"
#include "agent/host_io.h"

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ztk {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// err is a positive errno value, so callers that hold a negative result from write_all or read_all
// pass -err.
std::string sys_error(const std::string &what, const std::string &path, int err)
{
	return what + " " + path + ": " + std::strerror(err);
}

bool all_zero(const void *data, size_t length)
{
	const auto *p = static_cast<const unsigned char *>(data);
	// With the first byte zero, comparing the buffer with itself shifted by one byte makes each
	// byte equal to the one before it, so a match means all are zero. The length test comes first
	// because an empty buffer has no p[0] to read; it counts as zero.
	return length == 0 || (p[0] == 0 && std::memcmp(p, p + 1, length - 1) == 0);
}

// Flushes and closes a file a writer made (fd is -1 afterwards, even when
// the flush fails); 0 or -errno of the first call that failed.
int finish_file(int *fd, const char *what, const std::string &path, std::string *error)
{
	// The descriptor leaves the writer before anything can fail, so the writer's destructor cannot
	// close the same number a second time.
	int file = std::exchange(*fd, -1);
	if (file < 0)
		return 0;
	int err = fsync(file) ? errno : 0;
	// close runs even after a failed fsync, or the descriptor would leak; its error counts only
	// when fsync had none, so the first cause is the one reported.
	if (::close(file) && !err)
		err = errno;
	if (err) {
		*error = sys_error(what, path, err);
		return -err;
	}
	return 0;
}

int write_all(int fd, const void *data, size_t length, u64 offset)
{
	// The callback gets the number of bytes already moved and asks for the rest from there: buffer
	// pointer, length and file offset all shift by done. Using pwrite leaves the file position out
	// of it, so extents can go out in any order.
	return transfer_all(length, [&](size_t done) {
		return pwrite(fd, (const char *)data + done, length - done, (off_t)(offset + done));
	});
}

int read_all(int fd, void *data, size_t length, u64 offset)
{
	return transfer_all(length, [&](size_t done) {
		return pread(fd, (char *)data + done, length - done, (off_t)(offset + done));
	});
}

u64 parse_hex(const std::string &text)
{
	// An empty string gives 0. Text that does not start as a number makes std::stoull throw, which
	// read_manifest turns into -EINVAL.
	return text.empty() ? 0 : std::stoull(text, nullptr, 16);
}

std::string dir_of(const std::string &path)
{
	fs::path parent = fs::path(path).parent_path();
	// A bare file name has an empty parent path; "." keeps the path that open_data builds relative
	// instead of starting at the root.
	return parent.empty() ? "." : parent.string();
}

json to_json(const Manifest &m)
{
	json extents = json::array();
	for (const auto &e : m.extents) {
		// Checksums are written as 16-digit hex strings, which from_json reads back with
		// parse_hex. The entry's last key depends on the kind: a full backup places extents by
		// index and notes holes, an incremental needs the offset in its data file.
		json entry = {{"index", e.index}, {"xxh3", hex64(e.xxh3)}};
		if (m.kind == "incremental")
			entry["offset"] = e.offset;
		else
			entry["zero"] = e.zero;
		extents.push_back(entry);
	}
	json j = {
		{"format", "ztk-backup"},
		{"format_version", 1},
		{"kind", m.kind},
		{"sequence", m.sequence},
		{"tool", m.tool.empty() ? tool_version() : m.tool},
		{"source", {{"device", m.device}, {"major", m.major}, {"minor", m.minor}}},
		{"size", m.size},
		{"block_size", m.block_size},
		{"extent_size", m.extent_size},
		{"snapshot", {{"time", m.snapshot_time}, {"freeze_call_ns", m.freeze_call_ns}, {"frozen_ns", m.frozen_ns}}},
		{"data_file", m.data_file},
		{"image_xxh3", hex64(m.image_xxh3)},
		{"bytes_read", m.bytes_read},
		{"blocks_copied_out", m.blocks_copied_out},
		{"extents", extents},
	};
	// These keys appear only when they apply. from_json requires the parent of an incremental and
	// accepts the absence of the other two.
	if (m.kind == "incremental")
		j["parent"] = {{"image_xxh3", hex64(m.parent_xxh3)}, {"manifest", m.parent_manifest}};
	if (!m.reason.empty())
		j["reason"] = m.reason;
	if (!m.applied_from.empty())
		j["applied_from"] = m.applied_from;
	return j;
}

// Fills m from parsed JSON and throws on a missing key, a wrong type or a broken rule;
// read_manifest catches that. The order matters: size and extent_size must be read and checked
// before the extents, because nr_extents() depends on both.
void from_json(const json &j, Manifest *m)
{
	if (j.at("format").get<std::string>() != "ztk-backup")
		throw std::runtime_error("not a ztk backup manifest");
	m->kind = j.at("kind").get<std::string>();
	if (m->kind != "full" && m->kind != "incremental")
		throw std::runtime_error("unknown backup kind " + m->kind);
	m->sequence = j.at("sequence").get<int>();
	m->tool = j.at("tool").get<std::string>();
	m->device = j.at("source").at("device").get<std::string>();
	m->major = j.at("source").at("major").get<unsigned>();
	m->minor = j.at("source").at("minor").get<unsigned>();
	m->size = j.at("size").get<u64>();
	m->block_size = j.at("block_size").get<u64>();
	m->extent_size = j.at("extent_size").get<u64>();
	// nr_extents() divides by this value, so zero must be refused before the first extent is
	// looked at.
	if (m->extent_size == 0 || m->extent_size % 512)
		throw std::runtime_error("bad extent size");
	m->snapshot_time = j.at("snapshot").at("time").get<u64>();
	m->freeze_call_ns = j.at("snapshot").at("freeze_call_ns").get<u64>();
	m->frozen_ns = j.at("snapshot").at("frozen_ns").get<u64>();
	m->data_file = j.at("data_file").get<std::string>();
	// open_data joins this name to the manifest's directory; a slash would let it point into
	// another directory.
	if (m->data_file.empty() || m->data_file.find('/') != std::string::npos)
		throw std::runtime_error("data_file must name a file next to the manifest");
	m->image_xxh3 = parse_hex(j.at("image_xxh3").get<std::string>());
	m->bytes_read = j.value("bytes_read", (u64)0);
	m->blocks_copied_out = j.value("blocks_copied_out", (u64)0);
	m->reason = j.value("reason", std::string());
	if (j.contains("applied_from"))
		m->applied_from = j.at("applied_from").get<std::vector<std::string>>();
	if (m->kind == "incremental") {
		m->parent_xxh3 = parse_hex(j.at("parent").at("image_xxh3").get<std::string>());
		m->parent_manifest = j.at("parent").at("manifest").get<std::string>();
	}
	m->extents.clear();
	for (const auto &e : j.at("extents")) {
		ExtentEntry entry;
		entry.index = e.at("index").get<u64>();
		// Later code uses the index directly into vectors of nr_extents() elements, so this check
		// is what keeps those accesses in bounds. With a size of 100 KiB and 64 KiB extents there
		// are two extents, and index 2 is refused.
		if (entry.index >= m->nr_extents())
			throw std::runtime_error("extent " + std::to_string(entry.index) + " lies past the image's end");
		entry.xxh3 = parse_hex(e.at("xxh3").get<std::string>());
		entry.zero = e.value("zero", false);
		entry.offset = e.value("offset", (u64)0);
		m->extents.push_back(entry);
	}
	// The count alone does not rule out a repeated index; table_of_full does that. Together with
	// the bound above, the two prove that each index occurs exactly once.
	if (m->kind == "full" && m->extents.size() != m->nr_extents())
		throw std::runtime_error("a full manifest must list every extent");
}

// Full manifests list every extent in index order.
bool table_of_full(const Manifest &m, std::vector<u64> *table)
{
	// The index, not the position in the list, decides where a checksum goes. A repeated index
	// returns false and leaves the table partly filled, so callers must not use it then.
	table->assign(m.nr_extents(), 0);
	std::vector<bool> seen(m.nr_extents(), false);
	for (const auto &e : m.extents) {
		if (seen[e.index])
			return false;
		seen[e.index] = true;
		(*table)[e.index] = e.xxh3;
	}
	return true;
}

bool same_geometry(const Manifest &a, const Manifest &b)
{
	return a.size == b.size && a.extent_size == b.extent_size;
}

} // namespace

void ProgressTicker::step(u64 done, bool last)
{
	if (!fn_)
		return;
	auto now = std::chrono::steady_clock::now();
	// The last step skips the time limit, so the final count is reported even when it follows
	// another call within 250 ms.
	if (!last && now - shown_ < std::chrono::milliseconds(250))
		return;
	shown_ = now;
	fn_({done, total_, seconds()});
}

double ProgressTicker::seconds() const
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string tool_version()
{
	return std::string("ztk ") + kToolVersion;
}

u64 Manifest::extent_length(u64 index) const
{
	// For 100 KiB in 64 KiB extents, index 0 gives 64 KiB and index 1 the remaining 36 KiB. Index
	// 2 starts at 128 KiB, past the end, and gives 0; without that test the unsigned subtraction
	// would wrap.
	u64 start = index * extent_size;
	return start >= size ? 0 : std::min(extent_size, size - start);
}

u64 extent_checksum(const void *data, size_t length)
{
	return XXH3_64bits(data, length);
}

u64 table_checksum(const std::vector<u64> &table, u64 size)
{
	// The checksums are laid out lowest byte first by hand, so the result does not depend on the
	// host's byte order: 0x0102 becomes 02 01 followed by six zero bytes. The image size enters as
	// the seed. Changing either would invalidate the image checksums and parent links in existing
	// manifests.
	std::vector<unsigned char> bytes(table.size() * 8);
	for (size_t i = 0; i < table.size(); i++)
		for (int b = 0; b < 8; b++)
			bytes[i * 8 + b] = (unsigned char)(table[i] >> (8 * b));
	return XXH3_64bits_withSeed(bytes.data(), bytes.size(), size);
}

std::string hex64(u64 value)
{
	char text[17];
	std::snprintf(text, sizeof(text), "%016llx", (unsigned long long)value);
	return text;
}

int write_manifest(const std::string &path, const Manifest &manifest, std::string *error)
{
	// The text goes to a temporary file that is then renamed over path, so a reader finds the old
	// manifest or the new one, not a half-written one. load_chain passes over a leftover temporary
	// because its name is longer than 16 characters.
	std::string tmp = path + ".tmp";
	{
		std::ofstream out(tmp, std::ios::trunc);
		out << to_json(manifest).dump(1) << "\n";
		// The stream buffers, so a full disk may show only at the flush; the state is tested after
		// it. The enclosing block closes the file before the rename.
		out.flush();
		if (!out) {
			*error = sys_error("cannot write manifest", tmp, errno ? errno : EIO);
			unlink(tmp.c_str());
			return -EIO;
		}
	}
	if (rename(tmp.c_str(), path.c_str())) {
		int err = errno;
		*error = sys_error("cannot write manifest", path, err);
		unlink(tmp.c_str());
		return -err;
	}
	return 0;
}

int read_manifest(const std::string &path, Manifest *manifest, std::string *error)
{
	std::ifstream in(path);
	if (!in) {
		*error = sys_error("cannot read manifest", path, errno ? errno : ENOENT);
		return -ENOENT;
	}
	try {
		json j = json::parse(in);
		*manifest = Manifest{};
		// A throw here can leave the manifest partly filled, so its contents count only when the
		// result is 0.
		from_json(j, manifest);
	} catch (const std::exception &e) {
		*error = "manifest " + path + " is not valid: " + e.what();
		return -EINVAL;
	}
	return 0;
}

std::string backup_base_name(int sequence, bool full)
{
	char name[32];
	// Sequence 3 of an incremental gives "000003.incr". With ".json" added that is 16 characters,
	// the length load_chain looks for.
	std::snprintf(name, sizeof(name), "%06d.%s", sequence, full ? "full" : "incr");
	return name;
}

int load_chain(const std::string &dir, Chain *chain, std::string *error)
{
	chain->dir = dir;
	chain->backups.clear();
	std::error_code ec;
	// A chain that was not created yet is no error: the caller gets 0 and an empty list.
	if (!fs::exists(dir, ec))
		return 0;
	if (!fs::is_directory(dir, ec)) {
		*error = "chain " + dir + " is not a directory";
		return -ENOTDIR;
	}
	// If the directory cannot be opened, the iterator equals the end and the loop does not run; ec
	// is looked at after it.
	for (const auto &entry : fs::directory_iterator(dir, ec)) {
		std::string name = entry.path().filename().string();
		// Six characters of number plus ten of suffix. Data files, temporaries and manifests under
		// other names are passed over; the six leading characters are not checked, since the order
		// comes from the manifests.
		if (name.size() != 16 || (name.compare(6, 10, ".full.json") && name.compare(6, 10, ".incr.json")))
			continue;
		ChainEntry backup{entry.path().string(), {}};
		if (int err = read_manifest(backup.manifest_path, &backup.manifest, error))
			return err;
		chain->backups.push_back(std::move(backup));
	}
	if (ec) {
		*error = "cannot list chain " + dir + ": " + ec.message();
		return -EIO;
	}
	// Directory listings come in no set order, and the check below as well as chain_table rely on
	// position i holding sequence i.
	std::sort(chain->backups.begin(), chain->backups.end(),
		  [](const ChainEntry &a, const ChainEntry &b) { return a.manifest.sequence < b.manifest.sequence; });
	// After the sort this catches gaps and duplicates alike: sequences 0, 1, 1 fail at position 2,
	// and a chain without number 0 fails at once.
	for (size_t i = 0; i < chain->backups.size(); i++) {
		if (chain->backups[i].manifest.sequence != (int)i) {
			*error = "chain " + dir + " has no backup number " + std::to_string(i);
			return -EINVAL;
		}
	}
	return 0;
}

// Finds the nearest full backup at or below upto, takes its table and lays each later
// incremental's checksums over it. For full 0, incrementals 1 and 2 and upto 2, an extent in both
// incrementals ends with the checksum from 2. Only manifests are used; no data file is read.
int chain_table(const Chain &chain, size_t upto, std::vector<u64> *table, std::string *error)
{
	if (upto >= chain.backups.size()) {
		*error = "chain " + chain.dir + " has no backup number " + std::to_string(upto);
		return -EINVAL;
	}
	size_t base = upto;
	while (chain.backups[base].manifest.kind != "full") {
		// base is unsigned, so it must be tested before the decrement, or it would wrap.
		if (base == 0) {
			*error = "chain " + chain.dir + " does not start with a full backup";
			return -EINVAL;
		}
		base--;
	}
	const Manifest &full = chain.backups[base].manifest;
	if (!table_of_full(full, table)) {
		*error = "manifest " + chain.backups[base].manifest_path + " lists an extent twice";
		return -EINVAL;
	}
	for (size_t i = base + 1; i <= upto; i++) {
		const ChainEntry &b = chain.backups[i];
		const Manifest &parent = chain.backups[i - 1].manifest;
		// Must come before the overlay: an incremental's indexes were checked against its own
		// size, while the table has the full backup's size.
		if (!same_geometry(b.manifest, full)) {
			*error = "backup " + b.manifest_path + " does not match the size of its base";
			return -EINVAL;
		}
		// The link is by image checksum, not by file name, so an incremental is refused when the
		// backup before it was replaced by one of another image.
		if (b.manifest.parent_xxh3 != parent.image_xxh3) {
			*error = "backup " + b.manifest_path + " names parent " + hex64(b.manifest.parent_xxh3) +
				 ", but the backup before it is " + hex64(parent.image_xxh3);
			return -EINVAL;
		}
		for (const auto &e : b.manifest.extents)
			(*table)[e.index] = e.xxh3;
	}
	return 0;
}

ImageWriter::~ImageWriter()
{
	// Reached with an open descriptor only when close() was not called or not reached, as on an
	// error path; the file is then closed without a flush.
	if (fd_ >= 0)
		::close(fd_);
}

int ImageWriter::open(const std::string &path, u64 size, std::string *error)
{
	path_ = path;
	fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd_ < 0) {
		*error = sys_error("cannot create image", path, errno);
		return -errno;
	}
	// Gives the file its full length at once. Extents that write_extent skips stay holes and read
	// as zeros, which also relies on O_TRUNC having dropped older contents.
	if (ftruncate(fd_, (off_t)size)) {
		*error = sys_error("cannot size image", path, errno);
		return -errno;
	}
	return 0;
}

int ImageWriter::write_extent(Manifest &manifest, u64 index, const void *data, std::string *error)
{
	u64 length = manifest.extent_length(index);
	// The checksum is taken for zero extents too, so the table covers the whole image whether or
	// not an extent was written. size and extent_size must be set in the manifest before the first
	// call, since length and file offset follow from them.
	ExtentEntry entry{.index = index, .xxh3 = extent_checksum(data, length), .zero = all_zero(data, length)};
	if (!entry.zero) {
		if (int err = write_all(fd_, data, length, index * manifest.extent_size)) {
			*error = sys_error("cannot write image", path_, -err);
			return err;
		}
	}
	// Added only after a successful write, so a failed extent leaves no entry behind.
	manifest.extents.push_back(entry);
	return 0;
}

int ImageWriter::close(std::string *error)
{
	return finish_file(&fd_, "cannot finish image", path_, error);
}

IncrementalWriter::~IncrementalWriter()
{
	if (fd_ >= 0)
		::close(fd_);
}

int IncrementalWriter::open(const std::string &path, std::string *error)
{
	path_ = path;
	offset_ = 0;
	fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd_ < 0) {
		*error = sys_error("cannot create incremental", path, errno);
		return -errno;
	}
	return 0;
}

int IncrementalWriter::write_extent(Manifest &manifest, u64 index, const void *data, std::string *error)
{
	u64 length = manifest.extent_length(index);
	// Extents are packed one after another in call order, zero ones included. With 64 KiB extents,
	// index 5 followed by index 9 lands at offsets 0 and 65536.
	if (int err = write_all(fd_, data, length, offset_)) {
		*error = sys_error("cannot write incremental", path_, -err);
		return err;
	}
	manifest.extents.push_back({.index = index, .xxh3 = extent_checksum(data, length), .offset = offset_});
	// Moves on only after the entry has recorded the old offset; after a failed write it stays
	// where it was.
	offset_ += length;
	return 0;
}

int IncrementalWriter::close(std::string *error)
{
	return finish_file(&fd_, "cannot finish incremental", path_, error);
}

namespace {

// Reads one extent of a backup's data file and checks it.
int read_checked_extent(int fd, const std::string &path, const Manifest &m, const ExtentEntry &e, u64 offset,
			std::vector<char> *buffer, std::string *error)
{
	u64 length = m.extent_length(e.index);
	// The buffer is reused between calls and takes the exact length of this extent, which is
	// shorter for a partial last one.
	buffer->resize(length);
	if (int err = read_all(fd, buffer->data(), length, offset)) {
		*error = sys_error("cannot read extent " + std::to_string(e.index) + " of", path, -err);
		return err;
	}
	if (extent_checksum(buffer->data(), length) != e.xxh3) {
		*error = "extent " + std::to_string(e.index) + " of " + path + " does not match its checksum";
		// A mismatch has its own code, so it can be told from a failed read.
		return -EBADMSG;
	}
	return 0;
}

int open_data(const std::string &manifest_path, const Manifest &m, std::string *path, std::string *error)
{
	*path = dir_of(manifest_path) + "/" + m.data_file;
	// The caller owns the descriptor and closes it. On failure the result is negative and error is
	// set.
	int fd = ::open(path->c_str(), O_RDONLY);
	if (fd < 0)
		*error = sys_error("cannot open", *path, errno);
	return fd;
}

// Checks every extent of one backup's data file against its manifest.
void verify_backup(const std::string &manifest_path, const Manifest &m, ProgressTicker &clock, VerifyReport *report)
{
	std::string path, error;
	int fd = open_data(manifest_path, m, &path, &error);
	if (fd < 0) {
		// Findings go into the report rather than ending the check, so one run lists the problems
		// of the whole chain.
		report->problems.push_back(error);
		return;
	}
	struct stat st;
	u64 expected = 0;
	// A full image is as long as the device. An incremental ends where its furthest extent ends:
	// two 64 KiB extents at 0 and 65536 make 131072 bytes.
	for (const auto &e : m.extents)
		expected = m.kind == "full" ? m.size : std::max(expected, e.offset + m.extent_length(e.index));
	if (fstat(fd, &st) == 0 && (u64)st.st_size != expected)
		report->problems.push_back(path + " holds " + std::to_string(st.st_size) + " bytes, its manifest " +
					   std::to_string(expected));
	std::vector<char> buffer;
	for (const auto &e : m.extents) {
		u64 offset = m.kind == "full" ? e.index * m.extent_size : e.offset;
		if (read_checked_extent(fd, path, m, e, offset, &buffer, &error))
			report->problems.push_back(error);
		report->extents_checked++;
		// The buffer has the extent's length even when the read or checksum failed, so the count
		// still reaches the total from data_bytes.
		report->bytes_checked += buffer.size();
		clock.step(report->bytes_checked);
	}
	::close(fd);
	// An incremental's image checksum also covers extents that it does not hold, so it cannot be
	// checked from this manifest alone; verify_path does so through chain_table.
	if (m.kind == "full") {
		std::vector<u64> table;
		if (!table_of_full(m, &table))
			report->problems.push_back(manifest_path + " lists an extent twice");
		else if (table_checksum(table, m.size) != m.image_xxh3)
			report->problems.push_back(manifest_path + ": the image checksum does not match its extents");
	}
}

u64 data_bytes(const Manifest &m)
{
	u64 n = 0;
	for (const auto &e : m.extents)
		n += m.extent_length(e.index);
	return n;
}

} // namespace

int apply_chain(const Chain &chain, size_t upto, const std::string &out_path, const ProgressFn &progress,
		ApplyReport *report, std::string *error)
{
	std::vector<u64> table;
	// Checks the links and sizes first. Success also means that a full backup exists at or below
	// upto, which is why the search below needs no stop at 0.
	if (int err = chain_table(chain, upto, &table, error))
		return err;
	size_t base = upto;
	while (chain.backups[base].manifest.kind != "full")
		base--;
	const Manifest &top = chain.backups[upto].manifest;
	// Compares manifests before any output exists, so an inconsistent chain fails without leaving
	// a file.
	if (table_checksum(table, top.size) != top.image_xxh3) {
		*error = "backup " + chain.backups[upto].manifest_path + ": the chain's extents do not give its image checksum";
		return -EBADMSG;
	}
	// Each extent is written once, from the newest backup that holds it.
	ProgressTicker clock(progress, top.size);

	// Starting from the full backup's manifest keeps kind "full", the device and the geometry; the
	// snapshot's sequence and times come from the top backup.
	Manifest out = chain.backups[base].manifest;
	out.sequence = top.sequence;
	out.snapshot_time = top.snapshot_time;
	out.freeze_call_ns = top.freeze_call_ns;
	out.frozen_ns = top.frozen_ns;
	out.data_file = fs::path(out_path).filename().string();
	out.extents.clear();
	out.reason.clear();
	out.applied_from.clear();
	out.tool = tool_version();
	ImageWriter writer;
	// out_path gets the image only by the rename at the end; until then a failure removes the
	// partial file.
	std::string tmp = out_path + ".partial";
	if (int err = writer.open(tmp, out.size, error))
		return err;
	// Newest copy of each extent wins: walk the chain from the top down.
	std::vector<bool> done(out.nr_extents(), false);
	// Extents arrive newest backup first, not by index, so their entries are placed by index here.
	std::vector<ExtentEntry> entries(out.nr_extents());
	std::vector<char> buffer;
	u64 bytes = 0;
	// Counts down from upto to base, both included: with upto 2 and base 0, i takes 2, 1, 0. The
	// test compares before the decrement, so the unsigned i does not wrap inside the loop.
	for (size_t i = upto + 1; i-- > base;) {
		const ChainEntry &b = chain.backups[i];
		// The walk runs from newest to oldest; inserting at the front lists the files oldest
		// first.
		out.applied_from.insert(out.applied_from.begin(), fs::path(b.manifest_path).filename().string());
		std::string path;
		int fd = open_data(b.manifest_path, b.manifest, &path, error);
		if (fd < 0) {
			unlink(tmp.c_str());
			return -ENOENT;
		}
		for (const auto &e : b.manifest.extents) {
			// A newer backup already supplied this extent, so the older copy is neither read nor
			// checked.
			if (done[e.index])
				continue;
			u64 offset = b.manifest.kind == "full" ? e.index * b.manifest.extent_size : e.offset;
			int err = read_checked_extent(fd, path, b.manifest, e, offset, &buffer, error);
			if (!err) {
				// write_extent takes the geometry from its manifest and appends an entry to it;
				// the scratch copy catches that one entry so it can be stored by index.
				Manifest scratch = out;
				scratch.extents.clear();
				err = writer.write_extent(scratch, e.index, buffer.data(), error);
				entries[e.index] = scratch.extents.empty() ? ExtentEntry{} : scratch.extents[0];
			}
			if (err) {
				::close(fd);
				unlink(tmp.c_str());
				return err;
			}
			done[e.index] = true;
			bytes += buffer.size();
			clock.step(bytes);
		}
		::close(fd);
	}
	// The walk ends at a full backup, which lists each extent, so no entry is left unset.
	out.extents = entries;
	// Equal to the top backup's checksum, given the comparison above and the equal sizes that
	// chain_table requires.
	out.image_xxh3 = table_checksum(table, out.size);
	// The flush comes before the rename, so a write error found late does not put a bad image at
	// out_path.
	if (int err = writer.close(error)) {
		unlink(tmp.c_str());
		return err;
	}
	if (rename(tmp.c_str(), out_path.c_str())) {
		*error = sys_error("cannot write image", out_path, errno);
		unlink(tmp.c_str());
		return -EIO;
	}
	// Written after the image is in place, so a new manifest does not appear ahead of its data.
	if (int err = write_manifest(out_path + ".json", out, error))
		return err;
	clock.step(bytes, true);
	*report = {out_path, out_path + ".json", upto - base + 1, bytes, out.image_xxh3};
	return 0;
}

// A result of 0 means only that the check ran; what it found is in report->problems. A directory
// is checked as a chain, anything else as a single backup.
int verify_path(const std::string &path, const ProgressFn &progress, VerifyReport *report, std::string *error)
{
	*report = {};
	std::error_code ec;
	if (fs::is_directory(path, ec)) {
		Chain chain;
		if (int err = load_chain(path, &chain, error))
			return err;
		if (chain.backups.empty()) {
			*error = "chain " + path + " holds no backups";
			return -ENOENT;
		}
		report->what = "chain";
		report->backups = chain.backups.size();
		u64 total = 0;
		for (const auto &b : chain.backups)
			total += data_bytes(b.manifest);
		// One ticker serves all backups, as bytes_checked keeps growing from one verify_backup
		// call to the next.
		ProgressTicker clock(progress, total);
		for (size_t i = 0; i < chain.backups.size(); i++) {
			verify_backup(chain.backups[i].manifest_path, chain.backups[i].manifest, clock, report);
			std::vector<u64> table;
			std::string problem;
			// Rebuilds the table for each backup in turn, so a broken link is reported for each
			// backup whose table depends on it.
			if (chain_table(chain, i, &table, &problem))
				report->problems.push_back(problem);
			else if (table_checksum(table, chain.backups[i].manifest.size) != chain.backups[i].manifest.image_xxh3)
				report->problems.push_back(chain.backups[i].manifest_path +
							   ": its image checksum does not follow from the chain");
		}
		clock.step(report->bytes_checked, true);
		return 0;
	}
	std::string manifest_path = path;
	// A path that is not a manifest is tried with ".json" added, the form apply_chain writes:
	// disk.img gives disk.img.json. If that does not exist the extension is replaced, the form
	// used in chains: 000000.full.img gives 000000.full.json.
	if (fs::path(path).extension() != ".json") {
		manifest_path = path + ".json";
		if (!fs::exists(manifest_path, ec))
			manifest_path = fs::path(path).replace_extension(".json").string();
	}
	Manifest m;
	if (int err = read_manifest(manifest_path, &m, error))
		return err;
	// An incremental checked alone has its own extents verified, but not its parent link or image
	// checksum.
	report->what = m.kind == "full" ? "image" : "incremental";
	report->backups = 1;
	ProgressTicker clock(progress, data_bytes(m));
	verify_backup(manifest_path, m, clock, report);
	clock.step(report->bytes_checked, true);
	return 0;
}

} // namespace ztk
