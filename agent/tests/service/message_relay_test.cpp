// One connection through the message relay. The client sends frames made
// by hand (as a hostile client would: cut anywhere, padded, floods); gRPC
// is a real nghttp2 server session reading what the relay writes toward
// it and answering. Checked: where a message's length and its method are
// found however frames cut them, what a refused call sends each side (and
// that a call refused before its message never reaches gRPC), when the
// budget comes back (a message stays charged while a handler may hold what
// it parsed into, as the handler tells it), requests whose gRPC fields
// repeat, the bounds on floods and on compressed messages (all of what
// zlib expands, after a message's last byte too), answers that wait for
// the client's windows without holding up other streams or gRPC's threads,
// the stall rule per stream, protocol errors, and a half-close; and of the
// gate around the relays, turns shared by client and taken in order, and
// the bounded lines of connections it cannot relay or read. The relay
// against real clients is tested through the running agent (front_test.py,
// limits_test.py, parse_cost_test.py).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "front/agent_message_gate.h"
#include "front/agent_message_relay.h"
#include "RepeatedLog.h"
#include "limits/agent_client.h"
#include "log_capture.h"

using namespace quor::agent;

namespace {

const char kImageInfer[] = "/quor.grpcService.InferService/ImageInfer";
const char kAgentStatus[] = "/quor.grpcService.AgentService/AgentStatus";
const char kCreate[] = "/quor.grpcService.PipelineService/Create";
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kStallMs = 1000;

enum : uint8_t {
    DATA = 0,
    HEADERS = 1,
    PRIORITY = 2,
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

// `bytes` on `stream` as DATA frames of at most 16 KiB, the last ending the
// stream when `end`.
std::string dataFrames(uint32_t stream, const std::string& bytes, bool end) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 16384) {
        const bool last = at + 16384 >= bytes.size();
        out += frame(DATA, last && end ? END_STREAM : 0, stream, bytes.substr(at, 16384));
    }
    return out;
}

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string setting(uint16_t key, uint32_t value) { return std::string{char(key >> 8), char(key)} + u32(value); }

std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
}

// A request's header block: POST, http, the path, the authority and the
// gRPC fields, as literals without indexing, then `extra`.
std::string requestBlock(const std::string& path, const std::string& extra = "") {
    return "\x83\x86" + literal(":path", path) + literal(":authority", "agent") +
           literal("content-type", "application/grpc") + literal("te", "trailers") + extra;
}

std::string prefix(uint32_t length, bool compressed = false) {
    return {char(compressed ? 1 : 0), char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

// A gzip stream of `bytes` zeros.
std::string gzipOfZeros(size_t bytes) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(size_t(1) << 20, '\0');
    std::string out;
    char buf[65536];
    for (size_t left = bytes;;) {
        const size_t n = std::min(left, zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = uInt(n);
        left -= n;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

using Fields = std::map<std::string, std::string>;

struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
    mutable Fields fields;  // a header block's, decoded (read with [])
};

// gRPC as the relay meets it: an nghttp2 server session that reads what the
// relay writes toward gRPC, keeps each call, and answers as a test says.
class FakeGrpc {
public:
    struct Call {
        // Every field as gRPC keeps it: a name may come more than once.
        std::multimap<std::string, std::string> headers;
        std::string data;
        bool ended = false;     // the relay ended its side (END_STREAM)
        int64_t reset = -1;     // the relay's RST_STREAM code
    };

    FakeGrpc() {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                   uint8_t, void* u) {
                static_cast<FakeGrpc*>(u)->calls[f->hd.stream_id].headers.emplace(std::string((const char*)n, nl),
                                                                                   std::string((const char*)v, vl));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
                static_cast<FakeGrpc*>(u)->calls[id].data.append((const char*)d, n);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            auto* self = static_cast<FakeGrpc*>(u);
            if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & END_STREAM)) {
                self->calls[f->hd.stream_id].ended = true;
            }
            if (f->hd.type == NGHTTP2_RST_STREAM) self->calls[f->hd.stream_id].reset = f->rst_stream.error_code;
            return 0;
        });
        nghttp2_session_server_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 1);
    }
    ~FakeGrpc() { nghttp2_session_del(session_); }

    void read(const std::string& bytes) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, (const uint8_t*)bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string write() {
        std::string out;
        const uint8_t* p;
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &p)) > 0;) out.append((const char*)p, size_t(n));
        return out;
    }
    // Answers call `id`: response headers, `body` (a message), then
    // trailers with `status` unless `open`.
    void answer(int32_t id, const std::string& body, int status = 0, bool open = false) {
        bodies_[id] = body;
        trailers_[id] = open ? -1 : status;
        nghttp2_nv headers[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                                    nghttp2_data_source*, void* u) -> ssize_t {
            auto* self = static_cast<FakeGrpc*>(u);
            std::string& b = self->bodies_[id];
            const size_t n = std::min(len, b.size());
            std::memcpy(buf, b.data(), n);
            b.erase(0, n);
            if (b.empty()) {
                if (self->trailers_[id] < 0) return n > 0 ? ssize_t(n) : NGHTTP2_ERR_DEFERRED;
                *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
                const std::string code = std::to_string(self->trailers_[id]);
                nghttp2_nv t[] = {nv("grpc-status", code.c_str())};
                nghttp2_submit_trailer(s, id, t, 1);
            }
            return ssize_t(n);
        };
        nghttp2_submit_response(session_, id, headers, 2, &provider);
    }
    void reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }
    // gRPC's window for requests on each stream; opened on stream `id` by `bytes`.
    void initialWindow(uint32_t bytes) {
        nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, bytes}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 1);
    }
    void openWindow(int32_t id, int32_t bytes) { nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes); }
    // The largest frame gRPC takes (real gRPC offers about 4 MiB).
    void maxFrame(uint32_t bytes) {
        nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, bytes}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 1);
    }
    void goaway(int32_t last, uint32_t code) { nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, code, nullptr, 0); }

    std::map<int32_t, Call> calls;

private:
    static nghttp2_nv nv(const char* name, const char* value) {
        return {(uint8_t*)name, (uint8_t*)value, strlen(name), strlen(value), NGHTTP2_NV_FLAG_NONE};
    }
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::string> bodies_;
    std::map<int32_t, int> trailers_;
};

// One connection: the relay, gRPC behind it, and a client whose frames a
// test writes; what the relay sends the client is read as frames, its
// header blocks decoded in order as an nghttp2 client would.
class Connection {
public:
    // `answers`, `resets`, `parse`, `held`: the shares it draws on (its own
    // if none).
    // `rules`: what each method takes (the agent's own if none).
    explicit Connection(MessageBudget& budget, CallShare& calls, InflationShare& inflation,
                        const std::string& peer = "127.0.0.1", AnswerShare* answers = nullptr,
                        ResetShare* resets = nullptr, ParseShare* parse = nullptr, HeldMessages* held = nullptr,
                        RequestRule (*rules)(const std::string&) = requestRule)
        : ownHeld_(budget),
          shares{budget,
                 calls,
                 inflation,
                 parse != nullptr ? *parse : ownParse_,
                 answers != nullptr ? *answers : ownAnswers_,
                 resets != nullptr ? *resets : ownResets_,
                 held != nullptr ? *held : ownHeld_,
                 rules},
          relay(shares, peer, kStallMs),
          held(held != nullptr ? *held : ownHeld_) {
        EXPECT_TRUE(relay.init());
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~Connection() { nghttp2_hd_inflate_del(inflater_); }

    // The preface, the client's SETTINGS and its acknowledgement of the
    // relay's, and what gRPC says first.
    void hello(const std::string& settings = "") {
        send(kPreface + frame(SETTINGS, 0, 0, settings) + frame(SETTINGS, ACK, 0, ""));
        received();
    }
    // Sends `bytes` as the client, then lets both sides take all they are
    // given; false when the relay ends the connection at once.
    bool send(const std::string& bytes, size_t piece = 0) {
        bool ok = true;
        for (size_t at = 0; at < bytes.size() && ok; at += piece ? piece : bytes.size()) {
            const std::string part = bytes.substr(at, piece ? piece : bytes.size());
            ok = relay.fromClient((const uint8_t*)part.data(), part.size());
            pump();
        }
        while (ok && relay.heldBack()) {
            const size_t before = relay.unparsed();
            ok = relay.resume();
            pump();
            if (relay.unparsed() == before) break;
        }
        return ok;
    }
    void pump() {
        for (int round = 0; round < 20; ++round) {
            relay.flush();
            std::string toGrpc = relay.toGrpc.substr(relay.toGrpcOff);
            relay.toGrpc.clear();
            relay.toGrpcOff = 0;
            clientBytes_ += relay.toClient.substr(relay.toClientOff);
            relay.toClient.clear();
            relay.toClientOff = 0;
            if (!toGrpc.empty()) grpc.read(toGrpc);
            const std::string fromGrpc = grpc.write();
            if (!fromGrpc.empty()) relay.fromGrpc((const uint8_t*)fromGrpc.data(), fromGrpc.size());
            if (toGrpc.empty() && fromGrpc.empty() && relay.pendingToClient() == 0) break;
        }
    }
    // The frames the client has been sent since the last call.
    std::vector<Frame> received() {
        pump();
        std::vector<Frame> out;
        size_t pos = 0;
        for (; pos + 9 <= clientBytes_.size();) {
            const auto* p = (const uint8_t*)clientBytes_.data() + pos;
            const size_t n = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
            if (pos + 9 + n > clientBytes_.size()) break;
            Frame f{p[3], p[4], (uint32_t(p[5] & 0x7f) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8],
                    clientBytes_.substr(pos + 9, n), {}};
            if (f.type == HEADERS) decode(f);
            out.push_back(std::move(f));
            pos += 9 + n;
        }
        clientBytes_.erase(0, pos);
        return out;
    }
    // The client has applied SETTINGS_HEADER_TABLE_SIZE `size`.
    void tableSize(size_t size) { nghttp2_hd_inflate_change_table_size(inflater_, size); }
    bool hpackFailed = false;

    AnswerShare ownAnswers_;  // before relay, which draws on them
    ResetShare ownResets_;
    ParseShare ownParse_;
    HeldMessages ownHeld_;
    RelayShares shares;  // gRPC's handlers tell it their beginnings and ends
    MessageRelay relay;
    HeldMessages& held;  // what gRPC's handlers hold, as they would tell it
    FakeGrpc grpc;

private:
    void decode(Frame& f) {
        size_t begin = (f.flags & PADDED) ? 1 : 0;
        size_t end = f.payload.size() - ((f.flags & PADDED) ? uint8_t(f.payload[0]) : 0);
        if (f.flags & 0x20) begin += 5;
        auto* in = (const uint8_t*)f.payload.data() + begin;
        size_t left = end - begin;
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) {
                hpackFailed = true;
                return;
            }
            in += used;
            left -= size_t(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                f.fields[std::string((const char*)nv.name, nv.namelen)] = std::string((const char*)nv.value, nv.valuelen);
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return;
            }
            if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return;
        }
    }
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string clientBytes_;
};

