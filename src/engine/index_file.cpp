// The index file: the fragment store, the slot list, the live weights, four
// totals and the two gradient values as gzip-compressed JSON, written
// through a temporary file and read back as it is decompressed (a plain file
// as it is read).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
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

// The system's error `err` as IOError; the system out of memory (ENOMEM) is
// std::bad_alloc.
[[noreturn]] void os_failed(int err) {
    if (err == ENOMEM) throw std::bad_alloc();
    throw IOError(os_error(err));
}

void check_path(const std::string& path) {
    // The system would read the text only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

[[noreturn]] void gzip_failed(const char* message) {
    throw IOError(std::string("gzip decompression failed: ") + message);
}

// zlib takes its memory where the rest of the program does; running out
// there is a memory failure like any other (std::bad_alloc), not a fault of
// the stream.
voidpf zlib_alloc(voidpf, uInt items, uInt size) { return ::operator new(size_t{items} * size, std::nothrow); }
void zlib_free(voidpf, voidpf p) { ::operator delete(p); }

z_stream new_stream() {
    z_stream z{};
    z.zalloc = zlib_alloc;
    z.zfree = zlib_free;
    return z;
}

// A zlib result: Z_MEM_ERROR throws std::bad_alloc, anything else is given back.
int unless_out_of_memory(int rc) {
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    return rc;
}

// A decompressor of gzip members, ended with its scope; IOError when it
// cannot start for any reason but memory.
struct Inflater {
    z_stream z = new_stream();
    Inflater() {
        if (unless_out_of_memory(inflateInit2(&z, 15 + 16)) != Z_OK) gzip_failed("cannot start the decompressor");
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Compresses `text` as one gzip member (level 6, header 1f 8b 08 00, time 0,
// extra flags 0, system 255) onto the file, chunk by chunk; 0 or the error
// number (-1 for a compressor failure). Out of memory throws std::bad_alloc.
int write_gzip(int fd, std::string_view text) {
    std::vector<unsigned char> buf(1 << 20);
    z_stream z = new_stream();
    if (unless_out_of_memory(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)) != Z_OK) return -1;
    struct Ender {
        z_stream& z;
        ~Ender() { deflateEnd(&z); }
    } ender{z};
    gz_header head{};
    head.os = 255;
    if (deflateSetHeader(&z, &head) != Z_OK) return -1;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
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
        int rc = unless_out_of_memory(deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH));
        if (rc == Z_STREAM_ERROR) return -1;
        size_t produced = buf.size() - z.avail_out;
        if (int err = write_all(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), produced))) return err;
        if (rc == Z_STREAM_END) return 0;
    }
}

// Plain content, read piece by piece from any place: a file's, or a text's
// held in memory.
class PlainBytes {
public:
    // Writes up to n bytes from `offset` on to out, fewer only at the end;
    // IOError when the read fails.
    virtual size_t read_at(size_t offset, char* out, size_t n) = 0;

protected:
    ~PlainBytes() = default;
};

class TextBytes final : public PlainBytes {
public:
    explicit TextBytes(std::string_view text) : text_(text) {}
    size_t read_at(size_t offset, char* out, size_t n) override {
        if (offset >= text_.size()) return 0;
        n = std::min(n, text_.size() - offset);
        std::memcpy(out, text_.data() + offset, n);
        return n;
    }

private:
    std::string_view text_;
};

// An index file open for reading, its size as it was when opened.
class IndexFile final : public PlainBytes {
public:
    explicit IndexFile(const std::string& path) {
        // Regular files only, like the vault's readers: a device such as
        // /dev/zero never ends, and a FIFO or a directory holds no index.
        // The open does not block, so a FIFO without a writer is refused at
        // once.
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd_.get() < 0) os_failed(errno);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) os_failed(errno);
        if (!S_ISREG(st.st_mode)) throw IOError("not a regular file");
        size_ = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
    }

    size_t size() const { return size_; }

    size_t read_at(size_t offset, char* out, size_t n) override {
        size_t got = 0;
        while (got < n) {
            ssize_t k = ::pread(fd_.get(), out + got, std::min<size_t>(n - got, size_t{1} << 30),
                                static_cast<off_t>(offset + got));
            if (k < 0) {
                if (errno == EINTR) continue;
                os_failed(errno);
            }
            if (k == 0) break;
            got += static_cast<size_t>(k);
        }
        return got;
    }

    // The whole file, read in pieces with the host's checks between them.
    std::string read_all(HostChecks& checks) {
        std::string data;
        if (size_ > 0) data.reserve(size_);
        char buf[1 << 16];
        for (;;) {
            checks.between_pieces();
            size_t n = read_at(data.size(), buf, sizeof buf);
            if (n == 0) break;
            data.append(buf, n);
        }
        return data;
    }

