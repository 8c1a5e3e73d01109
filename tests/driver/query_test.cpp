// Session queries through the control device: the two list forms, the
// lookup by device and the three session texts, with the caller's bytes
// kept wherever a command writes nothing.
#include "tests/common/driver_fixture.h"
#include "agent/ztk_agent.h"
#include "kernel/uaccess.h"
#include "driver/cow.h"
#include "driver/session.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ztk_test::DriverTest;
using Lines = std::vector<std::string>;

// Runs the session queries against hand-built sessions put straight on the driver's
// session_list_head, without going through session creation. The fixture's link() builds and
// appends a session, command() opens the control device under run_agent and issues one ioctl, and
// each test compares the reply with the values link() stored. Buffers are filled with FILL
// beforehand, so bytes the driver left alone can be told from bytes it wrote, zeros included. The
// list holds pointers into sessions_, so sessions must be unlinked before that vector goes.
constexpr unsigned char FILL = 0xab;

// A started session as the registry holds it, with the records it owns.
struct LinkedSession {
	// cs points at the other three members once linked, so the object must stay at one address for
	// as long as it is on the list.
	struct cow_session cs {};
	struct snap_info si {};
	std::unique_ptr<struct other_info> oi = std::make_unique<struct other_info>();
	char error[256] = {};
};

class QueryTest : public DriverTest {
protected:
	void TearDown() override
	{
		// The list nodes live inside sessions_, which is freed only after this method; a node left
		// linked would leave the global list pointing at freed memory.
		for (auto &s : sessions_)
			list_del(&s->cs.list);
		DriverTest::TearDown();
	}
	struct cow_session *link(int id, dev_t dev, const char *path, const char *backing)
	{
		// Growing the vector moves only the unique_ptrs, so sessions already on the list keep
		// their addresses.
		sessions_.push_back(std::make_unique<LinkedSession>());
		LinkedSession &s = *sessions_.back();
		s.cs.clone_id = id;
		s.cs.dev = dev;
		s.cs.blk_size = 4096;
		s.cs.mode = CHANGE_TRACKING | USER_SPACE_FILE;
		// snap_time varies with the id (session 3 gets 1003), which lets a record be matched to
		// its session by time as well as by id.
		s.si = {.sec_get_freez = 1, .nsec_get_freez = 2, .sec_froze = 3, .nsec_froze = 4,
			.snap_time = 1000u + id};
		s.cs.snap_info = &s.si;
		std::strcpy(s.oi->device_path, path);
		std::strcpy(s.oi->backing_file, backing);
		s.cs.other_info = s.oi.get();
		s.cs.errorMsg = s.error;
		list_add_tail(&s.cs.list, &session_list_head);
		return &s.cs;
	}
	void link_three()
	{
		// The ids are linked as 1, 3, 2, so replies in list order cannot be mistaken for replies
		// sorted by id. sessions_[2] is therefore the session with id 2.
		link(1, MKDEV(8, 1), "/dev/sda1", "/backup/a.cow_ztk1");
		link(3, MKDEV(8, 2), "/dev/sda2", "/backup/a.cow_ztk3");
		link(2, MKDEV(8, 17), "/dev/sdb1", "/backup/b.cow_ztk2");
	}
	int command(unsigned int cmd, const void *arg)
	{
		return run_agent([&] {
			ztk::ControlDevice control;
			// A nonzero result from open() is returned as it is, and the ioctl runs only when
			// open() gave 0.
			return control.open() ?: control.ioctl(cmd, (unsigned long)arg);
		});
	}
	static bool is_fill(const void *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			if (((const unsigned char *)p)[i] != FILL)
				return false;
		return true;
	}
	// The session's record as the list commands fill it, over the caller's bytes.
	static void expect_record(const struct session_list &r, int id)
	{
		SCOPED_TRACE(id);
		EXPECT_EQ(r.id, id);
		EXPECT_EQ(r.time, 1000u + id);
		EXPECT_EQ(r.block_size, 4096u);
		EXPECT_EQ(r.sec_get_freez, 1u);
		EXPECT_EQ(r.nsec_get_freez, 2u);
		EXPECT_EQ(r.sec_froze, 3u);
		EXPECT_EQ(r.nsec_froze, 4u);
		EXPECT_EQ(r.mode, CHANGE_TRACKING | USER_SPACE_FILE);
		EXPECT_EQ(r.error, 0);
	}

