// One connection's HTTP/2 through the message relay, byte streams made by
// hand, both sides: where a message's length and its method are found
// however frames cut them, what a refused call sends each side (and that a
// call refused before its message never reaches gRPC), when the budget
// comes back, the bounds on floods, header blocks that stay valid under
// the client's settings, and a half-close. The relay against real clients
// is tested through the running agent (limits_test.py, front_test.py).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "front/agent_message_relay.h"
#include "limits/agent_client.h"

using namespace quor::agent;

namespace {

const char kImageInfer[] = "/quor.grpcService.InferService/ImageInfer";
const char kAgentStatus[] = "/quor.grpcService.AgentService/AgentStatus";
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kStallMs = 1000;

enum : uint8_t {
    DATA = 0,
    HEADERS = 1,
    RST_STREAM = 3,
    SETTINGS = 4,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9
};
enum : uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8 };

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    const size_t n = payload.size();
    std::string f = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags), char(stream >> 24),
                     char(stream >> 16), char(stream >> 8), char(stream)};
    return f + payload;
}

std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
}

// A request's header block: literals without indexing, no Huffman coding.
std::string requestBlock(const std::string& path, const std::string& extra = "") {
    return "\x83\x86" + literal(":path", path) + literal("content-type", "application/grpc") + extra;
}

std::string prefix(uint32_t length, bool compressed = false) {
    return {char(compressed ? 1 : 0), char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
};

std::vector<Frame> frames(const std::string& bytes) {
    std::vector<Frame> out;
    for (size_t pos = 0; pos + 9 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
        const size_t n = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
        const uint32_t stream = (uint32_t(p[5]) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8];
        out.push_back({p[3], p[4], stream, bytes.substr(pos + 9, n)});
        pos += 9 + n;
    }
    return out;
}

// A peer's HPACK decoder: reads the header blocks one side of the relay
// writes, in order, as that peer would.
class Peer {
public:
    Peer() { nghttp2_hd_inflate_new(&inflater_); }
    ~Peer() { nghttp2_hd_inflate_del(inflater_); }
    // The peer has applied SETTINGS_HEADER_TABLE_SIZE `size` (its SETTINGS
    // acknowledged): the next block must say so first, as nghttp2 checks.
    void lowerTable(size_t size) { nghttp2_hd_inflate_change_table_size(inflater_, size); }
    // The fields of one block; false when it is not valid HPACK for this peer.
    bool read(const std::string& block, std::vector<std::pair<std::string, std::string>>& out) {
        out.clear();
        auto* in = reinterpret_cast<const uint8_t*>(block.data());
        size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) return false;
            in += used;
            left -= size_t(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return true;
            }
            if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
        }
    }
    std::string value(const std::string& block, const std::string& name) {
        std::vector<std::pair<std::string, std::string>> fields;
        EXPECT_TRUE(read(block, fields));
        for (auto& f : fields) {
            if (f.first == name) return f.second;
        }
        return "";
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

class RelayTest : public ::testing::Test {
protected:
    MessageBudget budget{uint64_t(64) << 20};
    CallShare calls{kClientCallThreads};
    MessageRelay relay{budget, calls, "127.0.0.1", kStallMs};
    Peer client;  // reads what the relay writes to the client
    Peer grpc;    // and to gRPC

    // The client's preface and its (empty) SETTINGS, as every client
    // starts; what they make the relay write is left out.
    void SetUp() override {
        ASSERT_TRUE(relay.init());
        ASSERT_TRUE(send(kPreface + frame(SETTINGS, 0, 0, "")));
        clientSeen.clear();
        grpcSeen.clear();
    }

    // Sends `bytes`, taking what the relay writes to each side as the gate
    // would (into clientSeen and grpcSeen), so that it reads all of them.
    bool send(const std::string& bytes) {
        bool ok = relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        take();
        while (ok && relay.heldBack() && relay.unparsed() > 0) {
            const size_t before = relay.unparsed();
            ok = relay.resume();
            take();
            if (relay.unparsed() == before) break;
        }
        return ok;
    }
    void take() {
        clientSeen += relay.toClient.substr(relay.toClientOff);
        relay.toClient.clear();
        relay.toClientOff = 0;
        grpcSeen += relay.toGrpc.substr(relay.toGrpcOff);
        relay.toGrpc.clear();
        relay.toGrpcOff = 0;
    }
    std::string clientSeen;
    std::string grpcSeen;
    void fromGrpc(const std::string& bytes) {
        relay.fromGrpc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        take();
    }
    // What the relay wrote towards each side since the last call, as frames.
    std::vector<Frame> toClient() {
        take();
        auto out = frames(clientSeen);
        clientSeen.clear();
        return out;
    }
    std::vector<Frame> toGrpc() {
        take();
        std::string bytes;
        bytes.swap(grpcSeen);
        if (bytes.compare(0, kPreface.size(), kPreface) == 0) bytes.erase(0, kPreface.size());
        return frames(bytes);
    }
    static std::vector<uint8_t> types(const std::vector<Frame>& fs) {
        std::vector<uint8_t> out;
        for (const Frame& f : fs) out.push_back(f.type);
        return out;
    }
};

TEST(MessageRelay, FindsTheLengthAndMethodHoweverFramesCutThem) {
    // A 5 MiB message: more than AgentStatus takes, less than ImageInfer.
    const std::string head = prefix(5 << 20) + "abc";
    struct Case {
        const char* what;
        std::string (*bytes)(const std::string& block, const std::string& head);
    } cases[] = {
        {"one frame each",
         [](const std::string& block, const std::string& head) {
             return frame(HEADERS, END_HEADERS, 1, block) + frame(DATA, 0, 1, head);
         }},
        {"the path in a CONTINUATION, the prefix over three frames, one PADDED",
         [](const std::string& block, const std::string& head) {
             return frame(HEADERS, 0, 1, block.substr(0, 6)) + frame(CONTINUATION, END_HEADERS, 1, block.substr(6)) +
                    frame(DATA, 0, 1, head.substr(0, 1)) +
                    frame(DATA, PADDED, 1, std::string(1, '\x04') + head.substr(1, 2) + std::string(4, '\0')) +
                    frame(DATA, 0, 1, head.substr(3));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string path : {kImageInfer, kAgentStatus}) {
            SCOPED_TRACE(path);
            MessageBudget budget(uint64_t(64) << 20);
            CallShare calls(kClientCallThreads);
            MessageRelay relay(budget, calls, "127.0.0.1", kStallMs);
            ASSERT_TRUE(relay.init());
            // Byte by byte, as a slow connection may hand them over.
            for (char ch : kPreface + c.bytes(requestBlock(path), head)) {
                ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(&ch), 1));
            }
            const bool image = path == kImageInfer;
            EXPECT_EQ(budget.held(), image ? uint64_t(5) << 20 : 0u);
            Peer client;
            std::string answer;
            for (const Frame& f : frames(relay.toClient)) {
                if (f.type == HEADERS) answer = client.value(f.payload, "grpc-message");
            }
            EXPECT_EQ(answer.find("The request of 5242880 bytes is larger than the 4194304 bytes " + path) !=
                          std::string::npos,
                      !image)
                << answer;
        }
    }
}

