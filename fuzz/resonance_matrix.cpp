// The pair-resonance matrix's JSON reader on any input, as bytes (UTF-8
// checked) and as text. A matrix that reads holds only ids that can take part
// in a pair, and writes and reads back as itself in the object and the array
// form. Outcomes, bonuses and decays driven by the input keep every pair
// ordered and pairable, and each bonus, one by one or for the whole store at
// once, equals the plain mean over the known pairs. An outcome taken back
// leaves the matrix as it was, and later bonuses and outcomes as they would
// have been.
//
// Input: a matrix in JSON (empty for a new one), then operations, each after
// a NUL byte: one byte picks the operation (bit 0: decay; bit 1: bonus;
// otherwise an outcome with reward (byte - 128) / 16, taken back when bit 2
// is set), and one id per further byte (one of 8, or of the ids that cannot
// pair).
#include <cmath>

#include "base/finite.h"
#include "fuzz_support.h"
#include "selection/resonance.h"

namespace {

using namespace corvane;

ResonanceMatrix read(json::Reader& rd) { return read_resonance_matrix(rd); }

// The bonus computed plainly: one lookup per selected id.
double plain_bonus(const ResonanceMatrix& m, const std::string& candidate, const std::vector<std::string>& selected) {
    double sum = 0.0, total = 0.0;
    for (const std::string& s : selected) {
        auto it = m.pairs().find(PairKey(candidate, s));
        if (it == m.pairs().end()) continue;
        double h = 1.0 - 1.0 / (static_cast<double>(it->second.co_selections) + 1.0);
        sum = add_held(sum, it->second.strength * h);
        total += h;
    }
    return total < 1e-10 ? 0.0 : held_finite(sum / total);
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The same pairs in the same iteration order (a copy keeps the order).
bool same_order(const ResonanceMatrix& a, const ResonanceMatrix& b) {
    auto x = a.pairs().begin(), y = b.pairs().begin();
    for (; x != a.pairs().end() && y != b.pairs().end(); ++x, ++y)
        if (!(x->first == y->first)) return false;
    return x == a.pairs().end() && y == b.pairs().end();
}

// Bonuses, one at a time and all at once, equal the plain mean.
void check_bonuses(const ResonanceMatrix& m, const std::vector<std::string>& known,
                   const std::vector<std::string>& ids, std::string_view op) {
    StringMap<double> all = m.resonance_bonuses(ids);
    for (const std::string& c : known) {
        double plain = plain_bonus(m, c, ids);
        FUZZ_CHECK(same(m.resonance_bonus(c, ids), plain), op);
        auto it = all.find(c);
        FUZZ_CHECK(it == all.end() ? plain == 0.0 : same(it->second, plain), op);
    }
    for (const auto& [id, bonus] : all) FUZZ_CHECK(same(bonus, plain_bonus(m, id, ids)), op);
}

void check_matrix(const ResonanceMatrix& m, std::string_view input) {
    bool finite = std::isfinite(m.eta) && std::isfinite(m.decay_rate);
    for (const auto& [key, e] : m.pairs()) {
        FUZZ_CHECK(!(key.b < key.a), input);
        FUZZ_CHECK(PairKey::pairable(key.a) && PairKey::pairable(key.b), key.to_key_string());
        finite = finite && std::isfinite(e.strength);
    }
    auto top = m.top_pairs(3);
    FUZZ_CHECK(top.size() == std::min<size_t>(3, m.size()), input);
    if (!finite) return;
    std::string object = fuzz::written([&](json::Writer& w) { write_resonance_matrix(w, m); });
    fuzz::check_reads_back(object, m, read);
    fuzz::check_reads_back(fuzz::object_to_array(object), m, read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::optional<ResonanceMatrix> m;
    if (parts[0].empty()) {
        m.emplace();
    } else {
        m = fuzz::read_input<ResonanceMatrix>(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size(),
                                              read);
        if (!m) return 0;
    }
    check_matrix(*m, parts[0]);

    std::vector<std::string> known;
    for (const auto& [key, e] : m->pairs()) known.push_back(key.a);
    for (int i = 0; i < 8; ++i) known.push_back("f" + std::to_string(i));
    for (const char* odd : {"f1::f2", "f3:", ":f4", "::"}) known.push_back(odd);

    for (size_t k = 1; k < parts.size() && k <= 64; ++k) {
        std::string_view op = parts[k];
        if (op.empty()) continue;
        std::vector<std::string> ids;
        for (size_t i = 1; i < op.size(); ++i) ids.push_back(known[static_cast<unsigned char>(op[i]) % known.size()]);
        unsigned char code = static_cast<unsigned char>(op[0]);
        if (code & 1) {
            m->decay();
            for (const auto& [key, e] : m->pairs()) FUZZ_CHECK(std::fabs(e.strength) > 0.001, op);
        } else if (code & 2) {
            check_bonuses(*m, known, ids, op);
            ResonanceMatrix copy = *m;
            FUZZ_CHECK(copy == *m, op);
            for (const std::string& c : known) FUZZ_CHECK(same(copy.resonance_bonus(c, ids), m->resonance_bonus(c, ids)), op);
        } else if (code & 4) {
            ResonanceMatrix before = *m;
            ResonanceMatrix::Undo undo;
            m->record_outcome(ids, k, (static_cast<double>(code) - 128.0) / 16.0, &undo);
            m->undo(undo);
            FUZZ_CHECK(*m == before && same_order(*m, before), op);
            // The partner lists came back too: a later outcome (without an
            // eviction, whose choice among equals a copy may make apart)
            // gives the same pairs and bonuses, and bonuses match the plain
            // mean.
            uint64_t max_pairs = m->max_pairs;
            m->max_pairs = before.max_pairs = UINT64_MAX;
            std::vector<std::string> next(ids.rbegin(), ids.rend());
            m->record_outcome(next, k + 1, 1.0);
            before.record_outcome(next, k + 1, 1.0);
            FUZZ_CHECK(*m == before, op);
            m->max_pairs = max_pairs;
            check_bonuses(*m, known, ids, op);
        } else {
            size_t before = m->size();
            m->record_outcome(ids, k, (static_cast<double>(code) - 128.0) / 16.0);
            FUZZ_CHECK(m->size() <= before + ids.size() * ids.size(), op);
        }
    }
    if (parts.size() > 1) check_matrix(*m, parts[0]);
    return 0;
}
