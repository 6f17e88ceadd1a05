#include "front/agent_request_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace quor {
namespace agent {

namespace {
// A new piece is at least this large, and as large as what waits (up to
// kPieceBytes), so that a call whose bytes gRPC takes as they come uses one
// small piece at a time.
constexpr size_t kLeastPiece = size_t(16) << 10;
}  // namespace

void RequestPieceRelease::operator()(uint8_t* p) const {
    if (mapped > 0) {
        ::munmap(p, mapped);
    } else {
        delete[] p;
    }
}

RequestBytes::Piece& RequestBytes::tail(bool client, size_t least) {
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.client == client && last.size < last.capacity && &last != prefix_) return last;
    }
    const size_t waiting = size_t(appended_ - taken_);
    size_t capacity = std::max({least, kLeastPiece, std::min(waiting, kPieceBytes)});
    pieces_.emplace_back();
    Piece& piece = pieces_.back();
    // What a message expands to may be hundreds of MiB: its pieces are
    // mapped whole, and unmapped once taken.
    void* mapped = client ? MAP_FAILED
                          : ::mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        capacity = kPieceBytes;
        piece.bytes.reset(static_cast<uint8_t*>(mapped));
        piece.bytes.get_deleter().mapped = kPieceBytes;
    } else {
        piece.bytes.reset(new uint8_t[capacity]);
    }
    piece.capacity = capacity;
    piece.client = client;
    return piece;
}

void RequestBytes::appendClient(const uint8_t* data, size_t n) {
    while (n > 0) {
        Piece& piece = tail(true, 1);
        const size_t k = std::min(n, piece.capacity - piece.size);
        std::memcpy(piece.bytes.get() + piece.size, data, k);
        piece.size += k;
        data += k;
        n -= k;
        appended_ += k;
        if (!expanding_) ready_ += k;
    }
}

void RequestBytes::beginExpanded() {
    // The prefix is a piece of its own, written once the length is known.
    pieces_.emplace_back();
    Piece& piece = pieces_.back();
    piece.bytes.reset(new uint8_t[kPrefixBytes]());
    piece.capacity = piece.size = kPrefixBytes;
    prefix_ = &piece;
    appended_ += kPrefixBytes;
    expanding_ = true;
    expandedLength_ = 0;
}

uint8_t* RequestBytes::room(size_t want, size_t& got) {
    Piece& piece = tail(false, std::min(std::max<size_t>(want, 1), kPieceBytes));
    got = std::min(want, piece.capacity - piece.size);
    return piece.bytes.get() + piece.size;
}

void RequestBytes::made(size_t n) {
    Piece& piece = pieces_.back();
    piece.size += n;
    appended_ += n;
    expandedLength_ += n;
    if (!expanding_) ready_ += n;
}

void RequestBytes::endExpanded() {
    if (!expanding_) return;
    uint8_t* p = prefix_->bytes.get();
    p[0] = 0;  // not compressed
    for (int i = 0; i < 4; ++i) p[1 + i] = uint8_t(expandedLength_ >> (8 * (3 - i)));
    expanding_ = false;
    prefix_ = nullptr;
    // Everything from the prefix on is ready now.
    ready_ = size_t(appended_ - taken_);
}

size_t RequestBytes::take(size_t n, std::string& out) {
    n = std::min(n, ready_);
    size_t client = 0;
    ready_ -= n;
    taken_ += n;
    while (n > 0) {
        Piece& piece = pieces_.front();
        const size_t k = std::min(n, piece.size - piece.offset);
        out.append(reinterpret_cast<const char*>(piece.bytes.get() + piece.offset), k);
        if (piece.client) client += k;
        piece.offset += k;
        n -= k;
        if (piece.offset == piece.size && (&piece != &pieces_.back() || piece.size == piece.capacity)) {
            pieces_.pop_front();
        }
    }
    return client;
}

size_t RequestBytes::clear() {
    size_t client = 0;
    for (const Piece& piece : pieces_) {
        if (piece.client) client += piece.size - piece.offset;
    }
    taken_ = appended_;
    pieces_.clear();
    ready_ = 0;
    expanding_ = false;
    prefix_ = nullptr;
    return client;
}

}  // namespace agent
}  // namespace quor