TEST_F(RelayTest, ACallRefusedBeforeItsMessageNeverReachesGrpc) {
    std::string reason;
    ASSERT_TRUE(budget.charge("10.0.0.9", uint64_t(31) << 20, reason));
    ASSERT_TRUE(budget.charge("10.0.0.8", uint64_t(31) << 20, reason));
    // An AgentStatus of 4 MiB would pass the 64 MiB budget; a PADDED frame.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, PADDED, 1, std::string(1, '\x02') + prefix(4 << 20) + "xy" + std::string(2, '\0'))));
    EXPECT_EQ(budget.held(), uint64_t(62) << 20);
    EXPECT_TRUE(toGrpc().empty());  // neither its HEADERS nor its DATA
    // The client: the dropped frame's window back, a trailers-only answer
    // with the reason, then RST_STREAM (it has not ended its stream).
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{WINDOW_UPDATE, HEADERS, RST_STREAM}));
    EXPECT_EQ(out[0].payload, u32(10));
    EXPECT_EQ(out[1].flags, END_STREAM | END_HEADERS);
    std::vector<std::pair<std::string, std::string>> fields;
    ASSERT_TRUE(client.read(out[1].payload, fields));
    std::map<std::string, std::string> answer(fields.begin(), fields.end());
    EXPECT_EQ(answer[":status"], "200");
    EXPECT_EQ(answer["grpc-status"], "8");
    EXPECT_NE(answer["grpc-message"].find("more would pass its most"), std::string::npos);
    // What the client still sends on it is dropped, its window given back;
    // the connection's next call goes to gRPC as its first stream.
    ASSERT_TRUE(send(frame(DATA, 0, 1, std::string(1000, 'x')) +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 3, prefix(2) + "ok")));
    auto grpcFrames = toGrpc();
    ASSERT_EQ(types(grpcFrames), (std::vector<uint8_t>{HEADERS, DATA}));
    EXPECT_EQ(grpcFrames[0].stream, 1u);
    EXPECT_EQ(grpc.value(grpcFrames[0].payload, ":path"), kAgentStatus);
    EXPECT_EQ(grpcFrames[1].payload, prefix(2) + "ok");
    out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{WINDOW_UPDATE}));
    EXPECT_EQ(out[0].payload, u32(1000));
}

