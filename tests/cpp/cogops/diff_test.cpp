// Diff summaries, review findings and blast radius.
#include <gtest/gtest.h>

#include "cogops/cogops.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kModified =
    "diff --git a/src/app.py b/src/app.py\n"
    "--- a/src/app.py\n"
    "+++ b/src/app.py\n"
    "@@ -8,3 +10,4 @@ def load_config(path):\n"
    " keep = 1\n"
    "+password = 'hunter2'\n"
    " context\n"
    "+# TODO drop this\n"
    "-old = 2\n";

// The "---" and "+++" headers are not counted as removed or added, so only the two "+" lines and
// the one "-" line count. The function name comes from the text after the hunk's closing "@@", and
// with an empty message and no keyword in the diff, the intent falls to "feature".
TEST(ParseDiff, ModifiedFileCountsAndFunction) {
    ChangeSet cs = parse_diff(kModified, "");
    EXPECT_EQ(cs.files_modified, Strings{"src/app.py"});
    EXPECT_TRUE(cs.files_added.empty());
    EXPECT_TRUE(cs.files_deleted.empty());
    EXPECT_EQ(cs.lines_added, 2u);
    EXPECT_EQ(cs.lines_removed, 1u);
    EXPECT_EQ(cs.functions_changed, Strings{"load_config"});
    EXPECT_EQ(cs.intent, "feature");
}

TEST(ParseDiff, DeletedNewAndRepeatedFiles) {
    // Deleting old.txt lists every old-side path of the diff as deleted.
    std::string_view deletes =
        "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-gone\n"
        "--- a/keep.txt\r\n+++ b/keep.txt\r\n@@ -1 +1 @@\n-a\n+b\n";
    // The CRLF header lines of keep.txt lose their carriage returns, and the lines "-gone" and
    // "-a" count as removed while their "---" headers do not.
    ChangeSet cs = parse_diff(deletes, "");
    EXPECT_EQ(cs.files_deleted, (Strings{"old.txt", "keep.txt"}));
    EXPECT_EQ(cs.files_modified, Strings{"keep.txt"});
    EXPECT_EQ(cs.lines_removed, 2u);
    EXPECT_EQ(cs.lines_added, 1u);

    // A new file is listed as modified, and as added.
    cs = parse_diff("--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+x\n+++ b/new.txt\n", "");
    // The trailing repeat of the "+++ b/new.txt" header does not list the path twice, and the
    // /dev/null old side makes it added without any deletion.
    EXPECT_EQ(cs.files_modified, Strings{"new.txt"});
    EXPECT_EQ(cs.files_added, Strings{"new.txt"});
    EXPECT_TRUE(cs.files_deleted.empty());

    // Many files and hunks, most of them repeated: each listed once, in
    // order of first appearance.
    std::string many;
    // Over 600 rounds, i % 250 makes f0 to f99 appear three times and the rest twice, while i % 7
    // cycles g0 to g6; after removing repeats, 250 files and 7 names remain.
    for (int i = 0; i < 600; ++i) {
        many += "+++ b/f" + std::to_string(i % 250) + ".c\n";
        many += "@@ -1 +1 @@ def g" + std::to_string(i % 7) + "(x)\n";
    }
    cs = parse_diff(many, "");
    ASSERT_EQ(cs.files_modified.size(), 250u);
    for (size_t i = 0; i < 250; ++i) EXPECT_EQ(cs.files_modified[i], "f" + std::to_string(i) + ".c");
    EXPECT_EQ(cs.functions_changed, (Strings{"g0", "g1", "g2", "g3", "g4", "g5", "g6"}));

    // A tab and a date after the path stay part of it.
    cs = parse_diff("+++ b/a.c\t2024-01-01 10:00\n", "");
    EXPECT_EQ(cs.files_modified, Strings{"a.c\t2024-01-01 10:00"});

    // Only a carriage return before a line feed ends a line with it: one
    // that ends a last line without a line feed is part of that line.
    struct LineEnd {
        std::string_view diff;
        Strings modified;
    } ends[] = {
        {"--- a/a.py\n+++ b/a.py\r", {"a.py\r"}},
        {"--- a/a.py\n+++ b/a.py\r\n", {"a.py"}},
        {"--- a/a.py\n+++ b/a.py\r\r\n", {"a.py\r"}},
        {"--- a/a.py\n+++ b/a.py", {"a.py"}},
    };
    for (const LineEnd& e : ends) EXPECT_EQ(parse_diff(e.diff, "").files_modified, e.modified) << e.diff;
    // review_diff splits lines the same way. A carriage return kept on the last added line still
    // lets the secret rule match, a "+++" header alone gives no finding, and a header ended by
    // CRLF yields a clean file name.
    EXPECT_EQ(review_diff("+++ b/x.py\n+password\r").at(0).file, "x.py");
    EXPECT_EQ(review_diff("+++ b/x.py\r").size(), 0u);
    EXPECT_EQ(review_diff("+++ b/x.py\r\n+TODO").at(0).file, "x.py");
}

