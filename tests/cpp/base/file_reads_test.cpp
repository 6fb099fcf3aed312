/*
 * Exercises the file-reading layer over a temporary folder: listing folders, reading regular files
 * whole, and looking up paths, both by path and at an open folder's descriptor. Each call either
 * passes over an unreadable path, giving no listing, false, or a failed FileRead whose text is the
 * reason, or ends by throwing. ENOMEM throws std::bad_alloc; every other error the rule does not
 * pass over throws an IOError carrying the errno and the path given. The fixture builds files,
 * links and fifos under `dir`, and FreeDescriptors scopes cap the free descriptors to force
 * EMFILE.
 */
#include "base/file_reads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "base/errors.h"
#include "base/temp_file.h"
#include "file_failures.h"
#include "temp_dir_testing.h"

namespace corvane::file_reads {
namespace {

namespace fs = std::filesystem;
using corvane::testing::expect_os_error;
using corvane::testing::FreeDescriptors;
using corvane::testing::thrown_by;

class FileReadsTest : public corvane::testing::TempDirTest {
protected:
    // One test strips every permission from the "closed" folder; owner rights come back here so
    // the base TearDown can remove it, and the error_code form stays quiet when that folder was
    // never made.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir / "closed", fs::perms::owner_all, ec);
        TempDirTest::TearDown();
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file holds `text` before the next line runs.
    void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
    std::string at(std::string_view name) const { return (dir / name).string(); }
};

// One entry a listing should give.
struct Want {
    std::string name;
    // What the entry resolves to: a link takes its target's kind, and a link that dangles or loops
    // is Other.
    Kind kind;
    // Whether the entry itself is a symbolic link, whatever it points at.
    bool link;
};

// The listing gives the entries `want` (in name order), each with its path
// below `dir`.
void expect_listing(std::optional<std::vector<Entry>> entries, const std::vector<Want>& want, const std::string& dir) {
    ASSERT_TRUE(entries);
    // Listings are sorted here, so the order the folder yields is never relied on.
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name() < b.name(); });
    ASSERT_EQ(entries->size(), want.size());
    for (size_t i = 0; i < entries->size(); ++i) {
        const Entry& e = (*entries)[i];
        EXPECT_EQ(e.name(), want[i].name);
        // The path joins folder and name with one slash, also when the folder was given with a
        // trailing slash.
        EXPECT_EQ(e.path, dir + "/" + want[i].name);
        EXPECT_EQ(e.kind, want[i].kind) << e.path;
        EXPECT_EQ(e.link, want[i].link) << e.path;
    }
}

// Each errno maps to one outcome: passes_over is true exactly for the Pass rows. For those rows
// pass_over_or_throw returns quietly; it throws bad_alloc for ENOMEM and an IOError holding the
// errno and path for the rest.
TEST(FileReadsRule, WhatPassesOverAndWhatEndsTheCall) {
    enum Outcome { Pass, Memory, Os };
    struct Case {
        int err;
        Outcome outcome;
    } cases[] = {
        {EACCES, Pass}, {EPERM, Pass},  {ENOENT, Pass}, {ENOTDIR, Pass}, {ESTALE, Pass},
        {ELOOP, Pass},  {ENAMETOOLONG, Pass}, {ENXIO, Pass}, {ENODEV, Pass},
        {ENOMEM, Memory}, {EMFILE, Os}, {ENFILE, Os}, {EIO, Os},
        {EBUSY, Os},  // an error the rule does not know ends the call too
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes_over(c.err), c.outcome == Pass) << c.err;
        switch (c.outcome) {
            case Pass: EXPECT_NO_THROW(pass_over_or_throw(c.err, "/p")) << c.err; break;
            case Memory: EXPECT_THROW(pass_over_or_throw(c.err, "/p"), std::bad_alloc); break;
            case Os: expect_os_error(thrown_by([&] { pass_over_or_throw(c.err, "/p"); }), c.err, "/p"); break;
        }
    }
    try {
        // The message is the system text for the errno, a colon and the path, with its space kept.
        pass_over_or_throw(EMFILE, "/a dir/x");
    } catch (const IOError& e) {
        EXPECT_STREQ(e.what(), "Too many open files: /a dir/x");
    }
    // An IOError made from a message alone carries errno 0 and an empty path.
    IOError plain("gzip decompression failed");
    EXPECT_EQ(plain.os_error(), 0);
    EXPECT_EQ(plain.path(), "");
}

