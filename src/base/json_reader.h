// Streaming JSON reader: a pull parser that reads straight into records,
// with no document tree, over one input buffer or over a source that hands
// the text over in pieces. Every failure throws json::ParseError whose text
// ends in " at line {} column {}" (of the whole text, however it arrived).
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

// A text that arrives in pieces: read() writes up to n bytes to out and
// returns how many, 0 only at the end of the text. It may throw.
class Source {
public:
    virtual size_t read(char* out, size_t n) = 0;

protected:
    ~Source() = default;
};

// A whole text handed over in pieces of at most `piece` bytes (tests cut a
// text everywhere with small pieces).
class TextSource : public Source {
public:
    explicit TextSource(std::string_view text, size_t piece = SIZE_MAX) : text_(text), piece_(piece) {}
    size_t read(char* out, size_t n) override;

private:
    std::string_view text_;
    size_t piece_;
};

// Messages quote at most this many bytes of a string or a number literal.
constexpr size_t kQuoteCap = 4096;

// A string as messages quote it: whole up to kQuoteCap bytes; a longer one
// as its first kQuoteCap bytes at most, cut where a UTF-8 character begins,
// followed by "...". A reader keeps kQuoteCap + 1 bytes of a string it only
// quotes: enough to tell.
std::string quoted_part(std::string_view s);

// A number literal as the reader keeps it: as written up to kNumberCap bytes.
// A longer literal (a run of digits that never ends) is kept as its first
// kNumberCap bytes, quoted with "..." after them in messages, and for its
// value as its first kSignificant significant digits, a non-zero digit
// standing for any non-zero digit dropped, and the adjusted exponent: the
// same double, for far fewer digits decide a double's rounding.
class NumberText {
public:
    static constexpr size_t kNumberCap = kQuoteCap;
    static constexpr size_t kSignificant = 800;

    void clear();
    // Adds the next bytes of the literal.
    void append(std::string_view piece);
    bool reduced() const { return reduced_; }
    // The literal, or when reduced a literal of the same value.
    std::string_view text();
    // The literal as messages quote it.
    std::string quoted() const { return reduced_ ? written_ + "..." : written_; }
    // When reduced, the power of ten of the first significant digit.
    int64_t power() const { return position_ + (exponent_negative_ ? -exponent_ : exponent_); }

private:
    void step(char c);

    std::string written_;  // the first kNumberCap bytes
    std::string digits_;   // when reduced: the significant digits kept
    std::string value_;    // when reduced: the literal text() gives
    bool reduced_ = false;
    bool negative_ = false, found_ = false, after_point_ = false, in_exponent_ = false;
    bool exponent_negative_ = false, dropped_ = false;
    int64_t position_ = 0, exponent_ = 0;
};

class Reader {
public:
    // check_utf8: the input is raw bytes whose strings must be valid UTF-8
    // (file content); text input is valid UTF-8 already.
    Reader(std::string_view input, bool check_utf8 = false)
        : data_(input.data()), size_(input.size()), check_utf8_(check_utf8) {}
    // A reader of the text `source` hands over. It keeps a buffer of what has
    // arrived and not been read; strings and numbers are collected as they
    // are read, values skipped are not kept. position() and input() then
    // tell only of the buffer.
    explicit Reader(Source& source, bool check_utf8 = false);
    bool streaming() const { return source_ != nullptr; }
    // A streaming reader points into its own buffer: moved, never copied.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&&) = default;
    Reader& operator=(Reader&&) = default;

    // Skips JSON white space and returns the next byte, or -1 at the end.
    int peek() {
        skip_ws();
        if (pos_ < size_) return static_cast<unsigned char>(data_[pos_]);
        return ws_refill() ? static_cast<unsigned char>(data_[pos_]) : -1;
    }
    bool at_end() { return peek() < 0; }

    // Fails with "trailing characters" unless only white space is left.
    void finish();

    // Objects: begin_object(expected) consumes "{" (any other value fails with
    // "invalid type: {}, expected {expected}"); next_key(first, key) reads the
    // next key, or consumes "}" and returns false. The key view is valid until
    // the next key is read; of a longer key than `keep` bytes it holds the
    // first `keep` (a record's reader keeps one byte more than its longest
    // field name: a longer key names no field and is not kept). expect_colon()
    // consumes the ":" after a key.
    void begin_object(std::string_view expected);
    bool next_key(bool& first, std::string_view& key, size_t keep = SIZE_MAX);
    void expect_colon();

