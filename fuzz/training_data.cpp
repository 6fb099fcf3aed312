// Training data from arbitrary beliefs: every record is one line of strict
// JSON (the project's reader, UTF-8 checked) of one "messages" array of
// three role/content objects; at most 6 records a belief; the answer is at
// most 2000 characters of the body with carriage returns removed.
//
// Input: beliefs as entity, title, body and status, every text ended by a
// 0x1E byte; the confidence is 0.9, or 0.4 when the status is empty.
#include "base/json_reader.h"
#include "base/strings.h"
#include "cogops/cogops.h"
#include "fuzz_support.h"

using namespace corvane;

namespace {

size_t chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) text::decode_utf8(s, i);
    return n;
}

// The three contents of a record; fails the run when it is not one.
std::vector<std::string> read_record(std::string_view line) {
    json::Reader rd(line, true);
    std::vector<std::string> contents;
    rd.begin_object("a record");
    bool first = true;
    std::string_view key;
    FUZZ_CHECK(rd.next_key(first, key) && key == "messages", line);
    rd.expect_colon();
    rd.begin_array("messages");
    bool first_message = true;
    while (rd.next_element(first_message)) {
        rd.begin_object("a message");
        bool first_field = true;
        FUZZ_CHECK(rd.next_key(first_field, key) && key == "role", line);
        rd.expect_colon();
        rd.read_string();
        FUZZ_CHECK(rd.next_key(first_field, key) && key == "content", line);
        rd.expect_colon();
        contents.push_back(rd.read_string());
        FUZZ_CHECK(!rd.next_key(first_field, key), line);
    }
    FUZZ_CHECK(!rd.next_key(first, key), line);
    rd.finish();
    FUZZ_CHECK(contents.size() == 3, line);
    return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    if (!text::is_valid_utf8(input)) return 0;  // beliefs are read from UTF-8 files
    std::vector<std::string_view> parts = fuzz::split_at(input, '\x1e');
    std::vector<cogops::BeliefArtifact> beliefs;
    for (size_t i = 0; i + 3 < parts.size() && beliefs.size() < 32; i += 4) {
        cogops::BeliefArtifact b;
        b.entity = parts[i];
        b.title = parts[i + 1];
        b.body = parts[i + 2];
        b.status = parts[i + 3];
        b.confidence = b.status.empty() ? 0.4 : 0.9;
        beliefs.push_back(std::move(b));
    }
    cogops::TrainingData d = cogops::compose_training_data(beliefs);
    FUZZ_CHECK(d.beliefs_used + d.beliefs_skipped == beliefs.size(), input);
    FUZZ_CHECK(d.training_pairs <= 6 * d.beliefs_used && d.training_pairs >= 3 * d.beliefs_used, input);
    size_t records = 0;
    for (std::string_view line : fuzz::split_at(d.text, '\n')) {
        if (d.text.empty()) break;
        try {
            std::vector<std::string> contents = read_record(line);
            FUZZ_CHECK(chars(contents[2]) <= 2000 && !contains(contents[2], '\r'), line);
        } catch (const json::ParseError& e) {
            fuzz::fail("a record is not JSON", std::string(line) + "\n" + e.what());
        }
        ++records;
    }
    FUZZ_CHECK(records == d.training_pairs, input);
    return 0;
}