TEST_F(RelayTest, ARefusedCallGetsOneAnswerAndNothingOfGrpcsAfter) {
    // An ImageInfer call goes to gRPC at once; its second message is too
    // large for what is left.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                     frame(DATA, 0, 1, prefix(3) + "abc")));
    auto g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{HEADERS, DATA}));
    // gRPC answers with response headers; then the client's next message
    // is refused.
    fromGrpc(frame(HEADERS, END_HEADERS, 1, "\x88" + literal("content-type", "application/grpc")));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS}));
    EXPECT_EQ(client.value(out[0].payload, ":status"), "200");
    ASSERT_TRUE(send(frame(DATA, 0, 1, prefix(100 << 20))));
    g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{RST_STREAM}));
    EXPECT_EQ(g[0].stream, 1u);
    out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{WINDOW_UPDATE, HEADERS, RST_STREAM}));
    std::vector<std::pair<std::string, std::string>> fields;
    ASSERT_TRUE(client.read(out[1].payload, fields));
    EXPECT_EQ(fields.front().first, "grpc-status");  // trailers: no second :status
    EXPECT_EQ(fields.front().second, "8");
    // gRPC's own end of the call (its DATA, trailers and RST_STREAM) does not
    // reach the client; gRPC gets its window back for the DATA.
    fromGrpc(frame(DATA, 0, 1, prefix(1) + "z") +
             frame(HEADERS, END_STREAM | END_HEADERS, 1, literal("grpc-status", "1")) +
             frame(RST_STREAM, 0, 1, u32(8)));
    EXPECT_TRUE(toClient().empty());
    g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{WINDOW_UPDATE}));
    EXPECT_EQ(g[0].payload, u32(6));
}

TEST_F(RelayTest, TheBudgetComesBackWhenEachMessageIsDone) {
    // Two ImageInfer messages in one frame: the first is handed on whole and
    // given back; the second, the last of its stream, is held until gRPC
    // ends the call. A unary call's message is held until its call ends.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                     frame(DATA, END_STREAM, 1, prefix(3) + "abc" + prefix(4) + "defg") +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) +
                     frame(DATA, 0, 3, prefix(10) + "0123456789")));
    EXPECT_EQ(budget.held(), 14u);
    EXPECT_EQ(budget.heldBy("127.0.0.1"), 14u);
    fromGrpc(frame(HEADERS, END_STREAM | END_HEADERS, 1, "\x88"));
    EXPECT_EQ(budget.held(), 10u);
    fromGrpc(frame(RST_STREAM, 0, 3, std::string(4, '\0')));
    EXPECT_EQ(budget.held(), 0u);
    // gRPC's frames reach the client on the client's streams.
    const auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, RST_STREAM}));
    EXPECT_EQ(out[0].stream, 1u);
    EXPECT_EQ(out[0].flags, END_STREAM | END_HEADERS);
    EXPECT_EQ(out[1].stream, 3u);
}

TEST_F(RelayTest, OneClientHoldsAtMostItsShare) {
    // Half of the 64 MiB for 127.0.0.1; another client is served beside it.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                     frame(DATA, 0, 1, prefix(30 << 20) + "x")));
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)) +
                     frame(DATA, 0, 3, prefix(3 << 20) + "x")));
    EXPECT_EQ(budget.heldBy("127.0.0.1"), uint64_t(30) << 20);
    std::string answer;
    for (const Frame& f : toClient()) {
        if (f.type == HEADERS) answer = client.value(f.payload, "grpc-message");
    }
    EXPECT_NE(answer.find("This client is sending 31457280 bytes of request messages; 3145728 more would pass its "
                          "share, 33554432 bytes (1/2 of -max_message_mb"),
              std::string::npos)
        << answer;
    MessageRelay other(budget, calls, "127.0.0.2", kStallMs);
    ASSERT_TRUE(other.init());
    const std::string call = kPreface + frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                             frame(DATA, 0, 1, prefix(30 << 20) + "x");
    ASSERT_TRUE(other.fromClient(reinterpret_cast<const uint8_t*>(call.data()), call.size()));
    EXPECT_EQ(budget.heldBy("127.0.0.2"), uint64_t(30) << 20);
    other.releaseAll();
}

// A gzip stream of `bytes` zeros.
std::string gzipOfZeros(size_t bytes) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    std::string in(bytes, '\0');
    std::string out(deflateBound(&z, bytes) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(&in[0]);
    z.avail_in = uInt(bytes);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

TEST(MessageRelay, ACompressedMessageIsChargedWhatItsMethodTakesAndRefusedPastIt) {
    const std::string gzip = literal("grpc-encoding", "gzip");
    struct Case {
        const char* path;
        size_t expands;
        bool refused;
    } cases[] = {
        {kAgentStatus, size_t(1) << 20, false},
        {kAgentStatus, size_t(5) << 20, true},
        {kImageInfer, size_t(5) << 20, false},
    };
    MessageBudget budget(uint64_t(1) << 30);
    CallShare calls(kClientCallThreads);
    MessageRelay relay(budget, calls, "127.0.0.1", kStallMs);
    ASSERT_TRUE(relay.init());
    auto send = [&](const std::string& bytes) {
        return relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    auto take = [](std::string& out, size_t& off) {
        auto fs = frames(out.substr(off));
        out.clear();
        off = 0;
        return fs;
    };
    ASSERT_TRUE(send(kPreface));
    relay.toGrpc.clear();
    Peer client;
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " expanding to " + std::to_string(c.expands));
        const std::string body = gzipOfZeros(c.expands);
        // The prefix alone first: charged what the method may receive,
        // whatever the length it declares.
        ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, id, requestBlock(c.path, gzip)) +
                         frame(DATA, 0, id, prefix(uint32_t(body.size()), true))));
        const uint64_t limit = requestRule(c.path).limit;
        EXPECT_EQ(budget.held(), limit);
        uint32_t grpcId = 0;
        for (const Frame& f : take(relay.toGrpc, relay.toGrpcOff)) {
            if (f.type == HEADERS) grpcId = f.stream;
        }
        ASSERT_NE(grpcId, 0u);
        ASSERT_TRUE(send(frame(DATA, END_STREAM, id, body)));
        std::string answer;
        for (const Frame& f : take(relay.toClient, relay.toClientOff)) {
            if (f.type == HEADERS) answer = client.value(f.payload, "grpc-message");
        }
        EXPECT_EQ(answer.find("expands past the 4194304 bytes") != std::string::npos, c.refused) << answer;
        // gRPC ends the call: its charge comes back.
        const std::string reset = frame(RST_STREAM, 0, grpcId, u32(0));
        relay.fromGrpc(reinterpret_cast<const uint8_t*>(reset.data()), reset.size());
        take(relay.toClient, relay.toClientOff);
        take(relay.toGrpc, relay.toGrpcOff);
        EXPECT_EQ(budget.held(), 0u);
        id += 2;
    }
}