std::vector<Frame> on(const std::vector<Frame>& frames, uint32_t stream) {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
        if (f.stream == stream && f.type != WINDOW_UPDATE) out.push_back(f);
    }
    return out;
}

std::vector<uint8_t> types(const std::vector<Frame>& frames) {
    std::vector<uint8_t> out;
    for (const Frame& f : frames) out.push_back(f.type);
    return out;
}

const Frame* goawayOf(const std::vector<Frame>& frames) {
    const Frame* g = nullptr;
    for (const Frame& f : frames) {
        if (f.type == GOAWAY) g = &f;
    }
    return g;
}

uint32_t codeOf(const Frame& f) {
    const auto* p = (const uint8_t*)f.payload.data() + (f.type == GOAWAY ? 4 : 0);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Lets gRPC take what the relay has for its stream `id` until it has
// `bytes` or nothing more moves.
void drain(Connection& c, int32_t id, size_t bytes) {
    for (size_t before = 0; c.grpc.calls[id].data.size() < bytes;) {
        before = c.grpc.calls[id].data.size();
        c.pump();
        if (c.grpc.calls[id].data.size() == before) break;
    }
}

// What a message's parse builds, walked as the relay walks it.
uint64_t builds(const char* path, const std::string& message) {
    ParseCost cost;
    cost.start(requestRule(path).type, UINT64_MAX);
    cost.feed(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    cost.finish();
    return cost.builds();
}

// The gate's name for a call gRPC has: its one value of the field (a
// handler that looks it up may find any of several, a client's own).
uint64_t tokenOf(const FakeGrpc::Call& call) {
    const auto values = call.headers.equal_range(HeldMessages::kCallField);
    const size_t count = size_t(std::distance(values.first, values.second));
    if (count != 1) {
        ADD_FAILURE() << "gRPC got " << count << " values of " << HeldMessages::kCallField
                      << " for one call: a client's own name for its call reached gRPC beside the gate's";
        return 0;
    }
    return std::stoull(values.first->second);
}

// A header field of a call gRPC has (its first value).
std::string fieldOf(const FakeGrpc::Call& call, const std::string& name) {
    const auto it = call.headers.find(name);
    return it == call.headers.end() ? std::string() : it->second;
}

class RelayTest : public ::testing::Test {
protected:
    MessageBudget budget{uint64_t(64) << 20};
    CallShare calls{kClientCallThreads, kLongCallsPerClient};
    InflationShare inflation;
    Connection c{budget, calls, inflation};
    void SetUp() override { c.hello(); }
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
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const std::string path : {kImageInfer, kAgentStatus}) {
            SCOPED_TRACE(path);
            MessageBudget budget(uint64_t(64) << 20);
            CallShare calls(kClientCallThreads, kLongCallsPerClient);
            InflationShare inflation;
            Connection c(budget, calls, inflation);
            // Two bytes at a time, as a slow connection may hand them over.
            // (Debian's nghttp2 counts a CONTINUATION frame once for each
            // piece its header comes in, against its bound of 8.)
            ASSERT_TRUE(c.send(kPreface + frame(SETTINGS, 0, 0, "") + k.bytes(requestBlock(path), head), 2));
            const bool image = path == kImageInfer;
            EXPECT_EQ(budget.held(), image ? uint64_t(5) << 20 : 0u);
            std::string answer;
            for (const Frame& f : on(c.received(), 1)) {
                if (f.type == HEADERS) answer = f.fields["grpc-message"];
            }
            EXPECT_EQ(answer.find("The request of 5242880 bytes is larger than the " +
                                  std::to_string(requestRule(path).limit) + " bytes " + sorv::quoted(path)) !=
                          std::string::npos,
                      !image)
                << answer;
            EXPECT_EQ(c.grpc.calls.size(), image ? 1u : 0u);
        }
    }
}

TEST_F(RelayTest, ACallRefusedBeforeItsMessageNeverReachesGrpc) {
    std::string reason;
    ASSERT_TRUE(budget.charge("10.0.0.9", uint64_t(31) << 20, reason));
    ASSERT_TRUE(budget.charge("10.0.0.8", uint64_t(31) << 20, reason));
    // A Create of 4 MiB would pass the 64 MiB budget; a PADDED frame.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kCreate)) +
                       frame(DATA, PADDED, 1, std::string(1, '\x02') + prefix(4 << 20) + "xy" + std::string(2, '\0'))));
    EXPECT_EQ(budget.held(), uint64_t(62) << 20);
    EXPECT_TRUE(c.grpc.calls.empty());  // neither its HEADERS nor its DATA
    // A trailers-only answer with the reason, then RST_STREAM (the client
    // has not ended its stream).
    auto out = on(c.received(), 1);
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, RST_STREAM}));
    EXPECT_EQ(out[0].flags & END_STREAM, END_STREAM);
    EXPECT_EQ(out[0].fields[":status"], "200");
    EXPECT_EQ(out[0].fields["grpc-status"], "8");
    EXPECT_NE(out[0].fields["grpc-message"].find("more would pass its most"), std::string::npos);
    // The connection's next call goes to gRPC as its first stream.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus)) +
                       frame(DATA, END_STREAM, 3, prefix(2) + "ok")));
    ASSERT_EQ(c.grpc.calls.size(), 1u);
    EXPECT_EQ(fieldOf(c.grpc.calls[1], ":path"), kAgentStatus);
    EXPECT_EQ(c.grpc.calls[1].data, prefix(2) + "ok");
    EXPECT_TRUE(c.grpc.calls[1].ended);
}

TEST_F(RelayTest, ARefusedCallGetsOneAnswerAndNothingOfGrpcsAfter) {
    // An ImageInfer call goes to gRPC at once; gRPC answers its headers and
    // a message; then the client's next message is too large.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 1, prefix(3) + "abc")));
    ASSERT_EQ(c.grpc.calls[1].data, prefix(3) + "abc");
    const uint64_t token = tokenOf(c.grpc.calls[1]);
    ASSERT_TRUE(c.shares.handlerBegan(token));
    c.grpc.answer(1, prefix(1) + "z", 0, true);
    auto out = on(c.received(), 1);
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, DATA}));
    EXPECT_EQ(out[0].fields[":status"], "200");
    ASSERT_TRUE(c.send(frame(DATA, 0, 1, prefix(300 << 20))));
    EXPECT_EQ(c.grpc.calls[1].reset, NGHTTP2_CANCEL);
    out = on(c.received(), 1);
    ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, RST_STREAM}));
    EXPECT_EQ(out[0].fields.count(":status"), 0u);  // trailers: no second :status
    EXPECT_EQ(out[0].fields["grpc-status"], "8");
    // The message gRPC took stays charged, and the call counts, until the
    // cancelled handler ends.
    EXPECT_EQ(budget.held(), builds(kImageInfer, "abc"));
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);
    c.shares.handlerEnded(token);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
}

TEST_F(RelayTest, AMessageStaysChargedWhileItsHandlerMayHoldWhatItParsedInto) {
    // Two ImageInfer messages, then a unary call's message, whose client
    // names the call itself (the gate's name is the gate's to give).
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                       frame(DATA, 0, 1, prefix(3) + "abc" + prefix(4) + "defg") +
                       frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus, literal(HeldMessages::kCallField, "1"))) +
                       frame(DATA, 0, 3, prefix(10) + "0123456789")));
    EXPECT_EQ(c.grpc.calls[1].data, prefix(3) + "abc" + prefix(4) + "defg");
    EXPECT_EQ(c.grpc.calls[3].data, prefix(10) + "0123456789");
    const uint64_t images = tokenOf(c.grpc.calls[1]);
    const uint64_t status = tokenOf(c.grpc.calls[3]);
    ASSERT_NE(images, 0u);
    ASSERT_NE(status, 0u);
    EXPECT_NE(images, status);
    EXPECT_NE(status, 1u) << "the client's own name for its call reached gRPC";
    // Each is charged what its parse builds (the walk runs in every build:
    // more than the unary message's 10 bytes), gRPC having taken them or not.
    const uint64_t abc = builds(kImageInfer, "abc");
    const uint64_t defg = builds(kImageInfer, "defg");
    const uint64_t digits = builds(kAgentStatus, "0123456789");
    EXPECT_GT(digits, 10u) << "the request types are not linked: the walk counted nothing";
    EXPECT_EQ(budget.held(), abc + defg + digits);
    EXPECT_EQ(budget.heldBy("127.0.0.1"), abc + defg + digits);
    // The ImageInfer handler lets go of its messages one by one, in order.
    c.held.letGo(images);
    EXPECT_EQ(budget.held(), defg + digits);
    c.held.letGo(images);
    EXPECT_EQ(budget.held(), digits);
    // A unary call's message until gRPC ends the call.
    c.grpc.answer(3, prefix(0));
    c.received();
    EXPECT_EQ(budget.held(), 0u);
    // Calls the gate cancels (their client resets them) while gRPC has
    // their messages: one whose handler runs, until it ends; one that no
    // handler runs, at once (gRPC drops it; a handler that begins for it
    // later is told not to run). Each counts against its client's call
    // threads as long.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 5, requestBlock(kImageInfer)) + frame(DATA, 0, 5, prefix(3) + "xyz") +
                       frame(HEADERS, END_HEADERS, 7, requestBlock(kImageInfer)) + frame(DATA, 0, 7, prefix(3) + "xyz")));
    const uint64_t running = tokenOf(c.grpc.calls[5]);
    const uint64_t queued = tokenOf(c.grpc.calls[7]);
    ASSERT_TRUE(c.shares.handlerBegan(running));
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 3);  // with call 1, which gRPC has not ended
    ASSERT_TRUE(c.send(frame(RST_STREAM, 0, 5, u32(8)) + frame(RST_STREAM, 0, 7, u32(8))));
    EXPECT_EQ(c.grpc.calls[5].reset, NGHTTP2_CANCEL);
    EXPECT_EQ(c.grpc.calls[7].reset, NGHTTP2_CANCEL);
    EXPECT_EQ(budget.held(), abc) << "a cancelled call no handler ran kept its message charged";
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 2) << "a cancelled call no handler ran still counted as in progress";
    EXPECT_FALSE(c.shares.handlerBegan(queued)) << "a handler began for a call its client had reset";
    c.shares.handlerEnded(queued);
    EXPECT_EQ(budget.held(), abc);
    c.shares.handlerEnded(running);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);
    EXPECT_FALSE(c.held.cancelledHeld());
    // A message gRPC has only part of is not parsed: its charge comes back
    // as the call is cancelled.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 9, requestBlock(kAgentStatus)) + frame(DATA, 0, 9, prefix(10) + "01234")));
    ASSERT_FALSE(c.grpc.calls[9].headers.empty());
    ASSERT_TRUE(c.send(frame(RST_STREAM, 0, 9, u32(8))));
    EXPECT_EQ(c.grpc.calls[9].reset, NGHTTP2_CANCEL);
    EXPECT_EQ(budget.held(), 0u);
}

