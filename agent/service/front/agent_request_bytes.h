// The bytes of one call's request on their way to gRPC, in order: the
// client's own (a plain message's prefix and bytes, as they came), and
// each compressed message as the gate has expanded it (a prefix of its
// own, uncompressed, then what it expands to), so that gRPC parses plain
// bytes and expands nothing itself. A message being expanded is handed on
// only once it is whole (its prefix says its length), with what follows it.
//
// The bytes lie in pieces of at most kPieceBytes, each freed once gRPC has
// taken it, so that a large expanded message gives its memory back as it
// goes on (the pieces of expanded bytes are mapped of their own, so that
// the system has their memory back at once, not the allocator's arenas). Of the bytes taken, those that are the client's own are told,
// so that the client's flow-control window opens by them (a compressed
// message's bytes are done with once expanded).
//
// Not thread-safe: one per call, on the relay thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace quor {
namespace agent {

// Frees a piece of RequestBytes: one mapped of its own, or allocated with
// new[].
struct RequestPieceRelease {
    size_t mapped = 0;  // bytes mapped (0: allocated with new[])
    void operator()(uint8_t* p) const;
};

class RequestBytes {
public:
    static constexpr size_t kPieceBytes = size_t(1) << 20;
    // gRPC's message prefix: a flag, then the length.
    static constexpr size_t kPrefixBytes = 5;

    // Appends `n` of the client's own bytes.
    void appendClient(const uint8_t* data, size_t n);
    // Begins a message that is to be expanded here: nothing from here on is
    // ready until endExpanded().
    void beginExpanded();
    // Room for up to `want` (> 0) bytes of the message begun: the next
    // bytes appended; at least one byte. made() says how many were written.
    uint8_t* room(size_t want, size_t& got);
    void made(size_t n);
    // The message begun is whole: its prefix says it is plain and how long.
    void endExpanded();

    // Bytes that may go to gRPC now.
    size_t ready() const { return ready_; }
    // Copies the next `n` ready bytes (n <= ready()) onto `out`; returns how
    // many of them were the client's own.
    size_t take(size_t n, std::string& out);
    // Drops everything; returns how many of the client's own bytes were
    // not taken.
    size_t clear();

    // Bytes appended, and taken, since the call began: offsets in the
    // stream of bytes gRPC receives.
    uint64_t appended() const { return appended_; }
    uint64_t taken() const { return taken_; }
    bool empty() const { return appended_ == taken_; }

private:
    struct Piece {
        std::unique_ptr<uint8_t, RequestPieceRelease> bytes;
        size_t size = 0;
        size_t capacity = 0;
        size_t offset = 0;    // taken from the front
        bool client = false;  // the client's own bytes
    };
    // The last piece when it is of the kind `client` and has room; else a
    // new one of at least `least` bytes.
    Piece& tail(bool client, size_t least);

    std::deque<Piece> pieces_;
    size_t ready_ = 0;
    bool expanding_ = false;
    Piece* prefix_ = nullptr;  // the piece whose last kPrefixBytes are the expanded message's prefix
    uint64_t expandedLength_ = 0;
    uint64_t appended_ = 0;
    uint64_t taken_ = 0;
};

}  // namespace agent
}  // namespace quor
