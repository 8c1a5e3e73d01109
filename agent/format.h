// Backup formats. A backup chain is a directory of numbered backups:
//   000000.full.img + 000000.full.json    a raw image of the snapshot disk,
//                                         sparse where the snapshot reads as zeros
//   000001.incr.data + 000001.incr.json   the changed extents of the next snapshot
// Each manifest (JSON) names the source device, the sizes, the snapshot's
// time and freeze timings and an XXH3 checksum per extent. A backup stands
// for one image; the image's checksum is the checksum of its extent table,
// and an incremental names its parent by that checksum. Applying a chain
// gives a raw image with a full manifest of its own.
#pragma once
#include "kernel/types.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ztk {

inline constexpr const char *kToolVersion = "1.0.0";
inline constexpr u64 kDefaultExtentSize = 64 * 1024;

// "ztk 1.0.0"
std::string tool_version();

struct ExtentEntry {
	u64 index = 0;
	u64 xxh3 = 0;
	bool zero = false;	// full images: a hole in the file
	u64 offset = 0;		// incrementals: where the extent lies in the data file
};

struct Manifest {
	std::string kind;	// "full" or "incremental"
	int sequence = 0;
	std::string device;
	unsigned major = 0;
	unsigned minor = 0;
	u64 size = 0;
	u64 block_size = 0;
	u64 extent_size = kDefaultExtentSize;
	u64 snapshot_time = 0;
	u64 freeze_call_ns = 0;
	u64 frozen_ns = 0;
	std::string data_file;		// next to the manifest
	std::vector<ExtentEntry> extents;
	u64 image_xxh3 = 0;
	u64 parent_xxh3 = 0;		// incrementals
	std::string parent_manifest;	// incrementals
	std::string reason;		// fulls: why the backup is a full one
	std::vector<std::string> applied_from;	// images made by apply
	std::string tool;
	u64 bytes_read = 0;
	u64 blocks_copied_out = 0;

	u64 nr_extents() const { return (size + extent_size - 1) / extent_size; }
	u64 extent_length(u64 index) const;
};

u64 extent_checksum(const void *data, size_t length);
// The checksum of an image given its extent checksums.
u64 table_checksum(const std::vector<u64> &table, u64 size);
std::string hex64(u64 value);

int write_manifest(const std::string &path, const Manifest &manifest, std::string *error);
int read_manifest(const std::string &path, Manifest *manifest, std::string *error);

// The backups of a chain directory, by sequence.
struct ChainEntry {
	std::string manifest_path;
	Manifest manifest;
};
struct Chain {
	std::string dir;
	std::vector<ChainEntry> backups;
};
// A missing directory is an empty chain. Errors name the file at fault.
int load_chain(const std::string &dir, Chain *chain, std::string *error);
// "000003.incr" style base names of the next backup.
std::string backup_base_name(int sequence, bool full);
// The extent table of the image that backups[upto] stands for.
int chain_table(const Chain &chain, size_t upto, std::vector<u64> *table, std::string *error);

struct Progress {
	u64 done = 0;
	u64 total = 0;
	double seconds = 0;
};
using ProgressFn = std::function<void(const Progress &)>;

// Calls a progress function at most four times a second, and at the end.
class ProgressTicker {
public:
	ProgressTicker(const ProgressFn &fn, u64 total) : fn_(fn), total_(total) {}
	void step(u64 done, bool last = false);
	double seconds() const;

private:
	const ProgressFn &fn_;
	u64 total_;
	std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point shown_{};
};

// Writes a raw image (sparse) extent by extent; fills the manifest's
// extent table.
class ImageWriter {
public:
	~ImageWriter();
	int open(const std::string &path, u64 size, std::string *error);
	// The extent's bytes (extent_length of it), in index order or not.
	int write_extent(Manifest &manifest, u64 index, const void *data, std::string *error);
	int close(std::string *error);

private:
	int fd_ = -1;
	std::string path_;
};

// Appends the changed extents of an incremental to its data file.
class IncrementalWriter {
public:
	~IncrementalWriter();
	int open(const std::string &path, std::string *error);
	int write_extent(Manifest &manifest, u64 index, const void *data, std::string *error);
	int close(std::string *error);

private:
	int fd_ = -1;
	u64 offset_ = 0;
	std::string path_;
};

struct ApplyReport {
	std::string image_path;
	std::string manifest_path;
	size_t backups_applied = 0;
	u64 bytes_written = 0;
	u64 image_xxh3 = 0;
};
// Builds the image that backups[upto] stands for at out_path (with
// out_path + ".json"), checking every extent it takes on the way.
int apply_chain(const Chain &chain, size_t upto, const std::string &out_path, const ProgressFn &progress,
		ApplyReport *report, std::string *error);

struct VerifyReport {
	std::string what;		// "chain" or "image"
	size_t backups = 0;
	u64 extents_checked = 0;
	u64 bytes_checked = 0;
	std::vector<std::string> problems;
	bool ok() const { return problems.empty(); }
};
// Rechecks a chain directory, a manifest or an image (with its manifest at
// path + ".json" or named by the data file) against the manifests. 0 when
// it could be checked (report->ok() says whether it holds).
int verify_path(const std::string &path, const ProgressFn &progress, VerifyReport *report, std::string *error);

} // namespace ztk
