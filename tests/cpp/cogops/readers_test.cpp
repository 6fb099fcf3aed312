// Readers over the whole vault: coverage gaps and training data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"
#include "cogops/cogops.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;

// A belief whose entity and sources are the only fields the coverage checks below look at; claim,
// status and confidence are fixed filler.
BeliefArtifact make(std::string entity, std::vector<std::string> sources = {}) {
    BeliefArtifact b;
    b.claim_id = "c";
    b.entity = std::move(entity);
    b.sources = std::move(sources);
    b.status = "inferred";
    b.confidence = 0.5;
    return b;
}

class CoverageTest : public VaultTest {
protected:
    // Makes the parent folders first, so nested paths such as "t/lib/util.ts" can be written; the
    // content does not matter, only the name.
    void file(const fs::path& rel) {
        fs::create_directories((root / rel).parent_path());
        spit(root / rel, "x");
    }
    // Checks that each gap suggests the lower-cased stem of its file, then returns the file names
    // sorted, so the expectations do not depend on the walk's order.
    std::vector<std::string> gaps(std::span<const BeliefArtifact> beliefs, const fs::path& dir) {
        std::vector<std::string> out;
        for (const CoverageGap& g : coverage_gaps(beliefs, dir)) {
            EXPECT_EQ(g.suggested_entity, text::to_lower(file_stem(g.file))) << g.file;
            out.push_back(g.file);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

using Names = std::vector<std::string>;

// "Cache" covers cache.rs although the case differs; lib.rs is never reported, so util.rs is the
// only gap.
TEST_F(CoverageTest, GapsByStem) {
    for (const char* f : {"src/cache.rs", "src/lib.rs", "src/util.rs"}) file(f);
    std::vector<BeliefArtifact> beliefs = {make("Cache")};
    EXPECT_EQ(gaps(beliefs, root / "src"), Names{"util.rs"});
    auto found = coverage_gaps(beliefs, root / "src");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].suggested_entity, "util");
}

TEST_F(CoverageTest, SourcesCoverEveryFileOfTheirStem) {
    for (const char* f : {"t/util.py", "t/util.rs", "t/lib/util.ts", "t/a/other.js", "t/b/other.jsx", "t/Main.py",
                          "t/index.ts", "t/mod.rs", "t/__init__.py", "t/x.PY", "t/x.md",
                          "t/node_modules/n.js", "t/.tox/t.py", "t/.pytest_cache/p.py"})
        file(f);
    std::vector<BeliefArtifact> beliefs = {make("e", {"src/Util.py:3", "", "nostem/:1"})};
    EXPECT_EQ(gaps(beliefs, root / "t"), (Names{"a/other.js", "b/other.jsx"}));
    EXPECT_EQ(gaps({}, root / "t").size(), 5u);
    EXPECT_EQ(gaps(beliefs, root / "missing"), Names{});
}

// 1005 candidate files, yet the result stops at 1000.
TEST_F(CoverageTest, AtMostAThousandFiles) {
    for (int i = 0; i < 1005; ++i) spit(root / ("f" + std::to_string(i) + ".py"), "");
    EXPECT_EQ(coverage_gaps({}, root).size(), 1000u);
}

TEST_F(CoverageTest, EngineReadsTheVault) {
    file("src/store.py");
    file("src/net.py");
    CogOpsEngine engine(vault);
    EXPECT_EQ(engine.coverage_gaps((root / "src").string()).size(), 2u);
    // Writing a belief for "store" makes the engine's next read of the vault drop store.py from
    // the gaps.
    engine.write_belief("store", "t", "b", 0.5, "inferred", {});
    auto found = engine.coverage_gaps((root / "src").string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "net.py");
}

TEST(TrainingData, EscapeJson) {
    EXPECT_EQ(escape_json("a\"b\\c\nd\re\tf\x01g\x1f\u00e9\u2028"), "a\\\"b\\\\c\\nde\\tf\\u0001g\\u001f\u00e9\u2028");
    EXPECT_EQ(escape_json("\\n"), "\\\\n");
}

BeliefArtifact belief(std::string entity, std::string title, std::string body, double confidence = 0.9,
                      std::string status = "verified") {
    BeliefArtifact b = make(std::move(entity));
    b.title = std::move(title);
    b.body = std::move(body);
    b.confidence = confidence;
    b.status = std::move(status);
    return b;
}

// An empty text gives no lines; a trailing line feed gives a last empty line, so the record counts
// below also show that the export text has no final line feed.
std::vector<std::string> lines_of(std::string_view s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1)
        out.emplace_back(s.substr(start, nl - start));
    out.emplace_back(s.substr(start));
    return out;
}

// The exact JSONL line expected for one pair: a system prompt naming the entity, then the
// question, then the body as the answer.
std::string record(std::string_view entity, std::string_view question, std::string_view answer) {
    return "{\"messages\":[{\"role\":\"system\",\"content\":\"You are an expert on the " + std::string(entity) +
           " codebase. Answer questions using your deep understanding of the architecture.\"},{\"role\":\"user\","
           "\"content\":\"" + std::string(question) + "\"},{\"role\":\"assistant\",\"content\":\"" +
           std::string(answer) + "\"}]}";
}

