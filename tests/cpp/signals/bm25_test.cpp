#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "code_analysis/depgraph.h"
#include "signals/bm25.h"

namespace corvane {
namespace {

using Strings = std::vector<std::string>;

TEST(Bm25Tokens, SplitIdentifier) {
    struct Case {
        const char* text;
        Strings pieces;
    } cases[] = {
        {"getHTTPResponse", {"get", "http", "response"}},
        {"XMLParser", {"xml", "parser"}},
        {"ABC", {"abc"}},
        {"aB", {"a", "b"}},
        {"a1B2", {"a1", "b2"}},
        {"__init__", {"init"}},
        {"_my__var_", {"my", "var"}},
        {"snake_Case", {"snake", "case"}},
        {"", {}},
        {"___", {}},
        {"X", {"x"}},
        // Uppercase and Lowercase properties outside ASCII.
        {"\xC3\x89\x63oleNormale", {"\xC3\xA9\x63ole", "normale"}},                       // ÉcoleNormale
        {"stra\xC3\x9F\x65\xC3\x9C\x62\x65r", {"stra\xC3\x9F\x65", "\xC3\xBC\x62\x65r"}},  // straßeÜber
        {"\xCE\xB1\xCE\x92\xCE\x93\xCE\xB4", {"\xCE\xB1", "\xCE\xB2", "\xCE\xB3\xCE\xB4"}},  // αΒΓδ
    };
    for (const Case& c : cases) EXPECT_EQ(bm25::split_identifier(c.text), c.pieces) << c.text;
}

TEST(Bm25Tokens, TokenizeCode) {
    struct Case {
        const char* text;
        Strings tokens;
    } cases[] = {
        {"getUserName", {"getusername", "get", "user", "name"}},
        {"my_var", {"my_var", "my"}},
        {"__init__", {"__init__"}},
        {"self", {}},
        {"Self None TRUE", {}},
        {"x = y", {}},
        {"HTTPServer", {"httpserver", "http", "server"}},
        {"def load_the_data(x): return x", {"load_the_data", "load", "data"}},
        {"a.bc.DEF", {"bc"}},  // stop words are tested on the lowercased run
        {"Gr\xC3\xB6\xC3\x9F\x65 max_Int", {"gr\xC3\xB6\xC3\x9F\x65", "max_int", "max"}},
        {"\xC3\xA9", {"\xC3\xA9"}},  // one character of two bytes
    };
    for (const Case& c : cases) EXPECT_EQ(bm25::tokenize_code(c.text), c.tokens) << c.text;
}

TEST(Bm25Tokens, CodeStopwords) {
    for (const char* w : {"if", "fn", "def", "has", "from", "done", "class", "those", "import", "static",
                          "finally", "continue", "nonlocal"})
        EXPECT_TRUE(bm25::is_code_stopword(w)) << w;
    for (const char* w : {"", "If", "Self", "print", "go", "selfish", "returns"})
        EXPECT_FALSE(bm25::is_code_stopword(w)) << w;
}

TEST(Bm25Tokens, PathTokensAndStem) {
    struct Case {
        const char* source;
        Strings tokens;
        std::optional<std::string> stem;
    } cases[] = {
        {"src/auth/user_service.py", {"auth", "user", "service"}, "user_service"},
        {"src/auth/login.py", {"auth", "login"}, "login"},
        {"C:\\Repo\\My-App\\Main.RS", {"c:", "repo", "my", "app", "main"}, "main"},
        {"lib/json/file.toml", {}, "file"},
        {"a/b.c", {}, "b"},
        {".env", {"env"}, std::nullopt},
        {"Makefile", {"makefile"}, std::nullopt},
        {"docs/Archive.TAR.gz", {"docs", "archive", "tar", "gz"}, "archive.tar"},
        {"x.d\\y", {}, std::nullopt},  // the file name is the part after the last separator
        {"dir/", {"dir"}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bm25::path_tokens(c.source), c.tokens) << c.source;
        EXPECT_EQ(bm25::path_stem(c.source), c.stem) << c.source;
    }
}

ContextFragment frag(std::string content, std::string source) {
    return fragment::make("f", std::move(content), 0, std::move(source));
}

BM25Score score_of(const BM25Index& index, size_t doc, const Strings& terms) {
    for (const BM25Hit& h : index.score_all(terms))
        if (h.doc == doc) return h.score;
    return BM25Score{};
}

TEST(Bm25Index, Statistics) {
    std::vector<ContextFragment> fragments = {
        frag("auth token auth", "src/auth/login.py"),
        frag("login() user", "pkg/user.go"),
        frag("", "auth"),
    };
    BM25Index index = BM25Index::build(fragments, depgraph::is_identifier_token);
    EXPECT_EQ(index.doc_count(), 3u);
    EXPECT_DOUBLE_EQ(index.avg_doc_len(), 5.0 / 3.0);
    // Content and path tokens count once per fragment.
    EXPECT_EQ(index.doc_freq("auth"), 2u);
    EXPECT_EQ(index.doc_freq("login"), 2u);
    EXPECT_EQ(index.doc_freq("user"), 1u);
    EXPECT_EQ(index.doc_freq("go"), 1u);
    EXPECT_EQ(index.doc_freq("py"), 0u);  // a path-noise word
    EXPECT_EQ(index.doc_freq("absent"), 0u);

    BM25Index empty = BM25Index::build({}, depgraph::is_identifier_token);
    EXPECT_EQ(empty.doc_count(), 0u);
    EXPECT_EQ(empty.avg_doc_len(), 1.0);
    EXPECT_TRUE(empty.score_all(Strings{"auth"}).empty());
}

TEST(Bm25Index, ScoresAndTiers) {
    std::vector<ContextFragment> fragments = {
        frag("login token", "src/auth/login.py"),
        frag("session cache", "pkg/store.go"),
    };
    BM25Index index = BM25Index::build(fragments, depgraph::is_identifier_token);
    const double ln2 = std::log(2.0);

    // No terms: five zeros.
    EXPECT_EQ(index.score({}, "login token", "src/auth/login.py", {}), BM25Score{});
    EXPECT_TRUE(index.score_all(Strings{}).empty());

    // df 1 of 2 gives idf ln 2; one occurrence in a fragment of avg_doc_len
    // tokens contributes exactly its idf.
    BM25Score s = score_of(index, 1, {"session"});
    EXPECT_EQ(s.bm25_base, ln2);
    EXPECT_EQ(s.identifier_boost, 3.0 * ln2);  // "session" is also an identifier
    EXPECT_EQ(s.query_coverage, 1.0);
    EXPECT_EQ(s.relevance, 3.0 * ln2 + (0.0 + ln2 * 2.5));

    // File name and stem: 8 + 12 idf; a directory: 8 idf; noise words match
    // through the substring test.
    s = score_of(index, 0, {"login"});
    EXPECT_EQ(s.path_boost, 8.0 * ln2 + 12.0 * ln2);
    EXPECT_EQ(s.bm25_base, ln2);
    EXPECT_EQ(s.relevance, s.identifier_boost + s.path_boost + 2.5 * s.bm25_base);
    double absent_idf = std::log(2.0 * 2 + 2);
    s = score_of(index, 0, {"py"});
    EXPECT_EQ(s.path_boost, 8.0 * absent_idf);
    EXPECT_EQ(s.query_coverage, 1.0);
    s = score_of(index, 0, {"src"});
    EXPECT_EQ(s.path_boost, 8.0 * absent_idf);
    s = score_of(index, 0, {"auth"});
    EXPECT_EQ(s.path_boost, 8.0 * std::log((2 - 1 + 0.5) / 1.5 + 1));

    // A term repeated counts twice; coverage is over all terms.
    BM25Score once = score_of(index, 1, {"cache"});
    s = score_of(index, 1, {"cache", "cache", "nothing"});
    EXPECT_EQ(s.bm25_base, 2 * once.bm25_base);
    EXPECT_EQ(s.query_coverage, 2.0 / 3.0);

    // Empty content: K = 0.3, no BM25 part, path and identifier tiers still count.
    BM25Score e = index.score(Strings{"user", "empty"}, "", "lib/empty.rs", Strings{"getUserName"});
    EXPECT_EQ(e.bm25_base, 0.0);
    EXPECT_EQ(e.identifier_boost, 3.0 * absent_idf);
    EXPECT_EQ(e.path_boost, 8.0 * absent_idf + 12.0 * absent_idf);
    EXPECT_EQ(e.query_coverage, 1.0);

    // An index of no fragments: idf ln 2 for every term.
    BM25Index none = BM25Index::build({}, depgraph::is_identifier_token);
    EXPECT_DOUBLE_EQ(none.score(Strings{"x_y"}, "x_y", "", {}).bm25_base, ln2);
}

TEST(Bm25Index, TermPiecesAndIdentifierTier) {
    std::vector<ContextFragment> fragments = {frag("getUserName(getX)", "a.c"), frag("HTTP_Server", "b.c")};
    BM25Index index = BM25Index::build(fragments, depgraph::is_identifier_token);
    // "x" is a piece of getX but no token (one byte): identifier tier and
    // covered, without a BM25 part.
    BM25Score s = score_of(index, 0, {"x"});
    EXPECT_EQ(s.identifier_boost, 3.0 * std::log(6.0));
    EXPECT_EQ(s.bm25_base, 0.0);
    EXPECT_EQ(s.query_coverage, 1.0);
    // A camel-case term covers through its pieces but takes the identifier
    // tier only through the pieces of its lowercased form.
    s = score_of(index, 0, {"nameGet"});
    EXPECT_EQ(s.query_coverage, 1.0);
    EXPECT_EQ(s.identifier_boost, 0.0);
    EXPECT_EQ(s.relevance, 0.0);
    // Two terms that lowercase alike take the pieces of the later one.
    s = score_of(index, 0, {"nameGet", "NAMEGET"});
    EXPECT_EQ(s.query_coverage, 0.0);
    s = score_of(index, 0, {"NAMEGET", "nameGet"});
    EXPECT_EQ(s.query_coverage, 1.0);
    // The lowercased term splits at underscores.
    s = score_of(index, 1, {"Server_x"});
    EXPECT_GT(s.identifier_boost, 0.0);
}

// Every score of score_all equals the score computed from the fragment's
// texts, and score_top gives the first k of score_all by relevance, ties in
// fragment order.
void expect_matches_plain(const BM25Index& index, const std::vector<ContextFragment>& fragments, const Strings& terms,
                          int q) {
    std::vector<BM25Score> fast(fragments.size());
    std::vector<BM25Hit> all = index.score_all(terms);
    for (size_t i = 0; i < all.size(); ++i) {
        const BM25Hit& h = all[i];
        ASSERT_LT(h.doc, fragments.size());
        if (i > 0) ASSERT_LT(all[i - 1].doc, h.doc);
        ASSERT_NE(h.score, BM25Score{});
        fast[h.doc] = h.score;
    }
    for (size_t d = 0; d < fragments.size(); ++d) {
        const ContextFragment& f = fragments[d];
        BM25Score plain = index.score(terms, f.content, f.source, depgraph::extract_identifiers(f.content));
        ASSERT_EQ(fast[d], plain) << "query " << q << " fragment " << d << ": " << f.source;
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const BM25Hit& a, const BM25Hit& b) { return a.score.relevance > b.score.relevance; });
    for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{10}, all.size(), all.size() + 5}) {
        std::vector<BM25Hit> top = index.score_top(terms, k);
        ASSERT_EQ(top.size(), std::min(k, all.size())) << "query " << q << " k " << k;
        for (size_t i = 0; i < top.size(); ++i) {
            ASSERT_EQ(top[i].doc, all[i].doc) << "query " << q << " k " << k << " rank " << i;
            ASSERT_EQ(top[i].score, all[i].score) << "query " << q << " k " << k << " rank " << i;
        }
    }
}

