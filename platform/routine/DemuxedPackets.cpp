/*
 * Keeps a process-wide directory from the address of each handed-out packet's bytes to the packet
 * and its stream snapshot. file and withdraw bracket a packet's life. find makes its reference
 * under the lock that withdraw takes, so a packet cannot be withdrawn and freed while it is being
 * referenced.
 */
#include "DemuxedPackets.h"

#include <map>
#include <mutex>

namespace sorv {

StreamParameters copyStreamParameters(const AVCodecParameters* par, AVRational timeBase, AVRational frameRate) {
    auto stream = std::make_shared<DemuxedStream>();
    stream->par = avcodec_parameters_alloc();
    // Any failure returns null; the partly built DemuxedStream frees its own par on destruction.
    if (stream->par == nullptr || par == nullptr || avcodec_parameters_copy(stream->par, par) < 0) return nullptr;
    stream->timeBase = timeBase;
    stream->frameRate = frameRate;
    return stream;
}

namespace DemuxedPackets {
namespace {

struct Filed {
    const AVPacket* pkt;
    StreamParameters stream;
};

// Packets by the address of their bytes. Two live packets may share bytes
// (references to one buffer), hence a multimap.
struct Directory {
    std::mutex mutex;
    std::multimap<const void*, Filed> byData;
};

Directory& directory() {
    static Directory* d = new Directory;  // outlives packets freed at exit
    return *d;
}

}  // namespace

void file(const AVPacket* pkt, StreamParameters stream) {
    if (pkt == nullptr || pkt->data == nullptr) return;
    Directory& d = directory();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.byData.emplace(pkt->data, Filed{pkt, std::move(stream)});
}

void withdraw(const AVPacket* pkt) {
    if (pkt == nullptr || pkt->data == nullptr) return;
    Directory& d = directory();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto range = d.byData.equal_range(pkt->data);
    for (auto it = range.first; it != range.second; ++it) {
        // Only this exact packet's entry is erased; other packets sharing the bytes stay filed.
        if (it->second.pkt == pkt) {
            d.byData.erase(it);
            return;
        }
    }
}

bool find(const void* data, int len, AVPacket* ref, StreamParameters& stream) {
    if (data == nullptr || ref == nullptr) return false;
    Directory& d = directory();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto range = d.byData.equal_range(data);
    for (auto it = range.first; it != range.second; ++it) {
        const Filed& f = it->second;
        // The address alone does not decide. A packet that starts at the same address but is 4000
        // bytes long is skipped when 1200 bytes were received.
        if (f.pkt->size != len) continue;
        AVPacket* copy = av_packet_alloc();
        // The reference goes into a scratch packet first, so on failure `ref` is left as it was.
        if (copy == nullptr || av_packet_ref(copy, f.pkt) < 0) {
            av_packet_free(&copy);
            return false;
        }
        av_packet_unref(ref);
        av_packet_move_ref(ref, copy);
        av_packet_free(&copy);
        stream = f.stream;
        return true;
    }
    return false;
}

}  // namespace DemuxedPackets
}  // namespace sorv
