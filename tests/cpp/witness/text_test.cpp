#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

Strings sorted_words(const WordBag& b) { return b.words(); }

TEST(WitnessPatterns, SourcesAndWordSets) {
    EXPECT_EQ(pattern_source(PatternId::Quoted), R"p("([^"]{2,90})")p");
    EXPECT_EQ(pattern_source(PatternId::Number), R"p(\$?\d[\d,]*(?:\.\d+)?%?)p");
    EXPECT_EQ(pattern_source(PatternId::Word), R"p(\b[A-Za-z][A-Za-z0-9_-]{3,}\b)p");
    EXPECT_EQ(pattern_source(PatternId::GateWord), R"p([A-Za-z][A-Za-z0-9_'-]+)p");
    EXPECT_EQ(pattern_source(PatternId::Caps), R"p(\b[A-Z][A-Z0-9]{1,}\b)p");
    EXPECT_EQ(pattern_source(PatternId::Entity), R"p(\b[A-Z][a-zA-Z0-9]*(?:\s+[A-Z][a-zA-Z0-9]*){0,4}\b)p");
    EXPECT_EQ(stopword_count(), 71u);
    EXPECT_EQ(question_starter_count(), 19u);
    EXPECT_TRUE(is_stopword("delete"));
    EXPECT_FALSE(is_stopword("Delete"));
    EXPECT_TRUE(is_question_starter("would"));
}

TEST(WitnessPatterns, UnicodeClassesAndBoundaries) {
    // \d is any decimal digit (Arabic-Indic here); \s any white space (NBSP).
    EXPECT_EQ(find_all(PatternId::Number, "x \xD9\xA3\xD9\xA4 y"), (Views{"\xD9\xA3\xD9\xA4"}));
    EXPECT_EQ(find_all(PatternId::Entity, "New\xC2\xA0York"), (Views{"New\xC2\xA0York"}));
    // A letter outside ASCII is a word character: no boundary between "é" and "Cache".
    EXPECT_TRUE(find_all(PatternId::Word, "\xC3\xA9" "Cache").empty());
    EXPECT_EQ(find_all(PatternId::Word, "-Cache-"), (Views{"Cache"}));
    // A combining mark and connector punctuation are word characters too.
    EXPECT_TRUE(find_all(PatternId::Caps, "AB\xCC\x81").empty());
    EXPECT_TRUE(find_all(PatternId::Caps, "AB\xE2\x80\xBF").empty());
    // A word ending in "-" backtracks to the last boundary.
    EXPECT_EQ(find_all(PatternId::Word, "abcd- x"), (Views{"abcd"}));
    // Ill-formed bytes never match and never fail.
    EXPECT_EQ(find_all(PatternId::Number, "\xFF" "12\xC3"), (Views{"12"}));
    // U+180E is no longer white space: it parts two phrases.
    EXPECT_EQ(find_all(PatternId::Entity, "Foo\u180e" "Bar"), (Views{"Foo", "Bar"}));
    EXPECT_EQ(find_all(PatternId::Entity, "Foo\u2003" "Bar"), (Views{"Foo\u2003" "Bar"}));
}

TEST(WitnessPatterns, PhrasesJoinOnWhiteSpaceOnly) {
    // Two capitalised words make one phrase exactly when the character
    // between them is White_Space, for every character (an ASCII letter or
    // digit makes them one word).
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || (c < 0x80 && std::isalnum(static_cast<int>(c)))) continue;
        std::string t = "A";
        text::append_utf8(t, c);
        t += "B";
        std::vector<std::string_view> found = find_all(PatternId::Entity, t);
        bool joined = found.size() == 1 && found[0].size() == t.size();
        ASSERT_EQ(joined, text::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

TEST(WitnessPatterns, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<size_t> counts(8);
    for (size_t i = 0; i < counts.size(); ++i)
        threads.emplace_back([&, i] { counts[i] = extract_entities("The API uses NASA rules").size(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [&](size_t c) { return c == counts[0]; }));
}

TEST(WitnessPatterns, APatternTheLibraryRefusesIsAnInternalFault) {
    // Only running out of memory is std::bad_alloc; a pattern that cannot
    // compile fails with its assertion text.
    for (const char* broken : {"(unclosed", "[z-a]", "a{2,1}"}) {
        try {
            detail::compile_and_free(broken, "valid test regex");
            ADD_FAILURE() << broken << " compiled";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "valid test regex") << broken;
        }
    }
    EXPECT_NO_THROW(detail::compile_and_free("\\b[A-Z][a-z]+", "valid test regex"));
}

TEST(WitnessText, NormalizeText) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"Hello, World!  It's 3.5% (approx.)", "hello world it's 3.5% approx."},
        {"", ""},
        {"!!", ""},
        {"Gr\xC3\xB6\xC3\x9F" "e", "gr\xC3\xB6\xC3\x9F" "e"},
        {"\xC4\xB0stanbul", "i stanbul"},  // full lower case: i and a combining dot, which is not alphabetic
        {"a\n\tb__c", "a b__c"},
        {"\xFF" "a", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(WitnessText, SplitSentences) {
    struct Case {
        std::string_view in;
        std::vector<std::pair<uint64_t, std::string_view>> out;
    } cases[] = {
        {"First one. Second one!  Third", {{0, "First one."}, {11, "Second one!"}, {24, "Third"}}},
        {"Pi is 3.14 exactly. Yes.", {{0, "Pi is 3.14 exactly."}, {20, "Yes."}}},
        {"a\n\n\nb", {{0, "a"}, {4, "b"}}},
        {"Wait...what? Fine.", {{0, "Wait...what?"}, {13, "Fine."}}},
        {"Done.\r\nNext", {{0, "Done."}, {7, "Next"}}},
        {"  lead", {{2, "lead"}}},
        {"", {}},
        {" \n \t ", {}},
        {"Ok?!\xE2\x80\x83Then", {{0, "Ok?!"}, {7, "Then"}}},  // an em space after the terminators
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint64_t, std::string_view>> got;
        for (const Sentence& s : split_sentences(c.in)) got.emplace_back(s.start, s.text);
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(WitnessText, WordsAndQuestion) {
    EXPECT_EQ(sorted_words(content_words("The function returns the cached value quickly")),
              (Strings{"cached", "function", "quickly", "returns", "value"}));
    EXPECT_TRUE(content_words("They would have done that").empty());
    EXPECT_EQ(word_tokens("Don't re-run X2 twice"), (Strings{"don't", "re-run", "x2", "twice"}));
    EXPECT_EQ(question_from_context("Some text\nQUESTION:  Who wrote it? "), "Who wrote it?");
    EXPECT_EQ(question_from_context("no marker here"), "");
    EXPECT_EQ(question_from_context("question:   "), "");
    EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

// A bag much smaller than the other is looked up word by word in it; the
// count is that of a walk through both: words at either end, none shared,
// all shared, either side the small one.
TEST(WitnessText, WordBagOverlap) {
    Strings large;
    for (int i = 0; i < 200; ++i) large.push_back("w" + std::to_string(1000 + i * 2));
    struct Row {
        Strings small;
        size_t shared;
    } rows[] = {
        {{}, 0},
        {{"w1000"}, 1},
        {{"w1398", "zzz"}, 1},
        {{"a", "w1001", "w1003"}, 0},
        {{"w1000", "w1002", "w1004", "w1399"}, 3},
        {{"w1100", "w1100x", "w1102", "w1398"}, 3},
        {Strings(large.begin(), large.begin() + 20), 20},
    };
    const WordBag big(large);
    for (const Row& r : rows) {
        const WordBag small(r.small);
        Strings both;
        std::set_intersection(small.words().begin(), small.words().end(), big.words().begin(), big.words().end(),
                              std::back_inserter(both));
        EXPECT_EQ(both.size(), r.shared) << r.small.size();
        EXPECT_EQ(small.overlap(big), r.shared) << r.small.size();
        EXPECT_EQ(big.overlap(small), r.shared) << r.small.size();
    }
}

TEST(WitnessEntities, Entities) {
    struct Case {
        std::string_view in;
        Strings out;
    } cases[] = {
        {"The API uses \"token bucket\" limits per NASA rules", {"token bucket", "API", "NASA", "The API"}},
        {"This is fine", {}},
        {"It is OK", {"OK"}},
        {"see \"----\" here", {}},
        {"Read \" spaced out \" twice", {"spaced out"}},  // "read" is a stop word
        {"Alpha beta. Alpha Beta", {"Alpha", "Alpha Beta"}},
        {"\xC3\x89" "cole", {}},  // a capital outside ASCII starts no phrase
    };
    for (const Case& c : cases) EXPECT_EQ(extract_entities(c.in), c.out) << c.in;
}

TEST(WitnessEntities, Numbers) {
    struct Case {
        std::string_view in;
        Strings out;
    } cases[] = {
        {"Costs $1,5 or 15% more, version 007, about 0.5 of twelve", {"15", "15", "7", ".5", "12"}},
        {"someone said none", {}},
        {"One or ONE", {"1"}},
        {"00 and 2 two", {"0", "2", "2"}},
        {"ten3four", {"3", "4", "10"}},  // digits separate words
        // Words are cut from the full lower case: "İ" becomes "i" and a
        // combining dot, the Kelvin sign a "k".
        {"Redis has two\u0130", {}},
        {"TWO\u0130 and \u0130TWO", {"2"}},
        {"\u212Aone", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_numbers(c.in), c.out) << c.in;

    struct Value {
        std::string_view in;
        std::optional<int32_t> out;
    } values[] = {
        {"1,024", 1024}, {"$5", 5},         {"50%", 50},          {"3.5", std::nullopt},
        {"99999999999", std::nullopt},      {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
        {"+7", 7},       {"-", std::nullopt}, {"", std::nullopt},  {"\xD9\xA3", std::nullopt},
    };
    for (const Value& v : values) EXPECT_EQ(number_token_value(v.in), v.out) << v.in;
}

}  // namespace
}  // namespace corvane::witness

namespace corvane::witness {
namespace {

TEST(WitnessScanners, AgreeWithThePatterns) {
    const std::string_view fixed[] = {
        "", "abcd", "abc", "-abcd-", "abcd- x", "abcd-\xC3\xA9", "x\xC3\xA9" "abcd", "ab_cd9 e-fgh ijk'l",
        "$12,345.67% $x 3.x 1..2 4,,5 .5 $", "\xD9\xA3\xD9\xA4.\xD9\xA5%", "A\xCC\x81" "bcde", "abcd\xCC\x81",
        "abcd\xE2\x80\xBF", "\xFF" "abcd\xFF", "don't re-run x2 a b' c-",
    };
    const PatternId ids[] = {PatternId::Word, PatternId::GateWord, PatternId::Number};
    for (std::string_view t : fixed)
        for (PatternId id : ids) EXPECT_EQ(match_ranges(id, t), reference::match_ranges(id, t)) << t;

    // Random texts over a small alphabet of the characters that matter.
    const std::string_view pieces[] = {"a", "Z", "q", "0", "7", "_", "-", "'", "$", ",", ".", "%", " ", "\n",
                                       "\xC3\xA9", "\xCC\x81", "\xD9\xA3", "\xE2\x80\xBF", "\xC2\xA0", "\xE2\x82\xAC"};
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string t;
        size_t len = rng() % 24;
        for (size_t k = 0; k < len; ++k) t += pieces[rng() % std::size(pieces)];
        for (PatternId id : ids) ASSERT_EQ(match_ranges(id, t), reference::match_ranges(id, t)) << t;
    }
}

}  // namespace
}  // namespace corvane::witness