TEST_F(RelayTest, OneClientHoldsAtMostItsShare) {
    // Half of the 64 MiB for 127.0.0.1; another client is served beside it.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                       frame(DATA, 0, 1, prefix(30 << 20) + "x")));
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)) +
                       frame(DATA, 0, 3, prefix(3 << 20) + "x")));
    EXPECT_EQ(budget.heldBy("127.0.0.1"), uint64_t(30) << 20);
    std::string answer;
    for (const Frame& f : on(c.received(), 3)) {
        if (f.type == HEADERS) answer = f.fields["grpc-message"];
    }
    EXPECT_NE(answer.find("This client is sending 31457280 bytes of request messages; 3145728 more would pass its "
                          "share, 33554432 bytes (1/2 of -max_message_mb"),
              std::string::npos)
        << answer;
    Connection other(budget, calls, inflation, "127.0.0.2");
    other.hello();
    ASSERT_TRUE(other.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                           frame(DATA, 0, 1, prefix(30 << 20) + "x")));
    EXPECT_EQ(budget.heldBy("127.0.0.2"), uint64_t(30) << 20);
}

TEST(MessageRelay, ACompressedMessageIsFollowedToItsMethodsBoundAndWithinItsClientsShare) {
    struct Case {
        const char* path;
        size_t expands;
        const char* refusal;  // none: served
    } cases[] = {
        {kAgentStatus, size_t(60) << 10, nullptr},
        {kAgentStatus, size_t(5) << 20, "expands past the 65536 bytes"},
        {kImageInfer, size_t(5) << 20, nullptr},
    };
    MessageBudget budget(uint64_t(1) << 30);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    c.hello();
    uint32_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " expanding to " + std::to_string(k.expands));
        const std::string body = gzipOfZeros(k.expands);
        // The prefix alone first: charged the length it declares; then
        // what it expands to, as it does.
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(k.path, literal("grpc-encoding", "gzip"))) +
                           frame(DATA, 0, id, prefix(uint32_t(body.size()), true))));
        EXPECT_EQ(budget.held(), body.size());
        ASSERT_TRUE(c.send(frame(DATA, END_STREAM, id, body)));
        // Charged what it expands to, until the call ends (the last message
        // of a stream).
        if (k.refusal == nullptr) EXPECT_EQ(budget.held(), k.expands);
        std::string answer;
        for (const Frame& f : on(c.received(), id)) {
            if (f.type == HEADERS) answer = f.fields["grpc-message"];
        }
        if (k.refusal != nullptr) {
            EXPECT_NE(answer.find(k.refusal), std::string::npos) << answer;
        } else {
            // gRPC gets it expanded, as a plain message: it expands nothing.
            EXPECT_EQ(answer, "");
            const int32_t grpcId = int32_t(c.grpc.calls.size() * 2 - 1);
            drain(c, grpcId, k.expands + 5);
            EXPECT_TRUE(c.grpc.calls[grpcId].data == prefix(uint32_t(k.expands)) + std::string(k.expands, '\0'))
                << "gRPC got " << c.grpc.calls[grpcId].data.size() << " bytes, not the message expanded";
        }
        // The call ends: its charge comes back.
        for (auto& call : c.grpc.calls) {
            if (!call.second.ended || call.second.reset < 0) c.grpc.reset(call.first, NGHTTP2_NO_ERROR);
        }
        c.received();
        EXPECT_EQ(budget.held(), 0u);
        id += 2;
    }
}

// What waits in the relay for gRPC to take stays within its cap, in frames
// of the cap at most, however large gRPC's windows and frames and however
// many of a connection's calls have bytes ready: before, nghttp2 asked for
// frame after frame within one send (the bytes are not copied into its
// buffer), so a connection's output held all its calls' windows at once,
// and frames of gRPC's 4 MiB made nghttp2 keep a buffer of that size, in
// all about 16 MiB a connection for four gzip'd 4 MiB images.
TEST(MessageRelay, WhatWaitsForGrpcStaysWithinTheRelaysCap) {
    MessageBudget budget(uint64_t(1) << 30);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    c.grpc.maxFrame((uint32_t(1) << 24) - 1);
    c.grpc.initialWindow(uint32_t(1) << 30);
    c.grpc.openWindow(0, (int32_t(1) << 30));
    c.hello();
    const size_t kBytes = size_t(4) << 20;
    const std::string body = gzipOfZeros(kBytes);
    std::string bytes;
    for (int32_t id = 1; id <= 7; id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kImageInfer, literal("grpc-encoding", "gzip"))) +
                 frame(DATA, END_STREAM, id, prefix(uint32_t(body.size()), true) + body);
    }
    ASSERT_TRUE(c.relay.fromClient((const uint8_t*)bytes.data(), bytes.size()));
    size_t most = 0, largest = 0;
    for (int round = 0; round < 100000; ++round) {
        if (c.relay.heldBack()) ASSERT_TRUE(c.relay.resume());
        c.relay.flush();
        most = std::max(most, c.relay.pendingToGrpc());
        const std::string toGrpc = c.relay.toGrpc.substr(c.relay.toGrpcOff);
        c.relay.toGrpc.clear();
        c.relay.toGrpcOff = 0;
        for (size_t at = 0; at + 9 <= toGrpc.size();) {
            const auto* p = (const uint8_t*)toGrpc.data() + at;
            const size_t n = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
            if (p[3] == DATA) largest = std::max(largest, n);
            at += 9 + n;
        }
        if (!toGrpc.empty()) c.grpc.read(toGrpc);
        const std::string fromGrpc = c.grpc.write();
        if (!fromGrpc.empty()) c.relay.fromGrpc((const uint8_t*)fromGrpc.data(), fromGrpc.size());
        if (toGrpc.empty() && fromGrpc.empty() && !c.relay.heldBack()) break;
    }
    for (int32_t grpcId = 1; grpcId <= 7; grpcId += 2) {
        EXPECT_TRUE(c.grpc.calls[grpcId].data == prefix(uint32_t(kBytes)) + std::string(kBytes, '\0'))
            << "gRPC got " << c.grpc.calls[grpcId].data.size() << " bytes of call " << grpcId;
    }
    EXPECT_LE(largest, MessageRelay::kPendingCap) << "a frame to gRPC of " << largest << " bytes";
    EXPECT_LE(most, MessageRelay::kPendingCap + 9)
        << "the relay held " << most << " bytes for gRPC at once, past its cap of " << MessageRelay::kPendingCap;
}

// A client that has expanded its share of the gate's work (a small share
// here, that does not fill again) is refused, however honest its message;
// another client is not.
TEST(MessageRelay, AClientWhoseShareOfExpandingIsSpentIsRefused) {
    MessageBudget budget(uint64_t(1) << 30);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation(uint64_t(8) << 20, 0);
    Connection c(budget, calls, inflation);
    Connection other(budget, calls, inflation, "127.0.0.2");
    c.hello();
    other.hello();
    const std::string gzip = literal("grpc-encoding", "gzip");
    const std::string body = gzipOfZeros(size_t(6) << 20);
    const std::string message = prefix(uint32_t(body.size()), true) + body;
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer, gzip)) + dataFrames(1, message, false)));
    EXPECT_TRUE(on(c.received(), 1).empty());
    ASSERT_TRUE(c.send(dataFrames(1, message, true)));
    std::string answer;
    for (const Frame& f : on(c.received(), 1)) {
        if (f.type == HEADERS) answer = f.fields["grpc-message"];
    }
    EXPECT_NE(answer.find("expand faster than 0 bytes a second (after 8 MiB at once), its share of the agent's work "
                          "of expanding them"),
              std::string::npos)
        << answer;
    ASSERT_TRUE(other.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer, gzip)) + dataFrames(1, message, true)));
    EXPECT_TRUE(on(other.received(), 1).empty());
    EXPECT_EQ(other.grpc.calls[1].data.substr(0, 5), prefix(6 << 20));
}

// What gRPC would not expand is refused, and gRPC gets none of it: a
// compressed message cut short, one that is not what its encoding says, one
// that goes on past the end of its compressed stream, an empty one. The
// connection serves on.
TEST_F(RelayTest, ACompressedMessageThatCannotBeExpandedIsRefused) {
    const std::string whole = gzipOfZeros(1 << 20);
    struct Case {
        const char* what;
        std::string message;
        bool ends;  // the client ends its side after it
        const char* fault;
    } cases[] = {
        {"cut short", prefix(uint32_t(whole.size() / 2), true) + whole.substr(0, whole.size() / 2), false,
         "ends before its compressed stream does"},
        {"ended by the client inside", prefix(uint32_t(whole.size()), true) + whole.substr(0, whole.size() / 2), true,
         "ends before its last byte"},
        {"not gzip", prefix(1000, true) + std::string(1000, 'x'), false, "is not compressed as its grpc-encoding says"},
        {"bytes after its end", prefix(uint32_t(whole.size() + 3), true) + whole + "xyz", false,
         "is not compressed as its grpc-encoding says"},
        {"empty", prefix(0, true), false, "ends before its compressed stream does"},
    };
    uint32_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kImageInfer, literal("grpc-encoding", "gzip"))) +
                           dataFrames(id, k.message, k.ends)));
        std::string status, message;
        for (const Frame& f : on(c.received(), id)) {
            if (f.type == HEADERS) {
                status = f.fields["grpc-status"];
                message = f.fields["grpc-message"];
            }
        }
        EXPECT_EQ(status, "13");
        EXPECT_NE(message.find(k.fault), std::string::npos) << message;
        EXPECT_EQ(c.grpc.calls[int32_t(id)].data, "") << "gRPC got bytes of a message it cannot expand";
        EXPECT_EQ(budget.held(), 0u);
        id += 2;
    }
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, id, prefix(0))));
    c.grpc.answer(int32_t(id), prefix(0));
    EXPECT_EQ(types(on(c.received(), id)), (std::vector<uint8_t>{HEADERS, DATA, HEADERS}));
}

// A method the agent serves whose request type it lacks (an agent built
// without it does not start): what its messages would build cannot be
// counted, so its calls are refused (INTERNAL, saying so) before gRPC sees
// them, never passed on unwalked.
RequestRule withoutAgentStatusType(const std::string& path) {
    RequestRule rule = requestRule(path);
    if (path == kAgentStatus) rule.type = nullptr;
    return rule;
}

