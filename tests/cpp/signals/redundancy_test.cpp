/*
 * Tests the entropy signals: the share of boilerplate lines, how much of a text's word n-grams
 * recur in other texts, a sample built once from those other texts, the combined information score
 * and a per-path multiplier. Each fast function is checked against its `reference::` counterpart
 * on seeded random inputs, so a failure is reproducible. The pooled test changes the global worker
 * pool size and sets it back to 0 at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/worker_pool.h"
#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

// The views point into `texts`, so the vector must outlive every use of the result.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
    return std::vector<std::string_view>(texts.begin(), texts.end());
}

// `others` is a parameter, so the views built from it stay valid for the whole call.
double redundancy(std::string_view text, const std::vector<std::string>& others) {
    return cross_fragment_redundancy(text, views(others));
}

TEST(Boilerplate, Ratio) {
    struct Case {
        std::string text;
        double ratio;
    } cases[] = {
        {"", 1.0},
        {" \n\t\n\u3000", 1.0},  // white space only
        {"}", 1.0},
        {"x = 1\n}\n\n", 0.5},  // the blank line is not counted
        {"x = 1\r\n}\r\n", 0.5},
        {"import os\nimport sys\n\ndef main():\n    pass\n", 0.75},
    };
    // Exact double equality holds because each expected ratio is a simple fraction, e.g. the
    // import case has four non-blank lines of which three (two imports and `pass`) are
    // boilerplate: 3/4.
    for (const Case& c : cases) EXPECT_EQ(boilerplate_ratio(c.text), c.ratio) << c.text;
}

TEST(Boilerplate, Lines) {
    struct Case {
        const char* line;
        bool boilerplate;
    } cases[] = {
        {"    return None", true},      {"return None;", false},       {"return none", false},
        {"return nil, err", true},      {"return nil, err2", false},   {"import os", true},
        {"from x import y", true},      {"imports", false},            {"#include <stdio.h>", true},
        {"#include<stdio.h>", false},   {"#pragma once", true},        {"use std::io;", true},
        {"mod tests;", true},           {"require('x')", true},        {"package main", true},
        {"package main {", false},      {"def __init__(self):", true}, {"def __init(self):", false},
        {"name: web", true},            {"kind: Service", true},       {"type:", false},
        {"type: ClusterIP", true},      {"apiVersion: v1", true},      {")", true},
        {"(", false},                   {"}}", false},                 {"});", true},
        {"\"\"\"", true},               {"'''", true},                 {"'use strict';", true},
        {"\"use strict\";", true},      {"Ok(());", true},             {"return fmt.Errorf(", true},
        {"unimplemented!()", true},     {"if err != nil {", true},     {"\u00A0}\u3000", true},
        {"Return None", false},         {"@Override", true},           {"x = 1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(boilerplate_ratio(c.line), c.boilerplate ? 1.0 : 0.0) << c.line;
        // The ordinary first line doubles the line count, so a boilerplate line gives 1/2 and any
        // other gives 0.
        EXPECT_EQ(boilerplate_ratio(std::string("value = compute()\n") + c.line), c.boilerplate ? 0.5 : 0.0)
            << c.line;
    }
}

// The lines compared only with the rules that begin as they do give the
// ratio of the plain comparison with every rule: texts of lines cut from
// the rules, lengthened, indented and mixed with ordinary code.
TEST(Boilerplate, GroupedRulesMatchThePlainComparison) {
    // Near misses such as "def __x(", "package x {" and "type:" sit beside the real rules, and
    // gluing two pieces makes lines that start like a rule but go on differently.
    const char* pieces[] = {"{", "}", "})", "});", "...", "\"\"\"", "'''", "pass", "null,", "Ok(())", "todo!()",
                            "return", "return None", "return nil, err", "import ", "from ", "use ", "mod ",
                            "require(", "#include ", "#pragma", "package x", "package x {", "def __init__(",
                            "def __x(", "name:", "type: ", "type:", "kind:", "if err != nil {", "@Override",
                            "unimplemented!()", "x = 1", "\u00A0", "(", "ports:", "return fmt.Errorf("};
    std::mt19937_64 rng(8);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Each text has 1 to 8 lines, some indented, some with a trailing space, some ending in
        // CRLF.
        for (size_t k = 0, lines = 1 + rng() % 8; k < lines; ++k) {
            if (rng() % 3 == 0) text += "    ";
            text += pieces[rng() % std::size(pieces)];
            if (rng() % 3 == 0) text += pieces[rng() % std::size(pieces)];
            if (rng() % 4 == 0) text += " ";
            text += rng() % 5 == 0 ? "\r\n" : "\n";
        }
        ASSERT_EQ(boilerplate_ratio(text), reference::boilerplate_ratio(text)) << text;
    }
}

TEST(Redundancy, Examples) {
    EXPECT_EQ(redundancy("word", {"word word"}), 0.0);  // one word
    EXPECT_EQ(redundancy("a b c", {}), 0.0);
    EXPECT_EQ(redundancy("", {"a b"}), 0.0);
    EXPECT_EQ(redundancy("a b", {"x a b y"}), 1.0);  // r3 and r4 take r2: 0.55 + 0.35 + 0.10
    // The text's bigrams are ab, bc and cd. The others hold ab and cd, so 2 of 3 match and the
    // bigram weight 0.55 gives 0.55 * 2/3. No trigram matches.
    EXPECT_EQ(redundancy("a b c d", {"a b", "c d"}), 0.55 * (2.0 / 3.0));
    EXPECT_EQ(redundancy("a b c d", {"a b c d"}), 1.0);
    EXPECT_EQ(redundancy("a b c d", {"", "   "}), 0.0);
    // Words are taken unchanged and split at Unicode white space only.
    EXPECT_EQ(redundancy("Foo bar", {"foo bar"}), 0.0);
    // NBSP and LINE SEPARATOR count as white space, so the text splits into a, b, c, exactly like
    // the other.
    EXPECT_EQ(redundancy("a\u00A0b\u2028c", {"a b c"}), 1.0);
    // The literal is split so that `\x1C` does not absorb the `b` as a hex digit. U+001C is not a
    // separator, so "a\x1Cb" stays one word and no n-gram matches.
    EXPECT_EQ(redundancy("a\x1C" "b c", {"a b c"}), 0.0);
    // A text found word for word inside another scores 1 at every length.
    for (size_t words : {5, 30, 150}) {
        std::string text, other = "prefix words here ";
        // Words cycle through w0..w12 via i*7%13, so longer texts repeat words and n-grams.
        for (size_t i = 0; i < words; ++i) text += "w" + std::to_string(i * 7 % 13) + " ";
        other += text + " suffix";
        // The unrelated other adds no matches and must not lower the score below 1.
        EXPECT_EQ(redundancy(text, {"unrelated", other}), 1.0) << words;
    }
}

// A text of `words` words drawn from a small vocabulary, with several kinds
// of white space between them.
std::string random_text(size_t words, uint64_t& state, size_t vocabulary) {
    // Eight entries, indexed with `% 8` below. NBSP and CRLF exercise Unicode and two-byte
    // separators.
    static const char* kSeparators[] = {" ", " ", " ", "\n", "\t", "  ", "\u00A0", "\r\n"};
    std::string s;
    for (size_t i = 0; i < words; ++i) {
        // A 64-bit linear congruential step that wraps on overflow. The state is passed by
        // reference, so successive calls continue one sequence.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        s += "w" + std::to_string((state >> 33) % vocabulary);
        // About one word in 17 gets an é appended, making a word distinct from its plain form.
        if ((state >> 20) % 17 == 0) s += "\u00E9";
        s += kSeparators[(state >> 40) % 8];
    }
    return s;
}

TEST(Redundancy, FastPathMatchesReference) {
    uint64_t state = 99;
    for (int round = 0; round < 300; ++round) {
        // Vocabularies of 2 to 10 words make repeated n-grams common.
        size_t vocabulary = 2 + round % 9;
        std::string text = random_text(round % 25, state, vocabulary);
        std::vector<std::string> others;
        for (int k = 0; k < round % 14; ++k) others.push_back(random_text((round * 7 + k) % 40, state, vocabulary));
        std::vector<std::string_view> words = text::split_white_space(text);
        SCOPED_TRACE(text);
        // n runs from 0 to 5, so the degenerate n = 0 is compared too.
        for (size_t n = 0; n <= 5; ++n)
            ASSERT_EQ(ngram_redundancy(words, views(others), n), reference::ngram_redundancy(words, views(others), n))
                << n;
        ASSERT_EQ(redundancy(text, others), reference::cross_fragment_redundancy(text, views(others)));
    }
}

// From 11 other texts on, the others' n-grams are gathered on the worker
// pool; the result does not depend on the path or on the pool's size.
TEST(Redundancy, PooledMatchesSerialWhateverThePoolSize) {
    uint64_t state = 7;
    std::vector<std::string> others;
    for (int k = 0; k < 40; ++k) others.push_back(random_text(2000, state, 60));  // about 9 KB each
    std::string text = random_text(700, state, 70);
    std::vector<std::string_view> words = text::split_white_space(text);
    double expected = reference::cross_fragment_redundancy(text, views(others));
    // Keeping the expected score strictly between the bounds ensures the pooled and serial paths
    // are compared on a non-trivial value.
    ASSERT_GT(expected, 0.05);
    ASSERT_LT(expected, 0.95);
    std::vector<double> expected_n;
    for (size_t n = 1; n <= 4; ++n) expected_n.push_back(reference::ngram_redundancy(words, views(others), n));
    // Exactly 11 others, the count at which the pooled gathering starts.
    std::vector<std::string> eleven(others.begin(), others.begin() + 11);
    double expected_eleven = reference::cross_fragment_redundancy(text, views(eleven));
    for (size_t workers : {1, 3, 8}) {
        // The pool size is global, so every later call in this loop runs with it.
        worker_pool::set_size(workers);
        EXPECT_EQ(redundancy(text, others), expected) << workers;
        EXPECT_EQ(redundancy(text, eleven), expected_eleven) << workers;
        for (size_t n = 1; n <= 4; ++n)
            EXPECT_EQ(ngram_redundancy(words, views(others), n), expected_n[n - 1]) << workers << " " << n;
    }
    // Sets the size back to 0 so later tests do not run with the last size tried here.
    worker_pool::set_size(0);
}

// A gathered sample answers as the streaming measure over the same others,
// for the texts it was built from too (a text meets itself there).
TEST(Redundancy, SampleMatchesStreaming) {
    uint64_t state = 31;
    for (int round = 0; round < 200; ++round) {
        size_t vocabulary = 2 + round % 9;
        std::vector<std::string> others;
        for (int k = 0; k < round % 13; ++k) others.push_back(random_text((round * 5 + k) % 45, state, vocabulary));
        RedundancySample sample(views(others));
        ASSERT_EQ(sample.size(), others.size());
        // The empty text checks the no-words case against the streaming measure.
        std::vector<std::string> texts = {random_text(round % 30, state, vocabulary), ""};
        // A text that is also one of the others checks that the sample treats it like any other
        // text.
        if (!others.empty()) texts.push_back(others[round % others.size()]);
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            ASSERT_EQ(sample.cross_fragment_redundancy(text), redundancy(text, others));
            ASSERT_EQ(information_score_sampled(text, sample), information_score(text, views(others)));
            // The same from the text's pieces split beforehand.
            std::vector<std::string_view> pieces = text::split_white_space(text);
            ASSERT_EQ(sample.cross_fragment_redundancy_of_pieces(pieces), redundancy(text, others));
            ASSERT_EQ(information_score_sampled(text, pieces, sample), information_score(text, views(others)));
        }
    }
    // The sample keeps its own copy of the texts.
    std::vector<std::string> others = {"alpha beta gamma delta"};
    RedundancySample sample(views(others));
    // Changing the source after construction must not affect the sample.
    others[0] = "something else entirely";
    EXPECT_EQ(sample.cross_fragment_redundancy("alpha beta gamma delta"), 1.0);
    // A default sample holds no texts and scores 0 redundancy.
    EXPECT_EQ(RedundancySample().size(), 0u);
    EXPECT_EQ(RedundancySample().cross_fragment_redundancy("a b c"), 0.0);
}

TEST(InformationScore, CombinesTheMeasures) {
    EXPECT_EQ(information_score("", {}), 0.0);
    // White space alone scores 0 even though there are other texts.
    EXPECT_EQ(information_score(" \n\t\u3000", std::vector<std::string_view>{"x"}), 0.0);
    // Half one byte, half spread over 100 values: divergence above 1.5.
    std::string noisy;
    // Even positions are 'a'; odd ones cycle through 100 characters starting at '!', giving a
    // skewed byte distribution.
    for (int i = 0; i < 1000; ++i) noisy += i % 2 == 0 ? 'a' : static_cast<char>('!' + i / 2 % 100);
    // ASSERT rather than EXPECT, so the divergence penalty branch is certain to be exercised
    // below.
    ASSERT_GT(entropy_divergence(noisy), 1.5);
    std::vector<std::string> others = {"def parse(text):\n    return text.split()\n", "import os\n"};
    for (std::string text : {std::string("import os\ndef parse(text):\n    return text.split()\n}\n"),
                             std::string("single"), noisy}) {
        // Weights 0.4 for entropy and 0.3 for non-boilerplate; the last 0.3 goes to
        // non-redundancy.
        double base = 0.4 * normalized_entropy(text) + 0.3 * (1.0 - boilerplate_ratio(text));
        double d = entropy_divergence(text);
        // The penalty grows linearly above 1.5 and is capped at 0.15, e.g. d = 2.0 gives 0.15 *
        // 0.5 = 0.075.
        double penalty = d > 1.5 ? 0.15 * std::min(d - 1.5, 1.0) : 0.0;
        // With no others, redundancy counts as 0, so the full 0.3 is added before clamping to [0,
        // 1].
        EXPECT_EQ(information_score(text, {}), std::clamp(base + 0.3 - penalty, 0.0, 1.0)) << text;
        double with_others = base + 0.3 * (1.0 - redundancy(text, others)) - penalty;
        EXPECT_EQ(information_score(text, views(others)), std::clamp(with_others, 0.0, 1.0)) << text;
    }
}

TEST(SourceType, Multiplier) {
    struct Case {
        const char* path;
        double factor;
    } cases[] = {
        {"src/Main.PY", 1.0},     {"a.c", 1.0},          {"a.cxx", 0.55},
        {"lib/x.ZIG", 1.0},       {"app.tsx", 1.0},      {"Dockerfile", 0.4},
        {"build/dockerfile.prod", 0.4}, {"dockerfile.yml", 0.35}, {"docs/dockerfile.md", 0.45},
        {"schema.sql", 0.75},     {"README", 0.55},      {"", 0.55},
        {"conf.TOML", 0.35},      {"notes.txt", 0.45},   {"run.sh", 0.4},
        {"x.zsh", 0.4},           {"site/index.HTM", 0.6}, {"App.svelte", 0.6},
        {"DOC\u212AERFILE", 0.4},  // the Kelvin sign lowercases to "k"
        {"py", 0.55},
    };
    // Extensions match regardless of case, and a name with no dot, such as "py", gets the same
    // 0.55 as "README" and the empty path.
    for (const Case& c : cases) EXPECT_EQ(source_type_multiplier(c.path), c.factor) << c.path;
}

}  // namespace
}  // namespace corvane::entropy