TEST_F(RelayTest, StreamsPastTheBoundAreRefusedAndAResetFloodEndsTheConnection) {
    // kMaxStreams calls held at once (HEADERS only); the next is refused.
    std::string bytes;
    uint32_t id = 1;
    for (uint32_t i = 0; i < FloodGuard::kMaxStreams + 1; ++i, id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus));
    }
    ASSERT_TRUE(send(bytes));
    EXPECT_EQ(relay.openStreams(), FloodGuard::kMaxStreams);
    EXPECT_TRUE(toGrpc().empty());  // none has sent its message
    auto out = toClient();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, RST_STREAM);
    EXPECT_EQ(out[0].payload, u32(0x7));  // REFUSED_STREAM
    // HEADERS and RST_STREAM pairs: after the burst, GOAWAY ENHANCE_YOUR_CALM.
    bytes.clear();
    for (int i = 0; i < 2 * int(FloodGuard::kResetBurst); ++i, id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) + frame(RST_STREAM, 0, id, u32(8));
    }
    ASSERT_TRUE(send(bytes));
    EXPECT_TRUE(relay.goneAway());
    EXPECT_TRUE(relay.finished());
    out = toClient();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, GOAWAY);
    EXPECT_EQ(out.back().payload.substr(4, 4), u32(0xb));
    EXPECT_NE(out.back().payload.find("reset streams"), std::string::npos);
    EXPECT_TRUE(toGrpc().empty());
}

TEST_F(RelayTest, HeaderBlocksAreBoundedInSizeAndTime) {
    // A block continued past the bound.
    std::string bytes = frame(HEADERS, 0, 1, requestBlock(kAgentStatus));
    for (size_t sent = 0; sent <= FloodGuard::kMaxHeaderBlockBytes; sent += 1000) {
        bytes += frame(CONTINUATION, 0, 1, std::string(1000, '\x40'));
    }
    ASSERT_TRUE(send(bytes));
    EXPECT_TRUE(relay.goneAway());
    auto out = toClient();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, GOAWAY);
    EXPECT_NE(out.back().payload.find("header block passed 16384 bytes"), std::string::npos);
    // A block left open past the stall time.
    MessageBudget b(1 << 20);
    MessageRelay open(b, calls, "127.0.0.1", kStallMs);
    ASSERT_TRUE(open.init());
    const std::string start = kPreface + frame(HEADERS, 0, 1, requestBlock(kAgentStatus));
    ASSERT_TRUE(open.fromClient(reinterpret_cast<const uint8_t*>(start.data()), start.size()));
    open.tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs / 2));
    EXPECT_FALSE(open.goneAway());
    open.tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs * 2));
    EXPECT_TRUE(open.goneAway());
    EXPECT_NE(open.toClient.find("was not whole within"), std::string::npos);
}

TEST_F(RelayTest, ACallMustSendItsMessageAtTheLeastRate) {
    const auto now = std::chrono::steady_clock::now();
    // Stream 1 sends nothing; stream 3 declares 1 MiB and sends 1 KiB.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)) +
                     frame(DATA, 0, 3, prefix(1 << 20) + std::string(1024, 'x'))));
    EXPECT_EQ(budget.held(), uint64_t(1) << 20);
    toClient();
    relay.tick(now + std::chrono::milliseconds(kStallMs / 2));
    EXPECT_TRUE(toClient().empty());
    relay.tick(now + std::chrono::milliseconds(kStallMs + 200));
    std::vector<std::string> reasons;
    for (const Frame& f : toClient()) {
        if (f.type == HEADERS) reasons.push_back(client.value(f.payload, "grpc-message"));
    }
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_NE(reasons[0].find("sent no request message within"), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[1].find("arrived slower than 65536 bytes a second (1024 received"), std::string::npos)
        << reasons[1];
    EXPECT_EQ(budget.held(), 0u);
    // gRPC knew only the ImageInfer call: it is reset; the other never reached it.
    auto g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{HEADERS, DATA, RST_STREAM}));
}