TEST(MessageRelay, ACallToAServedMethodWithoutItsRequestTypeIsRefusedBeforeGrpcSeesIt) {
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation, "127.0.0.1", nullptr, nullptr, nullptr, nullptr, withoutAgentStatusType);
    c.hello();
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, 1, prefix(0))));
    const auto out = on(c.received(), 1);
    ASSERT_FALSE(out.empty()) << "a call whose messages the gate cannot walk was not refused";
    EXPECT_EQ(out[0].fields["grpc-status"], "13");
    EXPECT_NE(out[0].fields["grpc-message"].find("The agent cannot check requests to \"" + std::string(kAgentStatus) + "\""),
              std::string::npos)
        << out[0].fields["grpc-message"];
    EXPECT_TRUE(c.grpc.calls.empty()) << "gRPC got a call whose messages the gate cannot walk";
    // Other methods are served.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)) + frame(DATA, 0, 3, prefix(0))));
    EXPECT_EQ(c.grpc.calls.size(), 1u);
}

// A client's share of parsing (small here) spent: its next message is
// refused as it is walked, whatever its method takes, and counts as a
// stream ended by a reset; past the burst of those, its connection is told
// to calm down. Another client is served meanwhile.
TEST(MessageRelay, AClientWhoseShareOfParsingIsSpentIsRefusedThenToldToCalmDown) {
    MessageBudget budget(uint64_t(64) << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    ParseShare parse(4096, 0);
    ResetShare resets;
    Connection c(budget, calls, inflation, "127.0.0.1", nullptr, &resets, &parse);
    Connection other(budget, calls, inflation, "127.0.0.2", nullptr, &resets, &parse);
    c.hello();
    other.hello();
    // An AgentStatus message of unknown fields: 200 entries, some 10 KB of
    // objects to parse (its 64 KiB bound allows it), past the 4 KiB share.
    std::string unknown;
    for (int i = 0; i < 200; ++i) unknown += std::string("\xa0\x06\x01", 3);  // field 100, varint 1
    const std::string message = prefix(uint32_t(unknown.size())) + unknown;
    ASSERT_GT(builds(kAgentStatus, unknown), uint64_t(4096));
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, 1, message)));
    std::string refusal;
    for (const Frame& f : on(c.received(), 1)) {
        if (f.type == HEADERS) refusal = f.fields["grpc-message"];
    }
    EXPECT_NE(refusal.find("faster than 0 bytes a second (after 4096 bytes at once), its share of the agent's "
                           "work of parsing them"),
              std::string::npos)
        << refusal;
    EXPECT_TRUE(c.grpc.calls.empty() || c.grpc.calls.begin()->second.data.size() < message.size())
        << "gRPC got the whole message its client's share of parsing did not pay for";
    // Each such refusal counts as a reset: past the burst, GOAWAY (twice
    // the burst, so that the rate cannot make up for it on a slow machine).
    std::string more;
    uint32_t id = 3;
    for (size_t i = 0; i < 2 * FloodGuard::kResetBurst; ++i, id += 2) {
        more += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, id, message);
    }
    ASSERT_TRUE(c.send(more));
    const auto out = c.received();
    ASSERT_NE(goawayOf(out), nullptr) << "a client whose messages were all refused for its spent share of parsing "
                                         "was never told to calm down";
    EXPECT_EQ(codeOf(*goawayOf(out)), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    // Another client's share is its own.
    ASSERT_TRUE(other.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                           frame(DATA, END_STREAM, 1, prefix(3) + std::string("\xa0\x06\x01", 3))));
    EXPECT_EQ(other.grpc.calls[1].data, prefix(3) + std::string("\xa0\x06\x01", 3));
}

TEST_F(RelayTest, ARequestWhoseGrpcFieldsRepeatOrContradictIsRefusedBeforeGrpcSeesIt) {
    struct Case {
        const char* what;
        std::string block;
        const char* grpcStatus;  // none: RST_STREAM (nghttp2's refusal of a malformed request)
        const char* reason;
    } cases[] = {
        {"grpc-encoding twice", requestBlock(kAgentStatus, literal("grpc-encoding", "identity") + literal("grpc-encoding", "gzip")),
         "3", "repeats its grpc-encoding field"},
        {"a list of encodings", requestBlock(kAgentStatus, literal("grpc-encoding", "deflate,gzip")), "3",
         "names more than one encoding"},
        {"grpc-timeout twice", requestBlock(kAgentStatus, literal("grpc-timeout", "1S") + literal("grpc-timeout", "99H")),
         "3", "repeats its grpc-timeout field"},
        {"content-type twice", requestBlock(kAgentStatus, literal("content-type", "application/grpc+proto")), "3",
         "repeats its content-type field"},
        {"te twice", requestBlock(kAgentStatus, literal("te", "trailers")), "3", "repeats its te field"},
        {":path twice", requestBlock(kImageInfer, literal(":path", "/quor.grpcService.PipelineService/Create")),
         nullptr, nullptr},
    };
    uint32_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, k.block) + frame(DATA, END_STREAM, id, prefix(0))));
        EXPECT_TRUE(c.grpc.calls.empty());
        const auto out = on(c.received(), id);
        ASSERT_FALSE(out.empty());
        if (k.grpcStatus != nullptr) {
            EXPECT_EQ(out[0].type, HEADERS);
            EXPECT_EQ(out[0].fields["grpc-status"], k.grpcStatus);
            EXPECT_NE(out[0].fields["grpc-message"].find(k.reason), std::string::npos) << out[0].fields["grpc-message"];
        } else {
            EXPECT_EQ(types(out), std::vector<uint8_t>{RST_STREAM});
            EXPECT_EQ(codeOf(out[0]), uint32_t(NGHTTP2_PROTOCOL_ERROR));
        }
        id += 2;
    }
    // A compressed message in an encoding the gate does not follow is
    // refused too, whatever gRPC would make of it.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus, literal("grpc-encoding", "snappy"))) +
                       frame(DATA, END_STREAM, id, prefix(3, true) + "abc")));
    EXPECT_TRUE(c.grpc.calls.empty()) << "a message compressed with snappy reached gRPC";
    const auto out = on(c.received(), id);
    ASSERT_FALSE(out.empty()) << "a message compressed with snappy got no answer";
    EXPECT_EQ(out[0].fields["grpc-status"], "12");
    EXPECT_NE(out[0].fields["grpc-message"].find("is compressed with \"snappy\""), std::string::npos);
    EXPECT_FALSE(c.relay.goneAway());
}

TEST(MessageRelay, StreamsPastTheBoundAreRefusedAndAResetFloodEndsTheConnection) {
    MessageBudget budget(uint64_t(64) << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    // A client that has not acknowledged the relay's SETTINGS yet (once it
    // has, nghttp2 ends the connection for a stream past the bound).
    ASSERT_TRUE(c.send(kPreface + frame(SETTINGS, 0, 0, "")));
    c.received();
    // kMaxStreams calls held at once (HEADERS only); the next is refused.
    std::string bytes;
    uint32_t id = 1;
    for (uint32_t i = 0; i < FloodGuard::kMaxStreams + 1; ++i, id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus));
    }
    ASSERT_TRUE(c.send(bytes));
    EXPECT_EQ(c.relay.openStreams(), FloodGuard::kMaxStreams);
    EXPECT_TRUE(c.grpc.calls.empty());  // none has sent its message
    auto out = c.received();
    ASSERT_EQ(types(on(out, id - 2)), std::vector<uint8_t>{RST_STREAM});
    EXPECT_EQ(codeOf(on(out, id - 2)[0]), uint32_t(NGHTTP2_REFUSED_STREAM));
    // HEADERS and RST_STREAM pairs: after the burst, GOAWAY ENHANCE_YOUR_CALM.
    bytes.clear();
    for (int i = 0; i < 2 * int(FloodGuard::kResetBurst); ++i, id += 2) {
        bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) + frame(RST_STREAM, 0, id, u32(8));
    }
    ASSERT_TRUE(c.send(bytes));
    EXPECT_TRUE(c.relay.goneAway());
    EXPECT_TRUE(c.relay.finished());
    out = c.received();
    const Frame* g = goawayOf(out);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(&out.back(), g);  // the last frame
    EXPECT_EQ(codeOf(*g), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_NE(g->payload.find("reset streams"), std::string::npos);
    EXPECT_TRUE(c.grpc.calls.empty());
}

TEST_F(RelayTest, HeaderBlocksAreBoundedInSizeAndTime) {
    // A block continued past the bound.
    std::string bytes = frame(HEADERS, 0, 1, requestBlock(kAgentStatus));
    std::string fields;
    while (fields.size() < 8000) fields += literal("a", "b");
    for (size_t sent = 0; sent <= FloodGuard::kMaxHeaderBlockBytes; sent += fields.size()) {
        bytes += frame(CONTINUATION, 0, 1, fields);
    }
    ASSERT_TRUE(c.send(bytes));
    EXPECT_TRUE(c.relay.goneAway());
    const auto out = c.received();
    ASSERT_NE(goawayOf(out), nullptr);
    EXPECT_NE(goawayOf(out)->payload.find("header block passed 16384 bytes"), std::string::npos);
    // A block left open past the stall time.
    MessageBudget b(1 << 20);
    Connection open(b, calls, inflation);
    open.hello();
    ASSERT_TRUE(open.send(frame(HEADERS, 0, 1, requestBlock(kAgentStatus))));
    open.relay.tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs / 2));
    EXPECT_FALSE(open.relay.goneAway());
    open.relay.tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs * 2));
    EXPECT_TRUE(open.relay.goneAway());
    const auto late = open.received();
    ASSERT_NE(goawayOf(late), nullptr);
    EXPECT_NE(goawayOf(late)->payload.find("was not whole within"), std::string::npos);
    // gRPC ends a connection that has had no call for the stall time (its
    // notice, then its GOAWAY) before the relay's check: the client is
    // told that its open header block is why, not gRPC's words.
    Connection idle(b, calls, inflation);
    idle.hello();
    ASSERT_TRUE(idle.send(frame(HEADERS, 0, 1, requestBlock(kAgentStatus))));
    idle.grpc.goaway((1u << 31) - 1, NGHTTP2_NO_ERROR);
    idle.grpc.goaway(0, NGHTTP2_INTERNAL_ERROR);
    const auto ended = idle.received();
    ASSERT_NE(goawayOf(ended), nullptr);
    EXPECT_EQ(codeOf(*goawayOf(ended)), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM)) << "the client got gRPC's GOAWAY";
    EXPECT_NE(goawayOf(ended)->payload.find("a header block was not whole within"), std::string::npos)
        << goawayOf(ended)->payload;
}

