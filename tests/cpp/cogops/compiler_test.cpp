// The compilers: source trees into beliefs (walk, counts, bodies) and
// documentation into doc beliefs (selection, derived values, file text).
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "cogops/cogops.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;

// Adds helpers on top of VaultTest that build files under root and turn walk or selection results
// into text paths relative to the walked folder, so expectations read as short names.
class CompileTest : public VaultTest {
protected:
    // Parent folders are made first, so a test can name a file several levels deep in one call.
    void file(const fs::path& rel, std::string_view content) {
        fs::create_directories((root / rel).parent_path());
        spit(root / rel, content);
    }
    // Runs the source walk with the shared skip set and extension list, capped at max, then sorts
    // the relative names so the comparison does not hang on listing order.
    std::vector<std::string> collected(const fs::path& dir, size_t max) {
        std::vector<fs::path> out;
        collect_source_files(dir, kSourceSkipDirs, kSourceExtensions, out, max);
        std::vector<std::string> rel;
        for (const fs::path& p : out) rel.push_back(relative_path_text(p, dir));
        std::sort(rel.begin(), rel.end());
        return rel;
    }
    // Keeps the selection's own order; DocumentSelection sorts before comparing, while the size
    // checks need no order.
    std::vector<std::string> selected_docs(const fs::path& dir, size_t max) {
        std::vector<std::string> rel;
        for (const fs::path& p : select_doc_files(dir, max)) rel.push_back(relative_path_text(p, dir));
        return rel;
    }
};

using Names = std::vector<std::string>;

TEST_F(CompileTest, SourceWalkSkipsFoldersAndTakesExactExtensions) {
    // Each skipped name sits two levels below the walk root, so the skip applies to folders at any
    // depth, not only at the top.
    for (const char* skipped : {"__pycache__", "node_modules", ".git", "target", "dist", "build", ".tox",
                                ".pytest_cache", "venv", ".venv"})
        file(fs::path("src") / "deep" / skipped / "x.py", "def f():\n");
    file("src/build.py", "");
    file("src/MAIN.PY", "");
    file("src/a.tsx", "");
    file("src/deep/Build/b.rs", "");
    file("src/notes.md", "");
    // A name that is only the extension does not appear in the expected list below, so it is not
    // taken as a source.
    file("src/.py", "");
    // A FIFO named like a source file is left out of the result even though its extension matches.
    ASSERT_EQ(::mkfifo((root / "src" / "pipe.py").c_str(), 0600), 0);
    // This link leads back above src; no file reached through it is expected, so directory links
    // are not walked.
    fs::create_directory_symlink("..", root / "src" / "deep" / "up");
    fs::create_symlink(root / "src" / "a.tsx", root / "src" / "link.js");
    // Traced: build.py is kept because skip names apply to folders only, Build/ is kept because
    // skipping is case-sensitive, MAIN.PY and notes.md are dropped on extension, and link.js, a
    // link to a file, is listed under its own name.
    EXPECT_EQ(collected(root / "src", 100), (Names{"a.tsx", "build.py", "deep/Build/b.rs", "link.js"}));
    EXPECT_EQ(collected(root / "src", 0), Names{});
    EXPECT_EQ(collected(root / "missing", 10), Names{});
}

TEST_F(CompileTest, SourceWalkStopsAtTheLimitInWalkOrder) {
    for (int i = 0; i < 6; ++i) file(fs::path("t") / ("d" + std::to_string(i)) / "m.py", "");
    std::vector<fs::path> all, first;
    collect_source_files(root / "t", kSourceSkipDirs, kSourceExtensions, all, 100);
    collect_source_files(root / "t", kSourceSkipDirs, kSourceExtensions, first, 4);
    ASSERT_EQ(all.size(), 6u);
    // The capped walk yields exactly the first four paths of the full walk, in the same order, so
    // the limit cuts the tail of a repeatable order.
    EXPECT_EQ(first, std::vector<fs::path>(all.begin(), all.begin() + 4));
    // An output list already at the limit gains nothing.
    collect_source_files(root / "t", kSourceSkipDirs, kSourceExtensions, first, 4);
    EXPECT_EQ(first.size(), 4u);
}