// Traced: low (0.49) and old (lower-case "stale") are skipped; edge at exactly 0.5, "Stale" with a
// capital and the NaN confidence are used. A title adds a fourth question only when it differs
// from the entity ignoring case. So src, edge and nan give 3 records each, cap gives 4, and
// records[9] is cap's last.
TEST(TrainingData, SelectionAndQuestions) {
    std::vector<BeliefArtifact> beliefs = {
        belief("src/cogops_engine", "", "Body."),
        belief("low", "Low", "b", 0.49),
        belief("edge", "EDGE", "b", 0.5),
        belief("old", "Old", "b", 0.9, "stale"),
        belief("cap", "Capital", "b", 0.9, "Stale"),
        belief("nan", "", "b", std::nan("")),
    };
    TrainingData d = compose_training_data(beliefs);
    EXPECT_EQ(d.beliefs_used, 4u);
    EXPECT_EQ(d.beliefs_skipped, 2u);
    auto records = lines_of(d.text);
    ASSERT_EQ(records.size(), 3u + 3u + 4u + 3u);
    EXPECT_EQ(d.training_pairs, records.size());
    // The entity's "/" and "_" become spaces in the question.
    EXPECT_EQ(records[0], record("src/cogops_engine", "What does src cogops engine do?", "Body."));
    EXPECT_EQ(records[1], record("src/cogops_engine", "Explain the src cogops engine module.", "Body."));
    EXPECT_EQ(records[2], record("src/cogops_engine", "How does src cogops engine work?", "Body."));
    EXPECT_EQ(records[9], record("cap", "What is Capital?", "b"));
    size_t words = 0;
    // The token estimate is the count of whitespace-separated pieces of the whole output.
    text::for_each_white_space_piece(d.text, [&](std::string_view) { ++words; });
    EXPECT_EQ(d.total_tokens_approx, words);
}

TEST(TrainingData, TypeQuestionsAndAnswers) {
    // Only the class Foo line (name cut at "(") and the struct Pt line give type questions. The
    // indented line, the function line, the malformed line and the later classes give none.
    std::string body = "# Module: m\n- `class Foo(Base):` \u2014 doc\n  - `class Indented:`\n- `function f`\n"
                       "- `struct Pt`\n- `- `class Twice`\n- `class ab`\r\n- `class A`\n- `class B`\n- `class C`\n";
    TrainingData d = compose_training_data(std::vector<BeliefArtifact>{belief("m", "Module: m", body)});
    auto records = lines_of(d.text);
    ASSERT_EQ(records.size(), 6u);
    auto question = [&](size_t i) {
        const std::string key = "\"role\":\"user\",\"content\":\"";
        size_t at = records[i].find(key) + key.size();
        return records[i].substr(at, records[i].find('"', at) - at);
    };
    EXPECT_EQ(question(3), "What is Module: m?");
    EXPECT_EQ(question(4), "What does class Foo in m do?");
    EXPECT_EQ(question(5), "What does struct Pt in m do?");

    // The answer: the first 2000 characters, never splitting one.
    std::string long_body(1999, 'x');
    long_body += "\u00e9\u00e9\"";
    d = compose_training_data(std::vector<BeliefArtifact>{belief("e", "e", long_body)});
    records = lines_of(d.text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find(std::string(1999, 'x') + "\u00e9\"}]}"), std::string::npos);
}

TEST(TrainingData, EmptyVault) {
    TrainingData d = compose_training_data({});
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(d.beliefs_used + d.beliefs_skipped + d.training_pairs + d.total_tokens_approx, 0u);
}

TEST_F(VaultTest, ExportWritesTheFile) {
    CogOpsEngine engine(vault);
    std::string out = (root / "out.jsonl").string();
    spit(out, "old content");
    ExportResult r = engine.export_training_data(out);
    EXPECT_TRUE(r.written);
    // An empty vault still replaces the old content with empty text.
    EXPECT_EQ(slurp(out), "");
    engine.write_belief("cache", "Cache", "Holds \"entries\".", 0.9, "verified", {});
    r = engine.export_training_data(out);
    EXPECT_EQ(r.training_pairs, 3u);
    EXPECT_EQ(lines_of(slurp(out)).size(), 3u);
    EXPECT_FALSE(engine.export_training_data((root / "missing" / "out.jsonl").string()).written);
    // A path holding a NUL is refused rather than cut short at it.
    EXPECT_FALSE(engine.export_training_data(std::string("a\0b", 3)).written);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(engine.export_training_data((root / "fifo").string()).written);  // no reader: refused, not blocked
    fs::create_directory(root / "dir");
    EXPECT_FALSE(engine.export_training_data((root / "dir").string()).written);
    // The trailing slash names the directory too, and is refused the same way.
    EXPECT_FALSE(engine.export_training_data((root / "dir").string() + "/").written);
}