private:
    UniqueFd fd_;
    size_t size_ = 0;
};

// The text of plain content as it is read, for a streaming reader, in pieces
// of at most `piece` bytes. The host checks before each piece.
class PlainSource final : public json::Source {
public:
    PlainSource(PlainBytes& bytes, size_t piece, HostChecks& checks) : bytes_(bytes), piece_(piece), checks_(checks) {}
    size_t read(char* out, size_t n) override {
        checks_.between_pieces();
        size_t got = bytes_.read_at(offset_, out, std::min(n, piece_));
        offset_ += got;
        return got;
    }

private:
    PlainBytes& bytes_;
    size_t piece_;
    HostChecks& checks_;
    size_t offset_ = 0;
};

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
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    }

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
            unless_out_of_memory(rc);
            gzip_failed(z_.msg ? z_.msg : "corrupt deflate stream");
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
    Inflater inflater_;
    z_stream& z_ = inflater_.z;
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

// Plain content read as it is read, in pieces of at most `piece` bytes.
IndexSnapshot read_plain_snapshot(PlainBytes& bytes, size_t piece, HostChecks& checks) {
    PlainSource source(bytes, piece, checks);
    Reader rd(source, /*check_utf8=*/true);
    return read_snapshot(rd);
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
    HostChecks none(nullptr);
    if (!is_gzip(data)) {
        TextBytes bytes(data);
        return read_plain_snapshot(bytes, piece, checks != nullptr ? *checks : none);
    }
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
    Inflater inflater;
    z_stream& z = inflater.z;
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
    for (;;) {
        if (produced == out.size())
            out.resize(produced < out.capacity() ? std::min(out.capacity(), produced + kStep)
                                                 : std::max<size_t>(produced * 2, 4096));
        int rc = inflate_step(z, left, out.data() + produced, out.size() - produced, produced);
        if (rc == Z_STREAM_END) {
            // Members written one after another read as one text.
            if (z.avail_in == 0 && left == 0) break;
            if (inflateReset(&z) != Z_OK) gzip_failed("cannot restart the decompressor");
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) gzip_failed("unexpected end of file");
        if (rc == Z_BUF_ERROR) continue;  // more room is made above
        unless_out_of_memory(rc);
        gzip_failed(z.msg ? z.msg : "corrupt deflate stream");
    }
    out.resize(produced);
    return out;
}

namespace {

// What persist_index may put its file in place of: a regular file, or a
// symbolic link (replaced itself, never followed). A device, a FIFO, a
// directory or a socket at the path is no index file and is left alone.
bool index_may_replace(const struct stat* there) {
    return there == nullptr || S_ISREG(there->st_mode) || S_ISLNK(there->st_mode);
}

[[noreturn]] void not_a_regular_file() { throw IOError("not a regular file"); }

}  // namespace