TEST_F(CompileTest, CompiledBeliefBodies) {
    std::string both = "/// A cache.\npub struct Cache {\n}\n\nfn get() {}\nfn put() {}\n";
    auto entities = extract_entities(both, "src/cache.rs");
    BeliefArtifact b = compiled_belief("cache.rs", "src/cache.rs", both, entities, "0123456789abcdef01234567");
    EXPECT_EQ(b.entity, "cache");
    EXPECT_EQ(b.title, "Module: cache");
    EXPECT_EQ(b.status, "inferred");
    EXPECT_EQ(b.confidence, 0.75);
    EXPECT_EQ(b.sources, (Names{"src/cache.rs:2", "src/cache.rs:5", "src/cache.rs:6"}));
    EXPECT_EQ(b.derived_from, (Names{"cogops_compiler", "sast"}));
    EXPECT_EQ(b.body,
              "**Language:** rs\n**Lines of code:** 6\n\n"
              "## Types\n- `pub struct Cache` \u2014 A cache.\n"
              "\n## Functions\n- `fn get()`\n- `fn put()`\n");

    // Without a trailing newline this still counts 2 lines; with no types the empty Types section
    // still leaves its blank separator, hence three newlines before Functions.
    std::string functions = "def a():\n    pass";
    b = compiled_belief("a.py", "a.py", functions, extract_entities(functions, "a.py"), "c");
    EXPECT_EQ(b.body, "**Language:** py\n**Lines of code:** 2\n\n\n## Functions\n- `def a()`\n");
    std::string types = "class A:\n";
    // Only the last extension is stripped and the leading dot stays, giving ".hidden"; with no
    // functions the body ends right after the Types list.
    b = compiled_belief(".hidden.py", "x/.hidden.py", types, extract_entities(types, "x/.hidden.py"), "c");
    EXPECT_EQ(b.entity, ".hidden");
    EXPECT_EQ(b.body, "**Language:** py\n**Lines of code:** 1\n\n## Types\n- `class A:`\n");

    // The first 10 declarations are the sources.
    std::string many;
    for (int i = 0; i < 12; ++i) many += "def f" + std::to_string(i) + "():\n";
    b = compiled_belief("m.py", "m.py", many, extract_entities(many, "m.py"), "c");
    ASSERT_EQ(b.sources.size(), 10u);
    EXPECT_EQ(b.sources.back(), "m.py:10");

    // The entity comes from the name's own bytes, not from the path text in
    // which an invalid name reads as U+FFFD.
    b = compiled_belief("\xff.py", "\ufffd.py", functions, extract_entities(functions, "a.py"), "c");
    EXPECT_EQ(b.entity, "unknown");
    EXPECT_EQ(b.title, "Module: unknown");
    EXPECT_EQ(b.sources, Names{"\ufffd.py:1"});
}

TEST_F(CompileTest, CompileCountsAndWrites) {
    // Traced counts: a.py gives two entities (class and method), each __init__.py one, and
    // empty.py none; empty.py is processed but writes no belief, node_modules is skipped and
    // bad.py fails, giving 4 files, 4 entities and 3 beliefs.
    file("proj/a.py", "class A:\n    \"\"\"An A.\"\"\"\n    def __init__(self):\n        pass\n");
    file("proj/empty.py", "x = 1\n");
    file("proj/pkg/__init__.py", "def f():\n");
    file("proj/other/__init__.py", "def g():\n");
    file("proj/node_modules/skip.js", "function skipped() {}\n");
    file("proj/bad.py", "def f():\n\xff\n");
    CogOpsEngine engine(vault);
    CompileResult r = engine.compile_beliefs((root / "proj").string(), 100);
    EXPECT_EQ(r.files_processed, 4u);
    EXPECT_EQ(r.entities_extracted, 4u);
    // Two files with one stem compiled at once keep a belief each.
    EXPECT_EQ(r.beliefs_written, 3u);
    ASSERT_EQ(r.errors.size(), 1u);
    // A decoding error names the absolute path of the file.
    EXPECT_EQ(r.errors[0], (root / "proj" / "bad.py").string() + ": file is not valid UTF-8");
    auto beliefs = read_all_beliefs(vault);
    ASSERT_EQ(beliefs.size(), 3u);
    std::vector<std::string> sources;
    for (const auto& b : beliefs) sources.insert(sources.end(), b.sources.begin(), b.sources.end());
    std::sort(sources.begin(), sources.end());
    // Sources hold paths relative to the compiled folder, not to root.
    EXPECT_EQ(sources, (Names{"a.py:1", "a.py:3", "other/__init__.py:1", "pkg/__init__.py:1"}));
    for (const auto& b : beliefs) {
        if (b.entity != "a") continue;
        EXPECT_EQ(b.body,
                      "# Module: a\n\n**Language:** py\n**Lines of code:** 4\n\n## Types\n- `class A:` \u2014 An A.\n\n"
                      "## Functions\n- `def __init__(self)`");
    }

    // A limit of 0 processes nothing, and a missing folder gives all zeros with no error.
    EXPECT_EQ(engine.compile_beliefs((root / "proj").string(), 0).files_processed, 0u);
    CompileResult missing = engine.compile_beliefs((root / "missing").string(), 10);
    EXPECT_EQ(missing.files_processed + missing.beliefs_written + missing.entities_extracted, 0u);
    EXPECT_TRUE(missing.errors.empty());
}