TEST_F(RelayTest, ACallMustSendItsMessageAtTheLeastRate) {
    const auto now = std::chrono::steady_clock::now();
    // Stream 1 sends nothing; stream 3 declares 1 MiB and sends 1 KiB.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) +
                       frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)) +
                       frame(DATA, 0, 3, prefix(1 << 20) + std::string(1024, 'x'))));
    EXPECT_EQ(budget.held(), uint64_t(1) << 20);
    c.received();
    c.relay.tick(now + std::chrono::milliseconds(kStallMs / 2));
    EXPECT_TRUE(c.received().empty());
    c.relay.tick(now + std::chrono::milliseconds(kStallMs + 200));
    const auto out = c.received();
    ASSERT_FALSE(on(out, 1).empty());
    ASSERT_FALSE(on(out, 3).empty());
    EXPECT_NE(on(out, 1)[0].fields["grpc-message"].find("sent no request message within"), std::string::npos);
    EXPECT_NE(on(out, 3)[0].fields["grpc-message"].find("arrived slower than 65536 bytes a second (1024 received"),
              std::string::npos);
    EXPECT_EQ(budget.held(), 0u);
    // gRPC knew only the ImageInfer call: it is reset; the other never reached it.
    ASSERT_EQ(c.grpc.calls.size(), 1u);
    EXPECT_EQ(c.grpc.calls[1].reset, NGHTTP2_CANCEL);
}

TEST_F(RelayTest, AHalfCloseEndsTheCallsAndTheyAreAnswered) {
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) + frame(DATA, 0, 1, prefix(2) + "ok")));
    c.relay.clientClosed();
    EXPECT_FALSE(c.relay.wantsClientBytes());
    c.pump();
    EXPECT_FALSE(c.relay.finished());
    EXPECT_TRUE(c.grpc.calls[1].ended);
    c.grpc.answer(1, prefix(0));
    EXPECT_EQ(types(on(c.received(), 1)), (std::vector<uint8_t>{HEADERS, DATA, HEADERS}));
    EXPECT_TRUE(c.relay.finished());
}

TEST_F(RelayTest, AConnectionThatIsNotHttp2IsEnded) {
    MessageBudget b(1 << 20);
    Connection other(b, calls, inflation);
    EXPECT_FALSE(other.send("GET / HTTP/1.1\r\n\r\n"));
    // A frame larger than the server takes: nghttp2's GOAWAY.
    ASSERT_TRUE(c.send(frame(DATA, 0, 1, std::string(16385, 'x'))));
    const auto out = c.received();
    ASSERT_NE(goawayOf(out), nullptr);
    EXPECT_EQ(codeOf(*goawayOf(out)), uint32_t(NGHTTP2_FRAME_SIZE_ERROR));
    EXPECT_TRUE(c.relay.finished());
}

TEST_F(RelayTest, ProtocolErrorsAreAnsweredAsTheRfcSays) {
    struct Case {
        const char* what;
        std::string frames;
        uint8_t type;  // GOAWAY or RST_STREAM
        uint32_t code;
    } cases[] = {
        {"HEADERS on a stream below the newest",
         frame(HEADERS, END_HEADERS, 5, requestBlock(kImageInfer)) + frame(HEADERS, END_HEADERS, 3, requestBlock(kImageInfer)),
         GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"HEADERS again on a closed stream",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, requestBlock(kAgentStatus)) +
             frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)),
         GOAWAY, NGHTTP2_STREAM_CLOSED},
        {"an even stream", frame(HEADERS, END_HEADERS, 2, requestBlock(kImageInfer)), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"DATA on stream 0", frame(DATA, 0, 0, "x"), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"WINDOW_UPDATE on an idle stream", frame(WINDOW_UPDATE, 0, 9, u32(10)), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"RST_STREAM on an idle stream", frame(RST_STREAM, 0, 9, u32(8)), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"PRIORITY of 4 bytes", frame(PRIORITY, 0, 1, u32(0)), GOAWAY, NGHTTP2_FRAME_SIZE_ERROR},
        {"SETTINGS_ENABLE_PUSH 2", frame(SETTINGS, 0, 0, setting(2, 2)), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"CONTINUATION after another stream's frame",
         frame(HEADERS, 0, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 3, "x"), GOAWAY, NGHTTP2_PROTOCOL_ERROR},
        {"a connection window past 2^31-1", frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)), GOAWAY,
         NGHTTP2_FLOW_CONTROL_ERROR},
        {"a stream window past 2^31-1",
         frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(WINDOW_UPDATE, 0, 1, u32(0x7fffffff)),
         RST_STREAM, NGHTTP2_FLOW_CONTROL_ERROR},
        // A stream error nghttp2 treats as the connection's (RFC 9113 5.4.1).
        {"a WINDOW_UPDATE of nothing",
         frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(WINDOW_UPDATE, 0, 1, u32(0)), GOAWAY,
         NGHTTP2_PROTOCOL_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MessageBudget b(1 << 20);
        CallShare share(kClientCallThreads, kLongCallsPerClient);
        Connection one(b, share, inflation);
        one.hello();
        ASSERT_TRUE(one.send(k.frames));
        const auto out = one.received();
        const Frame* end = nullptr;
        for (const Frame& f : out) {
            if (f.type == k.type) end = &f;
        }
        ASSERT_NE(end, nullptr) << int(types(out).size());
        EXPECT_EQ(codeOf(*end), k.code);
        EXPECT_EQ(one.relay.finished(), k.type == GOAWAY);
    }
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
    ASSERT_TRUE(c.send(bytes));
    EXPECT_TRUE(c.relay.goneAway());
    const auto out = c.received();
    ASSERT_NE(goawayOf(out), nullptr);
    EXPECT_EQ(codeOf(*goawayOf(out)), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_NE(goawayOf(out)->payload.find("reset streams"), std::string::npos);
    // Every call gRPC saw was reset there too: gRPC saw no more of them
    // than the client's share of the threads. (A call reset before its
    // HEADERS went out never reaches gRPC, and counts no more.)
    size_t seen = 0;
    for (auto& call : c.grpc.calls) {
        seen += 1;
        EXPECT_EQ(call.second.reset, NGHTTP2_CANCEL);
    }
    EXPECT_LE(seen, size_t(kClientCallThreads));
    // Here no handler ran: none counts once cancelled.
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
}

// A stream that ends by a reset counts against the bound on resets whoever
// resets it: here nghttp2, for an error of the client's on calls gRPC has
// (their message has begun). The bound is the connection's and its
// client's over all its connections.
TEST(MessageRelay, StreamsNghttp2ResetsForTheClientsFaultsCountAsResets) {
    struct Case {
        const char* what;
        std::string (*fault)(uint32_t stream);
        uint32_t code;
    } cases[] = {
        {"a stream window past 2^31-1", [](uint32_t id) { return frame(WINDOW_UPDATE, 0, id, u32(0x7fffffff)); },
         NGHTTP2_FLOW_CONTROL_ERROR},
        {"trailers that do not end the stream",
         [](uint32_t id) { return frame(HEADERS, END_HEADERS, id, literal("x-trailer", "t")); }, NGHTTP2_PROTOCOL_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MessageBudget budget(uint64_t(64) << 20);
        CallShare calls(kClientCallThreads, kLongCallsPerClient);
        InflationShare inflation;
        ResetShare resets;
        const auto flood = [&](Connection& c, uint32_t& id, int streams) {
            std::string bytes;
            for (int i = 0; i < streams; ++i, id += 2) {
                bytes += frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) +
                         frame(DATA, 0, id, prefix(4) + "ab") + k.fault(id);
            }
            return c.send(bytes);
        };
        Connection c(budget, calls, inflation, "127.0.0.1", nullptr, &resets);
        c.hello();
        uint32_t id = 1;
        ASSERT_TRUE(flood(c, id, 1));
        auto out = on(c.received(), 1);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().type, RST_STREAM);
        EXPECT_EQ(codeOf(out.back()), k.code);
        // Twice the burst: far more than a slow machine's rate makes up for.
        ASSERT_TRUE(flood(c, id, 2 * int(FloodGuard::kResetBurst)));
        EXPECT_TRUE(c.relay.goneAway()) << "the streams nghttp2 reset did not count against the connection's bound";
        out = c.received();
        const Frame* g = goawayOf(out);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(codeOf(*g), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
        EXPECT_NE(g->payload.find("reset streams"), std::string::npos) << g->payload;
        // A new connection of the same client has none of the bound left
        // (half the burst is far more than the rate gives back on a slow
        // machine in the meantime); another client's has its own.
        const int half = int(FloodGuard::kResetBurst) / 2;
        Connection again(budget, calls, inflation, "127.0.0.1", nullptr, &resets);
        again.hello();
        uint32_t againId = 1;
        ASSERT_TRUE(flood(again, againId, half));
        EXPECT_TRUE(again.relay.goneAway()) << "a new connection of the client had the bound on resets anew";
        out = again.received();
        g = goawayOf(out);
        ASSERT_NE(g, nullptr);
        EXPECT_NE(g->payload.find("the connections of 127.0.0.1 together reset streams"), std::string::npos)
            << g->payload;
        Connection other(budget, calls, inflation, "127.0.0.2", nullptr, &resets);
        other.hello();
        uint32_t otherId = 1;
        ASSERT_TRUE(flood(other, otherId, half));
        EXPECT_FALSE(other.relay.goneAway());
    }
}

TEST(MessageRelay, AnAnswerWaitsHereForTheClientsWindowAndGrpcsCallEndsAtOnce) {
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    // The client opens no window for answers on new streams.
    c.hello(setting(4, 0));
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, 1, prefix(0))));
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);
    const std::string answer = prefix(95) + std::string(95, 'a');
    c.grpc.answer(1, answer);
    EXPECT_EQ(types(on(c.received(), 1)), std::vector<uint8_t>{HEADERS});
    EXPECT_EQ(c.relay.answersHeld(), 100u);
    // gRPC has ended the call: its thread is free, though the answer waits.
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
    // The window opens by 60, then by enough.
    ASSERT_TRUE(c.send(frame(WINDOW_UPDATE, 0, 1, u32(60))));
    auto out = on(c.received(), 1);
    ASSERT_EQ(types(out), std::vector<uint8_t>{DATA});
    EXPECT_EQ(out[0].payload, answer.substr(0, 60));
    ASSERT_TRUE(c.send(frame(WINDOW_UPDATE, 0, 1, u32(1000))));
    out = on(c.received(), 1);
    ASSERT_EQ(types(out), (std::vector<uint8_t>{DATA, HEADERS}));
    EXPECT_EQ(out[0].payload, answer.substr(60));
    EXPECT_EQ(out[1].flags & END_STREAM, END_STREAM);
    EXPECT_EQ(out[1].fields["grpc-status"], "0");
    EXPECT_EQ(c.relay.answersHeld(), 0u);
    EXPECT_EQ(c.relay.openStreams(), 0u);
}

