// Reads that fail: a path that cannot be read is passed over, while running
// out of descriptors or an I/O error ends every operation that reads the
// vault or a source tree, with nothing changed on disk or in the engine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "cogops/cogops.h"
#include "file_failures.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;
using corvane::testing::expect_os_error;
using corvane::testing::FreeDescriptors;
using corvane::testing::thrown_by;

class ReadFailureTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        engine.emplace(vault);
        beliefs = fs::path(vault) / "beliefs";
        for (auto [entity, id] : {std::pair{"alpha", "0000000000000001"}, {"beta", "0000000000000002"}})
            ASSERT_TRUE(write_belief_artifact(vault, belief(entity, id, "verified", 0.9)).ok);
        CreatedSkill s = engine->create_skill("cache", {});
        ASSERT_TRUE(s.ok);
        skill = fs::path(vault) / "evolution" / "skills" / s.skill_id;
        fs::create_directories(root / "src");
        spit(root / "src" / "alpha.py", "def alpha():\n    pass\n");
        spit(root / "src" / "gamma.py", "def gamma():\n    pass\n");
        fs::create_directories(root / "tree" / "docs");
        spit(root / "tree" / "README.md", "# Read me\n");
        spit(root / "tree" / "docs" / "guide.md", "# Guide\n");
        spit(root / "out.jsonl", "the export before");
    }

    // Every file below the test's root, by path: its bytes, or a link's target.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink())
                files[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                files[it->path().string()] = slurp(it->path());
            else
                files[it->path().string()] = "(directory)";
        }
        return files;
    }

    std::optional<CogOpsEngine> engine;
    fs::path beliefs, skill;
};

// Each operation, and a file it reads (relative to the test's root).
struct Operation {
    const char* name;
    std::function<void(CogOpsEngine&)> call;
    std::string reads;
};

std::vector<Operation> operations(const fs::path& skill) {
    static const std::vector<std::string_view> changed = {"alpha.py", "beta.py"};
    const std::string skill_md = "vault/evolution/skills/" + skill.filename().string() + "/SKILL.md";
    const std::string belief = "vault/beliefs/beta_00000002.md";
    return {
        {"vault_status", [](CogOpsEngine& e) { e.vault_status(); }, belief},
        {"verify_beliefs", [](CogOpsEngine& e) { e.verify_beliefs(); }, belief},
        {"route", [](CogOpsEngine& e) { e.route("how does alpha work", false, ""); }, belief},
        {"execute_flow", [](CogOpsEngine& e) { e.execute_flow("how does alpha work", "", false, ""); }, belief},
        {"vault_search", [](CogOpsEngine& e) { e.vault_search("alpha", 5); }, belief},
        {"blast_radius", [](CogOpsEngine& e) { e.blast_radius(changed); }, belief},
        {"process_change", [](CogOpsEngine& e) { e.process_change("+++ b/alpha.py\n+x\n", "fix", ""); }, belief},
        {"coverage_gaps", [](CogOpsEngine& e) { e.coverage_gaps("src"); }, belief},
        {"export_training_data", [](CogOpsEngine& e) { e.export_training_data("out.jsonl"); }, belief},
        // alpha is marked for the first changed file; beta is read for the second.
        {"refresh_beliefs", [](CogOpsEngine& e) { e.refresh_beliefs(changed); }, belief},
        {"compile_beliefs", [](CogOpsEngine& e) { e.compile_beliefs("src", 100); }, "src/gamma.py"},
        {"compile_docs", [](CogOpsEngine& e) { e.compile_docs("tree", 50); }, "tree/docs/guide.md"},
        {"list_skills", [](CogOpsEngine& e) { e.list_skills(); }, skill_md},
    };
}

