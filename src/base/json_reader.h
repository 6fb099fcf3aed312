// Streaming JSON reader: a pull parser over one input buffer that reads
// straight into records, with no document tree. Every failure throws
// json::ParseError whose text ends in " at line {} column {}".
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace corvane::json {

class ParseError : public Error {
public:
    explicit ParseError(const std::string& message) : Error(ErrorKind::Value, message) {}
};

// Nesting budget of every read: 127 nested arrays and objects are read, the
// 128th fails.
constexpr int kNestingBudget = 128;

class Reader {
public:
    // check_utf8: the input is raw bytes whose strings must be valid UTF-8
    // (file content); text input is valid UTF-8 already.
    Reader(std::string_view input, bool check_utf8 = false)
        : data_(input.data()), size_(input.size()), check_utf8_(check_utf8) {}

    // Skips JSON white space and returns the next byte, or -1 at the end.
    int peek() {
        skip_ws();
        return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
    }
    bool at_end() { return peek() < 0; }

    // Fails with "trailing characters" unless only white space is left.
    void finish();

    // Objects: begin_object(expected) consumes "{" (any other value fails with
    // "invalid type: {}, expected {expected}"); next_key(first, key) reads the
    // next key, or consumes "}" and returns false. The key view is valid until
    // the next key is read. expect_colon() consumes the ":" after a key.
    void begin_object(std::string_view expected);
    bool next_key(bool& first, std::string_view& key);
    void expect_colon();

    // Arrays: begin_array(expected) consumes "["; next_element(first) returns
    // false after consuming "]". end_array() closes an array that must hold no
    // further element ("trailing characters" / "trailing comma" otherwise).
    void begin_array(std::string_view expected);
    bool next_element(bool& first);
    void end_array();

    std::string read_string(std::string_view expected = "a string");
    uint64_t read_u64(std::string_view expected = "u64");
    uint32_t read_u32(std::string_view expected = "u32");
    int64_t read_i64(std::string_view expected = "i64");
    double read_f64(std::string_view expected = "f64");
    bool read_bool(std::string_view expected = "a boolean");
    // Consumes a null literal and returns true when the next value is null.
    bool read_null();
    // null gives none; any other value is read as the type says.
    std::optional<std::string> read_optional_string();
    std::optional<uint32_t> read_optional_u32();
    std::optional<uint64_t> read_optional_u64();
    std::optional<double> read_optional_f64();
    // Reads and discards one well-formed value of any kind.
    void skip_value();

    // Failure at the current position (everything read so far consumed).
    [[noreturn]] void fail(std::string_view message) const { fail_at(pos_, message); }
    // Failure after `consumed` bytes.
    [[noreturn]] void fail_at(size_t consumed, std::string_view message) const;
    // Reads the value at the current position to describe it, then fails with
    // "invalid type: {value}, expected {expected}".
    [[noreturn]] void invalid_type(std::string_view expected);

    size_t position() const { return pos_; }
    // The whole input being read.
    std::string_view input() const { return std::string_view(data_, size_); }

    // For an object read in pieces (on several threads): a reader over
    // input()[begin, end) with this reader's string checks and its nesting
    // budget less the object's level, for one member; and, once every piece
    // was read, the step past the whole object (its "}" at `close`).
    // `levels` is the number of objects entered between this reader's place
    // and the member (the object itself, and any object around it). Where
    // that leaves no budget, the member's first nested value fails, as it
    // would read in one piece.
    Reader member_reader(size_t begin, size_t end, int levels = 1) const {
        Reader r(std::string_view(data_ + begin, end - begin), check_utf8_);
        r.budget_ = std::max(budget_ - levels, 1);
        return r;
    }
    void skip_past(size_t close) { pos_ = close + 1; }

private:
    struct Number {
        enum Kind { Unsigned, Negative, BigInteger, Float } kind;
        uint64_t u = 0;   // Unsigned, and the magnitude of Negative
        double f = 0.0;   // Float
        std::string_view text;
    };

    void skip_ws() {
        while (pos_ < size_) {
            char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
    }
    void enter() {
        if (--budget_ == 0) fail_at(pos_, "recursion limit exceeded");
    }
    void leave() { ++budget_; }
    [[noreturn]] void eof_value() const { fail("EOF while parsing a value"); }
    // Shared step of object and array iteration: separators, trailing
    // commas and the closing bracket.
    bool next_item(bool& first, char close, const char* eof_message, const char* separator_message);

    // Parses the string starting at the opening quote; returns a view into the
    // input when it holds no escape, otherwise into `scratch`.
    std::string_view parse_string(std::string& scratch);
    void parse_string_escape(std::string& scratch);
    void check_utf8_sequence();
    Number parse_number();
    double big_to_double(std::string_view text, size_t start) const;
    void parse_literal(std::string_view word);
    std::string describe_number(const Number& n) const;
    [[noreturn]] void invalid_value(const Number& n, std::string_view expected) const;
    Number number_or_invalid(std::string_view expected);

    const char* data_;
    size_t size_;
    size_t pos_ = 0;
    int budget_ = kNestingBudget;
    bool check_utf8_;
    std::string key_scratch_;
    std::string value_scratch_;
};

// The members of the object whose "{" is at `open`, found without reading
// them: each as the span from its key's opening quote to the "," or "}" after
// its value, and the place of the closing "}". None when the text is not
// shaped so (a string without its end, a control character in a string, an
// empty member, unbalanced brackets); reading the object member by member
// then tells what is wrong. Whether a member is a well-formed key and value
// is left to its reader.
struct ObjectMembers {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t close = 0;
};
std::optional<ObjectMembers> scan_object_members(std::string_view text, size_t open);

// The same scan over a text that arrives piece by piece (while it is being
// decompressed): feed() goes on from where the last call stopped, up to the
// end of what has arrived.
class MemberScanner {
public:
    enum class State { Scanning, Done, Failed };

    explicit MemberScanner(size_t open) : pos_(open) {}
    // `text` holds every byte that has arrived, from the start.
    State feed(std::string_view text);
    State state() const { return state_; }
    // The members found so far, and once Done the place of the "}".
    const ObjectMembers& members() const { return found_; }

private:
    State fail() { return state_ = State::Failed; }

    ObjectMembers found_;
    size_t pos_;
    size_t member_ = SIZE_MAX;  // start of the member being passed over
    int depth_ = 0;
    bool in_string_ = false;
    State state_ = State::Scanning;
};

}  // namespace corvane::json