TEST(ParseDiff, HunkFunctions) {
    struct Case {
        std::string_view header;
        Strings names;
    } cases[] = {
        {"@@ -1 +1 @@ fn main() {\n@@ -9 +9 @@ pub fn main() {", {"main"}},
        {"@@ -1 +1 @@ def load_config(path):", {"load_config"}},
        {"@@ -1 +1 @@ export function renderAll() {", {"renderAll"}},
        {"@@ -1 +1 @@ class Widget:", {}},
        {"@@ -1 +1 @@ def \u00e9t\u00e92_x(y)", {"\u00e9t\u00e92_x"}},
        {"@@ def (", {}},
        // "fn " is looked for first, wherever it stands.
        {"@@ def outer(): fn inner", {"inner"}},
        {"@@ fn \xff\xfe", {}},
    };
    // Repeated names are listed once and "class" yields no function. Non-ASCII letters and digits
    // can form a name, but an empty name, or bytes 0xFF and 0xFE after the keyword, give none.
    for (const Case& c : cases) EXPECT_EQ(parse_diff(c.header, "").functions_changed, c.names) << c.header;
}

TEST(ParseDiff, Intent) {
    struct Case {
        std::string_view message, diff, intent;
    } cases[] = {
        {"Fix crash", "+docs", "bugfix"},
        {"", "+ test the word prefix", "bugfix"},  // "prefix" holds "fix"
        {"", "+ a test", "test"},
        {"CVE-2024-1", "", "security"},
        {"Clean up", "", "refactor"},
        {"optimise", "", "performance"},
        {"README", "", "docs"},
        {"add widget", "+x", "feature"},
        {"\u0130NDEX", "", "feature"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_diff(c.diff, c.message).intent, c.intent) << c.message;

    // Only the first 2000 bytes of the diff count, cut before a character
    // that byte 2000 falls into.
    std::string long_diff(1999, 'x');
    long_diff += "\u00e9test";
    // The é takes bytes 1999 and 2000, counting from 0. The cut therefore lands at 1999 and drops
    // it along with the "test" after it, leaving only x's.
    EXPECT_EQ(diff_intent("", long_diff), "feature");
    std::string at_limit(1996, 'x');
    at_limit += "test";
    // 1996 x's plus "test" end exactly at the 2000-byte limit, so the keyword is whole; text past
    // the limit is ignored.
    EXPECT_EQ(diff_intent("", at_limit), "test");
    EXPECT_EQ(diff_intent("", at_limit + "more"), "test");
}

TEST(ReviewDiff, FindingsWithLines) {
    auto found = review_diff(kModified);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].severity, "error");
    EXPECT_EQ(found[0].category, "safety");
    EXPECT_EQ(found[0].file, "src/app.py");
    EXPECT_EQ(found[0].message, "Possible hardcoded secret");
    // The hunk's new side starts at 10, and the first added line takes 10 + 1.
    EXPECT_EQ(found[0].line, 11u);
    EXPECT_EQ(found[1].message, "Contains TODO marker");
    EXPECT_EQ(found[1].category, "maintenance");
    EXPECT_EQ(found[1].line, 12u);  // the context line between does not count
}

