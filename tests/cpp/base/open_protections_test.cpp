#include "base/open_protections.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_failures.h"
#include "temp_dir_testing.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class OpenProtectionsTest : public corvane::testing::TempDirTest {};

// The switches as a directory of them gives them: each read where it can
// be, at its strictest where its file gives nothing for a reason of its own;
// no answer when reading runs out.
TEST_F(OpenProtectionsTest, SwitchesAreReadOrTakenAtTheirStrictest) {
    std::ofstream(dir / "protected_symlinks") << "0\n";
    std::ofstream(dir / "protected_fifos") << "1\n";
    std::ofstream(dir / "protected_regular") << "no number\n";
    struct Case {
        const char* name;
        std::string dir;
        bool descriptor_free;
        int err;
        OpenProtections got;
    };
    const std::string eio_skip = corvane::testing::eio_file_unavailable();
    fs::create_directory(dir / "eio");
    fs::create_symlink(corvane::testing::kEioFile, dir / "eio" / "protected_symlinks");
    const Case cases[] = {
        {"a directory of them", dir.string(), true, 0, {0, 1, 2}},
        {"none there (no /proc)", (dir / "missing").string(), true, 0, {1, 2, 2}},
        {"no descriptor free", "/proc/sys/fs", false, EMFILE, {}},
        {"a failing device", (dir / "eio").string(), true, EIO, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == EIO && !eio_skip.empty()) continue;
        OpenProtections p;
        int err;
        if (c.descriptor_free) {
            err = read_open_protections(p, c.dir.c_str());
        } else {
            corvane::testing::FreeDescriptors none(0);
            err = read_open_protections(p, c.dir.c_str());
        }
        EXPECT_EQ(err, c.err);
        if (err == 0) {
            EXPECT_EQ(p.symlinks, c.got.symlinks);
            EXPECT_EQ(p.fifos, c.got.fifos);
            EXPECT_EQ(p.regular, c.got.regular);
        }
    }
}

}  // namespace
}  // namespace corvane
