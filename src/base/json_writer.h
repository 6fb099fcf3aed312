// Compact JSON writer appending to one growing string. Records are written
// field by field in declaration order; callers composing free-form maps sort
// their keys first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

// Appends s as a JSON string: quote and backslash escaped, control characters
// as \b \t \n \f \r or \u00xx, everything else as raw UTF-8 bytes.
void append_string(std::string& out, std::string_view s);
// The same written piece by piece, as plainly as possible: the test oracle
// of append_string.
void append_string_reference(std::string& out, std::string_view s);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() { before_value(); out_ += '{'; comma_ = false; }
    void end_object() { out_ += '}'; comma_ = true; }
    void begin_array() { before_value(); out_ += '['; comma_ = false; }
    void end_array() { out_ += ']'; comma_ = true; }

    void key(std::string_view k) {
        if (comma_) out_ += ',';
        append_string(out_, k);
        out_ += ':';
        comma_ = false;
    }

    void string(std::string_view s) { before_value(); append_string(out_, s); }
    void u64(uint64_t v);
    void i64(int64_t v);
    void f64(double v);  // null when not finite (and counted)
    void boolean(bool v) { before_value(); out_ += v ? "true" : "false"; }
    void null() { before_value(); out_ += "null"; }
    // A value already in JSON form.
    void raw(std::string_view json) { before_value(); out_ += json; }

    // Pieces of a value written by hand after raw() began it, with no
    // separator added: JSON text as it stands, a string, numbers.
    void append_raw(std::string_view json) { out_ += json; }
    void append_string_part(std::string_view s) { append_string(out_, s); }
    void append_u64(uint64_t v);
    void append_f64(double v);  // null when not finite (and counted)

    void optional_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }
    void optional_u64(const std::optional<uint64_t>& v) { v ? u64(*v) : null(); }
    void optional_u32(const std::optional<uint32_t>& v) { v ? u64(*v) : null(); }

    std::string& out() { return out_; }
    // How many numbers were written as null because they were not finite: a
    // text holding one cannot be read back by a record reader.
    uint64_t non_finite() const { return non_finite_; }

private:
    void before_value() {
        if (comma_) out_ += ',';
        comma_ = true;
    }
    std::string& out_;
    bool comma_ = false;
    uint64_t non_finite_ = 0;
};

}  // namespace corvane::json