TEST(ReviewDiff, RulesPerLine) {
    struct Case {
        std::string_view line;
        Strings messages;
    } cases[] = {
        {"+    except Exception as e:", {"Broad exception catch"}},
        {"+except:", {"Bare except \u2014 swallows all errors"}},
        {"+x.unwrap() // HACK", {"Contains HACK marker", "Rust .unwrap() may panic"}},
        {"+API_KEY = 1  # fixme", {"Possible hardcoded API key", "Contains FIXME marker"}},
        {"+++ /dev/null password", {}},
        {"-password", {}},
        {" password", {}},
        {"+EXCEPT EXCEPTION", {"Broad exception catch"}},
    };
    for (const Case& c : cases) {
        Strings messages;
        for (const ReviewFinding& f : review_diff(c.line)) messages.push_back(f.message);
        EXPECT_EQ(messages, c.messages) << c.line;
    }
}

TEST(ReviewDiff, LineCounterAndFiles) {
    auto found = review_diff(
        "+todo before any header\n"
        "+++ b/a.rs\n"
        "@@ -1 +18446744073709551615 @@\n+todo\n"
        "@@ -1 +99999999999999999999 @@\n+todo\n"
        "@@ no plus sign here\n+todo\n"
        "@@ -1 + @@\n+todo\n");
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].file, "");
    EXPECT_EQ(found[0].line, 1u);
    EXPECT_EQ(found[1].file, "a.rs");
    EXPECT_EQ(found[1].line, 0u);  // the counter wraps past the largest start
    EXPECT_EQ(found[2].line, 1u);  // a start too large for 64 bits reads as 0
    EXPECT_EQ(found[3].line, 2u);  // a header without "+" keeps the counter
    // A "+" with no digits after it reads as start 0, so the next added line is 1.
    EXPECT_EQ(found[4].line, 1u);
    // An empty diff yields no findings.
    EXPECT_TRUE(review_diff("").empty());
}

// Builds a belief with only the four fields blast radius matching is exercised on here; the rest
// keep their defaults.
BeliefArtifact belief(std::string claim_id, std::string entity, Strings sources, std::string body) {
    BeliefArtifact b;
    b.claim_id = std::move(claim_id);
    b.entity = std::move(entity);
    b.sources = std::move(sources);
    b.body = std::move(body);
    return b;
}

TEST(BlastRadius, StemsMatchSourcesEntitiesAndBodies) {
    std::vector<BeliefArtifact> beliefs = {
        belief("1", "storage", {"src/cache.rs:12"}, ""),
        belief("2", "CacheManager", {}, ""),
        belief("3", "notes", {}, "All CACHES are warm"),
        belief("4", "other", {"src/db.rs:1"}, "nothing here"),
        belief("5", "CacheManager", {}, ""),
        belief("1", "storage", {"src/cache.rs:40"}, ""),
    };
    std::vector<std::string_view> changed = {"src/cache.rs"};
    // The stem "cache" of src/cache.rs matches belief 1 by source, 2 and 5 by entity, and 3 by
    // body regardless of case (CACHES), but not belief 4. The repeated claim id "1" is listed
    // once.
    BlastRadius r = compute_blast_radius(beliefs, changed);
    EXPECT_EQ(r.affected_beliefs, (Strings{"1", "2", "3", "5"}));
    EXPECT_EQ(r.affected_entities, (Strings{"storage", "CacheManager", "notes"}));
    // Four beliefs and three entities both fall in the 3-to-5 band that blast_risk_level calls
    // medium.
    EXPECT_EQ(r.risk_level, "medium");

    std::vector<std::string_view> none;
    // No changed paths means no matches.
    r = compute_blast_radius(beliefs, none);
    EXPECT_TRUE(r.affected_beliefs.empty());
    EXPECT_EQ(r.risk_level, "low");

    // A path without a usable stem matches every belief.
    for (std::string_view path : {"", "/", "..", "dir/\xff.rs"}) {
        std::vector<std::string_view> one = {path};
        // Six beliefs share five claim ids, so matching all of them lists five.
        EXPECT_EQ(compute_blast_radius(beliefs, one).affected_beliefs.size(), 5u) << path;
    }
}