TEST_F(RelayTest, BlocksForTheClientFollowItsLoweredTableSize) {
    // The client lowers its table to nothing; gRPC acknowledges; the relay's
    // next block, its own refusal here, starts with the size update that
    // nghttp2 requires.
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x01", 2) + u32(0))));
    fromGrpc(frame(SETTINGS, ACK, 0, ""));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{SETTINGS}));
    client.lowerTable(0);
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 1, prefix(5 << 20))));
    out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{WINDOW_UPDATE, HEADERS}));
    std::vector<std::pair<std::string, std::string>> fields;
    EXPECT_TRUE(client.read(out[1].payload, fields));
    // And gRPC was told a table of at most the relay's own size.
    auto g = toGrpc();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].type, SETTINGS);
}

TEST_F(RelayTest, AHalfCloseEndsTheCallsAndTheyAreAnswered) {
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, 0, 1, prefix(2) + "ok")));
    auto g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{HEADERS, DATA}));
    relay.clientClosed();
    EXPECT_FALSE(relay.wantsClientBytes());
    EXPECT_FALSE(relay.finished());
    g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{DATA}));
    EXPECT_EQ(g[0].flags, END_STREAM);
    EXPECT_TRUE(g[0].payload.empty());
    fromGrpc(frame(HEADERS, END_HEADERS, 1, "\x88") + frame(DATA, 0, 1, prefix(0)) +
             frame(HEADERS, END_STREAM | END_HEADERS, 1, literal("grpc-status", "0")));
    EXPECT_EQ(types(toClient()), (std::vector<uint8_t>{HEADERS, DATA, HEADERS}));
    EXPECT_TRUE(relay.finished());
}

TEST_F(RelayTest, AConnectionThatIsNotGrpcsHttp2IsEnded) {
    MessageBudget b(1 << 20);
    MessageRelay other(b, calls, "127.0.0.1", kStallMs);
    ASSERT_TRUE(other.init());
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_FALSE(other.fromClient(reinterpret_cast<const uint8_t*>(get.data()), get.size()));
    // A frame larger than the server takes.
    EXPECT_FALSE(send(frame(DATA, 0, 1, std::string(16385, 'x'))));
}

TEST_F(RelayTest, HeadersAndResetsAloneEndTheConnectionPastTheirRate) {
    // Nothing else open: ImageInfer calls (which reach gRPC at once) and
    // AgentStatus calls (held for their message) in turn, each reset; twice
    // the burst, so that the rate cannot make up for it on a slow machine.
    std::string bytes;
    uint32_t id = 1;
    for (int i = 0; i < 2 * int(FloodGuard::kResetBurst); ++i, id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(i % 2 ? kImageInfer : kAgentStatus)) +
                 frame(RST_STREAM, 0, id, u32(8));
    }
    ASSERT_TRUE(send(bytes));
    EXPECT_TRUE(relay.goneAway());
    const auto out = toClient();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, GOAWAY);
    EXPECT_EQ(out.back().payload.substr(4, 4), u32(0xb));
    EXPECT_NE(out.back().payload.find("reset streams"), std::string::npos);
    // Every call gRPC saw was reset there too. Their handlers may still
    // hold threads, so they count against the client until they end:
    // gRPC saw no more of them than the client's share of the threads,
    // the rest were refused here.
    size_t heads = 0;
    size_t resets = 0;
    for (const Frame& f : toGrpc()) {
        heads += f.type == HEADERS;
        resets += f.type == RST_STREAM;
    }
    EXPECT_EQ(heads, resets);
    EXPECT_GT(heads, 0u);
    EXPECT_LE(heads, size_t(kClientCallThreads));
    EXPECT_EQ(calls.heldBy("127.0.0.1"), int(heads));
    for (size_t i = 0; i < heads; ++i) calls.cancelledCallEnded("127.0.0.1");
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
    EXPECT_EQ(relay.openStreams(), 0u);
}

TEST(MessageRelay, GrpcIsToldTheClientsWindowsAndTheHeadroom) {
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads);
    MessageRelay relay(budget, calls, "127.0.0.1", kStallMs);
    ASSERT_TRUE(relay.init());
    const std::string hello = kPreface + frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0));
    ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    const auto g = frames(relay.toGrpc.substr(kPreface.size()));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].type, SETTINGS);
    EXPECT_EQ(g[0].payload, std::string("\0\x04", 2) + u32(MessageRelay::kAnswerHeadroom));
    EXPECT_EQ(g[1].type, WINDOW_UPDATE);
    EXPECT_EQ(g[1].stream, 0u);
    EXPECT_EQ(g[1].payload, u32(MessageRelay::kConnectionHeadroom));
}