	std::vector<std::unique_ptr<LinkedSession>> sessions_;
};

TEST_F(QueryTest, FixedListFillsOneRecordPerSessionOverTheCallersBytes)
{
	std::array<struct session_list, ZTK_ZTLIST_RECORDS> list;
	std::memset(list.data(), FILL, sizeof(list));
	EXPECT_EQ(command(GetZTList, list.data()), 0);
	EXPECT_TRUE(is_fill(list.data(), sizeof(list))) << "no sessions: the caller's bytes come back";

	link_three();
	EXPECT_EQ(command(GetZTList, list.data()), 0);
	expect_record(list[0], 1);
	expect_record(list[1], 3);
	expect_record(list[2], 2);
	EXPECT_TRUE(is_fill(&list[0].changed_blocks, sizeof(list[0].changed_blocks))) << "not written";
	// Everything from the fourth record to the end of the array must still be fill, since three
	// sessions are linked.
	EXPECT_TRUE(is_fill(&list[3], sizeof(list) - 3 * sizeof(list[0])));
}

TEST_F(QueryTest, SizedListFillsAtMostSizeRecordsAndZeroesTheRest)
{
	link_three();
	invalidate_session(&sessions_[0]->cs, "NO THREADS");
	struct Case {
		int size;
		// With three sessions, size 2 drops the last one, while size 5 gives three records and two
		// zeroed ones.
		std::vector<int> ids; // 0: a zero record
	} cases[] = {{0, {}}, {2, {1, 3}}, {5, {1, 3, 2, 0, 0}}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		// Six slots are one more than the largest size, so even the size 5 case has a record past
		// the end to check for overrun.
		std::vector<struct session_list> list(6);
		std::memset(list.data(), FILL, list.size() * sizeof(list[0]));
		struct session_list_request req {.size = c.size, .sl = list.data()};
		EXPECT_EQ(command(GetZTList2, &req), 0);
		for (size_t i = 0; i < c.ids.size(); i++) {
			EXPECT_EQ(list[i].id, c.ids[i]);
			EXPECT_EQ(list[i].time, c.ids[i] ? 1000u + c.ids[i] : 0u);
		}
		if (c.size >= 1) {
			EXPECT_EQ(list[0].error, 1) << "the failed session says so";
		}
		EXPECT_TRUE(is_fill(&list[c.ids.size()], (list.size() - c.ids.size()) * sizeof(list[0])));
	}

	kmodel::log_clear();
	struct session_list_request negative {.size = -1, .sl = nullptr};
	// The call fails with the allocation message, so the null array is never the reported cause.
	EXPECT_EQ(command(GetZTList2, &negative), -1);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: Could not allocate session list."});
}

TEST_F(QueryTest, DeviceLookupNamesTheFirstSessionOfTheDevice)
{
	link_three();
	// Sessions 3 and 4 now share device 8:2; the lookup must give 3, which was linked earlier.
	link(4, MKDEV(8, 2), "/dev/sda2", "/backup/c.cow_ztk4");
	auto req = std::make_unique<struct snap_shot_request>();
	std::memset(req.get(), FILL, sizeof(*req));
	req->major = 8;
	req->minor = 2;
	EXPECT_EQ(command(GetZTDev, req.get()), 0);
	EXPECT_EQ(req->id, 3);
	EXPECT_TRUE(is_fill(req->device_name, sizeof(req->device_name))) << "the rest comes back as sent";

	std::memset(req.get(), FILL, sizeof(*req));
	req->major = 8;
	req->minor = 3;
	auto sent = *req;
	EXPECT_EQ(command(GetZTDev, req.get()), -1);
	EXPECT_EQ(std::memcmp(req.get(), &sent, sizeof(sent)), 0) << "nothing is written back";
}

