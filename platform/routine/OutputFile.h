// Local files the routines write (an encoder's output), as a host that
// bounds its storage sees them grow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace sorv {

// Asked before a local output file grows: `path` as the routine names it,
// `bytes` it would grow by and `files` it would add (1 when the write
// creates the file). Returns the empty text to let it grow, else why not;
// the write then fails with that reason and the file takes no further
// bytes. Also told, with negative figures whose answer is ignored, what a
// file gave back (truncated when opened, removed). Called on the writing
// thread with no lock of this library held; it must be thread-safe.
using OutputGrowthCheck = std::function<std::string(const std::string& path, int64_t bytes, int files)>;

// Installs `check` for every local output opened from then on; null (the
// default) lets files grow freely. Thread-safe.
void setOutputGrowthCheck(OutputGrowthCheck check);

// One local output file, written through an AVIOContext that asks the
// installed check before the file grows. One thread at a time.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { close(); }

    // Creates or truncates `path` (a url FFmpeg opens, `local` the file it
    // names here): 0, or FFmpeg's error.
    int open(const std::string& path, const std::string& local);
    // The context to write through (owned here); null unless open.
    AVIOContext* pb() const { return m_pb; }
    // Why a write was refused, or empty: a refused file stays refused.
    const std::string& refusal() const { return m_refusal; }
    // Flushes and closes the file; nothing when not open.
    void close();
    // Tells the check that the file at `local`, which this object wrote,
    // is gone (call after removing it).
    void removed();

private:
    static int write(void* self, uint8_t* data, int size);
    static int64_t seek(void* self, int64_t offset, int whence);

    OutputGrowthCheck m_check;
    std::string m_local;
    AVIOContext* m_file = nullptr;  // the file itself
    AVIOContext* m_pb = nullptr;    // the counting context over it
    int64_t m_size = 0;             // bytes the file holds
    std::string m_refusal;
};

}  // namespace sorv
