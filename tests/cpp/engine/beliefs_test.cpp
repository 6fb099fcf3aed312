#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "allocation_failure.h"
#include "engine/engine.h"
#include "file_failures.h"
#include "temp_dir_testing.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

TEST(Beliefs, KeyFromStem) {
    struct Case {
        const char* stem;
        const char* key;
    } cases[] = {
        {"auth_service_1a2b3c4d", "auth_service"}, {"auth_service_1a2b3c4", "auth_service_1a2b3c4"},
        {"auth_service_1a2b3c4z", "auth_service_1a2b3c4z"}, {"report_ABCDEF0123", "report"},
        {"nohexsuffix", "nohexsuffix"}, {"knapsack_sds_18a33f4c", "knapsack_sds"}, {"notes_v2", "notes_v2"},
        {"_0a1b2c3d", ""}, {"a_0a1b2c3d_x", "a_0a1b2c3d_x"},  // only the last "_" counts
    };
    for (const Case& c : cases) EXPECT_EQ(belief_key_from_stem(c.stem), c.key) << c.stem;
    EXPECT_TRUE(is_hex_suffix(""));
    EXPECT_TRUE(is_hex_suffix("09afAF"));
    EXPECT_FALSE(is_hex_suffix("0g"));
    EXPECT_FALSE(is_hex_suffix("\u0661\u0662"));  // non-ASCII digits
}

TEST(Beliefs, Body) {
    struct Case {
        const char* text;
        const char* body;
    } cases[] = {
        {"---\ntitle: x\n---\n\n  Summary text.  \n", "Summary text."},
        {"---\ntitle: x\n---\n", ""},
        {"no front matter  \n", "no front matter  \n"},
        {"   \n", "   \n"},
        {"---\nunclosed front matter\n", "---\nunclosed front matter\n"},
        {"---", "---"},
        {"-----", "-----"},  // the second "---" must start after the first three bytes
        {"------", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(belief_body(c.text), c.body) << c.text;
}

class VaultTest : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        engine_ = make_engine_with_instance({}, 1);
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::string add(const std::string& source, const std::string& content) {
        return ingest(engine_, content, source, 0, false).fragment_id;
    }
    const ContextFragment& fragment(const std::string& id) { return *engine_.fragments.find(id); }
    uint64_t load() { return load_vault_beliefs(engine_, dir.string()); }

    CorvaneEngine engine_;
};

TEST_F(VaultTest, AttachesByStemKey) {
    std::string ingest_rs = add("src/ingest.rs", "fn ingest() {}");
    std::string ingest_test = add("src/ingest_test.rs", "fn ingest_test() {}");
    std::string other = add("lib/other.rs", "fn other() {}");
    write("ingest_0a1b2c3d.md", "---\ntitle: x\n---\n\n  Summary text.  \n");
    write("other_0a1b2c3.md", "---\n---\nseven hex digits: no key match\n");
    EXPECT_EQ(load(), 1u);
    EXPECT_EQ(fragment(ingest_rs).belief_content, "Summary text.");
    EXPECT_EQ(fragment(ingest_rs).belief_token_count, 3u);
    EXPECT_FALSE(fragment(ingest_test).belief_content.has_value());
    EXPECT_FALSE(fragment(other).belief_content.has_value());
    // A second load attaches nothing new; set_belief replaces.
    EXPECT_EQ(load(), 0u);
    EXPECT_TRUE(set_belief(engine_, ingest_rs, "", 99));
    EXPECT_EQ(fragment(ingest_rs).belief_content, "");
    EXPECT_EQ(fragment(ingest_rs).belief_token_count, 99u);
    EXPECT_FALSE(set_belief(engine_, "no-such-id", "x", 1));
}

TEST_F(VaultTest, SkipsWhatIsNotABeliefFile) {
    std::string a = add("src/overview.py", "x = 1");
    std::string b = add("src/api.py", "y = 2");
    std::string c = add("src/readme.py", "z = 3");
    write("arch_overview.md", "arch");
    write("doc_api.md", "doc");
    write("readme.txt", "not markdown");
    write("readme.MD", "extension is case-sensitive");
    write("empty.md", "---\nx: 1\n---\n   \n");
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "readme.md") << "in a subdirectory";
    EXPECT_EQ(load(), 0u);
    EXPECT_FALSE(fragment(a).belief_content || fragment(b).belief_content || fragment(c).belief_content);
}

