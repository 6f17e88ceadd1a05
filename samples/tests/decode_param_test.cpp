// The decode sample's execute parameter on its own: the packet queue and its
// reads, the frame-number queue, the picture functions and the callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "TestExecuteParam.h"

using decode_sample::TestExecuteParam;

namespace {

// A packet of the test: its bytes, and how often it was given back.
struct FakePacket {
    std::vector<uint8_t> bytes;
    int released = 0;
};

void* retrievePacket(void* packet, int& len, void* user) {
    auto* p = static_cast<FakePacket*>(packet);
    ++*static_cast<int*>(user);
    len = static_cast<int>(p->bytes.size());
    return p->bytes.data();
}

void releasePacket(void* packet, void*) { ++static_cast<FakePacket*>(packet)->released; }

std::unique_ptr<TestExecuteParam> makeParam(std::vector<decode_sample::DecodeFrameCallbackFn> callbacks = {}) {
    return std::make_unique<TestExecuteParam>(sorv::DEVICE_CPU, "clip.mp4", false, std::move(callbacks),
                                              std::vector<void*>{nullptr}, std::vector<sorv::DecOutput>{});
}

}  // namespace

// A packet larger than the caller's buffer reports its size and stays first;
// read again with room, it is copied, given back and removed, and the next
// packet follows. Other names are not answered.
TEST(DecodeSampleParam, PacketReadsReportTheSizeOfTooLargePacketsAndKeepThemFirst) {
    auto param = makeParam();
    int retrieves = 0;
    FakePacket big{std::vector<uint8_t>(100, 0xab)}, small{{1, 2, 3}};
    void* packets[] = {&big, &small};
    param->receivePacket(packets, retrievePacket, releasePacket, &retrieves, 2);

    std::string key = "packet";
    std::vector<uint8_t> buf(200, 0);
    int len = 10;
    EXPECT_EQ(param->readInputBuffer(key, len, buf.data()), nullptr);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(big.released, 0);
    len = 10;
    EXPECT_EQ(param->readInputBuffer(key, len, nullptr), nullptr);  // no buffer at all: the same answer
    EXPECT_EQ(len, 100);

    len = static_cast<int>(buf.size());
    EXPECT_EQ(param->readInputBuffer(key, len, buf.data()), buf.data());
    EXPECT_EQ(len, 100);
    EXPECT_EQ(buf[99], 0xab);
    EXPECT_EQ(big.released, 1);

    std::string input = "input_packet";  // any name containing "packet"
    len = static_cast<int>(buf.size());
    EXPECT_EQ(param->readInputBuffer(input, len, buf.data()), buf.data());
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(small.released, 1);
    EXPECT_EQ(retrieves, 4);

    std::string other = "surface";
    EXPECT_EQ(param->readInputBuffer(other, len, buf.data()), nullptr);
}

// A null packet answers null and stays queued; packets still queued when
// the parameter goes are given back.
TEST(DecodeSampleParam, NullPacketsStayAndQueuedPacketsAreReleasedAtTheEnd) {
    FakePacket left{{9}};
    int retrieves = 0;
    {
        auto param = makeParam();
        void* packets[] = {nullptr};
        param->receivePacket(packets, retrievePacket, releasePacket, &retrieves, 1);
        std::string key = "packet";
        int len = 16;
        uint8_t buf[16];
        EXPECT_EQ(param->readInputBuffer(key, len, buf), nullptr);
        EXPECT_EQ(param->readInputBuffer(key, len, buf), nullptr);
        void* more[] = {&left};
        param->receivePacket(more, retrievePacket, releasePacket, &retrieves, 1);
    }
    EXPECT_EQ(left.released, 1);
    EXPECT_EQ(retrieves, 0);
}

// A read blocks until another thread queues what it waits for, each queue on
// its own condition: a frame number does not wake a packet reader.
TEST(DecodeSampleParam, ReadsWaitForTheirOwnQueue) {
    auto param = makeParam();
    std::atomic<bool> gotPacket{false};
    FakePacket pkt{{7, 7}};
    int retrieves = 0;
    std::thread reader([&] {
        std::string key = "packet";
        uint8_t buf[8];
        int len = 8;
        if (param->readInputBuffer(key, len, buf) == buf && len == 2) gotPacket = true;
    });
    const int number = 5;
    param->receiveFrameNo(&number, 1);
    std::string frameKey = "frame_number";
    int len = 0;
    EXPECT_EQ(param->readInputBuffer(frameKey, len, nullptr), nullptr);
    EXPECT_EQ(param->m_iFrame, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gotPacket);
    void* packets[] = {&pkt};
    param->receivePacket(packets, retrievePacket, releasePacket, &retrieves, 1);
    reader.join();
    EXPECT_TRUE(gotPacket);
}

// The picture functions go through the parameter's retrieve and release
// functions; without a parameter, or without functions, retrieve gives null
// and release does nothing. A finished frame reaches every callback with its
// pictures and these functions, and the skipped count of the end is kept.
TEST(DecodeSampleParam, PictureFunctionsAndCallbacksUseTheParametersFunctions) {
    static int calls;
    static int released;
    static int pictures;
    calls = released = pictures = 0;
    auto param = makeParam({[](int frame, void** surfaces, int count, decode_sample::RetrieveData retrieve,
                               decode_sample::ReleaseData release, void* p, void*) {
        ++calls;
        pictures += count;
        if (count == 0) return;  // the end of the stream carries no picture
        int len = 0;
        EXPECT_NE(retrieve(surfaces[0], len, p), nullptr);
        EXPECT_EQ(len, 64);
    }});
    uint8_t pixels[64] = {0};
    sorv::ExecuteBuffer picture(pixels, 64);
    int len = 0;
    EXPECT_EQ(TestExecuteParam::retrieveData(&picture, len, param.get()), nullptr);  // no functions yet
    TestExecuteParam::releaseData(&picture, nullptr);
    param->m_fnRetrieve = [](void* surface, int& pitch) {
        pitch = 64;
        return static_cast<sorv::ExecuteBuffer*>(surface)->m_buf;
    };
    param->m_fnRelease = [](void*) { ++released; };
    EXPECT_EQ(TestExecuteParam::retrieveData(&picture, len, param.get()), pixels);
    EXPECT_EQ(len, 64);
    EXPECT_EQ(TestExecuteParam::retrieveData(&picture, len, nullptr), nullptr);
    TestExecuteParam::releaseData(&picture, param.get());
    EXPECT_EQ(released, 1);

    std::string name = "dec_output_16x1";
    param->writeOutputBuffer(name, sorv::makeOwnedCopy(pixels, 64), 0, 0);
    param->onFinish(0, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pictures, 1);
    EXPECT_EQ(released, 2);

    const int32_t skipped = 3;
    std::string skippedKey = "skipped", eos = "eos";
    param->writeOutputBuffer(skippedKey, sorv::makeOwnedCopy(&skipped, 4), 1, 0);
    param->writeOutputBuffer(eos, nullptr, 1, 0);
    param->onFinish(1, 0);
    EXPECT_EQ(param->skipped(), 3);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pictures, 1);
}
