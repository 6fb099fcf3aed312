#include "base/file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "base/temp_file.h"
#include "file_failures.h"
#include "temp_dir_testing.h"

namespace corvane {
namespace {

class FileAttributesTest : public corvane::testing::TempDirTest {
protected:
    UniqueFd make(const char* name, mode_t mode) {
        UniqueFd fd(::open((dir / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        EXPECT_GE(fd.get(), 0) << name;
        ::fchmod(fd.get(), mode);
        return fd;
    }
    // The folder the files are made in, for the looks at its file system.
    int folder() {
        if (folder_.get() < 0) folder_ = open_folder(dir.c_str());
        return folder_.get();
    }

private:
    UniqueFd folder_;
};

using access_list::Entries;
using access_list::Entry;
using access_list::kGroup, access_list::kGroupObj, access_list::kMask, access_list::kNoId, access_list::kOther,
    access_list::kUser, access_list::kUserObj;

// The bytes of an access list as the system keeps it, written out here
// apart from compose: the version, then (tag, permissions, id) entries, all
// little-endian.
std::string bytes_of(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries, uint32_t version = 2) {
    std::string out;
    auto put = [&](uint32_t v, int width) {
        for (int i = 0; i < width; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
    };
    put(version, 4);
    for (auto [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}

// An access list granting uid 2 read: u::rw, u:2:r, g::---, m::r, o::---.
std::string access_list_bytes() {
    return bytes_of(
        {{kUserObj, 6, kNoId}, {kUser, 4, 2}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
}

// The access list and the user's attributes are read from the file and
// given to another; other namespaces are left out.
TEST_F(FileAttributesTest, TheAccessListAndUserAttributesGoFromOneFileToAnother) {
    UniqueFd from = make("from", 0600), to = make("to", 0600);
    const std::string acl = access_list_bytes();
    if (::fsetxattr(from.get(), "user.origin", "by hand", 7, 0) != 0 ||
        ::fsetxattr(from.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access list or user attribute: " << std::strerror(errno);
    const bool trusted = ::fsetxattr(from.get(), "trusted.note", "x", 1, 0) == 0;  // root only

    ReplacedFile r;
    ASSERT_EQ(read_replaced_file(from.get(), folder(), r), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(from.get(), &st), 0);
    EXPECT_TRUE(r.is(st));
    EXPECT_EQ(r.mode, st.st_mode & 07777);
    EXPECT_EQ(r.extended.size(), 2u) << "trusted attribute " << (trusted ? "set" : "not set");
    ASSERT_EQ(set_kept_attributes(to.get(), r.extended, folder(), false), 0);
    char value[256];
    ssize_t n = ::fgetxattr(to.get(), "user.origin", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? n : 0), "by hand");
    n = ::fgetxattr(to.get(), "system.posix_acl_access", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? n : 0), acl);
    EXPECT_EQ(::fgetxattr(to.get(), "trusted.note", value, sizeof value), -1);
}

TEST_F(FileAttributesTest, AFileWithoutExtendedAttributesGivesNone) {
    UniqueFd from = make("plain", 0640);
    ReplacedFile r;
    ASSERT_EQ(read_replaced_file(from.get(), folder(), r), 0);
    EXPECT_TRUE(r.extended.empty());
    EXPECT_EQ(r.mode, 0640u);
    EXPECT_EQ(r.uid, ::geteuid());
}

// Whether the file system keeps user attributes is learnt from a probe set
// on the writer's own file and removed again: the file keeps what it had.
TEST_F(FileAttributesTest, AProbeOfUserAttributesLeavesTheFileAsItWas) {
    UniqueFd fd = make("own", 0600);
    const bool keeps = ::fsetxattr(fd.get(), "user.origin", "by hand", 7, 0) == 0;
    bool kept = !keeps;
    ASSERT_EQ(user_attributes_kept(fd.get(), kept), 0);
    EXPECT_EQ(kept, keeps);
    ReplacedFile r;
    ASSERT_EQ(read_replaced_file(fd.get(), folder(), r), 0);
    const ExtendedAttributes had = keeps ? ExtendedAttributes{{"user.origin", "by hand"}} : ExtendedAttributes{};
    EXPECT_EQ(r.extended, had);
    EXPECT_EQ(r.unlisted, 0);
}

// What a file carries is made exactly what is kept: the stray attributes
// of a file taken over from an earlier writer, or the access list a
// folder's default list gave it, go; other namespaces stay.
TEST_F(FileAttributesTest, SetKeptAttributesLeavesExactlyThoseKept) {
    const std::string acl = access_list_bytes();
    struct Case {
        const char* name;
        ExtendedAttributes kept;
    };
    const Case cases[] = {
        {"none kept", {}},
        {"one user attribute kept, with a new value", {{"user.a", "new"}}},
        {"the access list kept", {{kAccessListAttribute, acl}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd = make(c.name, 0600);
        if (::fsetxattr(fd.get(), "user.a", "old", 3, 0) != 0 || ::fsetxattr(fd.get(), "user.b", "b", 1, 0) != 0 ||
            ::fsetxattr(fd.get(), kAccessListAttribute, acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "this file system keeps no access list or user attribute: " << std::strerror(errno);
        const bool trusted = ::fsetxattr(fd.get(), "trusted.note", "x", 1, 0) == 0;  // root only
        ASSERT_EQ(set_kept_attributes(fd.get(), c.kept, folder(), false), 0);
        ReplacedFile after;
        ASSERT_EQ(read_replaced_file(fd.get(), folder(), after), 0);
        std::sort(after.extended.begin(), after.extended.end());
        EXPECT_EQ(after.extended, c.kept);
        char value[8];
        if (trusted) {
            EXPECT_EQ(::fgetxattr(fd.get(), "trusted.note", value, sizeof value), 1);
        }
    }
}

// The binary form read and made again gives the same bytes, and entries
// made and read again the same entries.
TEST(AccessLists, RoundTrip) {
    const std::string lists[] = {
        access_list_bytes(),
        bytes_of({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 0, kNoId}}),
        bytes_of({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kUser, 4, 70000}, {kGroupObj, 4, kNoId},
                  {kGroup, 2, 0}, {kMask, 6, kNoId}, {kOther, 4, kNoId}}),
    };
    for (const std::string& bytes : lists) {
        std::optional<Entries> entries = access_list::parse(bytes);
        ASSERT_TRUE(entries);
        EXPECT_EQ(entries->size(), (bytes.size() - 4) / 8);
        EXPECT_EQ(access_list::compose(*entries), bytes);
        EXPECT_EQ(access_list::parse(access_list::compose(*entries)), entries);
    }
    EXPECT_EQ((*access_list::parse(access_list_bytes()))[1], (Entry{kUser, 4, 2}));
}

// A malformed value is no list.
TEST(AccessLists, MalformedValuesAreNone) {
    const std::string base = bytes_of({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}});
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"a header cut short", base.substr(0, 3)},
        {"an entry cut short", base.substr(0, base.size() - 1)},
        {"the header alone", base.substr(0, 4)},
        {"another version", bytes_of({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 1)},
        {"an unknown tag",
         bytes_of({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {0x40, 4, kNoId}, {kOther, 4, kNoId}})},
        {"an unknown permission bit", bytes_of({{kUserObj, 8, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}})},
        {"no owner entry", bytes_of({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}})},
        {"two owner entries", bytes_of({{kUserObj, 6, kNoId}, {kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId},
                                        {kOther, 4, kNoId}})},
        {"no owning group entry", bytes_of({{kUserObj, 6, kNoId}, {kOther, 4, kNoId}})},
        {"no other entry", bytes_of({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}})},
        {"two masks", bytes_of({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kMask, 4, kNoId},
                                {kOther, 4, kNoId}})},
        {"a named entry without a mask", bytes_of({{kUserObj, 6, kNoId}, {kUser, 4, 2}, {kGroupObj, 4, kNoId},
                                                   {kOther, 4, kNoId}})},
    };
    EXPECT_TRUE(access_list::parse(base));
    for (const auto& [name, bytes] : cases) EXPECT_EQ(access_list::parse(bytes), std::nullopt) << name;
}

// A folder's default list applied at creation, by the table, and where the
// file system keeps access lists, as the system itself applies it to a
// file made there with that mode.
TEST_F(FileAttributesTest, ADefaultListAtCreationIsMaskedAsTheSystemMasksIt) {
    struct Case {
        const char* name;
        Entries list;
        unsigned mode;
        unsigned want_mode;
        std::optional<Entries> want_list;
    };
    const Entries named{{kUserObj, 7, kNoId}, {kUser, 6, 65534}, {kGroupObj, 5, kNoId}, {kGroup, 7, 7},
                        {kMask, 7, kNoId},    {kOther, 5, kNoId}};
    const Entries minimal{{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 0, kNoId}};
    const Case cases[] = {
        {"with a mask, 0666", named, 0666, 0664,
         Entries{{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 5, kNoId}, {kGroup, 7, 7}, {kMask, 6, kNoId},
                 {kOther, 4, kNoId}}},
        {"with a mask, 0600", named, 0600, 0600,
         Entries{{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 5, kNoId}, {kGroup, 7, 7}, {kMask, 0, kNoId},
                 {kOther, 0, kNoId}}},
        {"a mask alone", {{kUserObj, 6, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 4, kNoId}, {kOther, 6, kNoId}}, 0666,
         0646, Entries{{kUserObj, 6, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 4, kNoId}, {kOther, 6, kNoId}}},
        {"the base entries alone, 0666", minimal, 0666, 0640, std::nullopt},
        {"the base entries alone, 0644", minimal, 0644, 0640, std::nullopt},
        {"an owner entry narrower than the mode", {{kUserObj, 4, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 7, kNoId}},
         0666, 0406, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access_list::Created got = access_list::at_creation(c.list, c.mode);
        EXPECT_EQ(got.mode, c.want_mode);
        EXPECT_EQ(got.list, c.want_list);
        // The system's own masking of the same list.
        const std::filesystem::path folder = dir / c.name;
        std::filesystem::create_directory(folder);
        const std::string list = access_list::compose(c.list);
        if (::setxattr(folder.c_str(), kDefaultListAttribute, list.data(), list.size(), 0) != 0) {
            EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
            continue;  // this file system keeps no access list
        }
        UniqueFd made(::open((folder / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, c.mode));
        ASSERT_GE(made.get(), 0);
        ReplacedFile r;
        ASSERT_EQ(read_replaced_file(made.get(), open_folder(folder.c_str()).get(), r), 0);
        EXPECT_EQ(r.mode, got.mode);
        ExtendedAttributes want_list;
        if (got.list) want_list.emplace_back(kAccessListAttribute, access_list::compose(*got.list));
        EXPECT_EQ(r.extended, want_list);
    }
}

// A folder's default list is read through its O_PATH descriptor each way:
// by getxattrat, by /proc, or, where /proc is not there, through the folder
// opened from it, where running out of descriptors fails. A new file there
// gets what the list gives it, or the umask's mode where it has none.
TEST_F(FileAttributesTest, ANewFileGetsWhatTheFoldersDefaultListGivesIt) {
    const Entries named{{kUserObj, 7, kNoId}, {kUser, 6, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                        {kOther, 5, kNoId}};
    const std::string list = access_list::compose(named);
    std::filesystem::create_directory(dir / "listed");
    std::filesystem::create_directory(dir / "plain");
    if (::setxattr((dir / "listed").c_str(), kDefaultListAttribute, list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access list: " << std::strerror(errno);
    const ExtendedAttributes created{
        {kAccessListAttribute, access_list::compose(*access_list::at_creation(named, 0666).list)}};
    const std::string no_proc = (dir / "no-proc").string();
    using enum DefaultListWay;
    struct Case {
        const char* name;
        const char* folder;
        DefaultListWay way;
        bool proc;             // /proc there
        bool descriptor_free;  // any beyond the folder's own
        int err;
        std::string value;  // of the default list read
    };
    const Case cases[] = {
        {"a list", "listed", At, true, true, 0, list},
        {"a list, no descriptor free", "listed", At, true, false, 0, list},
        {"a list, by /proc", "listed", Proc, true, true, 0, list},
        {"a list, by /proc, no descriptor free", "listed", Proc, true, false, 0, list},
        {"a list, no /proc", "listed", Proc, false, true, 0, list},
        {"a list, no /proc, no descriptor free", "listed", Proc, false, false, EMFILE, ""},
        {"a list, opened", "listed", Opened, true, true, 0, list},
        {"none", "plain", At, true, true, 0, ""},
        {"none, by /proc", "plain", Proc, true, true, 0, ""},
        {"none, no /proc", "plain", Proc, false, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd folder = open_folder((dir / c.folder).c_str());
        ASSERT_GE(folder.get(), 0);
        std::string value = "left over";
        int err;
        {
            std::optional<corvane::testing::FreeDescriptors> none;
            if (!c.descriptor_free) none.emplace(0);
            err = read_default_access_list(folder.get(), value, c.way, c.proc ? "/proc/self/fd" : no_proc.c_str());
        }
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(value, c.value);
    }
    const mode_t old = ::umask(027);
    for (auto [folder, mode, extended] : {std::tuple{"listed", 0664u, created}, {"plain", 0640u, {}}}) {
        SCOPED_TRACE(folder);
        NewFileAccess access;
        ASSERT_EQ(new_file_access(open_folder((dir / folder).c_str()).get(), access), 0);
        EXPECT_EQ(access.mode, mode);
        EXPECT_EQ(access.extended, extended);
    }
    ::umask(old);
}

// A sandbox whose filter refuses getxattrat(2), with any errno (EPERM, as
// a filter answers a call it does not know; ENOSYS, as a system without it
// does; EACCES, EINVAL, "not supported"): the folder's default list is read
// the next way, and a new file still gets what it gives. Each filter is set
// in a child of its own, for good.
TEST_F(FileAttributesTest, ADefaultListIsReadWhereAFilterRefusesGetxattrat) {
    const Entries named{{kUserObj, 7, kNoId}, {kUser, 6, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                        {kOther, 0, kNoId}};
    const std::string list = access_list::compose(named);
    std::filesystem::create_directory(dir / "listed");
    if (::setxattr((dir / "listed").c_str(), kDefaultListAttribute, list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access list: " << std::strerror(errno);
    const ExtendedAttributes created{
        {kAccessListAttribute, access_list::compose(*access_list::at_creation(named, 0666).list)}};
    for (int refusal : {EPERM, ENOSYS, EACCES, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(std::strerror(refusal));
        UniqueFd folder = open_folder((dir / "listed").c_str());
        ASSERT_GE(folder.get(), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sock_filter refuse[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 0, 1),  // getxattrat
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog filter{static_cast<unsigned short>(std::size(refuse)), refuse};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
                ::_exit(2);
            std::string value;
            if (read_default_access_list(folder.get(), value) != 0 || value != list) ::_exit(3);
            NewFileAccess access;
            if (new_file_access(folder.get(), access) != 0 || access.mode != 0660 || access.extended != created)
                ::_exit(4);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(KeptExtendedAttributes, AreTheAccessListAndTheUsers) {
    for (auto [name, kept] : {std::pair{"user.origin", true}, {"user.", true}, {"system.posix_acl_access", true},
                              {"system.posix_acl_default", false}, {"security.selinux", false},
                              {"trusted.x", false}, {"usr.x", false}})
        EXPECT_EQ(kept_extended_attribute(name), kept) << name;
}

}  // namespace
}  // namespace corvane