TEST_F(RelayTest, AnswersWaitHereForTheClientsWindowAndGrpcsCallEnds) {
    // The client opens no window for answers on new streams.
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0))));
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 1, prefix(0))));
    toGrpc();
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);
    // gRPC answers: headers, a message of 100 bytes, trailers.
    const std::string answer = prefix(95) + std::string(95, 'a');
    fromGrpc(frame(HEADERS, END_HEADERS, 1, "\x88") + frame(DATA, 0, 1, answer) +
             frame(HEADERS, END_STREAM | END_HEADERS, 1, literal("grpc-status", "0")));
    EXPECT_EQ(types(toClient()), (std::vector<uint8_t>{HEADERS}));
    EXPECT_EQ(relay.answersHeld(), 100u);
    // gRPC has ended the call: its thread is free, though the answer waits.
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
    // The window opens by 60, then by enough.
    ASSERT_TRUE(send(frame(WINDOW_UPDATE, 0, 1, u32(60))));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{DATA}));
    EXPECT_EQ(out[0].payload, answer.substr(0, 60));
    EXPECT_EQ(out[0].flags, 0);
    ASSERT_TRUE(send(frame(WINDOW_UPDATE, 0, 1, u32(1000))));
    out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{DATA, HEADERS}));
    EXPECT_EQ(out[0].payload, answer.substr(60));
    EXPECT_EQ(out[1].flags, END_STREAM | END_HEADERS);
    EXPECT_EQ(client.value(out[1].payload, "grpc-status"), "0");
    EXPECT_EQ(relay.answersHeld(), 0u);
    EXPECT_EQ(relay.openStreams(), 0u);
}

TEST_F(RelayTest, AWindowTheClientRaisesCountsOnceItHasTheAcknowledgement) {
    // gRPC acknowledges the client's first SETTINGS; the client shuts new
    // streams' windows, and gRPC's answer waits here.
    fromGrpc(frame(SETTINGS, ACK, 0, ""));
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0))));
    fromGrpc(frame(SETTINGS, ACK, 0, ""));
    ASSERT_EQ(types(toClient()), (std::vector<uint8_t>{SETTINGS, SETTINGS}));
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 1, prefix(0))));
    toGrpc();
    const std::string answer = prefix(95) + std::string(95, 'a');
    fromGrpc(frame(HEADERS, END_HEADERS, 1, "\x88") + frame(DATA, 0, 1, answer));
    EXPECT_EQ(types(toClient()), (std::vector<uint8_t>{HEADERS}));
    // The client raises the window: it checks frames against it only once
    // it has the acknowledgement (gRPC's), so the answer follows that.
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(1000))));
    EXPECT_TRUE(toClient().empty());
    EXPECT_EQ(relay.answersHeld(), 100u);
    fromGrpc(frame(SETTINGS, ACK, 0, ""));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{SETTINGS, DATA}));
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[1].payload, answer);
    // A lowered window counts at once.
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0)) +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, 3, prefix(0))));
    toGrpc();
    fromGrpc(frame(HEADERS, END_HEADERS, 3, "\x88") + frame(DATA, 0, 3, answer));
    EXPECT_EQ(types(toClient()), (std::vector<uint8_t>{HEADERS}));
    EXPECT_EQ(relay.answersHeld(), 100u);
}

TEST_F(RelayTest, AnOpenCallsWindowMovesForGrpcAsTheClientsDoes) {
    // An ImageInfer call, its stream window shut by the client.
    ASSERT_TRUE(send(frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0)) +
                     frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 1, prefix(0))));
    toGrpc();
    // gRPC sends 20 KiB: the headroom (16 KiB) was all it was told.
    fromGrpc(frame(DATA, 0, 1, std::string(MessageRelay::kAnswerHeadroom, 'x')));
    EXPECT_EQ(relay.answersHeld(), size_t(MessageRelay::kAnswerHeadroom));
    EXPECT_TRUE(toClient().empty());
    // The client opens 10 bytes: 10 go out, gRPC is told 10 more.
    ASSERT_TRUE(send(frame(WINDOW_UPDATE, 0, 1, u32(10))));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{DATA}));
    EXPECT_EQ(out[0].payload.size(), 10u);
    auto g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{WINDOW_UPDATE}));
    EXPECT_EQ(g[0].stream, 1u);
    EXPECT_EQ(g[0].payload, u32(10));
    // A client that opens nothing more for the stall time is told GOAWAY.
    const auto now = std::chrono::steady_clock::now();
    relay.tick(now + std::chrono::milliseconds(kStallMs / 2));
    EXPECT_FALSE(relay.goneAway());
    relay.tick(now + std::chrono::milliseconds(kStallMs * 2));
    EXPECT_TRUE(relay.goneAway());
    out = toClient();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, GOAWAY);
    EXPECT_NE(out.back().payload.find("opened no flow-control window for the 16374 bytes of answers waiting"),
              std::string::npos)
        << out.back().payload;
}

