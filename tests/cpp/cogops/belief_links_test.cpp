// Symbolic links among the beliefs: a link is followed only where it is the
// process's filesystem user's or the owner's of the folder that holds it,
// and exactly the link judged is followed; the belief walk goes from folder
// to folder by descriptor, ends on link cycles and holds a bounded number
// of descriptors however deep the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/worker_pool.h"
#include "cogops/cogops.h"
#include "file_failures.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // another user, nobody
const bool kRoot = ::geteuid() == 0;

std::pair<dev_t, ino_t> identity(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

void link_as(const fs::path& to, const fs::path& link, uid_t owner) {
    fs::create_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// A folder "dir" holds a link to a directory ("d") and one to a belief file
// ("f"), made as the case says; each is opened by open_trusted_at, and
// reaches its target or is refused (ELOOP). The content of a link that
// leads on to another link is judged at its last name, in its own folder.
TEST_F(VaultTest, OpenTrustedFollowsOnlyTheLinksOfTheUserOrOfTheFoldersOwner) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        uid_t folder_owner, link_owner;
        uid_t next_owner;  // where not -1, the link leads to a second link of this owner, in "next"
        bool followed;
    };
    const uid_t none = static_cast<uid_t>(-1);
    const Case cases[] = {
        {"the process's own link", me, me, none, true},
        {"a link to the process's own link", me, me, me, true},
        {"another user's link", me, kOther, none, false},
        {"another user's link in a folder of theirs", kOther, kOther, none, true},
        {"the process's own link in another user's folder", kOther, me, none, true},
        {"a link to another user's link", me, me, kOther, false},
        {"another user's link to the process's own link", me, kOther, me, false},
    };
    bool skipped = false;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (!kRoot && (c.folder_owner != me || c.link_owner != me || (c.next_owner != none && c.next_owner != me))) {
            skipped = true;
            continue;
        }
        const fs::path at = root / ("case" + std::to_string(i)), dir = at / "dir", target = at / "target";
        fs::create_directories(dir);
        fs::create_directories(target);
        ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
        spit(target / "b.md", "the target");
        fs::path to_dir = target, to_file = target / "b.md";
        if (c.next_owner != none) {
            fs::create_directories(at / "next");
            link_as(target, at / "next" / "d", c.next_owner);
            link_as(target / "b.md", at / "next" / "f", c.next_owner);
            to_dir = "../next/d";  // relative to "dir"
            to_file = "../next/f";
        }
        link_as(to_dir, dir / "d", c.link_owner);
        link_as(to_file, dir / "f", c.link_owner);
        UniqueFd folder = open_folder(dir.c_str());
        ASSERT_GE(folder.get(), 0);
        bool refused = true;
        UniqueFd opened = open_trusted_at(folder.get(), "d", O_PATH | O_DIRECTORY, refused);
        if (c.followed) {
            ASSERT_GE(opened.get(), 0) << std::strerror(errno);
            EXPECT_EQ(identity(opened.get()), identity(target));
            EXPECT_FALSE(refused);
            EXPECT_EQ(read_belief_text(folder.get(), "f", "dir/f"), "the target");
        } else {
            EXPECT_EQ(opened.get(), -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_TRUE(refused);
            EXPECT_EQ(read_belief_text(folder.get(), "f", "dir/f"), std::nullopt);
        }
        // What is no link is opened as it is; a file is no directory.
        fs::create_directories(dir / "real");
        spit(dir / "real.md", "real");
        opened = open_trusted_at(folder.get(), "real", O_PATH | O_DIRECTORY, refused);
        ASSERT_GE(opened.get(), 0);
        EXPECT_EQ(identity(opened.get()), identity(dir / "real"));
        EXPECT_EQ(read_belief_text(folder.get(), "real.md", "dir/real.md"), "real");
        EXPECT_EQ(open_trusted_at(folder.get(), "real.md", O_PATH | O_DIRECTORY, refused).get(), -1);
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_FALSE(refused);
    }
    if (skipped) GTEST_SKIP() << "the links and folders of another user need root";
}

