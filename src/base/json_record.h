// Record forms on top of the streaming reader and writer. One field table per
// record drives both directions: the writer emits an object with the fields in
// declaration order; the reader accepts that object (keys in any order,
// unknown keys skipped, known keys at most once) or an array of the fields in
// declaration order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace corvane::json {

enum class Presence : uint8_t {
    Required,         // must be present in both forms
    Defaulted,        // takes its default when absent
    OptionalInArray,  // none when absent from the object; required in the array
    Optional,         // none when absent in either form
};

template <class R>
struct Field {
    std::string_view name;
    Presence presence;
    void (*read)(Reader&, R&);
    void (*write)(Writer&, const R&);
    // Gives an absent field its default; null when the record's own initial
    // value is the default.
    void (*set_default)(R&) = nullptr;
};

// Field-table pieces for records that are only read (their writers write
// from elsewhere): a writer that writes nothing, and readers of one number
// member.
template <class R>
void no_write(Writer&, const R&) {}
template <class R, double R::*M>
void read_f64_member(Reader& r, R& s) {
    s.*M = r.read_f64();
}
template <class R, uint64_t R::*M>
void read_u64_member(Reader& r, R& s) {
    s.*M = r.read_u64();
}

template <class R, size_t N>
struct RecordSpec {
    static_assert(N <= 64, "a record has at most 64 fields");
    std::string_view name;  // as in "struct {name}"
    std::array<Field<R>, N> fields;

    // Shortest accepted array: up to the last field the array form requires.
    constexpr size_t min_array_length() const {
        size_t n = 0;
        for (size_t i = 0; i < N; ++i)
            if (fields[i].presence == Presence::Required || fields[i].presence == Presence::OptionalInArray)
                n = i + 1;
        return n;
    }
    // How much of a key the reader keeps: one byte more than the longest
    // field name, so that a longer key, which names no field, is matched
    // and skipped without being held whole.
    constexpr size_t key_keep() const {
        size_t longest = 0;
        for (const Field<R>& f : fields) longest = std::max(longest, f.name.size());
        return longest + 1;
    }
};

template <class R, size_t N>
void write_record(Writer& w, const R& record, const RecordSpec<R, N>& form) {
    w.begin_object();
    for (const Field<R>& f : form.fields) {
        w.key(f.name);
        f.write(w, record);
    }
    w.end_object();
}

// Reads one record value into `out`, which must hold the record's initial
// values (the defaults of fields without a set_default).
template <class R, size_t N>
void read_record_into(Reader& rd, const RecordSpec<R, N>& form, R& out) {
    std::string expected = "struct ";
    expected += form.name;
    int c = rd.peek();
    if (c == '[') {
        rd.begin_array(expected);
        bool first = true;
        for (size_t i = 0; i < N; ++i) {
            if (!rd.next_element(first)) {
                if (i < form.min_array_length()) {
                    rd.fail("invalid length " + std::to_string(i) + ", expected " + expected + " with " +
                            std::to_string(N) + (N == 1 ? " element" : " elements"));
                }
                for (size_t k = i; k < N; ++k)
                    if (form.fields[k].set_default) form.fields[k].set_default(out);
                return;
            }
            form.fields[i].read(rd, out);
        }
        rd.end_array();
        return;
    }
    rd.begin_object(expected);
    uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    while (rd.next_key(first, key, form.key_keep())) {
        size_t i = 0;
        while (i < N && form.fields[i].name != key) ++i;
        if (i == N) {
            rd.expect_colon();
            rd.skip_value();
            continue;
        }
        if (seen & (uint64_t{1} << i)) rd.fail("duplicate field `" + std::string(form.fields[i].name) + "`");
        seen |= uint64_t{1} << i;
        rd.expect_colon();
        form.fields[i].read(rd, out);
    }
    for (size_t i = 0; i < N; ++i) {
        if (seen & (uint64_t{1} << i)) continue;
        const Field<R>& f = form.fields[i];
        if (f.presence == Presence::Required)
            rd.fail("missing field `" + std::string(f.name) + "`");
        if (f.set_default) f.set_default(out);
    }
}

template <class R, size_t N>
R read_record(Reader& rd, const RecordSpec<R, N>& form) {
    R out{};
    read_record_into(rd, form, out);
    return out;
}

// Reads a JSON object of any keys: on_entry(std::string key, Reader&) reads
// each value. Keys come in input order; repeats are passed on as they come.
template <class F>
void read_map(Reader& rd, F&& on_entry) {
    rd.begin_object("a map");
    bool first = true;
    std::string_view key;
    while (rd.next_key(first, key)) {
        std::string k(key);
        rd.expect_colon();
        on_entry(std::move(k), rd);
    }
}

// Reads a unit variant of a closed enumeration, given as its name or as an
// object whose single key is the name and whose value is null; returns the
// index of the name in `names`. Names match exactly, case included.
size_t read_unit_variant(Reader& rd, std::span<const std::string_view> names);

// Reads a JSON array: on_element(Reader&) reads each element.
template <class F>
void read_sequence(Reader& rd, F&& on_element) {
    rd.begin_array("a sequence");
    bool first = true;
    while (rd.next_element(first)) on_element(rd);
}

}  // namespace corvane::json