void persist_index(const CorvaneEngine& e, const std::string& path, HostSection* host) {
    check_path(path);
    std::string text = index_snapshot_json(e);
    size_t slash = path.rfind('/');
    size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(name_at);
    if (name.empty()) {
        // A path ending in "/" names a directory (or nothing).
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) os_failed(errno);
        not_a_regular_file();
    }
    // The temporary name is fixed (path + ".tmp", the file name shortened
    // where that would be too long); the file is private from the start and
    // stays owner-only. The folder is opened once: the file is made, renamed
    // and, on failure, removed there, and what it replaces is judged there.
    const std::string tmp_name = temp_file_name(name, "");
    const std::string tmp_path = path.substr(0, name_at) + tmp_name;
    UniqueFd folder = open_folder(path.substr(0, name_at).c_str());
    if (folder.get() < 0) {
        const int err = errno;
        if (err == ENOMEM) throw std::bad_alloc();
        throw IOError(tmp_path + ": " + os_error(err));
    }
    // Looked at before anything is made, and again just before the rename.
    struct stat there {};
    if (::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!index_may_replace(&there)) not_a_regular_file();
    } else if (errno != ENOENT) {
        os_failed(errno);
    }
    FixedTempFile tmp(std::move(folder), tmp_name, LockWait{host});
    if (tmp.error() == ENOMEM) throw std::bad_alloc();
    if (tmp.error() != 0)
        throw IOError(tmp_path + ": " + tmp.error_text() + " (os error " + std::to_string(tmp.error()) + ")");
    int err = write_gzip(tmp.fd(), text);
    if (err == -1) throw IOError("gzip compression failed");
    if (err == 0 && ::fsync(tmp.fd()) != 0) err = errno;
    bool refused = false;
    if (err == 0)
        err = tmp.commit(name.c_str(), 0600, [&refused](const struct stat* at) {
            if (index_may_replace(at)) return 0;
            refused = true;
            return EEXIST;
        });
    if (refused) not_a_regular_file();
    if (err != 0) os_failed(err);
}

namespace {

// The index file's content as read, with the fragments' hashes and
// criticality worked out.
struct ReadIndex {
    IndexSnapshot rest;  // every field but the fragments
    std::vector<LoadedFragment> fragments;
};

// The text the pipeline reads, produced in steps: one gzip member
// decompressed, or plain content read. Broken on any failure of the stream
// or the read, and when it holds more text than `length` says.
class StepText {
public:
    explicit StepText(size_t stated) : length(stated) {}
    const size_t length;
    size_t produced = 0;
    bool end = false, broken = false;

    // Writes up to n bytes of text to out, fewer at the end.
    size_t fill(char* out, size_t n) {
        size_t got = end || broken ? 0 : more(out, n);
        produced += got;
        if (produced > length) broken = true;
        return got;
    }
    // The whole text was read, of the stated length.
    virtual bool whole() const { return end && !broken && produced == length; }

protected:
    ~StepText() = default;
    // The next bytes, up to n; sets `end` or `broken`.
    virtual size_t more(char* out, size_t n) = 0;
};

// One gzip member: the whole file must be this member, its text of the
// length its trailer states.
class MemberInflater final : public StepText {
public:
    MemberInflater(std::string_view data, size_t stated) : StepText(stated), left_(data.size()) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    }
    bool whole() const override { return StepText::whole() && z_.avail_in == 0 && left_ == 0; }

private:
    size_t more(char* out, size_t n) override {
        size_t got = 0;
        while (!end && !broken && got < n) {
            int rc = unless_out_of_memory(inflate_step(z_, left_, out + got, n - got, got));
            if (rc == Z_STREAM_END)
                end = true;
            else if (rc != Z_OK)
                broken = true;
        }
        return got;
    }

    Inflater inflater_;
    z_stream& z_ = inflater_.z;
    size_t left_;
};

// Plain content of `size` bytes (a file's size when it was opened).
class PlainText final : public StepText {
public:
    PlainText(PlainBytes& bytes, size_t size) : StepText(size), bytes_(bytes) {}

private:
    size_t more(char* out, size_t n) override {
        try {
            size_t got = bytes_.read_at(produced, out, n);
            if (got < n) end = true;
            return got;
        } catch (const IOError&) {
            broken = true;  // the plain way reads again and reports it
            return 0;
        }
    }

    PlainBytes& bytes_;
};

// The text after the fragment map, with an empty map in its place: what
// the window still holds, then the rest of the stream, the host checking
// before each piece.
class TailSource final : public json::Source {
public:
    TailSource(std::string_view head, std::string_view held, StepText& rest, HostChecks& checks)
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
    StepText& rest_;
    HostChecks& checks_;
};

