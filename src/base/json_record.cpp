/*
 * Reads an enumeration's unit variant from JSON, given either as a bare name string or as an
 * object whose single key is the name and whose value is null, and returns the name's index in the
 * caller's list; a failure goes through the reader with a message that quotes the name.
 */
#include "base/json_record.h"

namespace corvane::json {

namespace {

constexpr std::string_view kVariantExpected = "variant identifier";

size_t variant_index(Reader& rd, std::string_view name, std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    std::string m = "invalid value: string ";
    append_string(m, quoted_part(name));
    m += ", expected ";
    m += kVariantExpected;
    rd.fail(m);
}

}  // namespace

size_t read_unit_variant(Reader& rd, std::span<const std::string_view> names) {
    int c = rd.peek();
    // A name is kept as far as a message quotes it: a longer one matches none.
    if (c == '"') return variant_index(rd, rd.read_string_start(kQuoteCap + 1, kVariantExpected), names);
    if (c != '{') rd.invalid_type(kVariantExpected);
    rd.begin_object(kVariantExpected);
    bool first = true;
    std::string_view key;
    size_t keys = 0, index = 0;
    while (rd.next_key(first, key, kQuoteCap + 1)) {
        // Only the first key is looked up, and its value must be null. Later keys are counted and
        // their values skipped, so {"A":null,"B":1} ends with invalid length 2, and {} ends with
        // length 0.
        if (keys++ == 0) {
            index = variant_index(rd, key, names);
            rd.expect_colon();
            if (!rd.read_null()) rd.invalid_type("null");
        } else {
            rd.expect_colon();
            rd.skip_value();
        }
    }
    if (keys != 1) rd.fail("invalid length " + std::to_string(keys) + ", expected a map with a single key");
    return index;
}

}  // namespace corvane::json
