// Backup formats without a machine: change sets, sparse images, manifests,
// apply over a chain, and verify catching what was damaged.
#include "agent/changes.h"
#include "agent/format.h"
#include "tests/common/test_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Exercises change sets and the on-disk backup format using temporary files. The fixture changes
// an image in memory and writes matching full and incremental backups, carrying the extent
// checksums and the last image checksum from one to the next. Each incremental therefore depends
// on the calls before it, and a chain must begin with write_full. The tests then load, apply,
// verify or damage those files and compare the outcome with the image in memory.
constexpr u64 kSize = 1ull << 20;	// 16 extents of 64 KiB

TEST(ChangeSetTest, FoldsSectorsIntoBlocksWithMemoryBoundedByTheDevice)
{
	ztk::ChangeSet set(kSize, 4096);
	for (int i = 0; i < 100000; i++)
		set.add_sectors(8, 1);		// the same block, many times
	// A 4096-byte block is 8 sectors, so sector 15 ends block 1 and sector 16 starts block 2.
	set.add_sectors(15, 2);			// crosses from block 1 into block 2
	// The device has 2048 sectors, so only sector 2047 counts, in block 255.
	set.add_sectors(2047, 100);		// the last sector; the rest lies past the end
	set.add_sectors(40, 0);			// nothing
	EXPECT_EQ(set.count(), 3u);
	EXPECT_EQ(set.runs(), (std::vector<std::pair<u64, u64>>{{1, 2}, {255, 1}}));
	// One bit for each of 256 blocks is 32 bytes, however many writes were added.
	EXPECT_EQ(set.memory_bytes(), kSize / 4096 / 8);
	ztk::ChangeSet other(kSize, 4096);
	other.add_sectors(0, 8);
	set.add(other);
	// Block 0 joins the run of blocks 1 and 2, making one run of three.
	EXPECT_EQ(set.runs().front(), (std::pair<u64, u64>{0, 3}));
}

class FormatTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = ztk_test::fresh_test_dir("ztk_format");
		fs::create_directories(dir_ + "/chain");
		image_.assign(kSize, 0);
		// i * 7 alone repeats every 256 bytes; adding the block number makes the 128 filled blocks
		// differ from each other.
		for (u64 i = 0; i < kSize / 2; i++)	// the second half stays zero
			image_[i] = (char)(i * 7 + i / 4096);
	}
	void TearDown() override
	{
		// A failed test keeps its files for inspection.
		if (!HasFailure())
			fs::remove_all(dir_);
	}
	ztk::Manifest base_manifest(int sequence, const char *kind)
	{
		ztk::Manifest m;
		m.kind = kind;
		m.sequence = sequence;
		m.device = "sda1";
		m.size = kSize;
		m.block_size = 4096;
		m.data_file = ztk::backup_base_name(sequence, m.kind == "full") + (m.kind == "full" ? ".img" : ".data");
		return m;
	}
	// Writes image_ as it stands, so a second call starts a new chain that includes changes made
	// by earlier incrementals.
	void write_full()
	{
		ztk::Manifest m = base_manifest(0, "full");
		ztk::ImageWriter w;
		std::string error;
		ASSERT_EQ(w.open(dir_ + "/chain/" + m.data_file, kSize, &error), 0) << error;
		for (u64 e = 0; e < m.nr_extents(); e++)
			ASSERT_EQ(w.write_extent(m, e, image_.data() + e * m.extent_size, &error), 0) << error;
		ASSERT_EQ(w.close(&error), 0) << error;
		// write_extent has added an entry to the manifest for each extent; the table is rebuilt
		// from them, and clearing it first allows repeated calls.
		table_.clear();
		for (const auto &e : m.extents)
			table_.push_back(e.xxh3);
		m.image_xxh3 = ztk::table_checksum(table_, kSize);
		parent_ = m.image_xxh3;
		ASSERT_EQ(ztk::write_manifest(dir_ + "/chain/000000.full.json", m, &error), 0) << error;
	}
	// An incremental changing the given extents to the byte fill.
	void write_incremental(int sequence, std::vector<u64> extents, char fill)
	{
		ztk::Manifest m = base_manifest(sequence, "incremental");
		ztk::IncrementalWriter w;
		std::string error;
		ASSERT_EQ(w.open(dir_ + "/chain/" + m.data_file, &error), 0) << error;
		for (u64 e : extents) {
			std::fill(image_.begin() + e * m.extent_size, image_.begin() + (e + 1) * m.extent_size, fill);
			ASSERT_EQ(w.write_extent(m, e, image_.data() + e * m.extent_size, &error), 0) << error;
			// Only the changed slot is replaced, so the table still describes the whole image, not
			// just this backup's extents.
			table_[e] = m.extents.back().xxh3;
		}
		ASSERT_EQ(w.close(&error), 0) << error;
		// Must read parent_ before it moves on to this backup's checksum below.
		m.parent_xxh3 = parent_;
		// The second argument picks the full name: backup 1 has parent 000000.full.json, backup 2
		// has 000001.incr.json.
		m.parent_manifest = ztk::backup_base_name(sequence - 1, sequence == 1) + ".json";
		m.image_xxh3 = ztk::table_checksum(table_, kSize);
		parent_ = m.image_xxh3;
		ASSERT_EQ(ztk::write_manifest(dir_ + "/chain/" + ztk::backup_base_name(sequence, false) + ".json", m, &error), 0)
			<< error;
	}
	std::vector<char> read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}
	ztk::VerifyReport verify(const std::string &path)
	{
		ztk::VerifyReport report;
		std::string error;
		// A zero return means that verification ran; damage shows up in the report instead.
		EXPECT_EQ(ztk::verify_path(path, {}, &report, &error), 0) << error;
		return report;
	}

	std::string dir_;
	std::vector<char> image_;
	std::vector<u64> table_;
	u64 parent_ = 0;
};

