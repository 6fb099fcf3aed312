#include "base/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FixedTempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "temp-file-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(int fd, std::string_view text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

TEST_F(FixedTempFileTest, CommittedOrRemoved) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    {
        FixedTempFile f(tmp.string(), 0600);
        ASSERT_EQ(f.error(), 0);
        put(f.fd(), "abc");
        EXPECT_EQ(f.commit(target.c_str()), 0);
    }
    EXPECT_EQ(slurp(target), "abc");
    {
        FixedTempFile f(tmp.string(), 0600);  // dropped uncommitted: the target stays
        put(f.fd(), "partial");
    }
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
    // A directory where the temporary file goes cannot be removed first.
    fs::create_directory(tmp);
    fs::create_directory(tmp / "inside");
    FixedTempFile blocked(tmp.string(), 0600);
    EXPECT_NE(blocked.error(), 0);
    EXPECT_NE(blocked.commit(target.c_str()), 0);
    EXPECT_EQ(slurp(target), "abc");
}

TEST_F(FixedTempFileTest, AWriterWhoseFileWasReplacedLeavesTheOtherOne) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    FixedTempFile first(tmp.string(), 0600);
    put(first.fd(), "first");
    {
        FixedTempFile second(tmp.string(), 0600);  // another writer of the same target
        put(second.fd(), "second");
        EXPECT_EQ(first.commit(target.c_str()), EBUSY);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(second.commit(target.c_str()), 0);
    }
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

}  // namespace
}  // namespace corvane