TEST_F(CompileTest, CompileNamesAFileWithAnInvalidNameUnknown) {
    // Only the file's own name decides the entity: an invalid byte in the folder name still yields
    // "valid".
    file("src/\xff\xfe.py", "def f():\n");
    file("src/ok\xff/valid.py", "def g():\n");
    CogOpsEngine engine(vault);
    CompileResult r = engine.compile_beliefs((root / "src").string(), 10);
    EXPECT_EQ(r.beliefs_written, 2u);
    Names entities;
    for (const auto& b : read_all_beliefs(vault)) entities.push_back(b.entity);
    std::sort(entities.begin(), entities.end());
    EXPECT_EQ(entities, (Names{"unknown", "valid"}));
}

TEST_F(CompileTest, CompileKeepsTheFirstFiveErrors) {
    // Seven undecodable files give seven failures, but the error list stops at five.
    for (int i = 0; i < 7; ++i) file(fs::path("bad") / ("b" + std::to_string(i) + ".py"), "\xfe");
    CompileResult r = CogOpsEngine(vault).compile_beliefs((root / "bad").string(), 100);
    EXPECT_EQ(r.files_processed, 0u);
    EXPECT_EQ(r.errors.size(), 5u);
}

TEST_F(CompileTest, CompileReportsFailedWrites) {
    file("src/ok.py", "def f():\n");
    // The 253-byte source name fits on disk, yet writing its belief fails with the system's
    // name-too-long message; the file still counts as processed, and the error names it relative
    // to the compiled folder.
    std::string name(250, 'n');
    file("src/" + name + ".py", "def f():\n");
    CogOpsEngine engine(vault);
    CompileResult r = engine.compile_beliefs((root / "src").string(), 10);
    EXPECT_EQ(r.files_processed, 2u);
    EXPECT_EQ(r.beliefs_written, 1u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], name + ".py: File name too long");
}

TEST_F(CompileTest, RelativePaths) {
    // A trailing slash on the base and leading "./" forms are both accepted.
    EXPECT_EQ(relative_path_text("src/a/b.py", "src"), "a/b.py");
    EXPECT_EQ(relative_path_text("src/a/b.py", "src/"), "a/b.py");
    EXPECT_EQ(relative_path_text("./src/b.py", "./src"), "b.py");
    EXPECT_EQ(relative_path_text("./b.py", "."), "b.py");
    EXPECT_EQ(relative_path_text("/x/y/b.py", "/x"), "y/b.py");
    // "src" is not a whole leading component of "srcx/b.py", so the path comes back unchanged.
    EXPECT_EQ(relative_path_text("srcx/b.py", "src"), "srcx/b.py");
    // Bytes that are not valid UTF-8 come back as U+FFFD.
    EXPECT_EQ(relative_path_text("b\xff.py", "a"), "b\ufffd.py");
}

TEST_F(CompileTest, DocumentSelection) {
    file("tree/README.md", "# R");
    file("tree/notes.md", "# N");
    file("tree/Api_notes.md", "x");
    file("tree/Guide.MD", "x");
    file("tree/CHANGELOG.txt", "x");
    file("tree/Docs/guide.md", "x");
    file("tree/Docs/node_modules/x.md", "x");
    file("tree/Docs/Node_Modules/y.md", "x");
    file("tree/src/docs/z.md", "x");
    fs::create_directory_symlink("..", root / "tree" / "Docs" / "loop");
    Names selected = selected_docs(root / "tree", 50);
    std::sort(selected.begin(), selected.end());
    // The expected set shows .MD accepted regardless of case, the lowercase skip name matched
    // exactly (Node_Modules kept), the Docs/loop link not walked, and notes.md, the .txt file and
    // src/docs/z.md not chosen.
    EXPECT_EQ(selected, (Names{"Api_notes.md", "Docs/Node_Modules/y.md", "Docs/guide.md", "Guide.MD", "README.md"}));
    EXPECT_EQ(selected_docs(root / "tree", 0), Names{});
    EXPECT_EQ(selected_docs(root / "tree", 2).size(), 2u);
    EXPECT_EQ(selected_docs(root / "missing", 5), Names{});
}