TEST_F(FileReadsTest, UnreadablePathsPassOver) {
    put(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_symlink("loop", dir / "loop");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        // Of these paths only the folder "sub" can be listed.
        bool lists;
        std::string read;  // the reason a read gives
    } cases[] = {
        {at("missing"), false, "No such file or directory"},
        {at("file/x"), false, "Not a directory"},
        {at("loop"), false, "Too many levels of symbolic links"},
        {at(std::string(300, 'n')), false, "File name too long"},
        {at("file"), false, ""},
        {at("sub"), true, "not a regular file"},
        {at("fifo"), false, "not a regular file"},  // opened without blocking, never read
        {at("sub") + std::string(1, '\0') + "x", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list_directory(c.path).has_value(), c.lists) << c.path;
        // An empty reason means no read is tried: "file" reads fine, and the path holding a NUL
        // would be cut short at it by c_str.
        if (c.read.empty()) continue;
        FileRead r = read_regular_file(c.path.c_str());
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.text, c.read) << c.path;
    }
    struct stat st {};
    // status follows links by default, so the self-loop fails; with the third argument false the
    // link itself is looked at and found.
    EXPECT_FALSE(status(at("missing").c_str(), st));
    EXPECT_FALSE(status(at("loop").c_str(), st));
    EXPECT_TRUE(status(at("loop").c_str(), st, false));
    if (::geteuid() != 0) {  // permissions bind everyone but root
        fs::create_directory(dir / "closed");
        put(dir / "closed" / "f", "x");
        put(dir / "shut", "x");
        // A file with no permissions is passed over with the permission reason rather than thrown.
        fs::permissions(dir / "shut", fs::perms::none);
        EXPECT_EQ(read_regular_file(at("shut").c_str()).text, "Permission denied");
        // A folder with no permissions can neither be listed nor have a file inside it read;
        // TearDown gives the rights back.
        fs::permissions(dir / "closed", fs::perms::none);
        EXPECT_FALSE(list_directory(at("closed")));
        EXPECT_EQ(read_regular_file(at("closed/f").c_str()).text, "Permission denied");
    }
}

