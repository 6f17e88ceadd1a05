// The VPU manager: placement over devices, device positions, cached values.
#include <gtest/gtest.h>

#include "movidius/rm_movi.h"
#include "rm_fixture.h"

using namespace rm_fixture;

namespace {

// Each string is stored followed by a NUL byte, and the item count is the number of strings.
sorv::DeviceOption stringsOption(const char* name, const std::vector<std::string>& items) {
    sorv::DeviceOption o;
    o.m_strType = name;
    o.m_eDataType = sorv::OPT_TYPE_ARRAY_STRING;
    for (const auto& s : items) {
        o.m_vData.insert(o.m_vData.end(), s.begin(), s.end());
        o.m_vData.push_back(0);
    }
    o.m_iDataItem = items.size();
    return o;
}

}  // namespace

TEST(MoviResMgr, SpreadsWorkOverTheDevices) {
    auto rm = load(sorv::DEVICE_VPU_MOVI, 2);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->getType(), sorv::DEVICE_VPU_MOVI);
    void* first = rm->requestResource(3, nullptr, 0);
    // The first two requests go to devices 0 and 1 as handles 1 and 2. The freed slot on device 0
    // is then handed out again.
    EXPECT_EQ(value(first), 1);
    EXPECT_EQ(value(rm->requestResource(3, nullptr, 0)), 2);
    rm->releaseResource(first, 3, 0);
    EXPECT_EQ(value(rm->requestResource(3, nullptr, 0)), 1);
    // Payload 5 is the second payload kind, so its handle has kind 1 in the bits from 24 up.
    // Devices 0 and 1 tie at one request each, so it goes to device 0.
    EXPECT_EQ(value(rm->requestResource(5, nullptr, 0)) >> 24, 1);  // second payload kind
    // Handle 65537 names device 0, slot 1; payload 3 has only slot 0 there.
    EXPECT_EQ(value(rm->requestResource(3, handle(65537), 0)), packed(0, 1, 0));
    std::string text;
    rm->getPerfDescription(text);
    // Device 0 holds payload 3 slot 0, payload 5, and payload 3 slot 1, giving 3. Device 1 holds
    // one request.
    EXPECT_EQ(text, "Movidius[2]  3 :  1 :");

    const int acc = rm->getAccPayload(0);
    // A mask of 0 disables every device, so the next request is refused and charges nothing.
    rm->setEnabledMask(0);
    EXPECT_EQ(rm->requestResource(7, nullptr, 0), nullptr);
    EXPECT_EQ(rm->getAccPayload(0), acc);  // no handle, no charge
    EXPECT_EQ(rm->requestResource(3, handle(packed(5, 0, 0)), 0), nullptr);  // no device 5

    // Zero devices still gives a manager, and its description carries no per-device part.
    auto none = load(sorv::DEVICE_VPU_MOVI, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->requestResource(3, nullptr, 0), nullptr);
    text.clear();
    none->getPerfDescription(text);
    EXPECT_EQ(text, "Movidius[0]");
}

TEST(MoviResMgr, ReportedTagsMapDevicesToListPositions) {
    auto rm = load(sorv::DEVICE_VPU_MOVI, 2);
    auto movi = std::dynamic_pointer_cast<sorv::MoviResMgr>(rm);
    ASSERT_NE(movi, nullptr);
    sorv::DeviceOption o;
    ASSERT_TRUE(rm->getOption("tag_d_o", 1, o));
    // The fixture reports device 1's tag as "myriadX_1" followed by a NUL byte.
    EXPECT_EQ(o.m_vData, (std::vector<uint8_t>{'m', 'y', 'r', 'i', 'a', 'd', 'X', '_', '1', 0}));

    const std::vector<sorv::DeviceOption> sample{
        stringsOption("tag_d_o", {"myriadX_1", "myriadX_0"}),
        floatOption("t_d_o", sorv::OPT_TYPE_ARRAY_FLOAT32, {41.0f, 52.0f}),
        int32Option("used_m_d_o", sorv::OPT_TYPE_ARRAY_INT32, {100, 200})};
    movi->updateOption(sample, 0);  // only -1 is acted on
    ASSERT_TRUE(rm->getOption("t_d_o", 0, o));
    EXPECT_EQ(valueOf<float>(o), 0.0f);
    // Values are matched to devices by tag, not by position. "myriadX_0" is second in the sample,
    // so device 0 reads t_d_o 52, and device 1, tagged "myriadX_1", reads used_m_d_o 100.
    movi->updateOption(sample, -1);
    ASSERT_TRUE(rm->getOption("t_d_o", 0, o));
    EXPECT_EQ(valueOf<float>(o), 52.0f);
    ASSERT_TRUE(rm->getOption("used_m_d_o", 1, o));
    EXPECT_EQ(valueOf<uint32_t>(o), 100u);
    ASSERT_TRUE(rm->getOption("total_m_d_o", 0, o));
    // total_m_d_o is answered without appearing in any update.
    EXPECT_EQ(valueOf<uint32_t>(o), 524288u);
}

TEST(MoviResMgr, AnswersPerDeviceIndex) {
    auto rm = load(sorv::DEVICE_VPU_MOVI, 2);
    struct Case {
        const char* name;
        int index;
        bool answered;
    } cases[] = {
        {"num_d_o", 7, true},      {"num_g_o", 0, false}, {"num_g_o", 1, true},    {"t_d_o", 2, false},
        {"t_d_o", -1, false},      {"tag_d_o", 5, false}, {"in_fps_g_o", 0, false}, {"fps_d_o", 1, true},
        {"unknown_name", 0, false},
    };
    for (const auto& c : cases) {
        sorv::DeviceOption o;
        // num_d_o is answered for index 7 and num_g_o only for index 1. Per-device names such as
        // t_d_o and tag_d_o refuse indexes past device 1 and refuse -1.
        EXPECT_EQ(rm->getOption(c.name, c.index, o), c.answered) << c.name << " " << c.index;
        // Whether the option is answered or not, these calls leave the item count at 1 and the
        // data type at OPT_TYPE_INVALID.
        EXPECT_EQ(o.m_iDataItem, 1u) << c.name;
        EXPECT_EQ(o.m_eDataType, sorv::OPT_TYPE_INVALID);
    }
    sorv::DeviceOption o;
    ASSERT_TRUE(rm->getOption("num_g_o", 1, o));
    // num_g_o at index 1 reads -1.
    EXPECT_EQ(valueOf<int32_t>(o), -1);
    ASSERT_TRUE(rm->getOption("num_d_o", 0, o));
    // num_d_o reports the device count, here 2.
    EXPECT_EQ(valueOf<int32_t>(o), 2);
}
