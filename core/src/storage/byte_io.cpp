/*
 * Moves bytes between callers and memory or files through the window [cur_, end_), which the
 * inline calls in the header use up. For a source the window is the unread part of the buffer, for
 * a sink the free part. Once a request does not fit, the slow paths here refill, drain or grow the
 * buffer and set the window again. Large file requests bypass the buffer, but only after its
 * contents have been dealt with, which keeps the bytes in order.
 */
#include "storage/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crc32c.h"
#include "storage/file_system.h"

namespace corvasta {

// --- ByteSource -----------------------------------------------------------------------------

Status ByteSource::read_slow(std::uint8_t* dst, std::size_t n) {
    // A source that ends early has still been consumed, and dst holds the bytes that did arrive.
    CV_ASSIGN(const std::size_t got, read_some_slow(dst, n));
    if (got < n) return CorvastaError::unexpected_eof();
    return {};
}

Result<std::size_t> ByteSource::read_some(void* dst, std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
        // An empty source may have null pointers, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(dst, cur_, n);
        cur_ += n;
        return n;
    }
    return read_some_slow(static_cast<std::uint8_t*>(dst), n);
}

Result<std::size_t> ByteSource::read_some_slow(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail == 0) {
            CV_TRY(refill());
            avail = static_cast<std::size_t>(end_ - cur_);
            // A refill that succeeds but leaves the window empty means the end of the source, so
            // the count comes back short without an error.
            if (avail == 0) break;
        }
        const std::size_t take = std::min(avail, n - done);
        std::memcpy(dst + done, cur_, take);
        cur_ += take;
        done += take;
    }
    return done;
}

MemorySource::MemorySource(std::span<const std::uint8_t> bytes) : begin_(bytes.data()) {
    cur_ = bytes.data();
    end_ = bytes.data() + bytes.size();
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path,
                                                      std::size_t buffer_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CorvastaError::io_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the cause is kept first.
        const int err = errno;
        ::close(fd);
        return CorvastaError::io_errno(err);
    }
    // open(2) accepts a directory for reading and only a later read would fail, so it is refused
    // here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return CorvastaError::io_errno(EISDIR);
    }
    return std::unique_ptr<FileSource>(
        new FileSource(fd, static_cast<std::uint64_t>(st.st_size), buffer_size));
}

// The buffer has at least 64 bytes: with an empty one, read(2) would return 0 and look like the
// end of the file. The window starts empty, so the first read of any bytes goes to the file.
FileSource::FileSource(int fd, std::uint64_t size, std::size_t buffer_size)
    : fd_(fd), size_(size), buffer_(std::max<std::size_t>(buffer_size, 64)) {
    cur_ = end_ = buffer_.data();
}

FileSource::~FileSource() { ::close(fd_); }

std::uint64_t FileSource::remaining() const {
    const std::uint64_t buffered = static_cast<std::uint64_t>(end_ - cur_);
    // A file that grew after open() can yield more than size_ bytes, and the unsigned subtraction
    // would then wrap. With size_ 100, 64 bytes taken and 10 of them unread, the result is 10 + 36
    // = 46.
    return consumed_ >= size_ ? buffered : buffered + (size_ - consumed_);
}

Result<std::size_t> FileSource::read_file(std::uint8_t* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return CorvastaError::io_errno(errno);
        }
        const auto taken = static_cast<std::size_t>(got);
        consumed_ += taken;
        // Summed as the bytes leave the file, so the checksum may run ahead of what the caller has
        // read from the buffer.
        if (summing_) crc_ = crc32c_extend(crc_, dst, taken);
        return taken;
    }
}

Status FileSource::refill() {
    CV_ASSIGN(const std::size_t got, read_file(buffer_.data(), buffer_.size()));
    cur_ = buffer_.data();
    end_ = buffer_.data() + got;
    return {};
}

Status FileSource::skip_to_end() {
    for (;;) {
        // This overwrites bytes still unread in the buffer. They were summed when they were taken
        // from the file, so the checksum misses nothing.
        CV_ASSIGN(const std::size_t got, read_file(buffer_.data(), buffer_.size()));
        if (got == 0) break;
    }
    cur_ = end_ = buffer_.data();
    return {};
}

