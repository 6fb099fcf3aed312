// The index file: the fragment store, the slot list, the live weights, four
// totals and the two gradient values as gzip-compressed JSON, written
// through a temporary file and read back as it is decompressed.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/host_section.h"
#include "base/huge_pages.h"
#include "base/temp_file.h"
#include "base/json_record.h"
#include "base/worker_pool.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using S = IndexSnapshot;

constexpr auto no_write = &json::no_write<S>;
template <double S::*M>
constexpr auto read_f64 = &json::read_f64_member<S, M>;
template <uint64_t S::*M>
constexpr auto read_u64 = &json::read_u64_member<S, M>;

constexpr json::RecordSpec<S, 12> kIndexSpec{
    "IndexSnapshot",
    {{
        {"fragments", Presence::Required, [](Reader& r, S& s) { s.fragments = read_fragment_map(r); }, no_write},
        {"fragment_slot_ids", Presence::Required,
         [](Reader& r, S& s) {
             s.fragment_slot_ids.clear();
             json::read_sequence(r, [&](Reader& rr) { s.fragment_slot_ids.push_back(rr.read_string()); });
         },
         no_write},
        {"w_recency", Presence::Required, read_f64<&S::w_recency>, no_write},
        {"w_frequency", Presence::Required, read_f64<&S::w_frequency>, no_write},
        {"w_semantic", Presence::Required, read_f64<&S::w_semantic>, no_write},
        {"w_entropy", Presence::Required, read_f64<&S::w_entropy>, no_write},
        {"total_tokens_saved", Presence::Required, read_u64<&S::total_tokens_saved>, no_write},
        {"total_optimizations", Presence::Required, read_u64<&S::total_optimizations>, no_write},
        {"total_fragments_ingested", Presence::Required, read_u64<&S::total_fragments_ingested>, no_write},
        {"total_duplicates_caught", Presence::Required, read_u64<&S::total_duplicates_caught>, no_write},
        {"gradient_temperature", Presence::Defaulted, read_f64<&S::gradient_temperature>, no_write},
        {"gradient_norm_ema", Presence::Defaulted, read_f64<&S::gradient_norm_ema>, no_write},
    }}};

// The system's text for an error number, with the number.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void check_path(const std::string& path) {
    // The system would read the text only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

// Compresses `text` as one gzip member (level 6, header 1f 8b 08 00, time 0,
// extra flags 0, system 255) onto the file, chunk by chunk; 0 or the error
// number (-1 for a compressor failure).
int write_gzip(int fd, std::string_view text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    gz_header head{};
    head.os = 255;
    if (deflateSetHeader(&z, &head) != Z_OK) {
        deflateEnd(&z);
        return -1;
    }
    std::vector<unsigned char> buf(1 << 20);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    int result = 0;
    // The input is handed over in pieces, so that a text beyond the
    // counter's 32 bits goes through whole.
    size_t left = text.size();
    for (;;) {
        if (z.avail_in == 0 && left > 0) {
            z.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
            left -= z.avail_in;
        }
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        int rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            result = -1;
            break;
        }
        size_t produced = buf.size() - z.avail_out;
        if (int err = write_all(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), produced))) {
            result = err;
            break;
        }
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return result;
}