TEST_F(ReadFailureTest, RunningOutOfDescriptorsChangesNothing) {
    for (const Operation& op : operations(skill)) {
        SCOPED_TRACE(op.name);
        auto before = snapshot();
        std::exception_ptr thrown;
        {
            FreeDescriptors none(0);
            thrown = thrown_by([&] { op.call(*engine); });
        }
        try {
            if (thrown) std::rethrow_exception(thrown);
            ADD_FAILURE() << "no error";
        } catch (const IOError& e) {
            EXPECT_EQ(e.os_error(), EMFILE) << e.what();
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(engine->routing_stats().empty());
    }
}

TEST_F(ReadFailureTest, AFileThatFailsToReadChangesNothing) {
    if (std::string why = corvane::testing::eio_file_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const Operation& op : operations(skill)) {
        SCOPED_TRACE(op.name);
        fs::path broken = root / op.reads;
        fs::path kept = broken.string() + ".kept";
        fs::rename(broken, kept);
        fs::create_symlink(corvane::testing::kEioFile, broken);
        auto before = snapshot();
        // Vault paths are named from the vault path, the others as given.
        std::string named = op.reads.starts_with("vault/") ? vault + op.reads.substr(5) : op.reads;
        expect_os_error(thrown_by([&] { op.call(*engine); }), EIO, named);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(engine->routing_stats().empty());
        fs::remove(broken);
        fs::rename(kept, broken);
    }
}

TEST_F(ReadFailureTest, UnreadableEntriesArePassedOver) {
    // Links leading nowhere and a link loop.
    fs::create_symlink("missing.md", beliefs / "dangling_00000003.md");
    fs::create_symlink("loop_00000004.md", beliefs / "loop_00000004.md");
    fs::create_symlink("missing", root / "src" / "dangling.py");
    EXPECT_EQ(engine->vault_status().total_beliefs, 2u);
    EXPECT_EQ(engine->coverage_gaps("src").size(), 1u);  // gamma
    std::vector<std::string_view> changed = {"dangling.py", "loop.py"};
    EXPECT_TRUE(engine->refresh_beliefs(changed).stale_marked.empty());
    if (::geteuid() != 0) {  // permissions bind everyone but root
        fs::permissions(beliefs / "alpha_00000001.md", fs::perms::none);
        EXPECT_EQ(engine->vault_status().total_beliefs, 1u);
    }
}

// One bound for every read of a vault file, and of the compilers' sources:
// a file past it is refused by its size (a sparse one costs nothing to
// refuse) with the reader's text, read as a file that cannot be read.
TEST_F(ReadFailureTest, AFilePastTheBoundIsNotRead) {
    const fs::path file = root / "big";
    const std::string past = "file is larger than " + std::to_string(kVaultFileLimit) + " bytes";
    UniqueFd folder = open_folder(root.c_str());
    ASSERT_GE(folder.get(), 0);
    for (uint64_t size : {uint64_t{kVaultFileLimit}, uint64_t{kVaultFileLimit} + 1, uint64_t{1} << 30}) {
        SCOPED_TRACE(size);
        spit(file, "");
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
        const bool within = size <= kVaultFileLimit;
        for (const ReadOutcome& r : {read_text_file_or_error(file), read_text_file_or_error(folder.get(), "big", file)}) {
            EXPECT_EQ(r.ok, within);
            EXPECT_EQ(r.too_large, !within);
            if (within) EXPECT_EQ(r.text.size(), size);
            else EXPECT_EQ(r.text, past);
        }
        EXPECT_EQ(read_text_file(file).has_value(), within);
        EXPECT_EQ(read_text_file(folder.get(), "big", file).has_value(), within);
    }
    // compile_beliefs names such a source in its errors and reads the rest.
    ASSERT_EQ(::truncate((root / "src" / "gamma.py").c_str(), off_t{1} << 30), 0);
    CompileResult compiled = engine->compile_beliefs("src", 100);
    EXPECT_EQ(compiled.files_processed, 1u);
    EXPECT_EQ(compiled.errors, std::vector<std::string>{"src/gamma.py: " + past});
}

// The walk holds the folders of its 8 deepest levels and of the top, one
// more while it opens one, and its batch one of each folder whose files it
// holds: so much does a walk of a deep chain beside more folders of files
// than a batch holds.
TEST_F(ReadFailureTest, AWalkHoldsABoundedNumberOfDescriptors) {
    fs::path deep = beliefs;
    for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    spit(deep / "deep.md", "x");
    const size_t wide = 2 * kWalkBatchFolders + 1;
    for (size_t i = 0; i < wide; ++i) {
        fs::create_directories(beliefs / ("w" + std::to_string(i)));
        spit(beliefs / ("w" + std::to_string(i)) / "w.md", "x");
    }
    std::vector<fs::path> found;
    {
        FreeDescriptors few(10 + static_cast<int>(kWalkBatchFolders));
        collect_markdown_files(beliefs, found);
    }
    EXPECT_EQ(found.size(), 3u + wide);
}

}  // namespace
}  // namespace corvane::cogops