TEST(MessageRelay, AWindowPastTheLargestEndsTheConnection) {
    struct Case {
        const char* what;
        std::string frames;
        uint32_t code;
    } cases[] = {
        {"the connection's", frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)), 0x3},
        {"a stream's", frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff)), 0x3},
        {"a stream's by SETTINGS",
         frame(WINDOW_UPDATE, 0, 1, u32(0x7fff0000)) + frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + u32(0x7fff0000)),
         0x3},
        {"an update of nothing", frame(WINDOW_UPDATE, 0, 1, u32(0)), 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBudget budget(1 << 20);
        CallShare calls(kClientCallThreads);
        MessageRelay relay(budget, calls, "127.0.0.1", kStallMs);
        ASSERT_TRUE(relay.init());
        const std::string bytes = kPreface + frame(SETTINGS, 0, 0, "") +
                                  frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + c.frames;
        ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(relay.goneAway());
        const auto out = frames(relay.toClient);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().type, GOAWAY);
        EXPECT_EQ(out.back().payload.substr(4, 4), u32(c.code));
    }
}

TEST_F(RelayTest, PingsAreAnsweredHereAndGrpcHearsOnlyItsOwn) {
    ASSERT_TRUE(send(frame(PING, 0, 0, "12345678")));
    auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{PING}));
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[0].payload, "12345678");
    EXPECT_TRUE(toGrpc().empty());
    fromGrpc(frame(PING, 0, 0, "grpcping"));
    EXPECT_EQ(types(toClient()), (std::vector<uint8_t>{PING}));
    ASSERT_TRUE(send(frame(PING, ACK, 0, "grpcping") + frame(PING, ACK, 0, "madeup!!")));
    const auto g = toGrpc();
    ASSERT_EQ(types(g), (std::vector<uint8_t>{PING}));
    EXPECT_EQ(g[0].payload, "grpcping");
}

TEST_F(RelayTest, ItsGoawayFollowsTheFrameOfGrpcsBeingRelayedAndIsTheLastFrame) {
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 1, prefix(0))));
    toGrpc();
    // gRPC's answer has come half way when the client breaks the protocol.
    const std::string answer = frame(DATA, 0, 1, prefix(95) + std::string(95, 'a'));
    fromGrpc(frame(HEADERS, END_HEADERS, 1, "\x88") + answer.substr(0, 50));
    ASSERT_TRUE(send(frame(PING, 0, 1, "12345678")));
    EXPECT_TRUE(relay.goneAway());
    EXPECT_TRUE(toGrpc().empty());
    // gRPC's side is read on to the end of that frame, then the GOAWAY
    // goes out; gRPC's own GOAWAY and what follows do not.
    EXPECT_FALSE(relay.finished());
    fromGrpc(answer.substr(50) + frame(GOAWAY, 0, 0, u32(1) + u32(2) + "grpc's") + frame(PING, 0, 0, "grpcping"));
    EXPECT_TRUE(relay.finished());
    const auto out = toClient();
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, DATA, GOAWAY}));
    EXPECT_EQ(out[1].payload, answer.substr(9));
    EXPECT_EQ(out[2].payload.substr(4, 4), u32(1));  // PROTOCOL_ERROR
    EXPECT_NE(out[2].payload.find("a PING frame on a stream"), std::string::npos);
}

TEST(MessageRelay, FloodsOfControlFramesAndEmptyFramesEndTheConnection) {
    const std::string image = frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 1, prefix(0));
    struct Case {
        const char* what;
        std::string one;
        int count;
        const char* reason;
    } cases[] = {
        // Bursts and the rate at which they come back: far more than a slow
        // machine could make up for.
        {"PING", frame(PING, 0, 0, "floodflo"), 3 * int(FloodGuard::kPingBurst), "PING frames faster than"},
        {"PING acknowledgements", frame(PING, ACK, 0, "floodflo"), 3 * int(FloodGuard::kPingBurst),
         "PING frames faster than"},
        {"SETTINGS", frame(SETTINGS, 0, 0, ""), 3 * int(FloodGuard::kSettingsBurst), "SETTINGS or GOAWAY frames"},
        {"empty DATA", frame(DATA, 0, 1, ""), FloodGuard::kMaxEmptyFrames + 1, "frames in a row that carry nothing"},
        {"padding-only DATA", frame(DATA, PADDED, 1, std::string(1, '\x03') + std::string(3, '\0')),
         FloodGuard::kMaxEmptyFrames + 1, "frames in a row that carry nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageBudget budget(1 << 20);
        CallShare calls(kClientCallThreads);
        MessageRelay relay(budget, calls, "127.0.0.1", kStallMs);
        ASSERT_TRUE(relay.init());
        std::string bytes = kPreface + frame(SETTINGS, 0, 0, "") + image;
        ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        relay.toGrpc.clear();
        bytes.clear();
        for (int i = 0; i < c.count; ++i) bytes += c.one;
        ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        while (!relay.goneAway() && relay.heldBack() && relay.unparsed() > 0) {
            relay.toClient.clear();
            relay.toClientOff = 0;
            ASSERT_TRUE(relay.resume());
        }
        EXPECT_TRUE(relay.goneAway());
        EXPECT_NE(relay.toClient.find(c.reason), std::string::npos);
        // Frames that carry nothing are not handed to gRPC.
        if (c.one[3] == DATA) {
            EXPECT_EQ(relay.toGrpc.find(std::string("\0\0\0\0\0\0\0\0\x01", 9)), std::string::npos);
        }
    }
}

