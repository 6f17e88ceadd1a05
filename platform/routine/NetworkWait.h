// The limit on FFmpeg's waits for one input or output, kept through its
// interrupt callback: a network url's waits end after kNetworkWaitSeconds,
// and a stop ends the wait of anything but a local file at once. Internal to
// the routine library; the callback may run on FFmpeg's threads while the
// owner waits, everything else on the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace sorv {

// How long one wait on a network input or output, or on an input pipe, may
// last, in seconds: opening it (connection and answer), reading its stream
// information, each packet read or written and each rewind. A longer wait
// fails with an error naming the url. Local files and output pipes have no
// such limit.
constexpr int kNetworkWaitSeconds = 10;

// What a url names, as FFmpeg opens it.
enum class UrlKind {
    LocalFile,  // a path or "file:": its reads and writes never wait
    Pipe,       // "pipe:" (or a named pipe's path, once known as one): an
                // input waits at most kNetworkWaitSeconds, an output until a
                // stop
    Network,    // any other protocol, and RTSP ("rtsp:", "rtsps:")
};
UrlKind urlKindOf(const std::string& url);

class NetworkWait {
public:
    // Starts watching the waits on `url` (forgetting a wait given up
    // before); `stop` may be null and must outlive this object. `output`
    // chooses the words of the time-out's reason.
    void watch(const std::string& url, const std::atomic<bool>* stop, bool output);
    // The same for an input or output of kind `kind`.
    void watch(UrlKind kind, const std::atomic<bool>* stop, bool output);
    // The callback for AVFormatContext::interrupt_callback and avio_open2;
    // valid while this object lives.
    AVIOInterruptCB callback() { return AVIOInterruptCB{&NetworkWait::giveUp, this}; }
    // The next wait starts its time limit. A wait given up stays given up:
    // every later wait ends at once, so that closing what was given up
    // (a trailer, a flush) does not wait again.
    void start();
    bool gaveUp() const { return m_gaveUp.load() != GaveUp::No; }
    // Why FFmpeg's `rc` came: the stop or the time-out when a wait was given
    // up (whatever error FFmpeg made of it), else FFmpeg's text.
    std::string reason(int rc) const;

private:
    static int giveUp(void* self);

    enum class GaveUp { No, Stopped, TimedOut };
    const std::atomic<bool>* m_stop = nullptr;
    bool m_bLimited = false;
    bool m_bOutput = false;
    bool m_bPipe = false;
    std::atomic<std::chrono::steady_clock::rep> m_end{0};  // steady_clock ticks
    std::atomic<GaveUp> m_gaveUp{GaveUp::No};
};

}  // namespace sorv
