// Typed errors of the core. The Python boundary maps each kind to one
// standard exception type; anything else that escapes is an internal fault.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

enum class ErrorKind { Type, Value, Overflow, Key, IO, Runtime, Attribute };

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

struct TypeError : Error {
    explicit TypeError(const std::string& m) : Error(ErrorKind::Type, m) {}
};
struct ValueError : Error {
    explicit ValueError(const std::string& m) : Error(ErrorKind::Value, m) {}
};
struct OverflowError : Error {
    explicit OverflowError(const std::string& m) : Error(ErrorKind::Overflow, m) {}
};
struct KeyError : Error {
    explicit KeyError(const std::string& m) : Error(ErrorKind::Key, m) {}
};
class IOError : public Error {
public:
    explicit IOError(const std::string& m) : Error(ErrorKind::IO, m), path_at_(m.size()) {}
    // The operating system's error `err` on `path`: the message is the
    // system's text, ": " and the path; the host gets the number and the path.
    IOError(int err, std::string_view path) : IOError(err, std::string(std::strerror(err)) + ": ", path) {}

    // The operating system's error `err` where no path is at fault (the
    // process ran short of descriptors or processes): the message is the
    // system's text, and the host gets the number alone.
    static IOError system(int err) {
        IOError e(err, std::string(std::strerror(err)), std::string_view());
        e.has_path_ = false;
        return e;
    }

    // The errno of an operating system error; 0 for any other.
    int os_error() const noexcept { return os_error_; }
    // Whether that error names a path.
    bool has_path() const noexcept { return has_path_; }
    // That path, a view into what() (empty for any other error).
    std::string_view path() const noexcept { return std::string_view(what()).substr(path_at_); }

private:
    IOError(int err, const std::string& head, std::string_view path)
        : Error(ErrorKind::IO, head + std::string(path)), os_error_(err), path_at_(head.size()) {}

    int os_error_ = 0;
    bool has_path_ = true;
    size_t path_at_;
};
struct RuntimeError : Error {
    explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {}
};
struct AttributeError : Error {
    explicit AttributeError(const std::string& m) : Error(ErrorKind::Attribute, m) {}
};

}  // namespace corvane