TEST_F(CompileTest, DocBeliefValues) {
    // Traced: with no "# " heading the name is lowercased for entity and title, and spaces become
    // underscores in the file name; "#NoTitle", the indented line and "####" are not listed, CR
    // and trailing spaces are trimmed, and the words are the 11 whitespace-separated tokens.
    DocBelief d = doc_belief("Getting Started", "Intro words\n#NoTitle\n  # indented\n## One\r\n#### four\n### Two  \n",
                             "docs/Getting Started.md");
    EXPECT_EQ(d.belief.entity, "doc/getting started");
    EXPECT_EQ(d.file_name, "doc_getting_started.md");
    EXPECT_EQ(d.belief.claim_id, fnv1a_hex("doc/getting started"));
    EXPECT_EQ(d.belief.title, "Doc: getting started");
    EXPECT_EQ(d.belief.body,
              "**Source:** `docs/Getting Started.md`\n**Words:** 11\n**Type:** documentation\n\n"
              "## Sections\n- ## One\n- ### Two\n\n");
    // The first "# " heading sets the title even when it is empty, and "# Second" is ignored.
    d = doc_belief("README", "# \n# Second\n", "README.md");
    EXPECT_EQ(d.belief.title, "Doc: ");
    EXPECT_TRUE(d.belief.body.ends_with("## Sections\n(no sections)\n\n"));
    // With no name the entity falls back to "unknown".
    d = doc_belief(std::nullopt, "x", "x");
    EXPECT_EQ(d.belief.entity, "doc/unknown");
    EXPECT_EQ(d.file_name, "doc_unknown.md");

    // Fixed values pin the hash as 16 lowercase hex digits for given input.
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
}

TEST_F(CompileTest, CompileDocsWritesStableFiles) {
    // Three documents are found, but the whitespace-only one is not compiled; both readmes map to
    // doc/readme and to one file, so which title wins is left open.
    file("tree/README.md", "# Project\n\nSome words here.\n## Install\n");
    file("tree/docs/readme.md", "# Inner\n");
    file("tree/docs/blank.md", " \n\t\n");
    CogOpsEngine engine(vault);
    DocCompileResult r = engine.compile_docs((root / "tree").string(), 50);
    EXPECT_EQ(r.docs_found, 3u);
    EXPECT_EQ(r.docs_compiled, 2u);
    EXPECT_EQ(r.entities, (Names{"doc/readme", "doc/readme"}));
    fs::path out = fs::path(vault) / "beliefs" / "doc_readme.md";
    std::string first = slurp(out);
    EXPECT_TRUE(first.starts_with("---\nclaim_id: " + fnv1a_hex("doc/readme") +
                                  "\nentity: doc/readme\nstatus: inferred\nconfidence: 0.80\nsources:\n  - "))
        << first;
    auto beliefs = read_all_beliefs(vault);
    ASSERT_EQ(beliefs.size(), 1u);
    EXPECT_EQ(beliefs[0].confidence, 0.8);
    EXPECT_EQ(beliefs[0].derived_from, Names{"doc_compiler"});
    EXPECT_TRUE(beliefs[0].title == "Doc: Project" || beliefs[0].title == "Doc: Inner");
    EXPECT_TRUE(first.ends_with("\n\n"));
    // Again: the same names and claim ids.
    engine.compile_docs((root / "tree").string(), 50);
    EXPECT_EQ(read_all_beliefs(vault)[0].claim_id, beliefs[0].claim_id);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(vault) / "beliefs"), fs::directory_iterator()), 1);

    DocCompileResult none = engine.compile_docs((root / "missing").string(), 50);
    EXPECT_EQ(none.docs_found + none.docs_compiled, 0u);
    // Without a beliefs directory every write fails.
    fs::remove_all(fs::path(vault) / "beliefs");
    // docs_found still counts the selection, while docs_compiled counts only successful writes.
    DocCompileResult failed = engine.compile_docs((root / "tree").string(), 50);
    EXPECT_EQ(failed.docs_found, 3u);
    EXPECT_EQ(failed.docs_compiled, 0u);
}

TEST_F(CompileTest, CompileDocsExactFile) {
    file("t/GUIDE.md", "# Guide\r\n\r\nRead me.\r\n## Part\r\n");
    CogOpsEngine engine(vault);
    ASSERT_EQ(engine.compile_docs((root / "t").string(), 5).docs_compiled, 1u);
    std::string text = slurp(fs::path(vault) / "beliefs" / "doc_guide.md");
    // The timestamp varies per run, so its 20 characters are cut out and spliced back in before
    // the whole-file comparison.
    std::string stamp = text.substr(text.find("last_checked: ") + 14, 20);
    // Traced from CRLF input: the title is "Guide" without CR, the single section is "## Part",
    // and the words are the 6 tokens "#", "Guide", "Read", "me.", "##" and "Part".
    EXPECT_EQ(text, "---\nclaim_id: " + fnv1a_hex("doc/guide") +
                        "\nentity: doc/guide\nstatus: inferred\nconfidence: 0.80\nsources:\n  - GUIDE.md\n"
                        "last_checked: " + stamp +
                        "\nderived_from:\n  - doc_compiler\n---\n\n# Doc: Guide\n\n**Source:** `GUIDE.md`\n"
                        "**Words:** 6\n**Type:** documentation\n\n## Sections\n- ## Part\n\n");
}

}  // namespace
}  // namespace corvane::cogops