// Reads the text in a pipeline on the worker pool: in each batch of tasks
// one task produces the next segment (decompresses or reads it), one scans
// the segment before it for the fragment map's members, and the others read
// (and hash) the members found in the batch before. Only for a text that
// begins with the fragment map, as the writer leaves it. The text passes
// through a window that holds what is still to be read: from the first
// member not yet read (or the place of the scan) to what was produced last;
// once the map is read, the rest of the text is read as it is produced.
// None whenever anything does not go to plan (also any error in the
// content, and a window that would outgrow `window_limit`): the content is
// then read the plain way, which reports what is wrong. The host checks
// between batches.
std::optional<ReadIndex> read_index_in_pipeline(StepText& text, size_t window_limit, HostChecks& checks) {
    const size_t length = text.length;
    size_t workers = worker_pool::size();
    if (workers < 2 || worker_pool::on_worker_thread()) return std::nullopt;

    constexpr std::string_view kHead = "{\"fragments\":{";
    // A sixteenth of the text, so that the tasks of a batch take about as
    // long; at most 4 MiB, so that the window holds a few of them.
    const size_t segment = std::clamp<size_t>(length / 16, 256, size_t{4} << 20);

    // The window holds the text from `base` to what has been produced.
    // It is moved down or grown only between batches, keeping the bytes from
    // `keep_from` on, so that the next segment fits after them.
    std::unique_ptr<char[]> window;
    size_t capacity = 0, base = 0;
    auto make_room = [&](size_t keep_from) {
        const size_t produced = text.produced;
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
    auto produce_segment = [&] {
        size_t goal = std::min(text.produced + segment, length + 1);
        text.fill(window.get() + (text.produced - base), goal - text.produced);
    };

    json::MemberScanner scanner(kHead.size() - 1);  // used by the scanning task only
    size_t scanned = 0;
    std::vector<LoadedFragment> loaded;
    size_t handed = 0;  // members given to a task so far

    if (!make_room(0)) return std::nullopt;
    produce_segment();
    if (text.produced < kHead.size() || std::string_view(window.get(), kHead.size()) != kHead) return std::nullopt;
    for (;;) {
        checks.between_pieces();
        if (text.broken || scanner.state() == json::MemberScanner::State::Failed) return std::nullopt;
        // What the tasks of this batch may touch was settled by the batches
        // before: the scan reads up to `limit`, the readers the members
        // found, while the producing task writes past `limit`.
        const size_t limit = text.produced;
        bool scan = scanner.state() == json::MemberScanner::State::Scanning && scanned < limit;
        bool produce = !text.end && scanner.state() != json::MemberScanner::State::Done;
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
        if (!produce && !scan && pieces.empty()) break;
        if (produce && !make_room(pieces.empty() ? scanner.needed_from() : pieces[0][0].first))
            return std::nullopt;

        // Members are read through a reader over the window: two objects
        // deep (the snapshot and its fragment map).
        json::Reader held(std::string_view(window.get(), limit - base), /*check_utf8=*/true);
        std::vector<std::vector<LoadedFragment>> read(pieces.size());
        std::vector<uint8_t> failed(pieces.size(), 0);
        size_t first_piece = size_t{produce} + size_t{scan};
        worker_pool::for_each_index(first_piece + pieces.size(), [&](size_t t) {
            if (produce && t == 0) {
                produce_segment();
                return;
            }
            if (scan && t == size_t{produce}) {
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
    if (text.broken || scanner.state() != json::MemberScanner::State::Done) return std::nullopt;

    // The rest of the snapshot, read with an empty map in the fragments'
    // place as the text goes on.
    size_t after = scanner.members().close + 1;
    TailSource tail("{\"fragments\":{}",
                    std::string_view(window.get() + (after - base), text.produced - after), text, checks);
    ReadIndex result;
    try {
        Reader rd(tail, /*check_utf8=*/true);
        result.rest = read_snapshot(rd);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!text.whole()) return std::nullopt;
    result.fragments = std::move(loaded);
    return result;
}

// The pipeline's fragments, in the order of a map read member by member.
ReadIndex in_order(ReadIndex read) {
    read.fragments = in_map_order(std::move(read.fragments));
    return read;
}

// A snapshot read the plain way, its fragments with their hashes.
ReadIndex with_hashes(IndexSnapshot s, HostChecks& checks) {
    ReadIndex read;
    read.fragments = loaded_fragments(std::move(s.fragments), &checks);
    read.rest = std::move(s);
    return read;
}

// Gzip content: in the pipeline when its trailer states (plausibly) a text
// of `stream_from` bytes or more, or else as it is decompressed.
ReadIndex read_gzip_index(std::string data, size_t stream_from, size_t window_limit, HostChecks& checks) {
    std::optional<ReadIndex> streamed;
    std::optional<size_t> stated = trailer_length(data);
    if (stated && *stated >= stream_from && *stated / kTrustedRatio <= data.size()) {
        MemberInflater text(data, *stated);
        streamed = read_index_in_pipeline(text, window_limit, checks);
    }
    IndexSnapshot plain;
    if (!streamed) plain = read_index_content(data, SIZE_MAX, &checks);
    data = std::string();
    return streamed ? in_order(std::move(*streamed)) : with_hashes(std::move(plain), checks);
}

// Plain content of `size` bytes: in the pipeline from `stream_from` bytes
// on, or else as it is read; either way in pieces, so that memory follows
// what the text holds.
ReadIndex read_plain_index(PlainBytes& bytes, size_t size, size_t stream_from, size_t window_limit,
                           HostChecks& checks) {
    if (size >= stream_from) {
        PlainText text(bytes, size);
        if (std::optional<ReadIndex> streamed = read_index_in_pipeline(text, window_limit, checks))
            return in_order(std::move(*streamed));
    }
    return with_hashes(read_plain_snapshot(bytes, SIZE_MAX, checks), checks);
}

// What a load gives the engine, all of it built before the engine changes.
struct PreparedIndex {
    PreparedStore store;
    IndexSnapshot rest;  // the weights, totals and gradient values
    uint64_t id_counter = 0;
};

// What of the engine the new store is built with, taken before the load.
struct LoadTarget {
    uint32_t hamming_threshold;
    uint64_t id_counter, instance_tag;
};

PreparedIndex prepare_index(ReadIndex read, const LoadTarget& target, HostChecks& checks) {
    checks.between_pieces();
    // New ids go past every loaded id of this engine's form, so an ingest
    // never takes the id of a loaded fragment.
    uint64_t counter = target.id_counter;
    for (const LoadedFragment& f : read.fragments)
        if (std::optional<uint64_t> n = own_id_number(f.id, target.instance_tag)) counter = std::max(counter, *n);
    std::vector<std::string> slots = std::move(read.rest.fragment_slot_ids);
    return PreparedIndex{prepare_store(std::move(read.fragments), target.hamming_threshold, std::move(slots), &checks),
                         std::move(read.rest), counter};
}

void commit_index(CorvaneEngine& e, PreparedIndex p) noexcept {
    const IndexSnapshot& s = p.rest;
    commit_store(e, std::move(p.store));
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
    e.id_counter = p.id_counter;
}

// Reads the content with read(checks) and builds the new store outside the
// host: only the call's own data is touched until the engine takes it. The
// host checks once more before the engine changes, so that a signal that
// came meanwhile ends the call with the engine as it was; the answer is made
// next, and what follows cannot fail.
template <class Read>
uint64_t load(CorvaneEngine& e, HostSection* host, const std::function<void(uint64_t)>& answer, Read&& read) {
    const LoadTarget target{e.dedup_index.hamming_threshold(), e.id_counter, e.instance_tag};
    std::optional<PreparedIndex> prepared;
    outside_host_checked(host, [&](HostChecks& checks) {
        prepared.emplace(prepare_index(read(checks), target, checks));
    });
    if (host != nullptr) host->check();
    const uint64_t count = prepared->store.store.size();
    if (answer) answer(count);
    commit_index(e, std::move(*prepared));
    return count;
}

}  // namespace

uint64_t load_index(CorvaneEngine& e, const std::string& path, HostSection* host,
                    const std::function<void(uint64_t)>& answer) {
    check_path(path);
    return load(e, host, answer, [&](HostChecks& checks) {
        IndexFile file(path);
        char head[2];
        if (is_gzip(std::string_view(head, file.read_at(0, head, sizeof head))))
            return read_gzip_index(file.read_all(checks), kIndexStreamFrom, kIndexWindowLimit, checks);
        return read_plain_index(file, file.size(), kIndexStreamFrom, kIndexWindowLimit, checks);
    });
}

uint64_t load_index_content(CorvaneEngine& e, std::string data, size_t stream_from, size_t window_limit,
                            HostSection* host) {
    return load(e, host, {}, [&](HostChecks& checks) {
        if (is_gzip(data)) return read_gzip_index(std::move(data), stream_from, window_limit, checks);
        TextBytes bytes(data);
        return read_plain_index(bytes, data.size(), stream_from, window_limit, checks);
    });
}

}  // namespace corvane::engine