TEST_F(FileReadsTest, EntriesWithTheirKinds) {
    put(dir / "f", "x");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink("sub", dir / "to_sub");
    fs::create_symlink("f", dir / "to_f");
    fs::create_symlink("missing", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const std::vector<Want> want = {
        {"dangling", Kind::Other, true}, {"f", Kind::File, false},     {"fifo", Kind::Other, false},
        {"loop", Kind::Other, true},     {"sub", Kind::Directory, false}, {"to_f", Kind::File, true},
        {"to_sub", Kind::Directory, true},
    };
    // The same folder listed with and without a trailing slash must give identical entries and
    // paths.
    for (std::string listed : {dir.string(), dir.string() + "/"}) {
        SCOPED_TRACE(listed);
        expect_listing(list_directory(listed), want, dir.string());
    }
    // An empty folder gives an empty vector, not an absent listing.
    auto empty = list_directory(at("sub"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Listed at a folder's descriptor: the entries of that folder, however its
// path is re-pointed meanwhile, named from the path given, each looked at
// in that folder; the listing's own descriptor is closed again.
TEST_F(FileReadsTest, AFolderListedAtItsDescriptor) {
    fs::create_directory(dir / "mine");
    fs::create_directory(dir / "theirs");
    put(dir / "mine" / "f", "x");
    fs::create_directory(dir / "mine" / "sub");
    fs::create_symlink("f", dir / "mine" / "to_f");
    put(dir / "theirs" / "g", "x");
    fs::create_directory_symlink("mine", dir / "link");
    // The folder is opened through the link, then the link is pointed at "theirs"; the listing
    // must still show what "mine" holds.
    UniqueFd folder = open_folder(at("link").c_str());
    ASSERT_GE(folder.get(), 0);
    fs::remove(dir / "link");
    fs::create_directory_symlink("theirs", dir / "link");
    std::optional<std::vector<Entry>> entries;
    {
        FreeDescriptors one(1);  // the listing's own, with the folder held
        entries = list_directory_at(folder.get(), at("link"));
    }
    // Paths are built from the path given, the re-pointed link, though the entries are those of
    // "mine".
    expect_listing(std::move(entries),
                   {{"f", Kind::File, false}, {"sub", Kind::Directory, false}, {"to_f", Kind::File, true}},
                   at("link"));
    // A folder removed once opened lists nothing; without a descriptor to
    // list it, the call ends naming the path given.
    UniqueFd sub = open_folder(at("mine/sub").c_str());
    ASSERT_GE(sub.get(), 0);
    std::exception_ptr thrown;
    {
        // With no free descriptor, listing at a held folder throws EMFILE naming the path given.
        FreeDescriptors none(0);
        thrown = thrown_by([&] { list_directory_at(sub.get(), at("link/sub")); });
    }
    expect_os_error(thrown, EMFILE, at("link/sub"));
    fs::remove(dir / "mine" / "sub");
    auto gone = list_directory_at(sub.get(), at("link/sub"));
    // A folder removed after opening may give either no listing or an empty one; both are
    // accepted.
    EXPECT_TRUE(!gone || gone->empty());
}

// Read at a folder's descriptor: the file in that folder, however its path
// is re-pointed meanwhile; a symbolic link at the name is not read through;
// the path given names it in errors.
TEST_F(FileReadsTest, AFileReadInAnOpenFolder) {
    fs::create_directory(dir / "mine");
    fs::create_directory(dir / "theirs");
    put(dir / "mine" / "f", "mine");
    put(dir / "theirs" / "f", "theirs");
    fs::create_symlink("theirs/f", dir / "mine" / "to_theirs");
    fs::create_directory_symlink("mine", dir / "link");
    UniqueFd folder = open_folder(at("link").c_str());
    ASSERT_GE(folder.get(), 0);
    fs::remove(dir / "link");
    fs::create_directory_symlink("theirs", dir / "link");
    // A read by path goes through the re-pointed link and finds the other folder's file.
    EXPECT_EQ(read_regular_file(at("link/f").c_str()).text, "theirs");
    FileRead r = read_regular_file_at(folder.get(), "f", at("link/f").c_str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "mine");
    // "to_theirs" is a link, and reading it at the descriptor refuses it with the loop reason
    // instead of following it.
    r = read_regular_file_at(folder.get(), "to_theirs", at("link/to_theirs").c_str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Too many levels of symbolic links");
    struct stat st {};
    // status_at finds a name in the held folder and gives false for a missing one.
    EXPECT_TRUE(status_at(folder.get(), "f", at("link/f").c_str(), st));
    EXPECT_FALSE(status_at(folder.get(), "missing", at("link/missing").c_str(), st));
    std::exception_ptr thrown;
    {
        FreeDescriptors none(0);
        thrown = thrown_by([&] { read_regular_file_at(folder.get(), "f", at("link/f").c_str()); });
    }
    expect_os_error(thrown, EMFILE, at("link/f"));
}

TEST_F(FileReadsTest, RunningOutOfDescriptorsEndsTheCall) {
    put(dir / "f", "content");
    std::exception_ptr listing, reading;
    {
        FreeDescriptors none(0);
        listing = thrown_by([&] { list_directory(dir.string()); });
        reading = thrown_by([&] { read_regular_file(at("f").c_str()); });
    }
    // Both calls throw EMFILE naming the path they were given.
    expect_os_error(listing, EMFILE, dir.string());
    expect_os_error(reading, EMFILE, at("f"));
    // One descriptor is enough: a listing is closed before it returns.
    FreeDescriptors one(1);
    auto entries = list_directory(dir.string());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_EQ(read_regular_file(at("f").c_str()).text, "content");
}

TEST_F(FileReadsTest, AReadThatFailsEndsTheCall) {
    // The helper gives a reason when no file failing with EIO is at hand, and the test is skipped
    // then.
    if (std::string why = corvane::testing::eio_file_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_symlink(corvane::testing::kEioFile, dir / "broken");
    expect_os_error(thrown_by([&] { read_regular_file(at("broken").c_str()); }), EIO, at("broken"));
}

TEST_F(FileReadsTest, SizeLimit) {
    put(dir / "ten", "0123456789");
    put(dir / "empty", "");
    struct Case {
        const char* name;
        size_t max;
        bool ok;
    } cases[] = {{"ten", 10, true}, {"ten", 9, false}, {"ten", 0, false}, {"empty", 0, true}, {"ten", SIZE_MAX, true}};
    for (const Case& c : cases) {
        FileRead r = read_regular_file(at(c.name).c_str(), c.max);
        EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.max;
        // For max 9 the reason reads "file is larger than 9 bytes".
        if (!c.ok) EXPECT_EQ(r.text, "file is larger than " + std::to_string(c.max) + " bytes");
    }
    EXPECT_EQ(read_regular_file(at("ten").c_str(), 10).text, "0123456789");
}

}  // namespace
}  // namespace corvane::file_reads