TEST_F(VaultTest, OnlyRegularFilesUpToOneMebibyte) {
    std::string small = add("src/small.py", "a = 1");
    std::string big = add("src/big.py", "b = 2");
    std::string linked = add("src/linked.py", "c = 3");
    std::string fifo = add("src/fifo.py", "d = 4");
    std::string dirlink = add("src/dirlink.py", "e = 5");
    write("small.md", std::string(1 << 20, 'x'));  // exactly 1 MiB: read
    write("big.md", std::string((1 << 20) + 1, 'x'));
    write("target.txt", "linked body");
    fs::create_symlink(dir / "target.txt", dir / "linked.md");
    ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
    fs::create_directories(dir / "d");
    fs::create_directory_symlink(dir / "d", dir / "dirlink.md");
    EXPECT_EQ(load(), 2u);
    EXPECT_EQ(fragment(small).belief_token_count, (1u << 20) / 4);
    EXPECT_FALSE(fragment(big).belief_content.has_value());
    EXPECT_EQ(fragment(linked).belief_content, "linked body");
    EXPECT_FALSE(fragment(fifo).belief_content.has_value());
    EXPECT_FALSE(fragment(dirlink).belief_content.has_value());
}

TEST_F(VaultTest, NotADirectoryAndInvalidText) {
    std::string a = add("src/a.py", "a = 1");
    write("a.md", "\xff\xfe not UTF-8");
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(load_vault_beliefs(engine_, (dir / "a.md").string()), 0u);
    EXPECT_EQ(load_vault_beliefs(engine_, (dir / "missing").string()), 0u);
    EXPECT_FALSE(fragment(a).belief_content.has_value());
}

TEST_F(VaultTest, RunningOutOrAFailedReadEndsTheCallBeforeAnyFragmentChanges) {
    std::string a = add("src/a.py", "a = 1");
    std::string z = add("src/z.py", "z = 1");
    write("a.md", "belief of a");
    write("z.md", "belief of z");
    std::exception_ptr thrown;
    {
        testing::FreeDescriptors none(0);
        thrown = testing::thrown_by([&] { load(); });
    }
    testing::expect_os_error(thrown, EMFILE, dir.string());
    if (testing::eio_file_unavailable().empty()) {
        fs::create_symlink(testing::kEioFile, dir / "m.md");
        testing::expect_os_error(testing::thrown_by([&] { load(); }), EIO, (dir / "m.md").string());
        fs::remove(dir / "m.md");
    }
    EXPECT_FALSE(fragment(a).belief_content || fragment(z).belief_content);
    EXPECT_EQ(load(), 2u);
}

TEST_F(VaultTest, AFailedAllocationAttachesNothing) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        std::string stem = "module_" + std::to_string(i);
        ids.push_back(add("src/" + stem + ".py", "x = " + std::to_string(i)));
        write(stem + "_0a1b2c3d.md", "---\nt: x\n---\nThe belief of " + stem + ", longer than a short string.");
    }
    auto attached = [&] {
        size_t n = 0;
        for (const std::string& id : ids) n += fragment(id).belief_content.has_value();
        return n;
    };
    uint64_t answered = 0;
    long failures = alloc_failure::sweep(
        [&] {
            for (const std::string& id : ids) {
                engine_.fragments.find(id)->belief_content.reset();
                engine_.fragments.find(id)->belief_token_count.reset();
            }
            answered = 0;
        },
        [&] { load_vault_beliefs(engine_, dir.string(), [&](uint64_t n) { answered = n; }); },
        [&](bool threw) {
            EXPECT_EQ(attached(), threw ? 0u : 4u);
            if (!threw) EXPECT_EQ(answered, 4u);
        });
    EXPECT_GT(failures, 10);
}

TEST_F(VaultTest, SameStemInSeveralDirectories) {
    std::string one = add("a/mod.rs", "mod one;");
    std::string two = add("b/mod.rs", "mod two;");
    std::string dotfile = add("conf/.bashrc", "export X=1");
    std::string none = add("src/..", "no file name");
    write("mod_deadbeef.md", "shared belief");
    write(".bashrc.md", "dot file belief");
    EXPECT_EQ(load(), 3u);
    EXPECT_EQ(fragment(one).belief_content, "shared belief");
    EXPECT_EQ(fragment(two).belief_content, "shared belief");
    EXPECT_EQ(fragment(dotfile).belief_content, "dot file belief");
    EXPECT_FALSE(fragment(none).belief_content.has_value());
}

}  // namespace
}  // namespace corvane::engine
