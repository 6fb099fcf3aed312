#include "base/file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "base/temp_file.h"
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
};

// An access list granting uid 2 read: u::rw, u:2:r, g::---, m::r, o::---.
std::string access_list() {
    std::string acl;
    auto put32 = [&](uint32_t v) { acl.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { acl.append(reinterpret_cast<const char*>(&v), 2); };
    put32(2);
    for (auto [tag, perm, id] : {std::tuple{1, 6, ~0u}, {2, 4, 2u}, {4, 0, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}}) {
        put16(static_cast<uint16_t>(tag));
        put16(static_cast<uint16_t>(perm));
        put32(id);
    }
    return acl;
}

// The access list and the user's attributes are read from the file and
// given to another; other namespaces are left out.
TEST_F(FileAttributesTest, TheAccessListAndUserAttributesGoFromOneFileToAnother) {
    UniqueFd from = make("from", 0600), to = make("to", 0600);
    const std::string acl = access_list();
    if (::fsetxattr(from.get(), "user.origin", "by hand", 7, 0) != 0 ||
        ::fsetxattr(from.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no access list or user attribute: " << std::strerror(errno);
    const bool trusted = ::fsetxattr(from.get(), "trusted.note", "x", 1, 0) == 0;  // root only

    ReplacedFile r;
    ASSERT_EQ(read_replaced_file(from.get(), r), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(from.get(), &st), 0);
    EXPECT_TRUE(r.is(st));
    EXPECT_EQ(r.mode, st.st_mode & 07777);
    EXPECT_EQ(r.extended.size(), 2u) << "trusted attribute " << (trusted ? "set" : "not set");
    ASSERT_EQ(set_extended_attributes(to.get(), r), 0);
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
    ASSERT_EQ(read_replaced_file(from.get(), r), 0);
    EXPECT_TRUE(r.extended.empty());
    EXPECT_EQ(r.mode, 0640u);
    EXPECT_EQ(r.uid, ::geteuid());
}

TEST(KeptExtendedAttributes, AreTheAccessListAndTheUsers) {
    for (auto [name, kept] : {std::pair{"user.origin", true}, {"user.", true}, {"system.posix_acl_access", true},
                              {"system.posix_acl_default", false}, {"security.selinux", false},
                              {"trusted.x", false}, {"usr.x", false}})
        EXPECT_EQ(kept_extended_attribute(name), kept) << name;
}

}  // namespace
}  // namespace corvane