TEST_F(FormatTest, FullImageIsSparseAndItsManifestRoundTrips)
{
	write_full();
	struct stat st;
	ASSERT_EQ(stat((dir_ + "/chain/000000.full.img").c_str(), &st), 0);
	EXPECT_EQ((u64)st.st_size, kSize);
	// Allows 589824 bytes, 64 KiB over the data half, where a file without holes would take
	// 1048576.
	EXPECT_LE((u64)st.st_blocks * 512, kSize / 2 + 64 * 1024) << "the zero half is a hole";
	ztk::Manifest m;
	std::string error;
	ASSERT_EQ(ztk::read_manifest(dir_ + "/chain/000000.full.json", &m, &error), 0) << error;
	EXPECT_EQ(m.extents.size(), 16u);
	EXPECT_FALSE(m.extents[0].zero);
	EXPECT_TRUE(m.extents[15].zero);
	EXPECT_EQ(m.tool, ztk::tool_version());
	EXPECT_TRUE(verify(dir_ + "/chain/000000.full.img").ok());
}

TEST_F(FormatTest, ApplyingAChainGivesTheNewestImageAndItVerifies)
{
	write_full();
	write_incremental(1, {0, 9}, 'a');
	// Extent 9 was zero in the full backup and 'a' in the first incremental, so apply must write
	// these zeros rather than skip them.
	write_incremental(2, {9, 15}, '\0');	// zeros over data and over a hole
	write_incremental(3, {3}, 'c');
	ztk::Chain chain;
	std::string error;
	ASSERT_EQ(ztk::load_chain(dir_ + "/chain", &chain, &error), 0) << error;
	ASSERT_EQ(chain.backups.size(), 4u);
	ztk::ApplyReport applied;
	ASSERT_EQ(ztk::apply_chain(chain, 3, dir_ + "/out.img", {}, &applied, &error), 0) << error;
	EXPECT_EQ(read(dir_ + "/out.img"), image_);
	EXPECT_EQ(applied.backups_applied, 4u);
	EXPECT_EQ(applied.image_xxh3, parent_);
	EXPECT_TRUE(verify(dir_ + "/out.img").ok());
	auto report = verify(dir_ + "/chain");
	EXPECT_TRUE(report.ok()) << report.problems.front();
	EXPECT_EQ(report.backups, 4u);
}

TEST_F(FormatTest, VerifyNamesADamagedExtentAndABrokenParentLink)
{
	write_full();
	write_incremental(1, {2}, 'z');
	{
		std::fstream f(dir_ + "/chain/000000.full.img", std::ios::in | std::ios::out | std::ios::binary);
		// Byte 327697 lies in extent 5, which the incremental does not touch. It held 199 and '!'
		// is 33, so the write does change it.
		f.seekp(5 * 64 * 1024 + 17);
		f.put('!');
	}
	auto report = verify(dir_ + "/chain");
	ASSERT_EQ(report.problems.size(), 1u);
	EXPECT_NE(report.problems[0].find("extent 5 of " + dir_ + "/chain/000000.full.img does not match its checksum"),
		  std::string::npos)
		<< report.problems[0];

	// An incremental whose parent is not the backup before it.
	write_full();
	// The full backup has just been written again, so the broken link made below is the fault
	// under test.
	write_incremental(1, {2}, 'z');
	ztk::Manifest m;
	std::string error;
	std::string incr = dir_ + "/chain/000001.incr.json";
	ASSERT_EQ(ztk::read_manifest(incr, &m, &error), 0);
	// Flipping one bit guarantees a different checksum, while the manifest itself stays readable.
	m.parent_xxh3 ^= 1;
	ASSERT_EQ(ztk::write_manifest(incr, m, &error), 0);
	report = verify(dir_ + "/chain");
	ASSERT_FALSE(report.ok());
	EXPECT_NE(report.problems[0].find("names parent"), std::string::npos) << report.problems[0];
	ztk::Chain chain;
	ztk::ApplyReport applied;
	ASSERT_EQ(ztk::load_chain(dir_ + "/chain", &chain, &error), 0);
	// Loading accepts the broken link; applying refuses it and must leave no output file behind.
	EXPECT_NE(ztk::apply_chain(chain, 1, dir_ + "/out.img", {}, &applied, &error), 0);
	EXPECT_FALSE(fs::exists(dir_ + "/out.img"));
}

TEST_F(FormatTest, ManifestsThatAreNotValidAreRefusedWithTheirFault)
{
	struct Case {
		std::string text;
		std::string fault;
	};
	std::vector<Case> cases = {
		{"not json", "is not valid"},
		{R"({"format": "other"})", "not a ztk backup manifest"},
	};
	for (const auto &c : cases) {
		// The temporary stream closes at the end of this statement, so the text is on file before
		// read_manifest opens it.
		std::ofstream(dir_ + "/m.json") << c.text;
		ztk::Manifest m;
		std::string error;
		EXPECT_EQ(ztk::read_manifest(dir_ + "/m.json", &m, &error), -EINVAL);
		EXPECT_NE(error.find(c.fault), std::string::npos) << error;
	}
}

} // namespace
