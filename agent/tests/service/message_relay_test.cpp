// One connection's HTTP/2 through the message relay, byte streams made by
// hand: where a message's length and its method are found however frames
// cut them, what a refused call sends each side, and when the budget comes
// back. The relay against real clients is tested through the running agent
// (limits_test.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "front/agent_message_relay.h"

using namespace quor::agent;

namespace {

const char kImageInfer[] = "/quor.grpcService.InferService/ImageInfer";
const char kAgentStatus[] = "/quor.grpcService.AgentService/AgentStatus";
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum : uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, WINDOW_UPDATE = 8, CONTINUATION = 9 };
enum : uint8_t { END_STREAM = 0x1, END_HEADERS = 0x4, PADDED = 0x8 };

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    const size_t n = payload.size();
    std::string f = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags), char(stream >> 24),
                     char(stream >> 16), char(stream >> 8), char(stream)};
    return f + payload;
}

// A request's header block: literals without indexing, no Huffman coding.
std::string requestBlock(const std::string& path) {
    auto literal = [](const std::string& name, const std::string& value) {
        return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
    };
    return "\x83\x86" + literal(":path", path) + literal("content-type", "application/grpc");
}

std::string prefix(uint32_t length) {
    return {'\0', char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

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

class RelayTest : public ::testing::Test {
protected:
    MessageBudget budget{uint64_t(64) << 20};
    MessageRelay relay{budget};

    void SetUp() override {
        ASSERT_TRUE(relay.init());
        ASSERT_TRUE(send(kPreface));
    }

    bool send(const std::string& bytes) {
        const bool ok = relay.fromClient(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        relay.answerClient();
        return ok;
    }
    // What the relay wrote towards the client so far, as frames.
    std::vector<Frame> toClient() { return frames(relay.toClient.substr(relay.toClientOff)); }
    std::vector<Frame> toGrpc() { return frames(relay.toGrpc.substr(relay.toGrpcOff + kPreface.size())); }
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
            MessageRelay relay(budget);
            ASSERT_TRUE(relay.init());
            // Byte by byte, as a slow connection may hand them over.
            for (char ch : kPreface + c.bytes(requestBlock(path), head)) {
                ASSERT_TRUE(relay.fromClient(reinterpret_cast<const uint8_t*>(&ch), 1));
            }
            relay.answerClient();
            const bool image = path == kImageInfer;
            EXPECT_EQ(budget.held.load(), image ? uint64_t(5) << 20 : 0u);
            const std::string answer = relay.toClient.substr(relay.toClientOff);
            EXPECT_EQ(answer.find("The request of 5242880 bytes is larger than the 4194304 bytes " + path) !=
                          std::string::npos,
                      !image)
                << answer;
        }
    }
}

TEST_F(RelayTest, ARefusedCallIsAnsweredResetAndItsLaterBytesDroppedWithTheirWindow) {
    budget.held = uint64_t(60) << 20;  // others hold most of it
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                     frame(DATA, 0, 1, prefix(8 << 20) + std::string(100, 'x'))));
    EXPECT_EQ(budget.held.load(), uint64_t(60) << 20);
    // The client: a trailers-only answer with the reason, then RST_STREAM
    // (it has not ended its stream); the dropped frame's window back.
    const auto client = toClient();
    ASSERT_EQ(client.size(), 3u);
    EXPECT_EQ(client[0].type, WINDOW_UPDATE);
    EXPECT_EQ(client[1].type, HEADERS);
    EXPECT_EQ(client[1].flags, END_STREAM | END_HEADERS);
    EXPECT_NE(client[1].payload.find(std::string("grpc-status\x01") + "8"), std::string::npos);
    EXPECT_NE(client[1].payload.find("more would pass its most"), std::string::npos);
    EXPECT_EQ(client[2].type, RST_STREAM);
    // gRPC: the headers, then RST_STREAM; not the refused DATA.
    auto grpc = toGrpc();
    ASSERT_EQ(grpc.size(), 2u);
    EXPECT_EQ(grpc[0].type, HEADERS);
    EXPECT_EQ(grpc[1].type, RST_STREAM);
    // What the client still sends on it is dropped, its window given back;
    // the connection's other calls pass.
    relay.toClient.clear();
    relay.toClientOff = 0;
    ASSERT_TRUE(send(frame(DATA, 0, 1, std::string(1000, 'x')) +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) +
                     frame(DATA, END_STREAM, 3, prefix(2) + "ok")));
    grpc = toGrpc();
    ASSERT_EQ(grpc.size(), 4u);
    EXPECT_EQ(grpc[2].type, HEADERS);
    EXPECT_EQ(grpc[3].type, DATA);
    EXPECT_EQ(grpc[3].stream, 3u);
    const auto credit = toClient();
    ASSERT_EQ(credit.size(), 1u);
    EXPECT_EQ(credit[0].type, WINDOW_UPDATE);
    EXPECT_EQ(credit[0].payload, std::string("\0\0\x03\xe8", 4));
}

TEST_F(RelayTest, TheBudgetComesBackWhenEachMessageIsDone) {
    // Two ImageInfer messages in one frame: the first is handed on whole and
    // given back; the second, the last of its stream, is held until gRPC
    // ends the call. A unary call's message is held until its call ends.
    ASSERT_TRUE(send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                     frame(DATA, END_STREAM, 1, prefix(3) + "abc" + prefix(4) + "defg") +
                     frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) +
                     frame(DATA, 0, 3, prefix(10) + "0123456789")));
    EXPECT_EQ(budget.held.load(), 14u);
    const std::string trailers = frame(HEADERS, END_STREAM | END_HEADERS, 1, "\x88");
    relay.fromGrpc(reinterpret_cast<const uint8_t*>(trailers.data()), trailers.size());
    EXPECT_EQ(budget.held.load(), 10u);
    const std::string reset = frame(RST_STREAM, 0, 3, std::string(4, '\0'));
    relay.fromGrpc(reinterpret_cast<const uint8_t*>(reset.data()), reset.size());
    EXPECT_EQ(budget.held.load(), 0u);
    // gRPC's frames reach the client as they were.
    EXPECT_EQ(relay.toClient.substr(relay.toClientOff), trailers + reset);
}

TEST_F(RelayTest, AConnectionThatIsNotGrpcsHttp2IsEnded) {
    MessageBudget b(1 << 20);
    MessageRelay other(b);
    ASSERT_TRUE(other.init());
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_FALSE(other.fromClient(reinterpret_cast<const uint8_t*>(get.data()), get.size()));
    // A frame larger than the server takes.
    EXPECT_FALSE(send(frame(DATA, 0, 1, std::string(16385, 'x'))));
}

}  // namespace
