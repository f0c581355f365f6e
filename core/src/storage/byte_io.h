// Buffered byte sources and sinks: files and memory buffers behind one interface.
//
// The hot path (a read or write that fits the current buffer) is inline and non-virtual;
// the virtual slow path refills or drains the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvasta/error.h"

namespace corvasta {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Reads exactly n bytes; a source that ends first fails with the unexpected-EOF error.
    Status read(void* dst, std::size_t n) {
        if (n <= static_cast<std::size_t>(end_ - cur_)) {
            if (n) std::memcpy(dst, cur_, n);
            cur_ += n;
            return {};
        }
        return read_slow(static_cast<std::uint8_t*>(dst), n);
    }

    // An upper bound on the bytes still to come. Counts read from the source are checked
    // against it before anything is reserved for them.
    virtual std::uint64_t remaining() const = 0;

    // The bytes the buffer holds now: certain to come, without asking the source.
    std::size_t buffered() const noexcept { return static_cast<std::size_t>(end_ - cur_); }

    // Reads up to n bytes; returns how many were read (fewer only at the end of the source).
    Result<std::size_t> read_some(void* dst, std::size_t n);

protected:
    ByteSource() = default;
    // Refills the buffer; leaves it empty at the end of the source.
    virtual Status refill() = 0;
    Status read_slow(std::uint8_t* dst, std::size_t n);
    // read_some past what the buffer holds. Sources that can read a large request straight
    // into the caller's memory override it.
    virtual Result<std::size_t> read_some_slow(std::uint8_t* dst, std::size_t n);

    const std::uint8_t* cur_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

// Reads a borrowed block of memory.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes);
    MemorySource(const void* data, std::size_t size)
        : MemorySource(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size)) {}
    std::uint64_t remaining() const override { return static_cast<std::uint64_t>(end_ - cur_); }
    std::size_t position() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }

protected:
    Status refill() override { return {}; }

private:
    const std::uint8_t* begin_;
};

// Reads a file through a buffer of a chosen size.
class FileSource final : public ByteSource {
public:
    // Opens `path` for reading. Missing files fail with the system's "not found" error.
    static Result<std::unique_ptr<FileSource>> open(const std::string& path, std::size_t buffer_size);
    ~FileSource() override;

    std::uint64_t remaining() const override;
    std::uint64_t size() const noexcept { return size_; }

    // From here on, every byte taken from the file extends crc_of_reads() (call it before the first
    // read to have the checksum of the whole file once it is read to its end).
    void sum_reads() noexcept { summing_ = true; }
    std::uint32_t crc_of_reads() const noexcept { return crc_; }
    // Takes the rest of the file (into the buffer, where nothing reads it), so crc_of_reads()
    // covers the whole file.
    Status skip_to_end();

protected:
    Status refill() override;
    // Requests of at least kDirectRead bytes (or of the buffer's size, if smaller) go from the
    // file straight into the caller's memory once the buffer is drained.
    Result<std::size_t> read_some_slow(std::uint8_t* dst, std::size_t n) override;

private:
    static constexpr std::size_t kDirectRead = 65536;
    FileSource(int fd, std::uint64_t size, std::size_t buffer_size);
    // One read(2) into `dst`, retried on EINTR; 0 at the end of the file.
    Result<std::size_t> read_file(std::uint8_t* dst, std::size_t n);
    int fd_;
    std::uint64_t size_;
    std::uint64_t consumed_ = 0;  // bytes taken from the file so far
    bool summing_ = false;
    std::uint32_t crc_ = 0;
    std::vector<std::uint8_t> buffer_;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    Status write(const void* src, std::size_t n) {
        if (n <= static_cast<std::size_t>(end_ - cur_)) {
            if (n) std::memcpy(cur_, src, n);
            cur_ += n;
            return {};
        }
        return write_slow(static_cast<const std::uint8_t*>(src), n);
    }
    // Hands buffered bytes on to the underlying target.
    virtual Status flush() = 0;

protected:
    ByteSink() = default;
    virtual Status write_slow(const std::uint8_t* src, std::size_t n) = 0;

    std::uint8_t* cur_ = nullptr;
    std::uint8_t* end_ = nullptr;
};

// Appends to a growable in-memory buffer.
class VectorSink final : public ByteSink {
public:
    VectorSink() = default;
    Status flush() override { return {}; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cur_ - buf_.data()); }
    // The bytes written so far.
    std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), size()}; }
    // Moves the written bytes out and leaves the sink empty.
    std::vector<std::uint8_t> take();

protected:
    Status write_slow(const std::uint8_t* src, std::size_t n) override;

private:
    std::vector<std::uint8_t> buf_;  // sized to its capacity; [data, cur_) is written
};

// Writes a file through a buffer of a chosen size.
class FileSink final : public ByteSink {
public:
    // Opens `path` for writing, creating (mode 0666 before the umask) or truncating it.
    static Result<std::unique_ptr<FileSink>> create(const std::string& path, std::size_t buffer_size);
    // Opens `path` for appending, creating it when missing.
    static Result<std::unique_ptr<FileSink>> append(const std::string& path, std::size_t buffer_size);
    ~FileSink() override;  // writes out what is buffered; errors are lost, call flush() first

    Status flush() override;
    // flush() and then force the file's contents to stable storage.
    Status sync();
    int fd() const noexcept { return fd_; }

protected:
    Status write_slow(const std::uint8_t* src, std::size_t n) override;

private:
    FileSink(int fd, std::size_t buffer_size);
    Status write_all(const std::uint8_t* src, std::size_t n);
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace corvasta