// The client may send a stream's window ahead; its window opens again only
// as gRPC's stream takes its bytes, so a call whose handler reads nothing
// holds no more of its bytes here than that.
TEST(MessageRelay, AClientsRequestIsTakenOnlyAsGrpcTakesIt) {
    MessageBudget budget(uint64_t(64) << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    c.grpc.initialWindow(0);  // gRPC takes nothing of a request until it opens a stream's window
    c.hello();
    const auto granted = [](const std::vector<Frame>& frames, uint32_t stream) {
        uint64_t bytes = 0;
        for (const Frame& f : frames) {
            if (f.type == WINDOW_UPDATE && f.stream == stream) bytes += codeOf(f);
        }
        return bytes;
    };
    // A message of 6 MiB (its request's id, which parses into one string),
    // of which the client sends what its window lets it.
    const size_t window = size_t(MessageRelay::kRequestWindow);
    const uint32_t idBytes = (6u << 20) - 5;  // after the id's tag and its 4-byte length
    std::string id = "\x0a";
    for (uint32_t v = idBytes, n = 0; n < 4; ++n, v >>= 7) id += char((v & 0x7f) | (n < 3 ? 0x80 : 0));
    const std::string bytes = prefix(6 << 20) + id + std::string(window - RelayCall::kPrefixBytes - id.size(), 'x');
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + dataFrames(1, bytes, false)));
    auto out = c.received();
    EXPECT_EQ(c.grpc.calls[1].data.size(), 0u);
    EXPECT_EQ(granted(out, 1), 0u) << "the client's window on its stream was opened again while gRPC had taken "
                                      "none of its bytes: it may send past the "
                                   << window << " bytes the gate holds for a stream";
    EXPECT_EQ(granted(out, 0), 0u) << "the client's window on the connection was opened again while gRPC had taken "
                                      "none of its bytes";
    EXPECT_FALSE(c.relay.goneAway());
    // gRPC opens its window: the bytes go on, and the client's window opens
    // by what gRPC has taken, no more.
    c.grpc.openWindow(1, int32_t(window));
    c.grpc.openWindow(0, int32_t(window));
    out = c.received();
    EXPECT_EQ(c.grpc.calls[1].data, bytes);
    EXPECT_GT(granted(out, 1), 0u) << "the client's window did not open once gRPC had taken its bytes";
    EXPECT_LE(granted(out, 1), window);
}

TEST(MessageRelay, AStreamWhoseAnswerDoesNotMoveHoldsUpNoOtherAndIsResetAloneAfterTheStallTime) {
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    c.hello();
    // Stream 1's answer is far larger than its window, which the client
    // never opens; gRPC can send a window's worth of it.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 1, prefix(0))));
    ASSERT_TRUE(c.shares.handlerBegan(tokenOf(c.grpc.calls[1])));
    c.grpc.answer(1, std::string(size_t(1) << 20, 'x'), 0, true);
    auto out = on(c.received(), 1);
    size_t got = 0;
    for (const Frame& f : out) got += f.type == DATA ? f.payload.size() : 0;
    EXPECT_EQ(got, 65535u);
    EXPECT_LE(c.relay.answersHeld(), size_t(MessageRelay::kAnswerWindow));
    // Other calls on the connection are answered meanwhile (the client
    // opens the connection's window, not stream 1's).
    ASSERT_TRUE(c.send(frame(WINDOW_UPDATE, 0, 0, u32(1 << 20))));
    for (uint32_t id = 3; id < 3 + 2 * 20; id += 2) {
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) +
                           frame(DATA, END_STREAM, id, prefix(0))));
        c.grpc.answer(int32_t(id), prefix(5) + "hello");
        out = on(c.received(), id);
        ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, DATA, HEADERS})) << id;
        EXPECT_EQ(out[2].fields["grpc-status"], "0");
    }
    // Stream 1 has not moved for the stall time: it alone is reset.
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);
    c.relay.tick(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs * 2));
    out = on(c.received(), 1);
    ASSERT_EQ(types(out), std::vector<uint8_t>{RST_STREAM});
    EXPECT_EQ(codeOf(out[0]), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(c.grpc.calls[1].reset, NGHTTP2_CANCEL);
    EXPECT_FALSE(c.relay.goneAway());
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 1);  // until its handler ends cancelled
    c.shares.handlerEnded(tokenOf(c.grpc.calls[1]));
    EXPECT_EQ(calls.heldBy("127.0.0.1"), 0);
    // The connection serves on.
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 101, requestBlock(kAgentStatus)) +
                       frame(DATA, END_STREAM, 101, prefix(0))));
    c.grpc.answer(43, prefix(0));
    EXPECT_EQ(types(on(c.received(), 101)), (std::vector<uint8_t>{HEADERS, DATA, HEADERS}));
}

// The answers gRPC may send a client's connections, which wait here while
// the client opens no window, come out of the client's one share, however
// many connections it has, as its calls use them: an idle connection takes
// none of it, so a stream that does not move holds up no other on any of
// them; past the share a connection has HTTP/2's first window (a small
// answer still leaves gRPC at once) until others give theirs back.
TEST(MessageRelay, AConnectionTakesItsClientsShareOfAnswersAsItsCallsUseIt) {
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    AnswerShare answers;
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < 8; ++i) {
        conns.push_back(std::make_unique<Connection>(budget, calls, inflation, "127.0.0.1", &answers));
        // (The last one's client opens no window on its streams.)
        conns.back()->hello(i == 7 ? setting(4, 0) : "");
        EXPECT_EQ(conns.back()->relay.answerWindow(), AnswerShare::kFirstWindow) << "idle connection " << i;
    }
    EXPECT_EQ(answers.taken("127.0.0.1"), 0u) << "idle connections took some of their client's share";

    // On the last, stream 1's answer of 1 MiB waits for its client, which
    // never opens that stream's window: a window's worth waits here.
    Connection& c = *conns.back();
    const auto stall = [&c](uint32_t id) {
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kImageInfer)) + frame(DATA, 0, id, prefix(0))));
        c.grpc.answer(int32_t(id), std::string(size_t(1) << 20, 'x'), 0, true);
        c.received();
    };
    stall(1);
    EXPECT_EQ(c.relay.answersHeld(), size_t(MessageRelay::kAnswerWindow));
    // Other calls on the connection, whose streams their client opens, are
    // answered at once.
    ASSERT_TRUE(c.send(frame(WINDOW_UPDATE, 0, 0, u32(1 << 30))));
    for (uint32_t id = 3; id < 3 + 2 * 20; id += 2) {
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kAgentStatus)) +
                           frame(WINDOW_UPDATE, 0, id, u32(1000)) + frame(DATA, END_STREAM, id, prefix(0))));
        c.grpc.answer(int32_t(id), prefix(5) + "hello");
        const auto out = on(c.received(), id);
        ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, DATA, HEADERS}))
            << "stream " << id << " waited behind the stream that does not move, on its client's "
            << conns.size() << "th connection";
    }
    // What waits is what the connection holds of its client's share.
    EXPECT_EQ(answers.taken("127.0.0.1"), c.relay.answersHeld());

    // All but 16 KiB of the share is taken elsewhere: streams that do not
    // move wait here with that much past the first window, no more.
    const uint64_t elsewhere = AnswerShare::kClientBytes - (16 << 10) - answers.taken("127.0.0.1");
    ASSERT_EQ(answers.take("127.0.0.1", elsewhere), elsewhere);
    stall(43);
    stall(45);
    EXPECT_EQ(answers.taken("127.0.0.1"), AnswerShare::kClientBytes);
    EXPECT_LE(c.relay.answersHeld(), c.relay.answerWindow());
    EXPECT_LT(c.relay.answersHeld(), 3 * size_t(MessageRelay::kAnswerWindow));
    // Once that is given back, the connection's next check opens its window.
    answers.give("127.0.0.1", elsewhere);
    c.relay.tick(std::chrono::steady_clock::now());
    c.received();
    EXPECT_EQ(c.relay.answersHeld(), 3 * size_t(MessageRelay::kAnswerWindow));
    // Other clients have shares of their own; a connection that ends gives
    // back what it holds.
    Connection other(budget, calls, inflation, "127.0.0.2", &answers);
    EXPECT_EQ(answers.taken("127.0.0.2"), 0u);
    conns.back().reset();
    EXPECT_EQ(answers.taken("127.0.0.1"), 0u);
}

TEST(MessageRelay, SettingsTakeEffectAsTheRfcSays) {
    // The client lowers its header table to nothing and shuts its windows;
    // its acknowledgement comes before any block or DATA made by them.
    MessageBudget budget(1 << 20);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    Connection c(budget, calls, inflation);
    ASSERT_TRUE(c.send(kPreface + frame(SETTINGS, 0, 0, setting(1, 0) + setting(4, 0))));
    auto out = c.received();
    bool acked = false;
    for (const Frame& f : out) acked = acked || (f.type == SETTINGS && (f.flags & ACK));
    ASSERT_TRUE(acked);
    c.tableSize(0);
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kAgentStatus)) + frame(DATA, END_STREAM, 1, prefix(0))));
    c.grpc.answer(1, prefix(95) + std::string(95, 'a'));
    out = on(c.received(), 1);
    EXPECT_EQ(types(out), std::vector<uint8_t>{HEADERS});
    EXPECT_FALSE(c.hpackFailed);
    // A raised window lets the answer out, after the acknowledgement.
    ASSERT_TRUE(c.send(frame(SETTINGS, 0, 0, setting(4, 1 << 20))));
    out = c.received();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].type, SETTINGS);
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(types(on(out, 1)), (std::vector<uint8_t>{DATA, HEADERS}));
    EXPECT_FALSE(c.hpackFailed);
}

TEST_F(RelayTest, PingsAreAnsweredHereAndGrpcHearsNone) {
    ASSERT_TRUE(c.send(frame(PING, 0, 0, "12345678")));
    const auto out = c.received();
    ASSERT_EQ(types(out), std::vector<uint8_t>{PING});
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[0].payload, "12345678");
}

TEST(MessageRelay, FloodsOfControlFramesAndEmptyFramesEndTheConnection) {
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
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MessageBudget budget(1 << 20);
        CallShare calls(kClientCallThreads, kLongCallsPerClient);
        InflationShare inflation;
        Connection c(budget, calls, inflation);
        c.hello();
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) + frame(DATA, 0, 1, prefix(0))));
        const size_t before = c.grpc.calls[1].data.size();
        std::string bytes;
        for (int i = 0; i < k.count; ++i) bytes += k.one;
        ASSERT_TRUE(c.send(bytes));
        EXPECT_TRUE(c.relay.goneAway());
        const auto out = c.received();
        ASSERT_NE(goawayOf(out), nullptr);
        EXPECT_NE(goawayOf(out)->payload.find(k.reason), std::string::npos);
        EXPECT_EQ(c.grpc.calls[1].data.size(), before);
    }
}