Result<std::size_t> FileSource::read_some_slow(std::uint8_t* dst, std::size_t n) {
    // With a 4096-byte buffer, requests from 4096 bytes on are read directly; with a 1 MiB buffer,
    // those from 65536 on.
    if (n < std::min(kDirectRead, buffer_.size())) return ByteSource::read_some_slow(dst, n);
    // Callers come here only when n exceeds what is buffered, so the whole remainder fits in dst.
    std::size_t done = static_cast<std::size_t>(end_ - cur_);
    if (done) std::memcpy(dst, cur_, done);
    cur_ = end_ = buffer_.data();
    while (done < n) {
        CV_ASSIGN(const std::size_t got, read_file(dst + done, n - done));
        if (got == 0) break;
        done += got;
    }
    return done;
}

// --- VectorSink -----------------------------------------------------------------------------

Status VectorSink::write_slow(const std::uint8_t* src, std::size_t n) {
    // The size must be taken before the resize, which can move the storage cur_ points into. With
    // 256 bytes written and 300 more to come, need is 556 and the capacity goes from 512 to 1024.
    const std::size_t used = size();
    const std::size_t need = used + n;
    std::size_t cap = std::max<std::size_t>(buf_.size() * 2, 256);
    while (cap < need) cap *= 2;
    buf_.resize(cap);
    cur_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
    std::memcpy(cur_, src, n);
    cur_ += n;
    return {};
}

std::vector<std::uint8_t> VectorSink::take() {
    // Cuts off the unwritten tail, since buf_ is kept as long as its capacity.
    buf_.resize(size());
    std::vector<std::uint8_t> out = std::move(buf_);
    buf_.clear();
    cur_ = end_ = nullptr;
    return out;
}

// --- FileSink -------------------------------------------------------------------------------

namespace {

Result<int> open_for_write(const std::string& path, int flags) {
    const int fd = fs::file_system().open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return CorvastaError::io_errno(errno);
    return fd;
}

}  // namespace

Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path,
                                                    std::size_t buffer_size) {
    CV_ASSIGN(const int fd, open_for_write(path, O_TRUNC));
    return std::unique_ptr<FileSink>(new FileSink(fd, buffer_size));
}

Result<std::unique_ptr<FileSink>> FileSink::append(const std::string& path,
                                                    std::size_t buffer_size) {
    CV_ASSIGN(const int fd, open_for_write(path, O_APPEND));
    return std::unique_ptr<FileSink>(new FileSink(fd, buffer_size));
}

FileSink::FileSink(int fd, std::size_t buffer_size) : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 64)) {
    cur_ = buffer_.data();
    end_ = buffer_.data() + buffer_.size();
}

FileSink::~FileSink() {
    (void)flush();
    fs::file_system().close(fd_);
}

Status FileSink::write_all(const std::uint8_t* src, std::size_t n) {
    while (n > 0) {
        // A write may take fewer bytes than asked, so the loop goes on from the first byte not
        // taken. An interrupted call is repeated from the same place.
        const long put = fs::file_system().write(fd_, src, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return CorvastaError::io_errno(errno);
        }
        src += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

Status FileSink::flush() {
    const std::size_t pending = static_cast<std::size_t>(cur_ - buffer_.data());
    if (pending == 0) return {};
    // Whatever happens, the buffer is handed over once: a failed write is not retried from
    // a stale buffer by a later flush.
    cur_ = buffer_.data();
    return write_all(buffer_.data(), pending);
}

Status FileSink::sync() {
    // Bytes still in the buffer are unknown to the system, so they must be written before the sync
    // can cover them.
    CV_TRY(flush());
    if (fs::file_system().sync(fd_, false) != 0) return CorvastaError::io_errno(errno);
    return {};
}

Status FileSink::write_slow(const std::uint8_t* src, std::size_t n) {
    // Earlier bytes go out first, or a large write passing the buffer by would land ahead of them.
    // After this the buffer is empty, so a smaller n fits: with 64 bytes of buffer and 10 pending,
    // a write of 60 flushes the 10 and then buffers the 60.
    CV_TRY(flush());
    if (n >= buffer_.size()) return write_all(src, n);
    std::memcpy(cur_, src, n);
    cur_ += n;
    return {};
}

}  // namespace corvasta
