// A pipe read once, as a stream: a named pipe (FIFO) given by its path, or
// "pipe:" / "pipe:<n>" (standard input, or descriptor n). FFmpeg's own
// readers would block in open() until a writer comes and in read() until it
// writes, where no stop or time-out reaches them; this reader waits in
// poll() in short slices and asks an interrupt callback (NetworkWait) in
// between, so that every wait ends. A named pipe is opened here once and
// never again: whatever reads it (the reader's probe of its format
// included) reads these bytes. Internal to the routine library; one thread
// at a time.
#pragma once

#include <string>

#include "CutShort.h"

extern "C" {
#include <libavformat/avio.h>
}

namespace sorv {

// What a local path names, told before anything opens it.
enum class LocalPathKind {
    Missing,      // nothing there (the open says why)
    RegularFile,  // read by FFmpeg's file protocol
    Folder,
    NamedPipe,    // read once as a stream (PipeInput)
    Other,        // a device or a socket: refused
};
// `path` (after "file:", if any), without opening it.
LocalPathKind localPathKind(const std::string& path);
// "a character device", "a block device" or "a socket": what an Other is.
std::string otherKindName(const std::string& path);
// "a named pipe" or "a pipe" (a "pipe:" url) when `url` names an input that
// is read once, by one reader (whatever one reader takes, no other gets);
// empty when it names none.
std::string pipeKindOf(const std::string& url);

class PipeInput {
public:
    PipeInput() = default;
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;
    ~PipeInput();

    // Opens the named pipe at `path` without waiting for a writer; `url`
    // names it in errors. False with `why` when it cannot be opened, or is
    // no named pipe once open.
    bool openNamed(const std::string& path, std::string& why);
    // Reads the descriptor a "pipe:" url names (standard input for "pipe:",
    // n for "pipe:<n>", as FFmpeg reads them); it is not closed here.
    void useDescriptor(const std::string& url);
    // The context FFmpeg reads through (made at the first call; owned
    // here, not seekable). `interrupt` is asked between slices of every
    // wait: when it returns 1 the read ends with AVERROR_EXIT.
    AVIOContext* context(AVIOInterruptCB interrupt);
    // Bytes the pipe has given so far.
    int64_t bytesRead() const { return m_iBytes; }
    // Whether the pipe has ended (every writer closed it after its bytes).
    bool ended() const { return m_bEnded; }
    // Once the pipe has ended: why what it gave is cut short, as its
    // container's structure tells (ContainerEnd::cutShort, with `unsized`).
    std::string cutShort(std::string* unsized) const { return m_end.cutShort(m_iBytes, unsized); }

private:
    static int read(void* self, uint8_t* buf, int size);

    int m_fd = -1;
    bool m_bOwned = false;
    AVIOContext* m_pb = nullptr;
    AVIOInterruptCB m_interrupt{nullptr, nullptr};
    int64_t m_iBytes = 0;
    bool m_bEnded = false;
    ContainerEnd m_end;  // follows the container through every byte given
};

}  // namespace sorv
