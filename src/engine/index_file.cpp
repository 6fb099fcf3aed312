// The index file: the fragment store, the slot list, the live weights, four
// totals and the two gradient values as gzip-compressed JSON, written
// through a temporary file and read back whole.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/json_record.h"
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

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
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
        if (!write_all(fd, buf.data(), produced)) {
            result = errno;
            break;
        }
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return result;
}

std::string read_whole_file(const std::string& path) {
    // Regular files only, like the vault's readers: a device such as
    // /dev/zero never ends, and a FIFO or a directory holds no index. The
    // open does not block, so a FIFO without a writer is refused at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw IOError(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        bool regular = S_ISREG(st.st_mode);
        ::close(fd);
        throw IOError(regular ? os_error(err) : std::string("not a regular file"));
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw IOError(os_error(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

[[noreturn]] void gzip_failed(const char* message) {
    throw IOError(std::string("gzip decompression failed: ") + message);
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
    IndexSnapshot s;
    json::read_record_into(rd, kIndexSpec, s);
    rd.finish();
    return s;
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
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
        return data;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) gzip_failed("cannot start the decompressor");
    std::string out;
    out.resize(std::max<size_t>(data.size() * 4, 4096));
    size_t produced = 0;
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    size_t left = data.size();
    const char* failure = nullptr;
    for (;;) {
        if (z.avail_in == 0 && left > 0) {
            z.avail_in = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
            left -= z.avail_in;
        }
        if (produced == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
        uInt before = z.avail_out;
        int rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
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

void persist_index(const CorvaneEngine& e, const std::string& path) {
    check_path(path);
    std::string text = index_snapshot_json(e);
    std::string tmp = path + ".tmp";

    // The temporary name is fixed; a file left there by an earlier failure
    // goes first. The new one is made exclusively and never through a link,
    // so the write cannot land in another file, and it is private from the
    // start.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw IOError(os_error(errno));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw IOError(os_error(errno));
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;
    if (err == 0) {
        int rc = write_gzip(fd, text);
        if (rc == -1) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw IOError("gzip compression failed");
        }
        err = rc;
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw IOError(os_error(err));
    }
}

uint64_t load_index(CorvaneEngine& e, const std::string& path) {
    check_path(path);
    return load_index_content(e, read_whole_file(path));
}

uint64_t load_index_content(CorvaneEngine& e, std::string data) {
    std::string text = decode_index_file(std::move(data));
    IndexSnapshot s = read_index_snapshot(text);
    text = std::string();
    uint64_t count = s.fragments.size();

    uint64_t counter = e.id_counter;
    for (const auto& [id, f] : s.fragments)
        if (std::optional<uint64_t> n = own_id_number(id, e.instance_tag)) counter = std::max(counter, *n);

    replace_store(e, std::move(s.fragments), e.dedup_index.hamming_threshold(), std::move(s.fragment_slot_ids));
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

}  // namespace corvane::engine