TEST(MessageRelay, OneClientHasAtMostItsShareOfCallsInGrpc) {
    MessageBudget budget(1 << 20);
    CallShare calls(2, 2);
    InflationShare inflation;
    auto open = [&](Connection& c, uint32_t id) {
        EXPECT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, requestBlock(kImageInfer))));
        std::string message;
        for (const Frame& f : on(c.received(), id)) {
            if (f.type == HEADERS) message = f.fields["grpc-message"];
        }
        return message;
    };
    // Two connections of one client, one of a client in the same IPv6 /64,
    // one of another client.
    Connection a(budget, calls, inflation, "2001:db8:0:1::a");
    Connection a2(budget, calls, inflation, "2001:db8:0:1::b");
    Connection b(budget, calls, inflation, "10.0.0.2");
    for (Connection* c : {&a, &a2, &b}) c->hello();
    EXPECT_EQ(open(a, 1), "");
    EXPECT_EQ(open(a, 3), "");
    // Their handlers run.
    for (const int32_t id : {1, 3}) ASSERT_TRUE(a.shares.handlerBegan(tokenOf(a.grpc.calls[id])));
    EXPECT_NE(open(a2, 1).find("This client has 2 calls in progress, its most"), std::string::npos);
    EXPECT_EQ(open(b, 1), "");
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 2);
    // gRPC ends one of them: the client may make another call.
    a.grpc.reset(1, NGHTTP2_NO_ERROR);
    a.received();
    EXPECT_EQ(open(a2, 3), "");
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 2);
    // The connections end: gRPC cancels their calls. Those whose handlers
    // run count until those end; the one no handler runs (a2's) at once.
    a.relay.releaseAll();
    a2.relay.releaseAll();
    b.relay.releaseAll();
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 1);
    EXPECT_EQ(calls.heldBy("10.0.0.2"), 0);
    a.shares.handlerEnded(tokenOf(a.grpc.calls[3]));
    EXPECT_EQ(calls.heldBy("2001:db8:0:1::/64"), 0);
}

TEST(MessageRelay, GrpcsGoawayRefusesTheCallsItDidNotTake) {
    // gRPC 1.51's GOAWAY of an idle connection says INTERNAL_ERROR: it ends
    // no call gRPC took, whatever its code.
    for (const uint32_t code : {uint32_t(NGHTTP2_NO_ERROR), uint32_t(NGHTTP2_INTERNAL_ERROR)}) {
        SCOPED_TRACE(code);
        MessageBudget budget(1 << 20);
        CallShare calls(kClientCallThreads, kLongCallsPerClient);
        InflationShare inflation;
        Connection c(budget, calls, inflation);
        c.hello();
        // An ImageInfer call gRPC has, and a unary one held back for its message.
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                           frame(HEADERS, END_HEADERS, 3, requestBlock(kAgentStatus))));
        c.grpc.goaway(1, code);
        auto out = c.received();
        ASSERT_NE(goawayOf(out), nullptr);
        EXPECT_EQ(codeOf(*goawayOf(out)), code);
        ASSERT_EQ(types(on(out, 3)), std::vector<uint8_t>{RST_STREAM});
        EXPECT_EQ(codeOf(on(out, 3)[0]), uint32_t(NGHTTP2_REFUSED_STREAM));
        EXPECT_TRUE(on(out, 1).empty());
        EXPECT_FALSE(c.relay.finished());
        // The call gRPC has is answered (and its client, which has not
        // ended its side, told to stop sending), then gRPC closes its side:
        // the connection is done.
        c.grpc.answer(1, prefix(0));
        out = on(c.received(), 1);
        ASSERT_EQ(types(out), (std::vector<uint8_t>{HEADERS, DATA, HEADERS, RST_STREAM}));
        EXPECT_EQ(codeOf(out[3]), uint32_t(NGHTTP2_NO_ERROR));
        c.relay.grpcClosed();
        c.received();
        EXPECT_TRUE(c.relay.finished());
    }
}

// A call counts from its hand-over until gRPC ends it, or, cancelled by the
// gate, while a handler of it runs; a handler that begins for a call the
// gate cancelled (or gRPC ended) is told not to run. Long calls take at most
// their share of a client's calls, so that its short calls find one.
TEST(CallShare, ACallCountsWhileAThreadMayHoldIt) {
    CallShare calls(3, 2);
    std::string reason;
    ASSERT_TRUE(calls.take(1, "10.0.0.1", true, reason));
    ASSERT_TRUE(calls.take(2, "10.0.0.1", true, reason));
    EXPECT_FALSE(calls.take(3, "10.0.0.1", true, reason)) << "a long call past the client's share of them";
    EXPECT_NE(reason.find("This client runs 2 long calls"), std::string::npos) << reason;
    ASSERT_TRUE(calls.take(3, "10.0.0.1", false, reason)) << "a short call refused for the client's long calls";
    EXPECT_FALSE(calls.take(4, "10.0.0.1", false, reason));
    EXPECT_NE(reason.find("This client has 3 calls in progress"), std::string::npos) << reason;
    EXPECT_TRUE(calls.take(4, "10.0.0.2", true, reason)) << "another client";
    // Call 1's handler runs and it is cancelled: it counts until the
    // handler ends. Call 2 is cancelled before any handler runs: it counts
    // no more, and a handler that begins for it later does not run.
    ASSERT_TRUE(calls.handlerBegan(1));
    EXPECT_TRUE(calls.cancel(1));
    EXPECT_FALSE(calls.cancel(2));
    EXPECT_EQ(calls.heldBy("10.0.0.1"), 2);
    EXPECT_EQ(calls.longHeldBy("10.0.0.1"), 1);
    EXPECT_FALSE(calls.handlerBegan(2));
    EXPECT_FALSE(calls.handlerEnded(2));
    EXPECT_TRUE(calls.handlerEnded(1));
    EXPECT_EQ(calls.heldBy("10.0.0.1"), 1);
    // Call 3 ends as calls do: its handler returns, then gRPC ends it.
    ASSERT_TRUE(calls.handlerBegan(3));
    EXPECT_FALSE(calls.handlerEnded(3));
    EXPECT_EQ(calls.heldBy("10.0.0.1"), 1);
    calls.give(3);
    EXPECT_EQ(calls.heldBy("10.0.0.1"), 0);
    // A call gRPC ends before a handler begins (gRPC's own deadline) runs
    // none; a call that did not come through the gate always runs.
    calls.give(4);
    EXPECT_FALSE(calls.handlerBegan(4));
    EXPECT_EQ(calls.heldBy("10.0.0.2"), 0);
    EXPECT_TRUE(calls.handlerBegan(0));
}

// All that zlib can expand of `bytes` (a gzip stream, whole or cut short).
uint64_t inflatedLength(const std::string& bytes) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    std::vector<Bytef> out(size_t(1) << 20);
    uint64_t total = 0;
    for (int rc = Z_OK; rc == Z_OK;) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
        if (z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return total;
}

// zlib reads bytes into a buffer of bits of its own, and a step whose
// output fills the gate's scratch buffer may leave there what the last
// bytes fed encode (long matches: a byte of zeros' gzip is a kilobyte):
// it is expanded all the same, whatever the pieces a message comes in and
// wherever it ends (gRPC expands a message cut short as far as it goes
// before refusing it), so that all of it is counted after its last byte,
// and one that passes its bound only in that held tail is refused.
TEST(MessageExpansion, ExpandsWhatZlibHoldsAfterTheLastByteInPiecesOfAnySize) {
    const std::string whole = gzipOfZeros(size_t(1) << 20);
    const auto expand = [](const std::string& body, size_t piece, uint64_t most) {
        InflationShare share;
        ParseCost cost;
        cost.start(nullptr, UINT64_MAX);
        MessageExpansion expansion("gzip");
        for (size_t at = 0; at < body.size(); at += piece) {
            bool starved = false;
            const uint64_t expanded = expansion.feed(reinterpret_cast<const uint8_t*>(body.data()) + at,
                                                     std::min(piece, body.size() - at), most, share, "10.0.0.1",
                                                     starved, cost);
            EXPECT_FALSE(starved);
            if (expanded > most) break;
        }
        return expansion.expanded();
    };
    // Cut anywhere, some end where a step has just filled the scratch buffer.
    for (size_t cut = whole.size() / 2; cut < whole.size() / 2 + 48; ++cut) {
        const std::string body = whole.substr(0, cut);
        const uint64_t total = inflatedLength(body);
        for (const size_t piece : {size_t(1), size_t(100), body.size()}) {
            SCOPED_TRACE("the first " + std::to_string(cut) + " bytes, in pieces of " + std::to_string(piece));
            EXPECT_EQ(expand(body, piece, UINT64_MAX), total) << "what zlib held after the last byte was not expanded";
            EXPECT_GT(expand(body, piece, total - 1), total - 1)
                << "a message past its bound only in what zlib held after its last byte was not found to be";
        }
    }
    EXPECT_EQ(expand(whole, 3, UINT64_MAX), uint64_t(1) << 20);
}