TEST_F(QueryTest, SessionTexts)
{
	link_three();
	invalidate_session(&sessions_[2]->cs, "NO THREADS");
	struct Case {
		const char *what;
		unsigned int cmd;
		int id;
		int ret;
		const char *text;	// null: the record comes back as sent
		// The error text of an existing session fills 256 bytes: "NO THREADS" takes 11 with its
		// NUL, leaving 245 zeros. With no session the reply covers 4096 bytes, 9 of them "NO
		// ERROR" and its NUL. Paths write nothing past the NUL, hence 0.
		size_t zeroed;		// bytes of string that are zero after the text's NUL
	} cases[] = {
		{"backing file", GetBackingFile, 3, 0, "/backup/a.cow_ztk3", 0},
		{"device path", GetDevPath, 2, 0, "/dev/sdb1", 0},
		{"device path of no session", GetDevPath, 9, -1, nullptr, 0},
		{"backing file of no session", GetBackingFile, 9, -1, nullptr, 0},
		{"error of a sound session", GetSessionError, 1, 0, "", 255},
		{"error of a failed session", GetSessionError, 2, 0, "NO THREADS", 256 - 11},
		{"error of no session", GetSessionError, 9, 0, "NO ERROR", 4096 - 9},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto gs = std::make_unique<struct get_string>();
		std::memset(gs.get(), FILL, sizeof(*gs));
		gs->id = c.id;
		auto sent = *gs;
		EXPECT_EQ(command(c.cmd, gs.get()), c.ret);
		EXPECT_EQ(gs->id, c.id);
		if (!c.text) {
			EXPECT_EQ(std::memcmp(gs.get(), &sent, sizeof(sent)), 0);
			continue;
		}
		EXPECT_STREQ(gs->string, c.text);
		size_t end = std::strlen(c.text) + 1;
		for (size_t i = end; i < end + c.zeroed; i++)
			ASSERT_EQ(gs->string[i], 0) << i;
		EXPECT_TRUE(is_fill(&gs->string[end + c.zeroed], sizeof(gs->string) - end - c.zeroed))
			<< "the caller's bytes after the text are kept";
	}
}

TEST_F(QueryTest, CopyFailuresAreReported)
{
	link_three();
	// Readable but not writable: the driver can fetch a request from here, so the failure falls on
	// the copy back.
	kmodel::UserMapping read_only(4, PROT_READ);
	void *bad = kmodel::unmapped_user_address(4);
	struct Case {
		const char *what;
		unsigned int cmd;
		const void *arg;
		Lines log;
	} cases[] = {
		{"fixed list in", GetZTList, bad, {"ztk: ERROR: Could not copy session list from user space."}},
		{"fixed list out", GetZTList, read_only.user(), {"ztk: ERROR: Could not copy session list to user space."}},
		{"sized list in", GetZTList2, bad, {"ztk: ERROR: Could not copy session list requset from user space."}},
		{"device lookup in", GetZTDev, bad, {"ztk: ERROR: Could not copy snapshot request from user space."}},
		{"text in", GetDevPath, bad, {"ztk: ERROR: Could not copy string request from user space."}},
		{"text out", GetSessionError, read_only.user(),
		 {"ztk: ERROR: Could not copy string erquest to user space."}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case compares the whole log, so lines from the case before must be gone.
		kmodel::log_clear();
		EXPECT_EQ(command(c.cmd, c.arg), -1);
		EXPECT_EQ(log_lines(), c.log);
	}

	// The sized list's array that cannot be written.
	struct session_list_request req {.size = 2, .sl = (struct session_list *)read_only.user()};
	kmodel::log_clear();
	// The request itself is in ordinary memory and copies in; only the write through sl fails.
	EXPECT_EQ(command(GetZTList2, &req), -1);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: Could not copy session list to user space."});

	// A found device whose record cannot go back.
	kmodel::UserMapping found(4, PROT_READ | PROT_WRITE);
	auto *ssr = (struct snap_shot_request *)found.data();
	ssr->major = 8;
	ssr->minor = 1;
	// The request can still be read in, and session 1 is on 8:1, so the lookup succeeds and only
	// the copy back fails.
	found.protect(PROT_READ);
	kmodel::log_clear();
	EXPECT_EQ(command(GetZTDev, found.user()), -1);
	EXPECT_EQ(log_lines(), Lines{"ztk: ERROR: Could not copy snapshot request to user space."});
}

} // namespace