// A name that another user keeps turning from the process's own link into
// one of theirs and back: what is opened is always where the process's own
// link leads, or nothing (refused), never where theirs leads, as the link
// followed is the link judged.
TEST_F(VaultTest, OpenTrustedFollowsTheLinkItJudged) {
    if (!kRoot) GTEST_SKIP() << "another user's link needs root";
    fs::create_directories(root / "mine");
    fs::create_directories(root / "theirs");
    fs::create_directories(root / "dir");
    std::atomic<bool> stop = false;
    const std::string mine_path = (root / "mine").string(), theirs_path = (root / "theirs").string();
    const std::string copy = (root / "dir" / "copy").string(), name = (root / "dir" / "name").string();
    std::thread flipper([&] {
        // Each link is made beside the name and renamed over it.
        for (bool theirs = false; !stop; theirs = !theirs) {
            const uid_t owner = theirs ? kOther : ::geteuid();
            ::unlink(copy.c_str());
            if (::symlink((theirs ? theirs_path : mine_path).c_str(), copy.c_str()) == 0 &&
                ::lchown(copy.c_str(), owner, owner) == 0)
                ::rename(copy.c_str(), name.c_str());
        }
    });
    const auto mine = identity(root / "mine");
    UniqueFd folder = open_folder((root / "dir").c_str());
    size_t followed = 0, refused_count = 0, elsewhere = 0;
    // Until both outcomes came often (the flips met the opens at every step).
    for (int i = 0; i < 1000000 && (followed < 200 || refused_count < 200); ++i) {
        bool refused = false;
        UniqueFd opened = open_trusted_at(folder.get(), "name", O_PATH | O_DIRECTORY, refused);
        if (opened.get() < 0) {
            refused_count += refused;
        } else if (identity(opened.get()) == mine) {
            ++followed;
        } else {
            ++elsewhere;
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_GE(followed, 200u);
    EXPECT_GE(refused_count, 200u);
}

// Makes `name` in the folder open at `at` and opens it.
UniqueFd made_at(int at, const char* name) {
    EXPECT_EQ(::mkdirat(at, name, 0755), 0) << name;
    return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Removes the tree `name` in the folder open at `at`, however deep (its
// paths may pass PATH_MAX).
void remove_at(int at, const char* name) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(at, name, 0);
        return;
    }
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    for (const std::string& n : names) remove_at(::dirfd(d), n.c_str());
    ::closedir(d);
    ::unlinkat(at, name, AT_REMOVEDIR);
}

// Whether `first` is listed before `then` in the folder open at `at`.
bool listed_before(int at, const std::string& first, const std::string& then) {
    DIR* d = ::fdopendir(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string met;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name == first || e->d_name == then) {
            met = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return met == first;
}

// A chain of directories "d" deeper than a path can name, with a leaf
// folder and its belief at every level and a link back to the top at the
// bottom: the walk ends, finds every belief whose path is short enough to
// name it, each in the place its folder is listed, and holds few
// descriptors, letting go of the folders between and opening them again.
TEST_F(VaultTest, TheBeliefWalkOfADeepTreeHoldsFewDescriptors) {
    const fs::path beliefs = fs::path(vault) / "beliefs";
    fs::create_directories(beliefs);
    const size_t depth = (PATH_MAX - beliefs.native().size()) / 2 + 40;
    // The walk's order: a leaf listed before "d" comes before the levels
    // below it, one listed after comes after them.
    std::vector<std::string> before, after, entities_before, entities_after;
    {
        UniqueFd level = open_folder(beliefs.c_str());
        std::string path = beliefs.native();
        for (size_t i = 0; i < depth; ++i) {
            const std::string leaf = "e" + std::to_string(i);
            // Made in either order, for file systems that list in the
            // order of making.
            UniqueFd next, leaf_fd;
            if (i % 2 == 0) next = made_at(level.get(), "d");
            leaf_fd = made_at(level.get(), leaf.c_str());
            if (i % 2 == 1) next = made_at(level.get(), "d");
            int file = ::openat(leaf_fd.get(), "b.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write_all(file, format_belief_file(belief(leaf, "c1", "verified"), "T")), 0);
            ::close(file);
            if (path.size() + leaf.size() + 6 < PATH_MAX) {
                const bool first = listed_before(level.get(), leaf, "d");
                (first ? before : after).push_back(path + "/" + leaf + "/b.md");
                (first ? entities_before : entities_after).push_back(leaf);
            }
            path += "/d";
            level = std::move(next);
        }
        ASSERT_EQ(::symlinkat(beliefs.c_str(), level.get(), "loop"), 0);
    }
    // Both orders occur, so the walk comes back to folders it let go.
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    std::vector<std::string> expected = before, expected_entities = entities_before;
    expected.insert(expected.end(), after.rbegin(), after.rend());
    expected_entities.insert(expected_entities.end(), entities_after.rbegin(), entities_after.rend());
    std::vector<fs::path> found;
    std::vector<BeliefArtifact> read;
    {
        // The walk's bound with two batches' (the one read, the next one
        // walked meanwhile), and the readers' one each.
        corvane::testing::FreeDescriptors few(10 + static_cast<int>(depth / 32 + 2 * kWalkBatchFolders) +
                                              static_cast<int>(worker_pool::size()) + 1);
        collect_markdown_files(beliefs, found);
        read = read_all_beliefs(vault);
    }
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), expected);
    std::vector<std::string> entities;
    for (const BeliefArtifact& b : read) entities.push_back(b.entity);
    EXPECT_EQ(entities, expected_entities);
    UniqueFd top = open_folder(beliefs.c_str());
    remove_at(top.get(), "d");
}

// The markdown files below `dir` as a plain walk by path finds them: depth
// first, in listing order, links followed (the test's trees hold no cycle).
void walk_by_path(const fs::path& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
        if (fs::is_directory(dir / n)) walk_by_path(dir / n, out);
        else if (n.ends_with(".md")) out.push_back((dir / n).string());
    }
}

// A chain c0/c1/.../c11 below "beliefs" (c1 a link of the process's own to
// a folder elsewhere, where the case says), each folder holding beliefs
// listed before and after the next, the deepest more than a batch holds:
// a batch ends inside it, while the folders more than 8 levels up are let
// go. The walk hands out every belief in the order of a walk by path, its
// batches ending inside folders and spanning them; where c2 is moved away
// then, the walk comes back past it: the rest of c2 and c3 (let go) is
// passed over, the rest of the folders below (held) and of those above is
// walked. So it is where another user puts a folder of theirs at c2's name
// then, or a link of theirs to where c2 went: the walk does not go on in a
// folder other than the one it listed, nor through another user's link.
TEST_F(VaultTest, TheBeliefWalkComesBackToTheFoldersItLetGo) {
    struct Case {
        const char* name;
        bool link, move;
        const char* put = nullptr;  // at c2's name once it is moved: another user's "folder" or "link"
    };
    const Case cases[] = {
        {"folders", false, false},
        {"through a link", true, false},
        {"c2 moved away", false, true},
        {"c2 moved away, through a link", true, true},
        {"c2 moved away, another user's folder put in its place", false, true, "folder"},
        {"c2 moved away, another user's link to it put in its place", false, true, "link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.put != nullptr && !kRoot) continue;  // another user's folder or link needs root
        const fs::path beliefs = fs::path(vault) / "beliefs";
        fs::remove_all(root / "elsewhere");
        fs::remove_all(vault);
        fs::create_directories(beliefs);
        std::vector<fs::path> levels = {beliefs};
        for (int i = 0; i < 12; ++i) {
            const fs::path next = levels.back() / ("c" + std::to_string(i));
            if (i == 1 && c.link) {
                fs::create_directories(root / "elsewhere");
                fs::create_directory_symlink(root / "elsewhere", next);
            } else {
                fs::create_directories(next);
            }
            levels.push_back(next);
        }
        // A belief whose entity is its path below "beliefs".
        auto put = [&](const fs::path& file) {
            spit(file, format_belief_file(belief(file.lexically_relative(beliefs).string(), "c1", "verified"), "T"));
        };
        for (size_t i = 0; i + 1 < levels.size(); ++i) {
            UniqueFd at = open_folder(levels[i].c_str());
            const std::string next = levels[i + 1].filename().string();
            // At least four, and until one is listed after the next folder.
            std::vector<std::string> made;
            auto after = [&](const std::string& name) { return listed_before(at.get(), next, name); };
            while (made.size() < 4 || (made.size() < 200 && std::none_of(made.begin(), made.end(), after))) {
                made.push_back("b" + std::to_string(made.size()) + ".md");
                put(levels[i] / made.back());
            }
        }
        for (size_t k = 0; k < kWalkBatchFiles + 40; ++k) put(levels.back() / ("d" + std::to_string(k) + ".md"));
        std::vector<std::string> expected;
        walk_by_path(beliefs, expected);

        const std::vector<std::string> all = expected;
        std::vector<std::string> handed;
        size_t moved_at = std::string::npos, deepest = 0;
        MarkdownWalk walk(UniqueFd(::open(beliefs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), beliefs.string());
        for (;;) {
            const MarkdownBatch batch = walk.next();
            if (batch.files.empty()) break;
            for (const MarkdownFile& f : batch.files) {
                handed.push_back(f.entry.path);
                deepest += fs::path(f.entry.path).parent_path() == levels.back();
            }
            // The walk is inside the deepest folder.
            if (c.move && moved_at == std::string::npos && deepest > 0 && deepest < kWalkBatchFiles + 40) {
                moved_at = handed.size();
                fs::rename(levels[3], levels[2] / "aside");
                if (c.put != nullptr && std::string_view(c.put) == "folder") {
                    fs::create_directory(levels[3]);
                    ASSERT_EQ(::chown(levels[3].c_str(), kOther, kOther), 0);
                } else if (c.put != nullptr) {
                    link_as(levels[2] / "aside", levels[3], kOther);
                }
            }
        }
        if (c.move) {
            ASSERT_NE(moved_at, std::string::npos);
            // What was left of c2 and c3 once they were let go.
            std::erase_if(expected, [&, i = size_t{0}](const std::string& path) mutable {
                const fs::path folder = fs::path(path).parent_path();
                return i++ >= moved_at && (folder == levels[3] || folder == levels[4]);
            });
            EXPECT_LT(expected.size(), all.size());
        }
        EXPECT_EQ(handed, expected);
        if (!c.move) {
            std::vector<std::string> entities;
            for (const BeliefArtifact& b : read_all_beliefs(vault)) entities.push_back((beliefs / b.entity).string());
            EXPECT_EQ(entities, expected);
        }
    }
}

}  // namespace
}  // namespace corvane::cogops
