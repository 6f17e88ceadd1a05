#include "NetworkWait.h"

#include <cstring>

#include "AvError.h"

namespace sorv {

UrlKind urlKindOf(const std::string& url) {
    const char* protocol = avio_find_protocol_name(url.c_str());
    // RTSP is read by a demuxer that makes its own connections: FFmpeg has
    // no I/O protocol of that name, yet the url is a network stream's.
    if (protocol == nullptr && (url.compare(0, 5, "rtsp:") == 0 || url.compare(0, 6, "rtsps:") == 0)) {
        return UrlKind::Network;
    }
    if (protocol == nullptr || std::strcmp(protocol, "file") == 0) return UrlKind::LocalFile;
    if (std::strcmp(protocol, "pipe") == 0 || std::strcmp(protocol, "fd") == 0) return UrlKind::Pipe;
    return UrlKind::Network;
}

void NetworkWait::watch(const std::string& url, const std::atomic<bool>* stop, bool output) {
    watch(urlKindOf(url), stop, output);
}

void NetworkWait::watch(UrlKind kind, const std::atomic<bool>* stop, bool output) {
    // A file's reads and writes never wait, so a stop leaves them alone and
    // the stage ends at its task's stop as it always did. An input pipe is
    // read by PipeInput, which asks between slices of its waits.
    m_stop = kind == UrlKind::LocalFile ? nullptr : stop;
    m_bLimited = kind == UrlKind::Network || (kind == UrlKind::Pipe && !output);
    m_bOutput = output;
    m_bPipe = kind == UrlKind::Pipe;
    m_gaveUp.store(GaveUp::No);
    start();
}

void NetworkWait::start() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kNetworkWaitSeconds);
    m_end.store(end.time_since_epoch().count());
}

int NetworkWait::giveUp(void* self) {
    auto* wait = static_cast<NetworkWait*>(self);
    if (wait->m_gaveUp.load() != GaveUp::No) return 1;
    if (wait->m_stop != nullptr && wait->m_stop->load()) {
        wait->m_gaveUp.store(GaveUp::Stopped);
        return 1;
    }
    if (wait->m_bLimited && std::chrono::steady_clock::now().time_since_epoch().count() > wait->m_end.load()) {
        wait->m_gaveUp.store(GaveUp::TimedOut);
        return 1;
    }
    return 0;
}

std::string NetworkWait::reason(int rc) const {
    switch (m_gaveUp.load()) {
        case GaveUp::Stopped: return "the pipeline was stopped";
        case GaveUp::TimedOut:
            if (m_bOutput)
                return "nothing was taken within " + std::to_string(kNetworkWaitSeconds) +
                       " s (the network output time-out)";
            if (m_bPipe)
                return "nothing came through it within " + std::to_string(kNetworkWaitSeconds) +
                       " s (the time-out of pipes and network inputs)";
            return "no answer within " + std::to_string(kNetworkWaitSeconds) + " s (the network input time-out)";
        case GaveUp::No: break;
    }
    return avErrorText(rc);
}

}  // namespace sorv