// A generated corpus of code-like fragments over a few shared paths, scored
// for generated queries, alternating with an index of a few of them (the
// two share their scratch sums).
TEST(Bm25Index, ScoreAllAndTopMatchPlainScore) {
    const char* words[] = {"get", "User", "name", "HTTP", "server", "_", "parse", "Config", "self", "def",
                           "return", "None", "login", "auth", "\xC3\x89t\xC3\xA9", "\xCE\xA3", "id", "x",
                           "token", "cache", "XMLParser", "__init__", "data", "py", "src", "ABC", "is"};
    const char* seps[] = {" ", ".", "(", ")", "\n", "_", "", ", ", "::", "-"};
    const char* sources[] = {"src/auth/login.py",  "pkg/user_service.go", "lib/cache.rs",  "README.md",
                             "C:\\app\\Token.ts",  ".env",                "\xCE\xA3\xCE\xA3_x/\xCE\xA3.py",
                             "data/http/parse-config.json", "",        "tests/test_login.py",
                             "a/x", "auth/token/cache/get_user_name.py", "Srv/HTTPServer.PY", "cache.rs/id"};
    std::mt19937 rng(7);
    auto pick = [&](auto& array) { return array[rng() % std::size(array)]; };
    std::vector<ContextFragment> fragments;
    for (int i = 0; i < 150; ++i) {
        std::string content;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) {
            content += pick(words);
            content += pick(seps);
        }
        fragments.push_back(frag(content, pick(sources)));
    }
    BM25Index index = BM25Index::build(fragments, depgraph::is_identifier_token);
    std::vector<ContextFragment> few(fragments.begin(), fragments.begin() + 7);
    BM25Index small = BM25Index::build(few, depgraph::is_identifier_token);
    for (int q = 0; q < 80; ++q) {
        Strings terms;
        int n = static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            std::string w = pick(words);
            if (rng() % 3 == 0) w += std::string("_") + pick(words);
            if (rng() % 4 == 0) {
                for (const std::string& t : bm25::tokenize_code(w)) terms.push_back(t);
            } else {
                terms.push_back(w);
            }
        }
        // Every tenth query adds a term of many pieces, most of them repeated.
        if (q % 10 == 5) {
            std::string w;
            for (int k = 0; k < 60; ++k) w += std::string(pick(words)) + (rng() % 2 ? "_" : "");
            terms.push_back(w);
        }
        // Terms without byte pairs, pairs no path holds, and pieces of paths.
        if (q == 0) terms = {"", "\xCF\x83", "\xCF\x83\xCF\x83", "env"};
        if (q == 1) terms = {"a", "x", "/", "qq", "s/t", "p.g", "rs/i"};
        if (q == 2) terms = {"httpserver", "get_user_name", "Token", "auth/token", "c:\\app"};
        expect_matches_plain(index, fragments, terms, q);
        expect_matches_plain(small, few, terms, q);
    }
}