    // Arrays: begin_array(expected) consumes "["; next_element(first) returns
    // false after consuming "]". end_array() closes an array that must hold no
    // further element ("trailing characters" / "trailing comma" otherwise).
    void begin_array(std::string_view expected);
    bool next_element(bool& first);
    void end_array();

    std::string read_string(std::string_view expected = "a string");
    // A string of which only the first `keep` bytes are needed (a name to
    // match, a text to quote): the rest is read and checked, not kept. The
    // view is valid until the next read.
    std::string_view read_string_start(size_t keep, std::string_view expected = "a string");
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
    // The whole input being read (of a streaming reader, what its buffer holds).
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
        const NumberText* reduced = nullptr;  // the literal when it was reduced
    };

    // Skips white space up to the end of the buffer. The reader of a whole
    // text makes no call on its way: the streaming steps are taken where the
    // buffer ends, out of line and mostly as the last step of a function.
    void skip_ws() {
        while (pos_ < size_) {
            char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++pos_;
        }
    }
    // After skip_ws() at the end of the buffer: reads on past white space;
    // true when a byte is there (never for a reader over a whole text).
    [[gnu::cold]] bool ws_refill();
    // At the end of the buffer: false at the end of the text, otherwise more
    // of it is read, everything before pos_ dropped (always false for a
    // reader over a whole text).
    bool refill() { return source_ != nullptr && read_more(); }
    [[gnu::cold]] bool read_more();
    // Makes n bytes from pos_ available, or all that is left.
    void ensure(size_t n) {
        while (size_ - pos_ < n && refill()) {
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
    [[gnu::cold]] bool next_item_refilled(bool& first, char close, const char* eof_message,
                                          const char* separator_message);
    [[gnu::cold]] bool after_comma_refilled(char close);
    [[gnu::cold]] void expect_colon_refilled();

    // Parses the string starting at the opening quote; returns its first
    // `keep` bytes at most (0: nothing is kept, a skip), as a view into the
    // input when they hold no escape (and, streaming, lie in the buffer),
    // otherwise into `scratch`.
    std::string_view parse_string(std::string& scratch, size_t keep = SIZE_MAX);
    // The next key of an object being skipped: read, not kept.
    bool skip_key(bool& first);
    void parse_string_escape(std::string& scratch);
    void check_utf8_sequence();
    Number parse_number();
    template <bool Streaming>
    Number parse_number_in();
    [[gnu::noinline]] Number parse_number_streaming();
    [[gnu::cold]] bool number_refill(size_t start, bool first);
    double big_to_double(const Number& n, size_t end) const;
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
    NumberText number_;  // a literal longer than the cap, or one cut by a refill
    // Streaming: the source, the buffer, and where the buffer lies in the
    // whole text: its offset, and the lines and the start of the last line
    // in what was dropped before it.
    Source* source_ = nullptr;
    std::vector<char> buffer_;
    bool source_done_ = false;
    size_t base_ = 0;
    size_t lines_before_ = 0;
    size_t line_start_before_ = 0;
};

// The members of the object whose "{" is at `open`, found without reading
// them: each as the span from its key's opening quote to the "," or "}" after
// its value, and the place of the closing "}". None when the text is not
// shaped so (a string without its end, a control character in a string, an
// empty member, anything but a key where a member begins, unbalanced
// brackets); reading the object member by member then tells what is wrong.
// Every byte of the object outside the spans is thus white space or
// punctuation of the object itself; whether a member is a well-formed key and
// value is left to its reader.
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
    // `text` holds the bytes that have arrived from offset `base` on (every
    // byte from where the scan stands); places are offsets in the whole text.
    State feed(std::string_view text, size_t base = 0);
    State state() const { return state_; }
    // The first byte still needed: the start of the member being passed
    // over, or where the scan stands.
    size_t needed_from() const { return member_ != SIZE_MAX ? member_ : pos_; }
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
