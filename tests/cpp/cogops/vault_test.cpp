// The vault tree on disk: creation, belief writes and reads, the markdown
// walk, and stale marking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cogops/cogops.h"
#include "file_failures.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;

TEST_F(VaultTest, EnsureVaultCreatesTheTreeOnce) {
    std::string vault = (root / "new" / "vault").string();
    ensure_vault(vault);
    for (const char* dir : {"beliefs", "verification", "actions", "evolution/skills", "media"})
        EXPECT_TRUE(fs::is_directory(fs::path(vault) / dir)) << dir;
    fs::path registry = fs::path(vault) / "evolution" / "registry.md";
    EXPECT_EQ(slurp(registry), "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n");
    EXPECT_EQ(fs::file_size(registry), 76u);
    // An edited registry is never overwritten.
    spit(registry, "edited");
    ensure_vault(vault);
    EXPECT_EQ(slurp(registry), "edited");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(fs::path(vault) / "evolution"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(VaultTest, EnsureVaultUnderAFileCreatesNothingAndDoesNotFail) {
    spit(root / "file", "x");
    ensure_vault((root / "file" / "vault").string());
    EXPECT_EQ(slurp(root / "file"), "x");
    auto w = write_belief_artifact((root / "file" / "vault").string(), belief("e", "c0000001", "verified"));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.text, "Not a directory");
}

// Directories made for a call: missing parents made, what exists left
// alone, an ordinary failure ignored; all made removed again unless kept,
// but for one that is no longer empty.
TEST_F(VaultTest, MadeDirectoriesAreRemovedUnlessKept) {
    spit(root / "file", "x");
    fs::create_directories(root / "old");
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> made;  // below root, as the call leaves them
    };
    const std::string abs = root.string();
    const Case cases[] = {
        {"relative, with parents", "a/b/c", {"a", "a/b", "a/b/c"}},
        {"absolute, slashes doubled and trailing", abs + "//a//b/", {"a", "a/b"}},
        {"under one that exists", "old/d", {"old/d"}},
        {"through ..", "a/../e/f", {"a", "e", "e/f"}},
        {"one that exists", "old", {}},
        {"a file", "file", {}},
        {"under a file", "file/g", {}},
        {"the root", "/", {}},
        {"nothing", "", {}},
    };
    auto below_root = [&] {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && it->path().filename() != "old") found.push_back(fs::relative(it->path(), root));
        std::sort(found.begin(), found.end());
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            MadeDirectories made;
            made.make(c.path);
            EXPECT_EQ(below_root(), c.made);
        }
        EXPECT_EQ(below_root(), std::vector<std::string>{});
        {
            MadeDirectories made;
            made.make(c.path);
            made.keep();
        }
        EXPECT_EQ(below_root(), c.made);
        for (auto it = c.made.rbegin(); it != c.made.rend(); ++it) fs::remove(root / *it);
    }
    EXPECT_TRUE(fs::is_directory(root / "old"));
    EXPECT_EQ(slurp(root / "file"), "x");
    // A directory that gained a file meanwhile stays, and so do its parents.
    {
        MadeDirectories made;
        made.make("h/i");
        spit(root / "h" / "i" / "kept", "y");
    }
    EXPECT_EQ(slurp(root / "h" / "i" / "kept"), "y");
}

