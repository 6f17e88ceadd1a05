#include "PipeInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "NetworkWait.h"

namespace sorv {

namespace {

constexpr int kBufferBytes = 32 * 1024;
// A wait is cut into slices this long, so that a stop or a time-out is
// seen within one.
constexpr int kSliceMs = 100;

std::string pathOf(const std::string& url) { return url.compare(0, 5, "file:") == 0 ? url.substr(5) : url; }

}  // namespace

LocalPathKind localPathKind(const std::string& url) {
    struct stat st {};
    if (::stat(pathOf(url).c_str(), &st) != 0) return LocalPathKind::Missing;
    if (S_ISREG(st.st_mode)) return LocalPathKind::RegularFile;
    if (S_ISDIR(st.st_mode)) return LocalPathKind::Folder;
    if (S_ISFIFO(st.st_mode)) return LocalPathKind::NamedPipe;
    return LocalPathKind::Other;
}

std::string otherKindName(const std::string& url) {
    struct stat st {};
    if (::stat(pathOf(url).c_str(), &st) != 0) return "nothing";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "no file";
}

std::string pipeKindOf(const std::string& url) {
    const UrlKind kind = urlKindOf(url);
    if (kind == UrlKind::Pipe) return "a pipe";
    return kind == UrlKind::LocalFile && localPathKind(url) == LocalPathKind::NamedPipe ? "a named pipe" : "";
}

PipeInput::~PipeInput() {
    if (m_pb != nullptr) {
        av_freep(&m_pb->buffer);
        avio_context_free(&m_pb);
    }
    if (m_bOwned && m_fd >= 0) ::close(m_fd);
}

bool PipeInput::openNamed(const std::string& url, std::string& why) {
    // Without O_NONBLOCK the open itself would wait for a writer, out of
    // reach of any stop.
    const int fd = ::open(pathOf(url).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        why = "it is no longer a named pipe";
        return false;
    }
    m_fd = fd;
    m_bOwned = true;
    return true;
}

void PipeInput::useDescriptor(const std::string& url) {
    // As FFmpeg's pipe protocol reads the url: digits after "pipe:" name the
    // descriptor, anything else is standard input.
    const char* number = url.c_str() + std::strlen("pipe:");
    char* end = nullptr;
    const long fd = std::strtol(number, &end, 10);
    m_fd = end == number || *end != '\0' || fd < 0 || fd > 1 << 20 ? 0 : static_cast<int>(fd);
    m_bOwned = false;
}

AVIOContext* PipeInput::context(AVIOInterruptCB interrupt) {
    m_interrupt = interrupt;
    if (m_pb != nullptr) return m_pb;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (buffer == nullptr) return nullptr;
    m_pb = avio_alloc_context(buffer, kBufferBytes, 0, this, &PipeInput::read, nullptr, nullptr);
    if (m_pb == nullptr) av_free(buffer);
    return m_pb;
}

int PipeInput::read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<PipeInput*>(opaque);
    for (;;) {
        if (self->m_interrupt.callback != nullptr && self->m_interrupt.callback(self->m_interrupt.opaque))
            return AVERROR_EXIT;
        pollfd p{self->m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kSliceMs);
        if (ready < 0 && errno != EINTR) return AVERROR(errno);
        if (ready > 0 && (p.revents & POLLNVAL)) return AVERROR(EBADF);
        // A named pipe no writer has opened yet reports nothing; one whose
        // writers have all gone reports a hang-up, and then reads 0: its end.
        if (ready <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(self->m_fd, buf, static_cast<size_t>(size));
        if (n > 0) {
            self->m_end.take(self->m_iBytes, buf, static_cast<size_t>(n));
            self->m_iBytes += n;
            return static_cast<int>(n);
        }
        if (n == 0) {
            self->m_bEnded = true;
            return AVERROR_EOF;
        }
        if (errno != EAGAIN && errno != EINTR) return AVERROR(errno);
    }
}

}  // namespace sorv