// The file's bytes, read in pieces with the host's checks between them.
std::string read_whole_file(const std::string& path, HostChecks& checks) {
    // Regular files only, like the vault's readers: a device such as
    // /dev/zero never ends, and a FIFO or a directory holds no index. The
    // open does not block, so a FIFO without a writer is refused at once.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw IOError(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        throw IOError(S_ISREG(st.st_mode) ? os_error(err) : std::string("not a regular file"));
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        checks.between_pieces();
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOError(os_error(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// The length of the text (modulo 2^32) that the trailer of a gzip file
// states; none for a file too short to hold a header and a trailer.
std::optional<size_t> trailer_length(std::string_view data) {
    if (data.size() < 18) return std::nullopt;
    const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    return tail[0] | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
}

// The trailer's length is taken as a buffer's size only up to this many
// times the file's size: an index compresses a few times, and a file that
// states more cannot make a small file claim gigabytes of memory.
constexpr size_t kTrustedRatio = 32;

[[noreturn]] void gzip_failed(const char* message) {
    throw IOError(std::string("gzip decompression failed: ") + message);
}

bool is_gzip(std::string_view data) {
    return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
           static_cast<unsigned char>(data[1]) == 0x8b;
}

// One call of inflate into out[0, n), the file's bytes handed over in steps
// of at most 1 GiB (the counters' 32 bits); adds what it wrote to `produced`.
int inflate_step(z_stream& z, size_t& left, char* out, size_t n, size_t& produced) {
    if (z.avail_in == 0 && left > 0) {
        z.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    return rc;
}

// The text of gzip content as it is decompressed, for a streaming reader:
// members one after another read as one text, and a bad stream fails as
// decode_index_file says. The host checks before each piece.
class GzipSource final : public json::Source {
public:
    GzipSource(std::string_view data, size_t piece, HostChecks& checks)
        : left_(data.size()), piece_(piece), checks_(checks) {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) gzip_failed("cannot start the decompressor");
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    }
    ~GzipSource() { inflateEnd(&z_); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    size_t read(char* out, size_t n) override {
        checks_.between_pieces();
        n = std::min(n, piece_);
        size_t produced = 0;
        while (!done_ && produced < n) {
            int rc = inflate_step(z_, left_, out + produced, n - produced, produced);
            if (rc == Z_STREAM_END) {
                if (z_.avail_in == 0 && left_ == 0) {
                    done_ = true;
                } else if (inflateReset(&z_) != Z_OK) {
                    gzip_failed("cannot restart the decompressor");
                }
                continue;
            }
            if (rc == Z_OK) continue;
            // No progress without input: the stream stops short. (There is
            // always room for output here.)
            if (rc == Z_BUF_ERROR && z_.avail_in == 0 && left_ == 0) gzip_failed("unexpected end of file");
            if (rc == Z_BUF_ERROR) continue;
            gzip_failed(rc == Z_MEM_ERROR ? "out of memory" : (z_.msg ? z_.msg : "corrupt deflate stream"));
        }
        return produced;
    }

    // Decompresses the rest of the stream, into a small buffer, for its
    // failure.
    void drain() {
        std::unique_ptr<char[]> scratch(new char[kDrainBuffer]);
        while (read(scratch.get(), kDrainBuffer) > 0) {
        }
    }

private:
    static constexpr size_t kDrainBuffer = size_t{1} << 16;
    z_stream z_{};
    size_t left_;
    size_t piece_;
    HostChecks& checks_;
    bool done_ = false;
};

IndexSnapshot read_snapshot(Reader& rd) {
    IndexSnapshot s;
    json::read_record_into(rd, kIndexSpec, s);
    rd.finish();
    return s;
}

// The fragment number of an id this engine's counter could have issued
// ("f" or "sh", its tag's 8 digits, "_", the number as at least 6 lower-case
// hexadecimal digits without further leading zeros); none for any other id.
std::optional<uint64_t> own_id_number(std::string_view id, uint64_t instance_tag) {
    char tag[10];
    std::snprintf(tag, sizeof tag, "%08x_", static_cast<unsigned>(instance_tag & 0xFFFFFFFFu));
    if (id.starts_with("f"))
        id.remove_prefix(1);
    else if (id.starts_with("sh"))
        id.remove_prefix(2);
    else
        return std::nullopt;
    if (!id.starts_with(std::string_view(tag, 9))) return std::nullopt;
    id.remove_prefix(9);
    if (id.size() < 6 || id.size() > 16 || (id.size() > 6 && id[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (char c : id) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        n = n << 4 | static_cast<uint64_t>(d);
    }
    return n;
}

}  // namespace

IndexSnapshot read_index_snapshot(std::string_view bytes) {
    Reader rd(bytes, /*check_utf8=*/true);
    return read_snapshot(rd);
}

IndexSnapshot read_index_content(std::string_view data, size_t piece, HostChecks* checks) {
    if (!is_gzip(data)) {
        json::TextSource source(data, piece);
        Reader rd(source, /*check_utf8=*/true);
        return read_snapshot(rd);
    }
    HostChecks none(nullptr);
    GzipSource source(data, piece, checks != nullptr ? *checks : none);
    try {
        Reader rd(source, /*check_utf8=*/true);
        return read_snapshot(rd);
    } catch (const json::ParseError&) {
        // A bad stream is reported before what its text holds.
        source.drain();
        throw;
    }
}

std::string index_snapshot_json(const CorvaneEngine& e) {
    std::string out;
    size_t estimate = 4096;
    e.fragments.for_each([&](const ContextFragment& f) {
        estimate += f.content.size() + f.source.size() + 3 * f.fragment_id.size() + 420 +
                    (f.skeleton_content ? f.skeleton_content->size() : 0) +
                    (f.belief_content ? f.belief_content->size() : 0);
    });
    out.reserve(estimate);
    Writer w(out);
    w.begin_object();
    w.key("fragments");
    w.begin_object();
    e.fragments.for_each([&](const ContextFragment& f) {
        w.key(f.fragment_id);
        write_context_fragment(w, f);
    });
    w.end_object();
    uint64_t in_fragments = w.non_finite();
    w.key("fragment_slot_ids");
    w.begin_array();
    for (const std::string& id : e.fragment_slot_ids) w.string(id);
    w.end_array();
    const std::pair<const char*, double> floats[] = {
        {"w_recency", e.w_recency}, {"w_frequency", e.w_frequency}, {"w_semantic", e.w_semantic},
        {"w_entropy", e.w_entropy}};
    for (const auto& [k, v] : floats) {
        w.key(k);
        w.f64(v);
    }
    const std::pair<const char*, uint64_t> totals[] = {
        {"total_tokens_saved", e.total_tokens_saved},
        {"total_optimizations", e.total_optimizations},
        {"total_fragments_ingested", e.total_fragments_ingested},
        {"total_duplicates_caught", e.total_duplicates_caught}};
    for (const auto& [k, v] : totals) {
        w.key(k);
        w.u64(v);
    }
    w.key("gradient_temperature");
    w.f64(e.gradient_temperature);
    w.key("gradient_norm_ema");
    w.f64(e.gradient_norm_ema);
    w.end_object();

    if (w.non_finite() != 0) {
        // A number written as null could not be read back.
        std::string where;
        if (in_fragments != 0) {
            e.fragments.for_each([&](const ContextFragment& f) {
                if (!where.empty()) return;
                const std::pair<const char*, double> scores[] = {
                    {"recency_score", f.recency_score},   {"frequency_score", f.frequency_score},
                    {"semantic_score", f.semantic_score}, {"entropy_score", f.entropy_score},
                    {"eligibility_trace", f.eligibility_trace}};
                for (const auto& [name, v] : scores)
                    if (!std::isfinite(v) && where.empty())
                        where = "fragment `" + f.fragment_id + "` has a non-finite `" + name + "`";
            });
        } else {
            const std::pair<const char*, double> all[] = {
                {"w_recency", e.w_recency},   {"w_frequency", e.w_frequency},
                {"w_semantic", e.w_semantic}, {"w_entropy", e.w_entropy},
                {"gradient_temperature", e.gradient_temperature}, {"gradient_norm_ema", e.gradient_norm_ema}};
            for (const auto& [k, v] : all)
                if (!std::isfinite(v) && where.empty()) where = std::string("`") + k + "` is not finite";
        }
        throw IOError("cannot write the index: " + where);
    }
    return out;
}

std::string decode_index_file(std::string data) {
    if (!is_gzip(data)) return data;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) gzip_failed("cannot start the decompressor");
    // The trailer's length of the text (modulo 2^32) sizes the buffer when
    // it is plausible for JSON (at most kTrustedRatio times the file);
    // otherwise, and for a text beyond 4 GB or of several members, the buffer
    // grows from four times the file's length.
    size_t room = std::max<size_t>(data.size() * 4, 4096);
    if (std::optional<size_t> length = trailer_length(data); length && *length / kTrustedRatio <= data.size())
        room = *length + 1;  // a byte to spare: the stream's end is met before the buffer's
    // The buffer is reserved whole but filled in steps, so that memory is
    // taken only for text the stream really holds.
    constexpr size_t kStep = size_t{64} << 20;
    std::string out;
    out.reserve(room);
    advise_huge_pages(out.data(), out.capacity());
    size_t produced = 0;
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    size_t left = data.size();
    const char* failure = nullptr;
    for (;;) {
        if (produced == out.size())
            out.resize(produced < out.capacity() ? std::min(out.capacity(), produced + kStep)
                                                 : std::max<size_t>(produced * 2, 4096));
        int rc = inflate_step(z, left, out.data() + produced, out.size() - produced, produced);
        if (rc == Z_STREAM_END) {
            // Members written one after another read as one text.
            if (z.avail_in == 0 && left == 0) break;
            if (inflateReset(&z) != Z_OK) {
                failure = "cannot restart the decompressor";
                break;
            }
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
            failure = "unexpected end of file";
            break;
        }
        if (rc == Z_BUF_ERROR) continue;  // more room is made above
        failure = rc == Z_MEM_ERROR ? "out of memory" : (z.msg ? z.msg : "corrupt deflate stream");
        break;
    }
    std::string message = failure ? failure : "";
    inflateEnd(&z);
    if (failure) gzip_failed(message.c_str());
    out.resize(produced);
    return out;
}

void persist_index(const CorvaneEngine& e, const std::string& path, HostSection* host) {
    check_path(path);
    std::string text = index_snapshot_json(e);
    // The temporary name is fixed (path + ".tmp", the file name shortened
    // where that would be too long); the file is private from the start and
    // stays owner-only.
    size_t slash = path.rfind('/');
    size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    FixedTempFile tmp(path.substr(0, name_at) + temp_file_name(std::string_view(path).substr(name_at), ""),
                      LockWait{host});
    if (tmp.error() != 0)
        throw IOError(tmp.path() + ": " + tmp.error_text() + " (os error " + std::to_string(tmp.error()) + ")");
    int err = write_gzip(tmp.fd(), text);
    if (err == -1) throw IOError("gzip compression failed");
    if (err == 0 && ::fsync(tmp.fd()) != 0) err = errno;
    if (err == 0) err = tmp.commit(path.c_str(), 0600);
    if (err != 0) throw IOError(os_error(err));
}

namespace {

// The index file's content as read, with the fragments' hashes and
// criticality worked out.
struct ReadIndex {
    IndexSnapshot rest;  // every field but the fragments
    std::vector<LoadedFragment> fragments;
};

// One gzip member of the file decompressed in steps: the pipeline's
// decompression. Broken on any failure of the stream and when it holds more
// text than the trailer says.
struct MemberInflater {
    z_stream z{};
    size_t left;
    const size_t length;  // the trailer's
    size_t produced = 0;
    bool end = false, broken = false;

    MemberInflater(std::string_view data, size_t stated) : left(data.size()), length(stated) {
        if (inflateInit2(&z, 15 + 16) != Z_OK) broken = true;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    }
    ~MemberInflater() { inflateEnd(&z); }
    MemberInflater(const MemberInflater&) = delete;
    MemberInflater& operator=(const MemberInflater&) = delete;

    // Writes up to n bytes of text to out, fewer at the member's end.
    size_t fill(char* out, size_t n) {
        size_t got = 0;
        while (!end && !broken && got < n) {
            int rc = inflate_step(z, left, out + got, n - got, got);
            if (rc == Z_STREAM_END)
                end = true;
            else if (rc != Z_OK)
                broken = true;
        }
        produced += got;
        if (produced > length) broken = true;
        return got;
    }
    // The whole file was this one member, of the stated length.
    bool whole() const { return end && !broken && produced == length && z.avail_in == 0 && left == 0; }
};

// The text after the fragment map, with an empty map in its place: what
// the window still holds, then the rest of the stream, the host checking
// before each piece.
class TailSource final : public json::Source {
public:
    TailSource(std::string_view head, std::string_view held, MemberInflater& rest, HostChecks& checks)
        : parts_{head, held}, rest_(rest), checks_(checks) {}
    size_t read(char* out, size_t n) override {
        checks_.between_pieces();
        for (std::string_view& part : parts_) {
            if (part.empty()) continue;
            size_t k = std::min(n, part.size());
            std::memcpy(out, part.data(), k);
            part.remove_prefix(k);
            return k;
        }
        size_t got = rest_.fill(out, n);
        if (rest_.broken) throw IOError("broken stream");  // the plain way reports it
        return got;
    }

private:
    std::string_view parts_[2];
    MemberInflater& rest_;
    HostChecks& checks_;
};

// Reads the file in a pipeline on the worker pool: in each batch of tasks
// one task decompresses the next segment, one scans the segment before it
// for the fragment map's members, and the others read (and hash) the
// members found in the batch before. Only for a file of one gzip member
// whose text begins with the fragment map, as the writer leaves it. The
// text passes through a window that holds what is still to be read: from
// the first member not yet read (or the place of the scan) to what was
// decompressed last; once the map is read, the rest of the text is read as
// it is decompressed. None whenever anything does not go to plan (also any
// error in the content, and a window that would outgrow `window_limit`):
// the file is then read the plain way, which reports what is wrong. The
// host checks between batches.
std::optional<ReadIndex> read_index_in_pipeline(std::string_view data, size_t stream_from, size_t window_limit,
                                                HostChecks& checks) {
    if (data.size() < 18 || !is_gzip(data)) return std::nullopt;
    std::optional<size_t> stated = trailer_length(data);
    if (!stated || *stated < stream_from || *stated / kTrustedRatio > data.size()) return std::nullopt;
    const size_t length = *stated;
    size_t workers = worker_pool::size();
    if (workers < 2 || worker_pool::on_worker_thread()) return std::nullopt;

    constexpr std::string_view kHead = "{\"fragments\":{";
    MemberInflater inflater(data, length);
    // A sixteenth of the text, so that the tasks of a batch take about as
    // long; at most 4 MiB, so that the window holds a few of them.
    const size_t segment = std::clamp<size_t>(length / 16, 256, size_t{4} << 20);

    // The window holds the text from `base` to what has been decompressed.
    // It is moved down or grown only between batches, keeping the bytes from
    // `keep_from` on, so that the next segment fits after them.
    std::unique_ptr<char[]> window;
    size_t capacity = 0, base = 0;
    auto make_room = [&](size_t keep_from) {
        const size_t produced = inflater.produced;
        size_t end = std::min(produced + segment, length + 1);  // a byte to spare: more text is found out
        if (end - base <= capacity) return true;
        size_t kept = produced - keep_from, need = end - keep_from;
        if (need > capacity) {
            if (need > window_limit) return false;
            size_t grown = std::min(window_limit, std::max({need, 2 * capacity, std::min(8 * segment, length + 1)}));
            std::unique_ptr<char[]> bigger(new char[grown]);
            advise_huge_pages(bigger.get(), grown);
            if (kept > 0) std::memcpy(bigger.get(), window.get() + (keep_from - base), kept);
            window = std::move(bigger);
            capacity = grown;
        } else if (kept > 0) {
            std::memmove(window.get(), window.get() + (keep_from - base), kept);
        }
        base = keep_from;
        return true;
    };
    auto inflate_segment = [&] {
        size_t goal = std::min(inflater.produced + segment, length + 1);
        inflater.fill(window.get() + (inflater.produced - base), goal - inflater.produced);
    };

    json::MemberScanner scanner(kHead.size() - 1);  // used by the scanning task only
    size_t scanned = 0;
    std::vector<LoadedFragment> loaded;
    size_t handed = 0;  // members given to a task so far

    if (inflater.broken || !make_room(0)) return std::nullopt;
    inflate_segment();
    if (inflater.produced < kHead.size() || std::string_view(window.get(), kHead.size()) != kHead) return std::nullopt;
    for (;;) {
        checks.between_pieces();
        if (inflater.broken || scanner.state() == json::MemberScanner::State::Failed) return std::nullopt;
        // What the tasks of this batch may touch was settled by the batches
        // before: the scan reads up to `limit`, the readers the members
        // found, while the decompression writes past `limit`.
        const size_t limit = inflater.produced;
        bool scan = scanner.state() == json::MemberScanner::State::Scanning && scanned < limit;
        bool inflate = !inflater.end && scanner.state() != json::MemberScanner::State::Done;
        const std::vector<std::pair<size_t, size_t>>& spans = scanner.members().spans;
        std::vector<std::vector<std::pair<size_t, size_t>>> pieces;
        if (spans.size() > handed) {
            size_t n = std::min(spans.size() - handed, workers);
            size_t first = spans[handed].first, bytes = spans.back().second - first;
            size_t m = handed;
            for (size_t k = 0; k < n; ++k) {
                size_t until = first + bytes * (k + 1) / n;
                std::vector<std::pair<size_t, size_t>> piece;
                while (m < spans.size() && (spans[m].first < until || k + 1 == n)) piece.push_back(spans[m++]);
                if (!piece.empty()) pieces.push_back(std::move(piece));
            }
            handed = spans.size();
        }
        if (!inflate && !scan && pieces.empty()) break;
        if (inflate && !make_room(pieces.empty() ? scanner.needed_from() : pieces[0][0].first))
            return std::nullopt;

        // Members are read through a reader over the window: two objects
        // deep (the snapshot and its fragment map).
        json::Reader held(std::string_view(window.get(), limit - base), /*check_utf8=*/true);
        std::vector<std::vector<LoadedFragment>> read(pieces.size());
        std::vector<uint8_t> failed(pieces.size(), 0);
        size_t first_piece = size_t{inflate} + size_t{scan};
        worker_pool::for_each_index(first_piece + pieces.size(), [&](size_t t) {
            if (inflate && t == 0) {
                inflate_segment();
                return;
            }
            if (scan && t == size_t{inflate}) {
                scanner.feed(std::string_view(window.get(), limit - base), base);
                scanned = limit;
                return;
            }
            size_t k = t - first_piece;
            try {
                for (const auto& [begin, end] : pieces[k]) {
                    auto [id, fragment] = read_fragment_member(held, begin - base, end - base, 2);
                    LoadedFragment f;
                    f.id = std::move(id);
                    f.fragment = std::move(fragment);
                    derive_hashes_and_criticality(f);
                    read[k].push_back(std::move(f));
                }
            } catch (const json::ParseError&) {
                failed[k] = 1;
            }
        });
        if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
        for (auto& piece : read)
            for (LoadedFragment& f : piece) loaded.push_back(std::move(f));
    }
    if (inflater.broken || scanner.state() != json::MemberScanner::State::Done) return std::nullopt;

    // The rest of the snapshot, read with an empty map in the fragments'
    // place as the decompression goes on.
    size_t after = scanner.members().close + 1;
    TailSource tail("{\"fragments\":{}",
                    std::string_view(window.get() + (after - base), inflater.produced - after), inflater, checks);
    ReadIndex result;
    try {
        Reader rd(tail, /*check_utf8=*/true);
        result.rest = read_snapshot(rd);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!inflater.whole()) return std::nullopt;
    result.fragments = std::move(loaded);
    return result;
}

// The file's content read: in the pipeline, or else the plain way.
ReadIndex read_index_file(std::string data, size_t stream_from, size_t window_limit, HostChecks& checks) {
    ReadIndex read;
    if (std::optional<ReadIndex> streamed = read_index_in_pipeline(data, stream_from, window_limit, checks)) {
        read.rest = std::move(streamed->rest);
        data = std::string();
        read.fragments = in_map_order(std::move(streamed->fragments));
    } else {
        // Plain content is read where it lies, in pieces on the worker pool.
        read.rest = is_gzip(data) ? read_index_content(data, SIZE_MAX, &checks) : read_index_snapshot(data);
        data = std::string();
        read.fragments = loaded_fragments(std::move(read.rest.fragments));
    }
    return read;
}

// Puts what was read in the engine's place: the new store is built, the
// answer made, then the engine changes, which cannot fail.
uint64_t install_index(CorvaneEngine& e, ReadIndex read, const std::function<void(uint64_t)>& answer) {
    IndexSnapshot& s = read.rest;
    std::vector<LoadedFragment>& fragments = read.fragments;
    uint64_t counter = e.id_counter;
    for (const LoadedFragment& f : fragments)
        if (std::optional<uint64_t> n = own_id_number(f.id, e.instance_tag)) counter = std::max(counter, *n);

    PreparedStore store =
        prepare_store(std::move(fragments), e.dedup_index.hamming_threshold(), std::move(s.fragment_slot_ids));
    const uint64_t count = store.store.size();
    if (answer) answer(count);
    commit_store(e, std::move(store));
    e.w_recency = s.w_recency;
    e.w_frequency = s.w_frequency;
    e.w_semantic = s.w_semantic;
    e.w_entropy = s.w_entropy;
    e.total_tokens_saved = s.total_tokens_saved;
    e.total_optimizations = s.total_optimizations;
    e.total_fragments_ingested = s.total_fragments_ingested;
    e.total_duplicates_caught = s.total_duplicates_caught;
    e.gradient_temperature = s.gradient_temperature;
    e.gradient_norm_ema = s.gradient_norm_ema;
    e.recall_weights = RecallWeights{e.w_semantic, e.w_recency, e.w_entropy, e.w_frequency};
    // New ids go past every loaded id of this engine's form, so an ingest
    // never takes the id of a loaded fragment.
    e.id_counter = counter;
    return count;
}

}  // namespace

uint64_t load_index(CorvaneEngine& e, const std::string& path, HostSection* host,
                    const std::function<void(uint64_t)>& answer) {
    check_path(path);
    // The file is read, decompressed and parsed outside the host: only the
    // call's own data is touched until the engine takes what was read.
    ReadIndex read;
    outside_host_checked(host, [&](HostChecks& checks) {
        read = read_index_file(read_whole_file(path, checks), kIndexStreamFrom, kIndexWindowLimit, checks);
    });
    return install_index(e, std::move(read), answer);
}

uint64_t load_index_content(CorvaneEngine& e, std::string data, size_t stream_from, size_t window_limit,
                            HostSection* host) {
    ReadIndex read;
    outside_host_checked(host, [&](HostChecks& checks) {
        read = read_index_file(std::move(data), stream_from, window_limit, checks);
    });
    return install_index(e, std::move(read), {});
}

}  // namespace corvane::engine