// Directories are made in the folder opened above each one, and removed
// there: a link on the path re-pointed meanwhile changes neither. The
// folder returned is the one made; a path given from a folder's descriptor
// is made there, and named in full in errors.
TEST_F(VaultTest, MadeDirectoriesStayInTheFolderTheyWereMadeIn) {
    fs::create_directories(root / "mine");
    fs::create_directories(root / "theirs");
    fs::create_directory_symlink("mine", root / "link");
    auto repoint = [&](const char* to) {
        fs::remove(root / "link");
        fs::create_directory_symlink(to, root / "link");
    };
    {
        MadeDirectories made;
        UniqueFd made_dir = made.make("link/a/b");
        ASSERT_GE(made_dir.get(), 0);
        repoint("theirs");
        UniqueFd tests = made.make("link/a/b/tests", made_dir.get(), std::string("link/a/b/").size());
        ASSERT_GE(tests.get(), 0);
        EXPECT_TRUE(fs::is_directory(root / "mine" / "a" / "b" / "tests"));
        EXPECT_FALSE(fs::exists(root / "theirs" / "a"));
        // Their own directories of the same names stay.
        fs::create_directories(root / "theirs" / "a" / "b" / "tests");
    }
    EXPECT_TRUE(fs::is_empty(root / "mine"));
    EXPECT_TRUE(fs::is_directory(root / "theirs" / "a" / "b" / "tests"));
    // A directory that cannot be made gives -1 and the making's error; one
    // under a file, the open's error; failed_at() names the one that failed.
    spit(root / "file", "x");
    MadeDirectories made;
    EXPECT_EQ(made.make("file/x").get(), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(made.failed_at(), "file");
    if (::geteuid() != 0) {  // permissions bind everyone but root
        fs::create_directories(root / "shut");
        fs::permissions(root / "shut", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(made.make("shut/x/y").get(), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(made.failed_at(), "shut/x");
        fs::permissions(root / "shut", fs::perms::owner_all);
    }
    EXPECT_GE(made.make("shut/z").get(), 0);
    EXPECT_EQ(made.failed_at(), "");
}

// A new file's mode is read with a descriptor: without one free, the write
// fails and makes nothing, rather than guess the mode. So does a write over
// a file found at the name, which is judged (and its attributes read)
// through a descriptor of that very file. A file replaced that the caller
// judged itself keeps the mode given and needs none.
TEST_F(VaultTest, AWriteWithoutADescriptorForTheModeOrTheJudgingFails) {
    fs::create_directories(root / "d");
    const mode_t mask = ::umask(077);
    struct Case {
        const char* name;
        bool there;                           // a file at the name before, mode 0604
        std::optional<ReplacedFile> replaced;  // given to commit
        mode_t mode;                          // the file's after, 0: not written
    };
    const Case cases[] = {
        {"a new file", false, std::nullopt, 0},
        {"replacing a file, its mode given", true, ReplacedFile{0640, ::geteuid(), ::getegid()}, 0640},
        {"replacing a file found at the name", true, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.there) {
            spit(root / "d" / "f", "before");
            ::chmod((root / "d" / "f").c_str(), 0604);
        }
        WholeFileWrite w(root / "d", "f");
        ASSERT_FALSE(w.write("after"));
        std::optional<std::string> error;
        {
            corvane::testing::FreeDescriptors none(0);
            error = w.commit(c.replaced);
        }
        struct stat st {};
        if (c.mode != 0) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(slurp(root / "d" / "f"), "after");
            ASSERT_EQ(::stat((root / "d" / "f").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        } else {
            EXPECT_EQ(error, std::optional<std::string>(std::strerror(EMFILE)));
            EXPECT_EQ(fs::exists(root / "d" / "f"), c.there);
            if (c.there) {
                EXPECT_EQ(slurp(root / "d" / "f"), "before");
                ASSERT_EQ(::stat((root / "d" / "f").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0604u);
            }
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "d"), fs::directory_iterator()), c.there || c.mode != 0);
        fs::remove(root / "d" / "f");
    }
    ::umask(mask);
}

// The vault's own folders are opened with no link followed: a link found
// among them, there before or put in place of one just made, is not gone
// through (ELOOP), link_found() names it and nothing is made where it
// leads. The names before them (the vault's root) follow links.
TEST_F(VaultTest, MadeDirectoriesNeverGoThroughALinkAmongTheVaultsOwnFolders) {
    fs::create_directories(root / "real" / "v");
    fs::create_directories(root / "other");
    fs::create_directory_symlink("real", root / "root-link");
    fs::create_directory_symlink(root / "other", root / "real" / "v" / "evolution");
    const std::string path = (root / "root-link" / "v" / "evolution" / "skills" / "x").string();
    const size_t own_from = path.find("/evolution") + 1;
    MadeDirectories made;
    EXPECT_EQ(made.make(path, AT_FDCWD, 0, own_from).get(), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(made.link_found(), (root / "root-link" / "v" / "evolution").string());
    EXPECT_TRUE(fs::is_empty(root / "other"));
    // A file there is no link: passed over as before.
    fs::remove(root / "real" / "v" / "evolution");
    spit(root / "real" / "v" / "evolution", "x");
    EXPECT_EQ(made.make(path, AT_FDCWD, 0, own_from).get(), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(made.link_found(), "");
    // Where the names are not the vault's own, the link is followed.
    fs::remove(root / "real" / "v" / "evolution");
    fs::create_directory_symlink(root / "other", root / "real" / "v" / "evolution");
    EXPECT_GE(made.make(path).get(), 0);
    EXPECT_TRUE(fs::is_directory(root / "other" / "skills" / "x"));
}

// Directories made in one folder hold one descriptor of it, however many
// are made there, until they are kept or removed.
TEST_F(VaultTest, DirectoriesMadeInOneFolderHoldOneDescriptorOfIt) {
    auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    {
        MadeDirectories made;
        for (const char* name : {"a", "b", "c", "d/e", "d/f"}) EXPECT_GE(made.make((root / name).string()).get(), 0);
        EXPECT_EQ(open_descriptors() - before, 2);  // root's, d's
        made.keep();
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_TRUE(fs::is_directory(root / "d" / "f"));
}

// Setting up a vault with few descriptors to spare makes it whole, its
// registry too, or raises and leaves nothing it made: never a vault without
// its registry, which no later call would make again.
TEST_F(VaultTest, ASetupShortOfDescriptorsMakesTheVaultWholeOrNothing) {
    bool whole_before = false;
    for (int free = 0; free <= 12; ++free) {
        SCOPED_TRACE(free);
        const fs::path top = root / ("v" + std::to_string(free)), vault = top / "vault";
        std::exception_ptr thrown;
        {
            corvane::testing::FreeDescriptors limit(free);
            thrown = corvane::testing::thrown_by([&] { ensure_vault(vault.string()); });
        }
        if (thrown) {
            EXPECT_FALSE(whole_before);  // more descriptors never do worse
            EXPECT_FALSE(fs::exists(top));
            try {
                std::rethrow_exception(thrown);
            } catch (const IOError& e) {
                EXPECT_EQ(e.os_error(), EMFILE) << e.what();
            }
        } else {
            whole_before = true;
            for (const char* dir : {"beliefs", "verification", "actions", "evolution/skills", "media"})
                EXPECT_TRUE(fs::is_directory(vault / dir)) << dir;
            EXPECT_EQ(slurp(vault / "evolution" / "registry.md"), std::string(kRegistryHead));
        }
    }
    EXPECT_TRUE(whole_before);
}

TEST_F(VaultTest, WriteAndReadBack) {
    BeliefArtifact b = belief("x::y/z", "18f11d878d0ca171132d6d71", "verified", 0.456);
    b.sources = {"a.py:1"};
    auto w = write_belief_artifact(vault, b);
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_EQ(w.text, vault + "/beliefs/x_y_z_132d6d71.md");
    std::string text = slurp(w.text);
    EXPECT_TRUE(text.starts_with("---\nclaim_id: 18f11d878d0ca171132d6d71\nentity: x::y/z\n")) << text;
    auto all = read_all_beliefs(vault);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].entity, "x::y/z");
    EXPECT_EQ(all[0].confidence, 0.46);
    EXPECT_EQ(all[0].sources, b.sources);
}

TEST_F(VaultTest, BeliefsOfOneEntityWrittenInOneWindowKeepTheirOwnFiles) {
    // Claim ids of one 4.29-second window share their first 8 digits.
    write_belief_artifact(vault, belief("e", "18f11d878d0ca171132d6d71", "verified"));
    write_belief_artifact(vault, belief("e", "18f11d878d0ca17213a0f1c2", "stale"));
    EXPECT_EQ(read_all_beliefs(vault).size(), 2u);
}

TEST_F(VaultTest, EntityNamesStayInsideTheBeliefsDirectory) {
    for (std::string_view entity : {"../../outside", "/etc/passwd", "a/../../b", "..", "/"}) {
        auto w = write_belief_artifact(vault, belief(entity, "0000000000000001", "verified"));
        ASSERT_TRUE(w.ok) << entity << ": " << w.text;
        EXPECT_EQ(fs::path(w.text).parent_path(), fs::path(vault) / "beliefs") << entity;
    }
    EXPECT_EQ(read_all_beliefs(vault).size(), 5u);
    EXPECT_FALSE(fs::exists(root / "outside_00000001.md"));
    // A NUL cannot be part of a file name: the write fails and nothing appears.
    auto w = write_belief_artifact(vault, belief(std::string_view("a\0b", 3), "0000000000000002", "verified"));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.text, "file name contains a NUL character");
    EXPECT_FALSE(fs::exists(fs::path(vault) / "beliefs" / "a"));
    EXPECT_EQ(read_all_beliefs(vault).size(), 5u);
    EXPECT_FALSE(write_belief_artifact(std::string_view("v\0x", 3), belief("e", "1", "verified")).ok);
    EXPECT_FALSE(fs::exists("v"));
}

// Lowers the largest file this process may write, so that writes fail
// part-way (also for root, whom permissions do not stop).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

void expect_no_temporary_files(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(VaultTest, AFailedWriteKeepsTheOldFileWhole) {
    BeliefArtifact b = belief("e", "0000000000000001", "verified");
    auto first = write_belief_artifact(vault, b);
    ASSERT_TRUE(first.ok);
    std::string before = slurp(first.text);
    b.body = std::string(4096, 'x');
    {
        FileSizeLimit limit(100);
        auto w = write_belief_artifact(vault, b);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.text, "File too large");
    }
    EXPECT_EQ(slurp(first.text), before);
    expect_no_temporary_files(fs::path(vault) / "beliefs");
    // A directory in the way of the rename fails the same way.
    fs::create_directories(fs::path(vault) / "beliefs" / "d_00000001.md" / "inner");
    EXPECT_FALSE(write_belief_artifact(vault, belief("d", "0000000000000001", "verified")).ok);
    expect_no_temporary_files(fs::path(vault) / "beliefs");
}

// A rewrite replaces only the file it read or judged: where another writer
// that takes no lock put something else at the name meanwhile (after the
// read, or after prepare judged it), the write fails and leaves what is
// there alone. A symbolic link at the name is replaced itself, never gone
// through; a directory there is refused before the rename.
TEST_F(VaultTest, ARewriteReplacesOnlyTheFileItReadOrJudged) {
    const fs::path d = root / "d";
    struct Case {
        const char* name;
        bool there;       // a file "f" holding "old" at the start
        bool read;        // the write reads it first
        int change_at;    // 0: none; 1: before prepare; 2: before the rename
        const char* change;  // what then stands at the name: "file", "nothing", "link"
        std::optional<std::string> error;
    };
    const std::string changed = "changed by another writer meanwhile";
    const Case cases[] = {
        {"read, untouched", true, true, 0, "", std::nullopt},
        {"read, replaced before prepare", true, true, 1, "file", changed},
        {"read, removed before prepare", true, true, 1, "nothing", changed},
        {"read, replaced before the rename", true, true, 2, "file", changed},
        {"judged, replaced before the rename", true, false, 2, "file", changed},
        {"nothing judged, a file made before the rename", false, false, 2, "file", changed},
        {"a link judged, replaced by a file before the rename", false, false, 2, "link-then-file", changed},
        {"a directory at the name", false, false, 1, "directory", std::strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d);
        fs::create_directories(d);
        if (c.there) spit(d / "f", "old");
        if (std::string_view(c.change) == "link-then-file") fs::create_symlink("elsewhere", d / "f");
        auto change = [&](int at) {
            if (at != c.change_at) return;
            std::string_view what = c.change;
            fs::remove_all(d / "f");
            if (what == "file" || what == "link-then-file") spit(d / "f", "theirs");
            if (what == "directory") fs::create_directories(d / "f");
        };
        WholeFileWrite w(d, "f");
        if (c.read) {
            ReplacedText text = w.read_replaced(d / "f");
            ASSERT_EQ(text.text, std::optional<std::string>("old"));
        }
        ASSERT_EQ(w.write("new"), std::nullopt);
        change(1);
        std::optional<std::string> error = w.prepare();
        if (!error) {
            change(2);
            error = w.rename();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(w.error_number(), !c.error ? 0 : *c.error == changed ? EAGAIN : EISDIR);
        const std::string_view what = c.change;
        if (!c.error)
            EXPECT_EQ(slurp(d / "f"), "new");
        else if (what == "file" || what == "link-then-file")
            EXPECT_EQ(slurp(d / "f"), "theirs");
        else if (what == "nothing")
            EXPECT_FALSE(fs::exists(d / "f"));
        expect_no_temporary_files(d);
    }
    // A link at the name is replaced, and what it points to left alone.
    spit(root / "target", "kept");
    fs::remove_all(d / "f");
    fs::create_symlink(root / "target", d / "f");
    EXPECT_EQ(WholeFileWrite(d, "f").replace_with("new"), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(d / "f"));
    EXPECT_EQ(slurp(d / "f"), "new");
    EXPECT_EQ(slurp(root / "target"), "kept");
}

// A temporary file that a killed writer left, taken over by the next one,
// carries what that writer's prepare gave it: a user attribute, an access
// list that lets another user in once the mode's group bits are its mask.
// The file written carries none of it, over a file without attributes as
// where none stood.
TEST_F(VaultTest, ATakenOverTemporaryFileLeavesNoStrayAttribute) {
    using namespace access_list;
    const fs::path d = root / "d", tmp = d / ".f.tmp";
    fs::create_directories(d);
    const std::string acl = compose({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 0, kNoId}, {kMask, 0, kNoId},
                                     {kOther, 0, kNoId}});
    const mode_t mask = ::umask(022);
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "over a file" : "where none stood");
        if (there) {
            spit(d / "f", "old");
            ::chmod((d / "f").c_str(), 0640);
        }
        spit(tmp, "left over");
        if (::setxattr(tmp.c_str(), "user.stray", "x", 1, 0) != 0 ||
            ::setxattr(tmp.c_str(), kAccessListAttribute, acl.data(), acl.size(), 0) != 0) {
            ::umask(mask);
            GTEST_SKIP() << "this file system keeps no access list or user attribute: " << std::strerror(errno);
        }
        ::chmod(tmp.c_str(), 0600);
        // Held open, so that a new file cannot get its inode number.
        UniqueFd held(::open(tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat planted {}, st {};
        ASSERT_EQ(::fstat(held.get(), &planted), 0);
        EXPECT_EQ(WholeFileWrite(d, "f").replace_with("new"), std::nullopt);
        ASSERT_EQ(::lstat((d / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, planted.st_ino);  // taken over
        EXPECT_EQ(slurp(d / "f"), "new");
        EXPECT_EQ(::listxattr((d / "f").c_str(), nullptr, 0), 0);
        EXPECT_EQ(st.st_mode & 07777, there ? 0640u : 0644u);
        fs::remove(d / "f");
    }
    ::umask(mask);
}

TEST_F(VaultTest, ReadingWalksSubdirectoriesAndSkipsTheRest) {
    fs::path beliefs = fs::path(vault) / "beliefs";
    fs::create_directories(beliefs / "sub" / "deeper");
    std::string good = format_belief_file(belief("e", "c1", "verified"), "T");
    spit(beliefs / "sub" / "deeper" / "a.md", good);
    spit(beliefs / "upper.MD", good);
    spit(beliefs / "long.markdown", good);
    spit(beliefs / ".md", good);
    spit(beliefs / "bad_utf8.md", good + "\xff");
    spit(beliefs / "no_claim.md", "---\nentity: e\n---\n");
    fs::create_directories(beliefs / "dir.md");
    ASSERT_EQ(::mkfifo((beliefs / "fifo.md").c_str(), 0600), 0);
    // A link cycle is walked once.
    fs::create_directory_symlink("..", beliefs / "sub" / "loop");
    EXPECT_EQ(read_all_beliefs(vault).size(), 1u);
    std::vector<fs::path> files;
    collect_markdown_files(beliefs, files);
    // a.md, bad_utf8.md, no_claim.md; dir.md is a directory and fifo.md not a regular file.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(read_all_beliefs((root / "missing").string()).empty());
}

TEST_F(VaultTest, RefreshMarksFrontMatterStatusOnly) {
    fs::path beliefs = fs::path(vault) / "beliefs";
    BeliefArtifact b = belief("Lib::core", "0000000000000001", "verified");
    b.body = "status: verified stays in the body";
    b.sources = {"status: inferred"};
    ASSERT_TRUE(write_belief_artifact(vault, b).ok);
    write_belief_artifact(vault, belief("libz", "0000000000000002", "stale"));
    write_belief_artifact(vault, belief("other", "0000000000000003", "inferred"));
    fs::create_directories(beliefs / "sub");
    spit(beliefs / "sub" / "lib_x.md", format_belief_file(belief("lib", "c9", "verified"), "T"));

    CogOpsEngine engine(vault);
    std::vector<std::string_view> changed = {"src/LIB.rs", "", "/", "docs/.."};
    auto r = engine.refresh_beliefs(changed);
    EXPECT_EQ(r.stale_marked, std::vector<std::string>{"lib_core_00000001"});
    std::string text = slurp(beliefs / "Lib_core_00000001.md");
    EXPECT_NE(text.find("\nstatus: stale\n"), std::string::npos);
    EXPECT_NE(text.find("  - status: inferred\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("status: verified stays in the body"));
    EXPECT_EQ(slurp(beliefs / "sub" / "lib_x.md").find("stale"), std::string::npos);  // not in a sub-directory
    // Already stale: not listed again.
    EXPECT_TRUE(engine.refresh_beliefs(changed).stale_marked.empty());
}

TEST_F(VaultTest, RefreshListsOnlyWrittenBeliefs) {
    fs::path beliefs = fs::path(vault) / "beliefs";
    write_belief_artifact(vault, belief("lib", "0000000000000001", "verified"));
    CogOpsEngine engine(vault);
    std::vector<std::string_view> changed = {"lib.py"};
    RefreshResult r;
    {
        FileSizeLimit limit(10);
        r = engine.refresh_beliefs(changed);
    }
    EXPECT_TRUE(r.stale_marked.empty());
    EXPECT_NE(slurp(beliefs / "lib_00000001.md").find("status: verified"), std::string::npos);
    expect_no_temporary_files(beliefs);
    EXPECT_EQ(engine.refresh_beliefs(changed).stale_marked, std::vector<std::string>{"lib_00000001"});
}

TEST(MarkStale, Rewrites) {
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    } cases[] = {
        {"---\nstatus: verified\n---\nb", "---\nstatus: stale\n---\nb"},
        {"---\r\n  status:inferred \r\n---", "---\r\n  status: stale \r\n---"},
        {"---\nstatus: stale\n---\nstatus: verified", std::nullopt},
        {"---\nstatus: Verified\n---", std::nullopt},
        {"---\nentity: status: verified\n---", std::nullopt},
        {"no front matter status: verified", std::nullopt},
        {"---\nstatus: verified", std::nullopt},
        {"---\nstatus: verified\nstatus: inferred\n---", "---\nstatus: stale\nstatus: stale\n---"},
    };
    for (const Case& c : cases) {
        auto got = mark_front_matter_stale(c.in);
        EXPECT_EQ(got, c.out ? std::optional<std::string>(std::string(*c.out)) : std::nullopt) << c.in;
    }
}

TEST(FileStem, Forms) {
    struct Case {
        std::string_view path, stem;
    } cases[] = {{"src/lib.rs", "lib"}, {"a.tar.gz", "a.tar"}, {".env", ".env"}, {"dir/", "dir"},
                 {"", ""},              {"/", ""},           {"..", ""},       {"x/.", ""},
                 {"noext", "noext"},    {"a.", "a"}};
    for (const Case& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
}

}  // namespace
}  // namespace corvane::cogops