class ExportTest : public VaultTest {
protected:
    // A vault whose export is larger than a pipe holds; returns the text.
    std::string large_vault(const CogOpsEngine& engine) {
        // Traced: 20 beliefs, each with four records (the title "T" differs from its entity), give
        // 80 answers of about 2000 characters, roughly 168000 bytes: more than 131072.
        for (int i = 0; i < 20; ++i)
            engine.write_belief("m" + std::to_string(i), "T", std::string(1990, 'x'), 0.9, "verified", {});
        // The expected text is composed straight from the beliefs read back, independent of the
        // export path.
        std::string text = compose_training_data(read_all_beliefs(vault)).text;
        EXPECT_GT(text.size(), 128u * 1024);
        return text;
    }
    // Opens a FIFO for reading without waiting for a writer.
    int fifo_reader(const fs::path& fifo) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A non-blocking open succeeds with no writer yet, and gives the export a reader so its
        // open of the FIFO is not refused.
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Reads the FIFO in small pieces with pauses (slower than any writer)
    // until the writer closes it, or stops after `limit` bytes.
    static std::string read_slowly(int fd, size_t limit = SIZE_MAX) {
        std::string got;
        char buf[4096];
        while (got.size() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;  // a writer gone silent for a minute has hung
            ssize_t n = ::read(fd, buf, sizeof buf);
            // The descriptor is non-blocking, so a read with no data yet gives EAGAIN and is
            // retried after the next poll.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A read of 0 is the end of input once the writer has closed the FIFO.
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            // The pause lets the pipe fill, so the writer must wait and write in pieces.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return got;
    }
};

TEST_F(ExportTest, FifoWithASlowReaderGetsEveryByte) {
    CogOpsEngine engine(vault);
    const std::string expected = large_vault(engine);
    const fs::path fifo = root / "fifo";
    int fd = fifo_reader(fifo);
    std::string got;
    std::thread reader([&] { got = read_slowly(fd); });
    ExportResult r = engine.export_training_data(fifo.string());
    reader.join();
    ::close(fd);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // written in place, not replaced by a file
}

TEST_F(ExportTest, FifoWhoseReaderLeavesFailsWithoutSigpipe) {
    CogOpsEngine engine(vault);
    large_vault(engine);
    const fs::path fifo = root / "fifo";
    int fd = fifo_reader(fifo);
    std::thread reader([&] {
        // The reader takes 4096 bytes and closes, while most of the text is still unwritten, so
        // the writer's next write fails.
        read_slowly(fd, 4096);
        ::close(fd);
    });
    // SIGPIPE keeps its default action here: raised, it would end the test.
    ExportResult r = engine.export_training_data(fifo.string());
    reader.join();
    EXPECT_FALSE(r.written);
    // The pairs are counted even though the write failed.
    EXPECT_EQ(r.training_pairs, 80u);
}

TEST_F(ExportTest, RegularFileIsReplacedWhole) {
    CogOpsEngine engine(vault);
    const std::string expected = large_vault(engine);
    const fs::path out = root / "out.jsonl";
    spit(out, "old content");
    // An unusual mode, so the check at the end shows the new file took over the old one's
    // permissions.
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    // A reader of the old file keeps reading it whole: the new text comes as
    // a new file, the old one is never truncated or half rewritten.
    int old_fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    EXPECT_TRUE(engine.export_training_data(out.string()).written);
    char buf[64];
    // Reads through the descriptor opened before the export, from offset 0.
    ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
    ::close(old_fd);
    // A failed pread gives -1; clamping it to 0 makes the comparison fail instead of building a
    // string of negative length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "old content");
    EXPECT_TRUE(slurp(out) == expected);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the permissions are kept

    // Through a link, the link stays and its target gets the text.
    spit(out, "old");
    fs::create_symlink("out.jsonl", root / "link.jsonl");
    EXPECT_TRUE(engine.export_training_data((root / "link.jsonl").string()).written);
    EXPECT_TRUE(fs::is_symlink(root / "link.jsonl"));
    EXPECT_TRUE(slurp(out) == expected);
    // A dangling link gets its target made, as an in-place write would.
    fs::create_symlink("made.jsonl", root / "dangling.jsonl");
    EXPECT_TRUE(engine.export_training_data((root / "dangling.jsonl").string()).written);
    EXPECT_TRUE(slurp(root / "made.jsonl") == expected);
    // A relative path, and no temporary file is left anywhere.
    EXPECT_TRUE(engine.export_training_data("rel.jsonl").written);
    EXPECT_TRUE(slurp(root / "rel.jsonl") == expected);
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    // A file this process may not write is left alone, as before.
    if (::geteuid() != 0) {
        // Read-only for everyone; a root process bypasses such modes, so the check runs only for
        // other users.
        ASSERT_EQ(::chmod(out.c_str(), 0440), 0);
        EXPECT_FALSE(engine.export_training_data(out.string()).written);
    }
}

}  // namespace
}  // namespace corvane::cogops
