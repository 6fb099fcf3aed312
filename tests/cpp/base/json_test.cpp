/*
 * Tests the JSON layer. A Reader pulls values from a whole text or from a TextSource fed in
 * pieces, with a flag that also checks UTF-8. read_record and write_record walk a RecordSpec's
 * field table for both object and array forms, beside the Writer with its escaping and the member
 * scanner. Every failure is a ParseError whose message ends "at line L column C". The streaming
 * tests require piecewise input to give the very same values and messages as the whole text. Probe
 * and kProbe are the record used throughout.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/number_format.h"
#include "json_testing.h"

namespace corvane::json {
namespace {

// A small record with one field of each presence kind.
struct Probe {
    std::string name;
    uint32_t count = 0;
    double weight = 2.5;                 // Defaulted, initial value is the default
    std::optional<std::string> note;     // OptionalInArray
    bool flag = false;                   // Defaulted through set_default
    std::optional<uint64_t> extra;       // Optional
};

// Table order is the array form's element order. Each entry gives a name, a presence kind, a
// reader, a writer and, for flag, the setter run when the field is absent. With no setter a
// Defaulted field keeps its initial value, as weight keeps 2.5.
constexpr RecordSpec<Probe, 6> kProbe{
    "Probe",
    {{
        {"name", Presence::Required, [](Reader& r, Probe& p) { p.name = r.read_string(); },
         [](Writer& w, const Probe& p) { w.string(p.name); }},
        {"count", Presence::Required, [](Reader& r, Probe& p) { p.count = r.read_u32(); },
         [](Writer& w, const Probe& p) { w.u64(p.count); }},
        {"weight", Presence::Defaulted, [](Reader& r, Probe& p) { p.weight = r.read_f64(); },
         [](Writer& w, const Probe& p) { w.f64(p.weight); }},
        {"note", Presence::OptionalInArray,
         [](Reader& r, Probe& p) { p.note = r.read_optional_string(); },
         [](Writer& w, const Probe& p) { w.optional_string(p.note); }},
        {"flag", Presence::Defaulted, [](Reader& r, Probe& p) { p.flag = r.read_bool(); },
         [](Writer& w, const Probe& p) { w.boolean(p.flag); }, [](Probe& p) { p.flag = true; }},
        {"extra", Presence::Optional,
         [](Reader& r, Probe& p) { p.extra = r.read_optional_u64(); },
         [](Writer& w, const Probe& p) { w.optional_u64(p.extra); }},
    }}};

Probe read_probe_record(Reader& rd) { return read_record(rd, kProbe); }
// With bytes set, the input is also checked as UTF-8.
Probe read_probe(std::string_view text, bool bytes = false) { return testing::read_json(text, read_probe_record, bytes); }
std::string probe_error(std::string_view text, bool bytes = false) {
    return testing::json_error(text, read_probe_record, bytes);
}

// The fields a record read gives ("name count weight"), or the message.
std::string probe_outcome(Reader& rd) {
    try {
        Probe p = read_record(rd, kProbe);
        rd.finish();
        return p.name + " " + std::to_string(p.count) + " " + format_double(p.weight);
    } catch (const ParseError& e) {
        return e.what();
    }
}

TEST(JsonReader, ErrorMessagesAndPositions) {
    // Columns count the characters of the current line up to the one where the error is found: in
    // {"name" "a"} the key ends at 7, the space is 8 and the unexpected quote is 9. At end of
    // input the column is the last character read, 0 on an empty line.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        // End of input.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
        {"{\"name\":\"ab", "EOF while parsing a string at line 1 column 11"},
        {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
        {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
        {"{\"name\":tr", "EOF while parsing a value at line 1 column 10"},
        // Syntax.
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{name:1}", "key must be a string at line 1 column 2"},
        {"{\"name\":\"a\" \"count\":1}", "expected `,` or `}` at line 1 column 13"},
        {"{\"zz\":[1 2]}", "expected `,` or `]` at line 1 column 10"},
        {"{\"zz\":[1,]}", "trailing comma at line 1 column 10"},
        {"{\"zz\":tru}", "invalid literal at line 1 column 10"},
        {"{\"zz\":x}", "expected value at line 1 column 7"},
        {"{\"zz\":01}", "invalid number at line 1 column 8"},
        {"{\"zz\":-}", "invalid number at line 1 column 8"},
        {"{\"zz\":1.}", "invalid number at line 1 column 9"},
        {"{\"zz\":1e+}", "invalid number at line 1 column 10"},
        {"{\"zz\":1e400}", "number out of range at line 1 column 11"},
        {"{\"zz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"zz\":\"\\x\"}", "invalid escape at line 1 column 9"},
        {"{\"zz\":\"\\u12g4\"}", "invalid escape at line 1 column 12"},
        {"{\"zz\":\"\\ud800\"}", "lone surrogate in hex escape at line 1 column 13"},
        {"{\"zz\":\"\\udc00\"}", "lone surrogate in hex escape at line 1 column 13"},
        {"{\"zz\":\"\\ud800\\u0041\"}", "lone surrogate in hex escape at line 1 column 19"},
        {"{\"name\":\"a\",\"count\":1} x", "trailing characters at line 1 column 24"},
        // Record semantics.
        {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
        {"{\"count\":1}", "missing field `name` at line 1 column 11"},
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\"name\":\"a\"}", "missing field `count` at line 1 column 12"},
        {"{\"name\":\"a\",\"name\":\"b\",\"count\":1}", "duplicate field `name` at line 1 column 18"},
        {"{\"name\":\"a\",\"count\":1,\"note\":null,\"note\":null}", "duplicate field `note` at line 1 column 40"},
        {"{\"name\":null,\"count\":1}", "invalid type: null, expected a string at line 1 column 12"},
        {"{\"name\":\"a\",\"count\":\"3\"}", "invalid type: string \"3\", expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":3.0}", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
        {"{\"name\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {"{\"name\":\"a\",\"count\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {"{\"name\":\"a\",\"count\":1,\"extra\":18446744073709551616}",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 50"},
        {"{\"name\":\"a\",\"count\":1,\"weight\":null}", "invalid type: null, expected f64 at line 1 column 35"},
        {"{\"name\":\"a\",\"count\":1,\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        {"{\"name\":\"a\",\"count\":1,\"weight\":{}}", "invalid type: map, expected f64 at line 1 column 32"},
        {"{\"name\":\"a\",\"count\":1,\"weight\":[]}", "invalid type: sequence, expected f64 at line 1 column 32"},
        {"{\"name\":\"a\",\n\"count\":\ntrue}", "invalid type: boolean `true`, expected u32 at line 3 column 4"},
        // Array form: "note" is required in the array, later fields are not.
        {"[]", "invalid length 0, expected struct Probe with 6 elements at line 1 column 2"},
        {"[\"a\",1,2.0]", "invalid length 3, expected struct Probe with 6 elements at line 1 column 11"},
        {"[\"a\",1,2.0,null,true,7,8]", "trailing characters at line 1 column 24"},
        {"[\"a\",1,2.0,null,true,7,]", "trailing comma at line 1 column 24"},
    };
    // A missing field is reported at the closing brace and a duplicate at the closing quote of its
    // second key, column 18 in the first duplicate case. Errors about a value point at its last
    // character, and type errors quote the value as read, so 1e3 shows as `1000.0`.
    for (const Case& c : cases) EXPECT_EQ(probe_error(c.input), c.message) << "input: " << c.input;
}

TEST(JsonReader, ObjectFormDefaultsAndUnknownKeys) {
    // The unknown key "zz" is skipped with all its nesting, twice: unknown keys never count as
    // duplicates.
    Probe p = read_probe(R"( {"zz":{"a":[1,{"b":null}],"c":"\u00e9"},"count":7,"name":"n","zz":1} )");
    EXPECT_EQ(p.name, "n");
    EXPECT_EQ(p.count, 7u);
    EXPECT_EQ(p.weight, 2.5);
    EXPECT_FALSE(p.note);
    EXPECT_TRUE(p.flag);  // set_default
    EXPECT_FALSE(p.extra);

    p = read_probe(R"({"name":"n","count":0,"weight":1,"note":"x","flag":false,"extra":18446744073709551615})");
    EXPECT_EQ(p.weight, 1.0);  // an integer reads as a float
    EXPECT_EQ(p.note, "x");
    EXPECT_FALSE(p.flag);
    EXPECT_EQ(p.extra, 18446744073709551615ULL);
}

TEST(JsonReader, ArrayFormWithDefaults) {
    // Four elements suffice in the array form; the absent flag still gets its set_default value,
    // true.
    Probe p = read_probe(R"(["n",3,0.5,null])");
    EXPECT_EQ(p.name, "n");
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.weight, 0.5);
    EXPECT_FALSE(p.note);
    EXPECT_TRUE(p.flag);
    p = read_probe(R"(["n",3,0.5,"x",false,9])");
    EXPECT_EQ(p.note, "x");
    EXPECT_FALSE(p.flag);
    EXPECT_EQ(p.extra, 9u);
}

TEST(JsonReader, StringEscapes) {
    Probe p = read_probe(R"({"name":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00","count":1})");
    // The escaped surrogate pair becomes one four-byte UTF-8 character, and \/ becomes a plain
    // slash.
    EXPECT_EQ(p.name, "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, Utf8CheckedOnlyForByteInput) {
    // The column is that of the bad byte: here the 0xFF is the eleventh character.
    std::string bad = "{\"name\":\"a\xff\",\"count\":1}";
    EXPECT_EQ(probe_error(bad, true), "invalid unicode code point at line 1 column 11");
    // An overlong encoding and an encoded surrogate are refused too, at their first byte.
    std::string overlong = "{\"name\":\"\xC0\xAF\",\"count\":1}";
    EXPECT_EQ(probe_error(overlong, true), "invalid unicode code point at line 1 column 10");
    std::string surrogate = "{\"name\":\"\xED\xA0\x80\",\"count\":1}";
    EXPECT_EQ(probe_error(surrogate, true), "invalid unicode code point at line 1 column 10");
    std::string in_key = "{\"n\xff\":1}";
    EXPECT_EQ(probe_error(in_key, true), "invalid unicode code point at line 1 column 4");
    // The check also runs inside keys and inside values that are only skipped.
    std::string in_skipped = "{\"zz\":[\"\xfe\"],\"name\":\"a\",\"count\":1}";
    EXPECT_EQ(probe_error(in_skipped, true), "invalid unicode code point at line 1 column 9");
    std::string good = "{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\",\"count\":1}";
    // Valid two-, three- and four-byte characters pass unchanged.
    EXPECT_EQ(read_probe(good, true).name, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// A key longer than every field name names none, whatever it begins with,
// and is read and checked as any key (also past the streaming buffer).
TEST(JsonReader, LongKeysNameNoField) {
    const std::string x(20000, 'x');
    struct Case {
        std::string text;
        std::string outcome;  // the fields read, or the message
    } cases[] = {
        {"{\"name\":\"n\",\"count\":1,\"name" + x + "\":2,\"weight\\u0000\":3,\"count\\n\":4}", "n 1 2.5"},
        {"{\"name\":\"n\",\"count\":1,\"weight" + x + "\\u00e9\":{\"a\":[1]},\"weight" + x + "\\u00e9\":0}", "n 1 2.5"},
        {"{\"weight\":1.5,\"count\":1,\"name\":\"n\"}", "n 1 1.5"},  // a key as long as the longest name
        {"{\"count\":1,\"count\":2}", "duplicate field `count` at line 1 column 18"},
        {"{\"name\":\"n\",\"count\":1,\"" + x + "\\x\":1}", "invalid escape at line 1 column 20025"},
        {"{\"" + x + "\x01\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20003"},
        {"{\"" + x + "\xff\":1}", "invalid unicode code point at line 1 column 20003"},
        {"{\"" + x, "EOF while parsing a string at line 1 column 20002"},
        {"{\"" + x + "\"}", "expected `:` at line 1 column 20004"},
    };
    for (const Case& c : cases) {
        Reader whole(c.text, true);
        EXPECT_EQ(probe_outcome(whole), c.outcome) << c.text.substr(0, 60);
        // Pieces of 1, 7 and 4099 bytes must give the whole text's outcome, errors and columns
        // included.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4099}}) {
            TextSource source(c.text, piece);
            Reader streamed(source, true);
            EXPECT_EQ(probe_outcome(streamed), c.outcome) << c.text.substr(0, 60) << " in pieces of " << piece;
        }
    }
}

// Messages quote a string up to the cap, cut where a character begins, and
// mark the cut with "...".
TEST(JsonReader, LongStringsQuotedUpToTheCap) {
    // quoted_part keeps at most kQuoteCap bytes, and a character that would straddle the cap is
    // dropped whole. cap-1 a's and a two-byte character give the a's and "..."; cap-4 a's and a
    // four-byte character fit exactly.
    const size_t cap = kQuoteCap;
    const std::string a(cap, 'a');
    const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text, quoted;
    } parts[] = {
        {"", ""},
        {a, a},
        {a + "b", a + "..."},
        {a + e_acute, a + "..."},
        {a.substr(1) + e_acute, a.substr(1) + "..."},         // the cut falls inside the character
        {a.substr(2) + emoji, a.substr(2) + "..."},
        {a.substr(3) + emoji, a.substr(3) + "..."},
        {a.substr(4) + emoji, a.substr(4) + emoji},             // ends right at the cap
        {a.substr(4) + emoji + "b", a.substr(4) + emoji + "..."},
    };
    for (const Case& c : parts) EXPECT_EQ(quoted_part(c.text), c.quoted) << c.text.size();

    // In a reader's message: the bytes of the value, escapes decoded.
    std::string escaped_e, newlines;
    // 3000 escapes decode to 6000 bytes; the cap counts decoded bytes, so the message holds cap/2
    // two-byte characters.
    for (int i = 0; i < 3000; ++i) escaped_e += "\\u00e9";
    // Decoded newlines are escaped again in the message, so each of the cap kept bytes shows as
    // \n.
    for (int i = 0; i < 5000; ++i) newlines += "\\n";
    std::string two_byte;
    for (size_t i = 0; i < cap / 2; ++i) two_byte += e_acute;
    std::string quoted_newlines;
    for (size_t i = 0; i < cap; ++i) quoted_newlines += "\\n";
    Case values[] = {
        {std::string(5000, 'a'), "\"" + a + "...\""},
        {a, "\"" + a + "\""},
        {escaped_e, "\"" + two_byte + "...\""},
        {newlines, "\"" + quoted_newlines + "...\""},
    };
    for (const Case& c : values) {
        std::string text = "{\"name\":\"a\",\"count\":\"" + c.text + "\"}";
        // The error points at the value's closing quote, the character before the final brace.
        std::string message = "invalid type: string " + c.quoted + ", expected u32 at line 1 column " +
                              std::to_string(text.size() - 1);
        EXPECT_EQ(probe_error(text), message) << c.text.substr(0, 20);
        for (size_t piece : {size_t{1}, size_t{4099}}) {
            TextSource source(text, piece);
            Reader streamed(source, true);
            EXPECT_EQ(probe_outcome(streamed), message) << c.text.substr(0, 20) << " in pieces of " << piece;
        }
    }
    // A name of a closed set is quoted the same way.
    constexpr std::string_view kNames[] = {"One", "Two"};
    // read_unit_variant takes a listed name either as a string or as the sole key of an object and
    // gives its index, 1 for "Two".
    auto variant = [&](Reader& rd) { return read_unit_variant(rd, kNames); };
    const std::string long_name(5000, 'T');
    const std::string message = "invalid value: string \"" + long_name.substr(0, cap) +
                                "...\", expected variant identifier at line 1 column ";
    // For the bare string the column is its closing quote, 5002; in the object form it is the
    // key's closing quote, 5003.
    EXPECT_EQ(testing::json_error("\"" + long_name + "\"", variant), message + "5002");
    EXPECT_EQ(testing::json_error("{\"" + long_name + "\":null}", variant), message + "5003");
    EXPECT_EQ(testing::read_json("{\"Two\":null}", variant), 1u);
}

std::string nested(int depth) {
    // nested(2) gives "[[]]".
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingLimit) {
    // The record object takes one level of the budget of 128.
    std::string ok = "{\"zz\":" + nested(126) + ",\"name\":\"a\",\"count\":1}";
    EXPECT_EQ(read_probe(ok).name, "a");
    std::string deep = "{\"zz\":" + nested(127) + ",\"name\":\"a\",\"count\":1}";
    // The 127th bracket, at column 6 + 127 = 133, would be level 128 and is refused.
    EXPECT_EQ(probe_error(deep), "recursion limit exceeded at line 1 column 133");
    // Deep input never recurses beyond the budget, however deep it is.
    std::string huge = "{\"zz\":" + std::string(1000000, '[');
    // A million brackets fail at that same column, so reading stops there and goes no deeper.
    EXPECT_EQ(probe_error(huge), "recursion limit exceeded at line 1 column 133");
}

TEST(JsonReader, NumbersAsFloats) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"0", 0.0},       {"-0", 0.0},          {"-0.0", -0.0},     {"1e-400", 0.0},
                 {"5e-324", 5e-324}, {"1.5E+3", 1500.0},  {"-12", -12.0},     {"123456789012345678901234", 1.2345678901234568e23}};
    // "-0" is an integer literal yet reads as -0.0, 1e-400 underflows to 0, and the 24-digit
    // integer rounds to the nearest double.
    for (const Case& c : cases) {
        Reader rd(c.text);
        double v = rd.read_f64();
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(std::signbit(v), c.text[0] == '-') << c.text;  // "-0" keeps its sign
        rd.finish();
    }
    Reader rd("-9223372036854775808");
    // The most negative 64-bit integer reads exactly.
    EXPECT_EQ(rd.read_i64(), INT64_MIN);
}

TEST(JsonReader, MinusZeroIsNegativeForUnsignedFields) {
    for (const char* text : {"-0", "-00"}) {
        Reader rd(text);
        // "-00" has a leading zero and fails as a number before any range check.
        if (text == std::string("-00")) {
            EXPECT_THROW(rd.read_u64(), ParseError);
            continue;
        }
        try {
            rd.read_u64();
            ADD_FAILURE() << text;
        } catch (const ParseError& e) {
            // "-0" counts as negative for unsigned reads and is quoted as written; read as i64 it
            // is simply 0.
            EXPECT_EQ(std::string(e.what()).rfind("invalid value: integer `-0`, expected", 0), 0u) << e.what();
        }
    }
    Reader r32("-0");
    EXPECT_THROW(r32.read_u32(), ParseError);
    Reader r64("-0");
    EXPECT_EQ(r64.read_i64(), 0);
}

TEST(JsonReader, NumbersBeyondTheFloatRange) {
    // Underflow gives a zero of the number's sign; overflow fails.
    for (const char* text : {"1e-400", "-2.5e-400", "0.000001e-320", "-1234e-99999999999999999999", "2.4e-324"}) {
        Reader rd(text);
        double v = rd.read_f64();
        EXPECT_EQ(v, 0.0) << text;
        EXPECT_EQ(std::signbit(v), text[0] == '-') << text;
    }
    std::string big_integer = "1" + std::string(400, '0');
    // -1.8e308 exceeds the largest double in size, and 0.00001e314 is 1e309; each fails at its
    // last character.
    for (std::string text : {std::string("1.5e400"), std::string("-1.8e308"), std::string("0.00001e314"),
                             std::string("1e99999999999999999999"), big_integer}) {
        Reader rd(text);
        try {
            rd.read_f64();
            ADD_FAILURE() << text;
        } catch (const ParseError& e) {
            EXPECT_EQ(e.what(), "number out of range at line 1 column " + std::to_string(text.size()));
        }
    }
}

TEST(JsonReader, NumbersDoNotDependOnTheProcessLocale) {
    // A host may set a locale whose decimal mark is a comma.
    const char* name = nullptr;
    // The first candidate locale that setlocale accepts is used, and C is restored at the end.
    for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"})
        if (std::setlocale(LC_NUMERIC, candidate) != nullptr) {
            name = candidate;
            break;
        }
    if (name == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
    // Overflow is still found under such a locale, and the underflowed zero's sign and the value
    // 0.5 come out as under C.
    EXPECT_EQ(probe_error("{\"name\":\"a\",\"count\":1,\"weight\":1.5e400}"),
              "number out of range at line 1 column 38") << name;
    Reader rd("[-2.5e-400, 0.5]");
    rd.begin_array("a list");
    bool first = true;
    EXPECT_TRUE(rd.next_element(first));
    double tiny = rd.read_f64();
    EXPECT_TRUE(tiny == 0.0 && std::signbit(tiny)) << name;
    EXPECT_TRUE(rd.next_element(first));
    EXPECT_EQ(rd.read_f64(), 0.5) << name;
    std::setlocale(LC_NUMERIC, "C");
}

// The decimal digits of 5^n: 2^-n is "0." followed by n - digits zeros and them.
std::string five_to_the(int n) {
    // digits holds 5^k least significant first, and each round multiplies by 5 with carry. For n =
    // 2: "1", then "5", then 25 stored as "52" and reversed, so 2^-2 is "0.25".
    std::string digits = "1";  // least significant first
    for (int k = 0; k < n; ++k) {
        int carry = 0;
        for (char& d : digits) {
            int v = (d - '0') * 5 + carry;
            d = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry) digits += static_cast<char>('0' + carry);
    }
    return std::string(digits.rbegin(), digits.rend());
}

// Literals beyond the cap are read from their reduced form: the same value,
// the sticky digit deciding a tie, and out of range as the literal is.
TEST(JsonReader, LongNumberLiterals) {
    std::string half = five_to_the(1075);  // 2^-1075, half the smallest subnormal
    // tie is exactly 2^-1075, midway between 0 and the smallest subnormal.
    std::string tie = "0." + std::string(1075 - half.size(), '0') + half;
    auto f64 = [](const std::string& text) {
        Reader rd(text);
        double v = rd.read_f64();
        rd.finish();
        return v;
    };
    EXPECT_EQ(f64(tie), 0.0);                                      // a tie rounds to even
    EXPECT_EQ(f64(tie + std::string(5000, '0')), 0.0);             // reduced, still the tie
    EXPECT_EQ(f64(tie + std::string(5000, '0') + "1"), 5e-324);    // just above it
    // Six thousand zeros before "15", then e6000, give 15 × 10^-6002 × 10^6000 = 0.15.
    EXPECT_EQ(f64("0." + std::string(6000, '0') + "15e6000"), 0.15);
    EXPECT_EQ(f64("-1" + std::string(5000, '0') + "e-5000"), -1.0);
    // "1." followed by 5000 nines lies closer to 2 than to any smaller double.
    EXPECT_EQ(f64("1." + std::string(5000, '9')), 2.0);
    double zero = f64("-0." + std::string(5000, '0'));
    EXPECT_TRUE(zero == 0.0 && std::signbit(zero));
    EXPECT_EQ(f64("0." + std::string(5000, '0') + "1e-9"), 0.0);
    std::string huge = "9" + std::string(5000, '0');
    // 9 × 10^5000, with a fraction or a sign, and an exponent of 5000 digits all overflow and fail
    // at their last character.
    for (std::string text : {huge, huge + ".5", "-" + huge, "1e" + std::string(5000, '7')}) {
        Reader rd(text);
        try {
            rd.read_f64();
            ADD_FAILURE() << text.size();
        } catch (const ParseError& e) {
            EXPECT_EQ(e.what(), "number out of range at line 1 column " + std::to_string(text.size()));
        }
    }
    // An integer beyond the cap is quoted up to the cap.
    Reader rd(huge);
    try {
        rd.read_u64();
        ADD_FAILURE();
    } catch (const ParseError& e) {
        // The literal is quoted up to NumberText::kNumberCap characters, then "...".
        EXPECT_EQ(e.what(), "invalid value: integer `" + huge.substr(0, NumberText::kNumberCap) +
                                "...`, expected u64 at line 1 column " + std::to_string(huge.size()));
    }
}

// One read of a text: what it gives in the writer's form, or the message.
using ReadText = std::string (*)(Reader&);
// Reads one value, then requires the end of input; a ParseError becomes "error: " and its message,
// so outcomes compare as strings.
std::string read_outcome(Reader& rd, ReadText read) {
    try {
        std::string value = read(rd);
        rd.finish();
        return value;
    } catch (const ParseError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(JsonReader, StreamingReadsAsTheWholeText) {
    std::string half = five_to_the(1075);
    std::string tie = "0." + std::string(1075 - half.size(), '0') + half;
    const std::string texts[] = {
        R"( {"zz":{"k\n":["a\u00e9",1.5e3,true,null,{"x":[]}]},"count":7,"name":"n\"\\\/\ud83d\ude00","zz":1} )",
        "[\"n\",3,0.5,null,false,18446744073709551615]",
        "{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD ok\",\r\n\"count\":1,\n\"weight\":-0.0}",
        "{\"name\":\"a\",\n\"count\":\ntrue}",
        "\n\n  {\"zz\":[1 2]}",
        "{\"name\":\"a\xff\",\"count\":1}",
        "{\"zz\":[\"\xF0\x9F\x98\",\"x\"]}",
        "{\"zz\":\"\\ud800\\u0041\"}",
        "{\"zz\":\"\\u12g4\"}",
        "{\"name\":\n\"ab",
        "{\"name\":\"a\\",
        "{\"zz\":tr",
        "{\"zz\":nulx}",
        "{\"zz\":-",
        "{\"zz\":1.",
        "{\"zz\":1e+}",
        "{\"name\":\"a\",\"count\":4294967296}",
        "{\"name\":\"a\",\"count\":1,\"extra\":18446744073709551616}",
        "{\"name\":\"a\",\"count\":1,\"weight\":1e400}",
        "{\"name\":\"a\",\"count\":1,\"weight\":" + tie + std::string(5000, '0') + "1}",
        "{\"name\":\"a\",\"count\":1" + std::string(3000, ' ') + "\n,\"weight\":9" + std::string(6000, '0') + "}",
        "{\"name\":\"a\",\"count\":1,\"extra\":1" + std::string(5000, '2') + "}",
        "{\"zz\":[-1" + std::string(5000, '5') + ".5e-7,\"" + std::string(5000, 'x') + "\\n\"],\"name\":\"" +
            std::string(300, 'y') + "\\u00e9\",\"count\":1}",
        "{\"" + std::string(200, 'k') + "\":1,\"name\":\"a\",\"count\":1} x",
        "{\"zz\":" + std::string(200, '[') + "}",
        "1.5",
        "-9223372036854775808",
        "\"a\\u00e9\\n\"",
        "",
    };
    const ReadText reads[] = {
        [](Reader& rd) {
            // The record read is written back, so every field is compared through the writer's
            // form.
            return testing::to_json(read_record(rd, kProbe), [](Writer& w, const Probe& p) { write_record(w, p, kProbe); });
        },
        [](Reader& rd) {
            rd.skip_value();
            return std::string("skipped");
        },
        [](Reader& rd) {
            double v = rd.read_f64();
            uint64_t bits;
            // Comparing the raw bits tells -0.0 from 0.0 and catches any rounding difference.
            std::memcpy(&bits, &v, sizeof bits);
            return std::to_string(bits);
        },
        [](Reader& rd) { return std::to_string(rd.read_u64()); },
        [](Reader& rd) { return std::to_string(rd.read_i64()); },
        [](Reader& rd) { return rd.read_string(); },
    };
    for (const std::string& text : texts) {
        for (size_t op = 0; op < std::size(reads); ++op) {
            Reader whole(text, true);
            std::string expected = read_outcome(whole, reads[op]);
            std::vector<size_t> pieces;
            // Every piece size up to 40, then 97, 4099, half the text and one more than the text.
            // These split escapes, multibyte characters and long literals at every place.
            for (size_t n = 1; n <= std::min<size_t>(text.size(), 40); ++n) pieces.push_back(n);
            // Half of an empty or one-character text is 0, which is skipped.
            for (size_t n : {size_t{97}, size_t{4099}, text.size() / 2, text.size() + 1})
                if (n > 0) pieces.push_back(n);
            for (size_t piece : pieces) {
                TextSource source(text, piece);
                Reader streamed(source, true);
                // The streamed outcome must equal the whole text's, message and position included.
                EXPECT_EQ(read_outcome(streamed, reads[op]), expected)
                    << "read " << op << " in pieces of " << piece << " of " << text.substr(0, 80);
            }
        }
    }
}

TEST(JsonWriter, CompactFormAndEscaping) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("s");
    w.string("a\"b\\c\n\t\x01\x1f/\xC3\xA9");
    w.key("a");
    w.begin_array();
    w.u64(18446744073709551615ULL);
    w.i64(-3);
    w.f64(0.5);
    w.f64(1e300 * 1e300);
    w.boolean(true);
    w.null();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("k\"");
    w.raw("{\"x\":1}");
    w.end_object();
    EXPECT_EQ(out,
              "{\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\xC3\xA9\",\"a\":[18446744073709551615,-3,0.5,null,true,"
              "null,{},[]],\"k\\\"\":{\"x\":1}}");
}

TEST(JsonWriter, StringsWrittenInPlaceMatchThePlainEscaper) {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "def f_" + std::to_string(i) + "(x):\n\treturn \"\\\" % x\r\n";
    // Every byte value, long lines full of quotes and backslashes, and a control byte after 100
    // plain ones.
    const std::string cases[] = {"", "a", "\"", "\\", "\x7f\xC3\xA9", std::string(1, '\0'), "plain text of some length",
                                 std::string(40, '\n'), every_byte, lines, std::string(100, 'x') + "\x1f"};
    for (const std::string& s : cases) {
        std::string fast = "prefix", plain = "prefix";
        // Both append after "prefix", so neither may disturb what the string already holds.
        append_string(fast, s);
        append_string_reference(plain, s);
        EXPECT_EQ(fast, plain) << s.size();
    }
}

TEST(JsonWriter, HandWrittenPiecesTakeNoSeparators) {
    // The append_ calls write without separators, so the caller supplies commas and colons; raw
    // still counts as one value and gets its comma.
    std::string out;
    Writer w(out);
    w.begin_array();
    w.u64(1);
    w.raw("{\"a\":");
    w.append_f64(0.5);
    w.append_raw(",\"b\":");
    w.append_string_part("q\"");
    w.append_raw(",\"c\":");
    w.append_u64(7);
    w.append_raw(",\"d\":");
    // NaN is written as null and counted, so non_finite gives 1.
    w.append_f64(std::nan(""));
    w.append_raw("}");
    w.null();
    w.end_array();
    EXPECT_EQ(out, "[1,{\"a\":0.5,\"b\":\"q\\\"\",\"c\":7,\"d\":null},null]");
    EXPECT_EQ(w.non_finite(), 1u);
}

// The members a scan finds, as the texts of their spans.
std::optional<std::vector<std::string>> scanned(std::string_view text) {
    // Without a brace the scan starts at 0, so "x" fails.
    size_t open = text.find('{');
    std::optional<ObjectMembers> m = scan_object_members(text, open == std::string_view::npos ? 0 : open);
    if (!m) return std::nullopt;
    std::vector<std::string> out;
    for (auto [begin, end] : m->spans) out.emplace_back(text.substr(begin, end - begin));
    // Each span runs from a member's key to the end of its value; the last entry is the text from
    // the closing brace on.
    out.push_back(std::string(text.substr(m->close)));  // from the closing brace on
    return out;
}

TEST(JsonMemberScan, FindsTheMembersAndTheEnd) {
    using V = std::vector<std::string>;
    EXPECT_EQ(scanned("{}"), (V{"}"}));
    EXPECT_EQ(scanned(" { } ,x"), (V{"} ,x"}));
    // Braces, brackets and commas inside strings do not count, and an escaped quote does not end a
    // string.
    EXPECT_EQ(scanned(R"({"a":1,"b":{"c":[1,{"d":"}"}]}, "e\"" : "x,\\"}],)"),
              (V{R"("a":1)", R"("b":{"c":[1,{"d":"}"}]})", R"("e\"" : "x,\\")", "}],"}));
    // Malformed members are found as they stand: their readers judge them.
    EXPECT_EQ(scanned(R"({"a" 1 2,"b":})"), (V{R"("a" 1 2)", R"("b":)", "}"}));
    EXPECT_EQ(scanned(R"({"a":[1}})"), (V{R"("a":[1})", "}"}));
    // Failures include trailing and leading commas, a non-string key, an unclosed object or
    // string, mismatched brackets and a raw control character in a string.
    const char* failures[] = {
        R"({"a":1,})", R"({,"a":1})", R"({1:2})", R"({"a":1)", R"({"a":"x)", R"({"a":[1})", R"({"a":1]})",
        "{\"a\":\"\x01\"}", R"({"a":"\)", "x",
        // A value where a key belongs, before the first member or after a
        // comma: no member's span would hold it.
        R"({{}})", R"({{},"a":1})", R"({[1] "a":1})", R"({"a":1, {} "b":2})", R"({"a":1,[]})", R"({ ] })",
    };
    for (const char* text : failures) EXPECT_FALSE(scanned(text)) << text;
    std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // Two hundred nested arrays are refused as too deep.
    EXPECT_FALSE(scanned(deep));
}

TEST(JsonMemberScan, PiecesGiveWhatTheWholeGives) {
    const std::string texts[] = {
        R"({"a\"b":"x\\","c":{"d":["}",1]},"e":"\u0041"} tail)",
        R"({"a":"unterminated\"})",
        R"({"a":1,,"b":2})",
    };
    for (const std::string& text : texts) {
        // feed takes the whole text seen so far, so each call below passes a longer prefix.
        MemberScanner whole(0);
        MemberScanner::State end = whole.feed(text);
        for (size_t step = 1; step <= 3; ++step) {
            MemberScanner pieces(0);
            MemberScanner::State state = MemberScanner::State::Scanning;
            // Feeding stops once the scanner leaves Scanning; the bound n < size + step makes the
            // last feed the whole text.
            for (size_t n = step; state == MemberScanner::State::Scanning && n < text.size() + step; n += step)
                state = pieces.feed(std::string_view(text).substr(0, std::min(n, text.size())));
            EXPECT_EQ(state, end) << text << " by " << step;
            EXPECT_EQ(pieces.members().spans, whole.members().spans) << text << " by " << step;
            EXPECT_EQ(pieces.members().close, whole.members().close) << text << " by " << step;
        }
    }
}

TEST(JsonRecord, WriteThenReadGivesTheSameRecord) {
    Probe p{"name \"q\"", 42, 0.1, "n\xC3\xA9", false, 5};
    std::string out;
    Writer w(out);
    write_record(w, p, kProbe);
    // 0.1 is written as 0.1, and the string's quotes are escaped.
    EXPECT_EQ(out, "{\"name\":\"name \\\"q\\\"\",\"count\":42,\"weight\":0.1,\"note\":\"n\xC3\xA9\",\"flag\":false,"
                   "\"extra\":5}");
    // Read back with UTF-8 checks, every field equals the one written.
    Probe q = read_probe(out, true);
    EXPECT_EQ(q.name, p.name);
    EXPECT_EQ(q.count, p.count);
    EXPECT_EQ(q.weight, p.weight);
    EXPECT_EQ(q.note, p.note);
    EXPECT_EQ(q.flag, p.flag);
    EXPECT_EQ(q.extra, p.extra);
}

}  // namespace
}  // namespace corvane::json
