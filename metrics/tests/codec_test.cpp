// The device-option byte codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceMetricsIF.h"

using sorv::deviceOptionCopyFromBuf;
using sorv::deviceOptionSaveToBuf;
using Bytes = std::vector<uint8_t>;

TEST(OptionCodec, SavesStringsOfAnyLengthWithOneZeroByte) {
    // Lengths 4095, 4096 and 10000 lie on both sides of 4096. Length 3 uses "abc", so the content
    // is not one repeated byte.
    for (size_t len : {0u, 3u, 4095u, 4096u, 10000u}) {
        std::string text(len, 'x');
        if (len == 3) text = "abc";
        // The starting bytes and count 7 show that saving replaces both: one item and exactly len
        // + 1 bytes.
        Bytes data{9, 9};
        uint64_t count = 7;
        deviceOptionSaveToBuf(text, data, count);
        EXPECT_EQ(count, 1u);
        ASSERT_EQ(data.size(), len + 1) << len;
        EXPECT_EQ(data.back(), 0);
        EXPECT_EQ(std::string(data.begin(), data.end() - 1), text) << len;
        std::string back = "old";
        deviceOptionCopyFromBuf(data, count, back);
        EXPECT_EQ(back, text);
    }
    Bytes data;
    uint64_t count = 0;
    deviceOptionSaveToBuf(std::string("abc"), data, count);
    // Exact bytes for "abc": the three letters, then one zero.
    EXPECT_EQ(data, (Bytes{0x61, 0x62, 0x63, 0x00}));
}

TEST(OptionCodec, ReadsStringsUpToTheirZeroByteAndNeverPastTheBuffer) {
    const Bytes two{0x61, 0x00, 0x62, 0x63, 0x00};
    std::vector<std::string> list{"stale"};
    // Two strings in five bytes replace the list's old contents; read into a single string, only
    // the first is taken.
    deviceOptionCopyFromBuf(two, 2, list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
    std::string single;
    deviceOptionCopyFromBuf(two, 2, single);
    EXPECT_EQ(single, "a");

    // More strings announced than present, and a last string without its zero.
    const Bytes unterminated{0x61, 0x00, 0x62, 0x63};
    // Count 5 yields only the two strings present, and "bc" is read up to the buffer's end.
    deviceOptionCopyFromBuf(unterminated, 5, list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
    deviceOptionCopyFromBuf(Bytes{0x7a, 0x7a}, 1, single);
    EXPECT_EQ(single, "zz");
}

TEST(OptionCodec, ReadsNumberListsByItemWidth) {
    const Bytes data{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<int32_t> ints;
    // Low byte first: 01 00 00 00 is 1, and FF FF FF FF is -1 as int32 or 4294967295 as uint32.
    deviceOptionCopyFromBuf(data, 2, ints);
    EXPECT_EQ(ints, (std::vector<int32_t>{1, -1}));
    std::vector<uint32_t> uints;
    deviceOptionCopyFromBuf(data, 2, uints);
    EXPECT_EQ(uints, (std::vector<uint32_t>{1u, 4294967295u}));

    // The count is clamped to the whole items the bytes hold.
    deviceOptionCopyFromBuf(data, 9, ints);
    EXPECT_EQ(ints.size(), 2u);
    std::vector<uint64_t> wide{5};
    // Twelve zero bytes hold one whole uint64, so count 2 yields one item.
    deviceOptionCopyFromBuf(Bytes(12, 0), 2, wide);
    EXPECT_EQ(wide.size(), 1u);

    // Count 0 empties the list.
    deviceOptionCopyFromBuf(data, 0, ints);
    EXPECT_TRUE(ints.empty());
}

TEST(OptionCodec, EmptyOrShortBuffersLeaveTheOutputAsItWas) {
    int32_t value = 42;
    deviceOptionCopyFromBuf(Bytes{}, 1, value);
    EXPECT_EQ(value, 42);
    // A single number needs its full width.
    deviceOptionCopyFromBuf(Bytes{1, 2, 3}, 1, value);
    EXPECT_EQ(value, 42);
    double d = 1.5;
    // Four bytes cannot hold a double either, so d keeps 1.5.
    deviceOptionCopyFromBuf(Bytes(4, 0), 1, d);
    EXPECT_EQ(d, 1.5);

    std::vector<float> list{1.0f};
    deviceOptionCopyFromBuf(Bytes{}, 3, list);
    EXPECT_EQ(list, std::vector<float>{1.0f});
    std::string text = "keep";
    deviceOptionCopyFromBuf(Bytes{}, 1, text);
    EXPECT_EQ(text, "keep");

    float f = 0;
    const float pi = 3.25f;
    Bytes raw(4);
    std::memcpy(raw.data(), &pi, 4);
    // Four bytes with the bit pattern of 3.25 decode to it exactly.
    deviceOptionCopyFromBuf(raw, 1, f);
    EXPECT_EQ(f, pi);
}
