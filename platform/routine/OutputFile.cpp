/*
 * Writes a local output file through an AVIOContext of its own, whose write callback asks the
 * installed growth check before the file grows past the bytes it holds. The check is also told
 * what the file gives back: its old size on truncation, and the whole file when creation fails or
 * it is removed. open copies the check installed by setOutputGrowthCheck, so installing a new one
 * changes only files opened afterwards.
 */
#include "OutputFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace sorv {

namespace {

// Guards g_check only; each OutputFile keeps its own copy and calls it without this lock.
std::mutex g_checkMutex;
OutputGrowthCheck g_check;

constexpr int kBufferBytes = 64 * 1024;

}  // namespace

void setOutputGrowthCheck(OutputGrowthCheck check) {
    std::lock_guard<std::mutex> lock(g_checkMutex);
    g_check = std::move(check);
}

int OutputFile::open(const std::string& path, const std::string& local) {
    close();
    {
        std::lock_guard<std::mutex> lock(g_checkMutex);
        m_check = g_check;
    }
    m_local = local;
    m_refusal.clear();
    m_size = 0;
    struct stat st {};
    // Only an existing regular file is truncated instead of created, so it adds no file and gives
    // back its old size.
    const bool existed = ::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (m_check && !existed) {
        m_refusal = m_check(local, 0, 1);
        if (!m_refusal.empty()) return AVERROR(ENOSPC);
    }
    int rc = avio_open(&m_file, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        // A failed open takes back the file reserved above, with -1 files.
        if (m_check && !existed) m_check(local, 0, -1);
        return rc;
    }
    if (m_check && existed && st.st_size > 0) m_check(local, -static_cast<int64_t>(st.st_size), 0);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    m_pb = buffer == nullptr ? nullptr : avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, write, seek);
    if (m_pb == nullptr) {
        av_free(buffer);
        avio_closep(&m_file);
        return AVERROR(ENOMEM);
    }
    m_pb->seekable = m_file->seekable;
    return 0;
}

int OutputFile::write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<OutputFile*>(opaque);
    if (!self->m_refusal.empty()) return AVERROR(ENOSPC);
    const int64_t end = avio_tell(self->m_file) + size;
    // Only bytes past what the file holds are asked for: with m_size 1000, a 200-byte write at 900
    // asks for 100, and a rewrite inside the file asks for none.
    if (end > self->m_size && self->m_check) {
        self->m_refusal = self->m_check(self->m_local, end - self->m_size, 0);
        if (!self->m_refusal.empty()) return AVERROR(ENOSPC);
    }
    avio_write(self->m_file, data, size);
    if (self->m_file->error < 0) return self->m_file->error;
    self->m_size = std::max(self->m_size, end);
    return size;
}

int64_t OutputFile::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<OutputFile*>(opaque);
    if (whence & AVSEEK_SIZE) return avio_size(self->m_file);
    return avio_seek(self->m_file, offset, whence & ~AVSEEK_FORCE);
}

void OutputFile::close() {
    if (m_pb != nullptr) {
        avio_flush(m_pb);
        // The context does not free its buffer, so it is freed through m_pb->buffer, which FFmpeg
        // may have replaced.
        av_freep(&m_pb->buffer);
        avio_context_free(&m_pb);
    }
    avio_closep(&m_file);
}

void OutputFile::removed() {
    if (m_check && !m_local.empty()) m_check(m_local, -m_size, -1);
    m_size = 0;
}

}  // namespace sorv