TEST(BlastRadius, RiskLevels) {
    // Up to 2 is low, 3 to 5 is medium, and 6 or more is high.
    for (auto [n, level] : {std::pair<size_t, std::string_view>{0, "low"}, {2, "low"}, {3, "medium"}, {5, "medium"},
                            {6, "high"}, {100, "high"}})
        EXPECT_EQ(blast_risk_level(n), level) << n;
}

TEST_F(VaultTest, ProcessChangeReport) {
    CogOpsEngine engine(vault);
    std::vector<std::string_view> app = {"src/app.py:3"};
    engine.write_belief("app", "App", "body", 0.9, "verified", app);
    // The stem "app" of src/app.py matches the belief's source src/app.py:3. With no title given,
    // the title is built from the message's intent and the modified path.
    ChangeReport r = engine.process_change(kModified, "Fix config", "");
    EXPECT_EQ(r.title, "bugfix: src/app.py");
    EXPECT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.blast.affected_entities, Strings{"app"});
    // A non-empty title argument is used as given.
    EXPECT_EQ(engine.process_change(kModified, "", "My PR").title, "My PR");
    // Only deletions: no modified path, an empty blast radius.
    r = engine.process_change("--- a/app.py\n+++ /dev/null\n-x\n", "", "");
    // With no modified path the title falls back to "changes". No changed paths means no beliefs,
    // unlike an empty path, which matches all.
    EXPECT_EQ(r.title, "feature: changes");
    EXPECT_TRUE(r.blast.affected_beliefs.empty());
    // The belief's own source path, line suffix included, still finds that one belief.
    EXPECT_EQ(engine.blast_radius(app).affected_beliefs.size(), 1u);
}

}  // namespace
}  // namespace corvane::cogops

namespace corvane::cogops {
namespace {

TEST(FlowCompiledBelief, BodySourcesAndName) {
    std::vector<CodeEntity> entities(7);
    for (size_t i = 0; i < entities.size(); ++i) {
        entities[i].name = "f" + std::to_string(i);
        entities[i].kind = i == 0 ? "class" : "function";
        entities[i].signature = i == 0 ? "class A:" : "def f" + std::to_string(i) + "()";
        entities[i].line = 10 * (i + 1);
    }
    BeliefArtifact b = flow_compiled_belief("mod.rs", "src/mod.rs", "a\r\nb\n\nlast", entities, "c1");
    EXPECT_EQ(b.entity, "mod");
    EXPECT_EQ(b.title, "Module: mod");
    EXPECT_EQ(b.status, "inferred");
    EXPECT_EQ(b.confidence, 0.75);
    EXPECT_EQ(b.derived_from, std::vector<std::string>{"cogops_compiler"});
    EXPECT_EQ(b.sources, (std::vector<std::string>{"src/mod.rs:10", "src/mod.rs:20", "src/mod.rs:30", "src/mod.rs:40",
                                                   "src/mod.rs:50"}));
    EXPECT_TRUE(b.body.starts_with("**LOC:** 4\n\n## Entities\n- `class A:` (class)\n- `def f1()` (function)\n"))
        << b.body;
    EXPECT_TRUE(b.body.ends_with("- `def f6()` (function)\n"));
    // A single line with a final line feed counts as one.
    EXPECT_EQ(flow_compiled_belief("x.py", "x.py", "a\n", entities, "c").body.substr(0, 13), "**LOC:** 1\n\n#");
    // A name that is only an extension keeps the whole name as its stem; one starting with byte
    // 0xFF yields "unknown".
    EXPECT_EQ(flow_compiled_belief(".py", ".py", "", entities, "c").entity, ".py");
    EXPECT_EQ(flow_compiled_belief("\xff.py", "\xff.py", "", entities, "c").entity, "unknown");
}

}  // namespace
}  // namespace corvane::cogops