// An index changed fragment by fragment scores exactly as one built afresh
// over the same fragments in the same order: every score of every query,
// bit for bit, before and after the length norms are settled.
TEST(Bm25Index, ChangesMatchABuildFromScratch) {
    const char* words[] = {"get", "User", "name", "HTTP", "server", "parse", "Config", "login", "auth", "token",
                           "cache", "XMLParser", "data", "id", "x", "\xC3\x89t\xC3\xA9", "py", "src", "value"};
    const char* sources[] = {"src/auth/login.py", "pkg/user_service.go", "lib/cache.rs", "README.md", ".env", "",
                             "tests/test_login.py", "auth/token/cache/get_user_name.py", "Srv/HTTPServer.PY"};
    std::mt19937 rng(11);
    auto pick = [&](auto& array) { return array[rng() % std::size(array)]; };
    auto make = [&] {
        std::string content;
        for (int k = static_cast<int>(rng() % 30); k > 0; --k)
            content += std::string(pick(words)) + (rng() % 2 ? " " : "_");
        return frag(content, pick(sources));
    };
    std::vector<ContextFragment> fragments;
    std::vector<bm25::FragmentTerms> analyses;
    BM25Index index;
    for (int step = 0; step < 400; ++step) {
        if (fragments.empty() || rng() % 3 != 0) {
            fragments.push_back(make());
            analyses.push_back(bm25::analyze_fragment(fragments.back().content, fragments.back().source,
                                                      depgraph::is_identifier_token));
            ASSERT_EQ(index.add(analyses.back()), fragments.size() - 1);
        } else {
            // The last fragment takes the removed one's number.
            size_t doc = rng() % fragments.size();
            index.remove(static_cast<uint32_t>(doc), analyses[doc], analyses.back());
            fragments[doc] = fragments.back();
            analyses[doc] = analyses.back();
            fragments.pop_back();
            analyses.pop_back();
        }
        if (step % 7 == 0) index.settle();
        if (step % 5 != 0) continue;
        BM25Index fresh = BM25Index::build(fragments, depgraph::is_identifier_token);
        ASSERT_EQ(index.doc_count(), fresh.doc_count()) << step;
        ASSERT_EQ(index.avg_doc_len(), fresh.avg_doc_len()) << step;
        for (const char* w : words)
            for (const std::string& t : bm25::tokenize_code(w)) ASSERT_EQ(index.doc_freq(t), fresh.doc_freq(t)) << t;
        for (int q = 0; q < 6; ++q) {
            Strings terms;
            for (int k = static_cast<int>(rng() % 4) + 1; k > 0; --k) terms.push_back(pick(words));
            if (q == 0) terms.push_back("auth/token");
            std::vector<BM25Hit> got = index.score_all(terms), want = fresh.score_all(terms);
            ASSERT_EQ(got.size(), want.size()) << step;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].doc, want[i].doc) << step;
                ASSERT_EQ(got[i].score, want[i].score) << step << " fragment " << got[i].doc;
            }
        }
    }
    // Emptied: as a fresh empty index.
    while (!fragments.empty()) {
        index.remove(0, analyses[0], analyses.back());
        analyses[0] = analyses.back();
        analyses.pop_back();
        fragments.pop_back();
    }
    EXPECT_EQ(index.doc_count(), 0u);
    EXPECT_EQ(index.avg_doc_len(), 1.0);
    EXPECT_EQ(index.doc_freq("auth"), 0u);
    EXPECT_TRUE(index.score_all(Strings{"auth"}).empty());
}

}  // namespace
}  // namespace corvane