TEST(InflationShare, EachClientExpandsItsBurstThenAtItsRate) {
    using Clock = InflationShare::Clock;
    const Clock::time_point t0 = Clock::now();
    InflationShare share;
    EXPECT_TRUE(share.take("10.0.0.1", InflationShare::kBurstBytes, t0));
    EXPECT_FALSE(share.take("10.0.0.1", 1, t0));
    EXPECT_TRUE(share.take("10.0.0.2", 1 << 20, t0));  // another client's own
    // A second later, a second's worth is back.
    EXPECT_TRUE(share.take("10.0.0.1", InflationShare::kBytesPerSecond, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(share.take("10.0.0.1", 1 << 20, t0 + std::chrono::seconds(1)));
    share.give("10.0.0.1", 1 << 20);
    EXPECT_TRUE(share.take("10.0.0.1", 1 << 20, t0 + std::chrono::seconds(1)));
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
    for (const auto& k : cases) {
        EXPECT_EQ(clientKey(k.address), k.key) << k.address;
        // A token the auth service never found valid changes nothing.
        EXPECT_EQ(clientKey(k.address, "made-up"), k.key) << k.address;
    }
}

}  // namespace

// A call's buffer of request or answer bytes is appended to while it is
// taken from and may never empty (a long call whose reader lags a little):
// what has been taken is dropped, so it holds about what waits in it.
TEST(RelayCall, ABufferThatNeverEmptiesHoldsAboutWhatWaitsInIt) {
    std::string buf;
    size_t off = 0;
    for (int i = 0; i < 1000; ++i) {
        buf.append(16384, 'x');
        off += 16000;
        RelayCall::dropTaken(buf, off);
    }
    EXPECT_EQ(buf.size() - off, 1000u * 384);
    EXPECT_LE(buf.size(), 2u * 1000 * 384 + (64 << 10));
    off = buf.size();
    RelayCall::dropTaken(buf, off);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(off, 0u);
}

// The gate's relay thread shares its turns by client: a client with four
// connections, each with as much work waiting as another client's one
// (a compressed message that takes a turn for each 2 KiB, kExpandedPerTurn
// expanded), gets its work done on all four at a quarter of that one's
// pace each. Each client and gRPC's end of each connection are socket pairs
// this test holds; what the gate hands on toward gRPC is what has had its
// turns.
TEST(MessageGate, TurnsAreSharedByClientNotByConnection) {
    MessageGate gate(uint64_t(8) << 30, 60000);
    std::string fault;
    ASSERT_TRUE(gate.start(fault)) << fault;
    // Compressed messages of 1 MiB each: what each connection had expanded
    // is what it has handed on.
    const std::string one = gzipOfZeros(size_t(1) << 20);
    std::string messages;
    for (int i = 0; i < 48; ++i) messages += prefix(uint32_t(one.size()), true) + one;
    const std::string bytes = kPreface + frame(SETTINGS, 0, 0, "") + frame(SETTINGS, ACK, 0, "") +
                              frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer, literal("grpc-encoding", "gzip"))) +
                              dataFrames(1, messages, false);
    const size_t goal = size_t(24) << 20;
    // gRPC's side: its preface and every window open.
    const std::string grpcHello = frame(SETTINGS, 0, 0, setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) +
                                  frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535));
    struct Link {
        std::string host;
        int client = -1;  // the client's end
        int grpc = -1;    // gRPC's end
        size_t handed = 0;
    };
    // The client of one connection first, so that none of the other's has a
    // turn before it is there.
    std::vector<Link> links = {{"10.0.0.2"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}};
    for (Link& l : links) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        l.client = pair[0];
        // All of it waits before the gate reads any (a socket pair holds it).
        ASSERT_EQ(::send(l.client, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        ASSERT_EQ(::fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
        l.grpc = gate.relay(pair[1], l.host, fault);
        ASSERT_GE(l.grpc, 0) << fault;
        ASSERT_EQ(::send(l.grpc, grpcHello.data(), grpcHello.size(), MSG_NOSIGNAL), ssize_t(grpcHello.size()));
    }
    Link& other = links.front();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<char> buf(1 << 20);
    while (other.handed < goal && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const Link& l : links) fds.push_back({l.grpc, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < links.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const ssize_t n = ::recv(links[i].grpc, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) links[i].handed += size_t(n);
        }
    }
    ASSERT_GE(other.handed, goal) << "the gate did not hand on one client's messages";
    size_t many = 0;
    for (size_t i = 1; i < links.size(); ++i) many += links[i].handed;
    EXPECT_LT(many, 2 * other.handed) << "a client's four connections had " << many
                                      << " bytes handed on while another client's one had " << other.handed
                                      << ": turns went by connection, not by client";
    for (size_t i = 1; i < links.size(); ++i) {
        EXPECT_GT(links[i].handed, size_t(1) << 20) << "a connection of the client with four had hardly a turn";
    }
    for (const Link& l : links) {
        ::close(l.client);
        ::close(l.grpc);
    }
}

// The order of turns, as the gate's loop takes them: client A's three
// connections and client B's one keep sending. After every other turn of
// its own a connection still has bytes (it waits again at once); after the
// others it has none, and new bytes are read in the next round, while
// others of its client may wait. A's connections take their turns one
// after another, none a second while another waits, and B has a turn in
// every round.
TEST(ClientTurns, NoConnectionTakesASecondTurnWhileAnotherOfItsClientWaits) {
    ClientTurns turns;
    std::vector<uint64_t> order;  // A's connections, as they take their turns
    int bTurns = 0;
    std::map<uint64_t, bool> waits = {{1, false}, {2, false}, {3, false}, {4, false}};
    std::map<uint64_t, int> taken;
    auto clientOf = [](uint64_t id) { return std::string(id == 4 ? "B" : "A"); };
    auto turn = [&](uint64_t id) {
        if (id == 4) {
            ++bTurns;
        } else {
            order.push_back(id);
        }
        waits[id] = ++taken[id] % 2 == 0;
        if (waits[id]) turns.wait(clientOf(id), id);
    };
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        turns.beginRound();
        // Reads in this round: every connection not waiting has new bytes,
        // in a changing order.
        const std::vector<uint64_t> reads = round % 2 ? std::vector<uint64_t>{3, 4, 1, 2} : std::vector<uint64_t>{1, 2, 4, 3};
        for (const uint64_t id : reads) {
            if (waits[id]) continue;
            if (turns.mayWork(clientOf(id))) {
                turn(id);
            } else {
                turns.wait(clientOf(id), id);
                waits[id] = true;
            }
        }
        for (const uint64_t id : turns.due()) {
            waits[id] = false;
            turn(id);
        }
    }
    ASSERT_GE(order.size(), size_t(kRounds - 1));
    for (size_t i = 0; i + 3 <= order.size(); ++i) {
        const std::set<uint64_t> three(order.begin() + long(i), order.begin() + long(i) + 3);
        ASSERT_EQ(three.size(), 3u) << "turn " << i << " of client A: a connection took a second turn while another "
                                    << "of its client waited (its turns: " << ::testing::PrintToString(order) << ")";
    }
    EXPECT_GE(bTurns, kRounds - 1) << "client B lost turns to client A's connections";
}

// A client's connections take their turns in order: one whose new bytes
// arrive while others of its client wait for their turns waits behind
// them, and never takes a second turn before each of them has had one. Three
// connections of one client each keep sending a large plain message (a
// thread a connection keeps its socket full), so each always has new bytes
// to read after its turn; gRPC's ends (socket pairs this test reads, which
// give the gate windows as large as HTTP/2 allows) show what each turn
// handed on. Every connection must move at about the pace of the others.
TEST(MessageGate, AClientsConnectionsTakeTheirTurnsInOrder) {
    MessageGate gate(uint64_t(8) << 30, 60000);
    std::string fault;
    ASSERT_TRUE(gate.start(fault)) << fault;
    // gRPC's side: its preface and every window open.
    const std::string grpcHello = frame(SETTINGS, 0, 0, setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) +
                                  frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535));
    // One id of nearly 250 MiB: its bytes are characters, walked at once.
    std::string message = "\x0a";
    for (uint32_t length = (uint32_t(250) << 20) - 5; length != 0; length >>= 7) {
        message.push_back(char((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    }
    const std::string head = kPreface + frame(SETTINGS, 0, 0, "") + frame(SETTINGS, ACK, 0, "") +
                             frame(HEADERS, END_HEADERS, 1, requestBlock(kImageInfer)) +
                             frame(DATA, 0, 1, prefix(uint32_t(250) << 20) + message);
    const std::string piece = frame(DATA, 0, 1, std::string(16384, 'x'));
    constexpr int kLinks = 3;
    struct Link {
        int client = -1;
        int grpc = -1;
        size_t handed = 0;
        std::thread writer;
    };
    std::vector<Link> links(kLinks);
    std::atomic<bool> stop{false};
    for (Link& l : links) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        l.client = pair[0];
        // Room for many turns' bytes, so that a connection has new bytes
        // whenever the gate would read (as far as the system allows).
        const int room = 4 << 20;
        if (::setsockopt(l.client, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
            ::setsockopt(l.client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        }
        ASSERT_EQ(::fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
        l.grpc = gate.relay(pair[1], "10.0.0.1", fault);
        ASSERT_GE(l.grpc, 0) << fault;
        ASSERT_EQ(::send(l.grpc, grpcHello.data(), grpcHello.size(), MSG_NOSIGNAL), ssize_t(grpcHello.size()));
    }
    for (Link& l : links) {
        l.writer = std::thread([&l, &head, &piece, &stop]() {
            std::string out = head;
            // 200 MiB at most (the message is 250 MiB).
            for (int n = 0; n < 12800 && !stop.load(); ++n) {
                out += piece;
                for (size_t at = 0; at < out.size() && !stop.load();) {
                    pollfd p{l.client, POLLOUT, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    const ssize_t sent = ::send(l.client, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0 && errno != EAGAIN) return;
                    if (sent > 0) at += size_t(sent);
                }
                out.clear();
            }
        });
    }
    // Until 24 MiB have been handed on (what the client sends is 4 MiB
    // ahead of it on each at most: the stream's window).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<char> buf(1 << 20);
    size_t all = 0;
    while (all < (size_t(24) << 20) && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const Link& l : links) fds.push_back({l.grpc, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < links.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const ssize_t n = ::recv(links[i].grpc, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                links[i].handed += size_t(n);
                all += size_t(n);
            }
        }
    }
    stop.store(true);
    for (Link& l : links) {
        // (Its writer ends once it sees the stop, or its socket closes.)
        ::shutdown(l.client, SHUT_RDWR);
        l.writer.join();
    }
    ASSERT_GE(all, size_t(24) << 20) << "the gate did not hand on the client's messages";
    for (int i = 0; i < kLinks; ++i) {
        EXPECT_GT(links[i].handed, all / kLinks / 2)
            << "connection " << i << " had " << links[i].handed << " of the " << all
            << " bytes handed on: a connection whose new bytes kept coming took turns ahead of its client's others";
    }
    for (const Link& l : links) {
        ::close(l.client);
        ::close(l.grpc);
    }
}

// Lines a client can cause that only a fault of the agent's side makes (a
// connection whose sockets epoll cannot watch, gRPC's side speaking no
// HTTP/2) are bounded as every such line is: one client's first few each
// interval, the rest counted.
TEST(MessageGate, ItsLinesOfConnectionsItCannotRelayOrReadAreBounded) {
    const auto count = [](const sorv_test::LogCapture& log, const std::string& text) {
        int n = 0;
        for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    sorv_test::LogCapture log;
    {
        MessageGate gate(uint64_t(1) << 30, 60000);
        std::string fault;
        ASSERT_TRUE(gate.start(fault)) << fault;
        // A client's socket that epoll refuses (a file).
        for (int i = 0; i < 30; ++i) {
            const int file = ::memfd_create("not-a-socket", MFD_CLOEXEC);
            ASSERT_GE(file, 0);
            const int grpc = gate.relay(file, "10.0.0.7", fault);
            ASSERT_GE(grpc, 0) << fault;
            ::close(grpc);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gate.connections() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(gate.connections(), 0);
    }
    EXPECT_GE(count(log, "A connection cannot be relayed"), 1) << log.text();
    EXPECT_LE(count(log, "A connection cannot be relayed"), sorv::RepeatedLog::kFullLines)
        << "one client's connections that cannot be relayed are each logged: " << log.text();
    // gRPC's side of a connection that nghttp2 gives up on (more PINGs at
    // once than it queues acknowledgements for).
    MessageBudget budget(uint64_t(1) << 30);
    CallShare calls(kClientCallThreads, kLongCallsPerClient);
    InflationShare inflation;
    std::string pings;
    for (int i = 0; i < 1100; ++i) pings += frame(PING, 0, 0, std::string(8, 'p'));
    for (int i = 0; i < 30; ++i) {
        Connection c(budget, calls, inflation, "10.0.0.8");
        c.hello();
        c.relay.fromGrpc(reinterpret_cast<const uint8_t*>(pings.data()), pings.size());
        EXPECT_TRUE(c.relay.finished());
    }
    EXPECT_GE(count(log, "The gRPC server's side of the connection from 10.0.0.8 cannot be read"), 1) << log.text();
    EXPECT_LE(count(log, "The gRPC server's side of the connection from 10.0.0.8 cannot be read"),
              sorv::RepeatedLog::kFullLines)
        << "connections whose gRPC side cannot be read are each logged: " << log.text();
}