TEST(MessageRelay, OneClientHasAtMostItsShareOfCallsInGrpc) {
    MessageBudget budget(1 << 20);
    CallShare calls(2);
    auto open = [&](MessageRelay& relay, uint32_t id) {
        const std::string bytes = frame(HEADERS, END_HEADERS, id, requestBlock(kImageInfer));
        EXPECT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        std::string message;
        for (const Frame& f : frames(relay.toClient.substr(relay.toClientOff))) {
            if (f.type == HEADERS && f.stream == id) {
                Peer client;
                message = client.value(f.payload, "grpc-message");
            }
        }
        relay.toClient.clear();
        relay.toClientOff = 0;
        return message;
    };
    // Two connections of one client, one of a client in the same IPv6 /64,
    // one of another client.
    MessageRelay a(budget, calls, "2001:db8:0:1::a", kStallMs);
    MessageRelay a2(budget, calls, "2001:db8:0:1::b", kStallMs);
    MessageRelay b(budget, calls, "10.0.0.2", kStallMs);
    for (MessageRelay* r : {&a, &a2, &b}) {
        ASSERT_TRUE(r->init());
        const std::string hello = kPreface + frame(SETTINGS, 0, 0, "");
        ASSERT_TRUE(r->fromClient(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    }
    EXPECT_EQ(open(a, 1), "");
    EXPECT_EQ(open(a, 3), "");
    EXPECT_NE(open(a2, 1).find("This client has 2 calls in progress, its most"), std::string::npos);
    EXPECT_EQ(open(b, 1), "");
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 2);
    // gRPC ends one of them: the client may make another call.
    const std::string ended = frame(RST_STREAM, 0, 1, u32(0));
    a.fromGrpc(reinterpret_cast<const uint8_t*>(ended.data()), ended.size());
    EXPECT_EQ(open(a2, 3), "");
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 2);
    // The connections end: gRPC cancels their calls, which count until
    // their handlers end cancelled.
    a.releaseAll();
    a2.releaseAll();
    b.releaseAll();
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 2);
    calls.cancelledCallEnded("2001:db8:0:1::/64");
    calls.cancelledCallEnded("2001:db8:0:1::/64");
    calls.cancelledCallEnded("10.0.0.2");
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 0);
    EXPECT_EQ(calls.heldBy("10.0.0.2"), 0);
}

TEST(CallShare, ACancelledCallCountsUntilItsHandlerEndsOrItsHoldHasPassed) {
    using Clock = CallShare::Clock;
    const Clock::time_point t0 = Clock::now();
    CallShare calls(2);
    std::string reason;
    ASSERT_TRUE(calls.take("10.0.0.1", reason, t0));
    ASSERT_TRUE(calls.take("10.0.0.1", reason, t0));
    EXPECT_FALSE(calls.cancelledHeld());
    calls.cancel("10.0.0.1", t0);
    calls.cancel("10.0.0.1", t0);
    EXPECT_TRUE(calls.cancelledHeld());
    // Both still count: a third call is refused.
    EXPECT_FALSE(calls.take("10.0.0.1", reason, t0 + std::chrono::seconds(1)));
    EXPECT_NE(reason.find("This client has 2 calls in progress"), std::string::npos) << reason;
    // One handler ends cancelled: one call may come.
    calls.cancelledCallEnded("10.0.0.1");
    EXPECT_TRUE(calls.take("10.0.0.1", reason, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(calls.take("10.0.0.1", reason, t0 + std::chrono::seconds(1)));
    // A call gRPC dropped unrun counts for its hold only; a handler that
    // ends cancelled later finds nothing to give back.
    EXPECT_EQ(calls.heldBy("10.0.0.1", t0 + CallShare::kCancelledHold), 1);
    // No cancelled call counts now: a call's end need not ask.
    EXPECT_FALSE(calls.cancelledHeld());
    calls.cancelledCallEnded("10.0.0.1");
    EXPECT_EQ(calls.heldBy("10.0.0.1", t0 + CallShare::kCancelledHold), 1);
    calls.give("10.0.0.1");
    EXPECT_EQ(calls.heldBy("10.0.0.1", t0 + CallShare::kCancelledHold), 0);
}

TEST(ClientKey, OneClientIsAnAddressOrAnIpv6Block) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"ipv4:10.0.0.1:5000", "10.0.0.1"},
        {"ipv6:[2001:db8:1:2:3:4:5:6]:5000", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"[::1]", "::/64"},
        {"::ffff:10.0.0.7", "10.0.0.7"},
        {"ipv6:[::ffff:10.0.0.7]:80", "10.0.0.7"},
        {"fe80::1%lo", "fe80::/64"},
        {"unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientKey(c.address), c.key) << c.address;
        // A token the auth service never found valid changes nothing.
        EXPECT_EQ(clientKey(c.address, "made-up"), c.key) << c.address;
    }
}

}  // namespace
