// Program parameters: which differences make two programs different, the
// constructors' defaults and the setters; device type names.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceParam.h"
#include "LoadParam.h"
#include "ProgramParam.h"

using namespace sorv;

namespace {

// Builds one fixed inference set. Tests change a single field on a second copy to see which fields
// isSame and isSameExcDev compare.
std::shared_ptr<InferProgramParam> infer() {
    return std::make_shared<InferProgramParam>("m.xml", "m.bin", F16, F32, F32, bfyx, 4, 1, 1, false, -1);
}

}  // namespace

// Each kind equals itself, rejects null, and rejects the next kind in the list, with the last
// wrapping to the first. Two separately made default base objects are still not the same.
TEST(ProgramParam, IdentityEmptyAndForeignObjects) {
    std::vector<std::shared_ptr<ProgramParam>> all = {
        std::make_shared<ProgramParam>(),
        std::make_shared<DemuxProgramParam>("a.mp4"),
        std::make_shared<PDecProgramParam>(*std::make_unique<std::vector<DecOutput>>(), "a.mp4", 2),
        std::make_shared<PEncProgramParam>("o.mp4", "libx264"),
        std::make_shared<VppProgramParam>(std::vector<VppOutput>{}, 0, false, false, 0),
        infer(),
        std::make_shared<MoviInferProgramParam>(),
    };
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(all[i]->isSame(all[i]));
        EXPECT_FALSE(all[i]->isSame(nullptr));
        // An object of another kind is never the same (and never misread).
        EXPECT_FALSE(all[i]->isSame(all[(i + 1) % all.size()]));
    }
    EXPECT_FALSE(std::make_shared<ProgramParam>()->isSame(std::make_shared<ProgramParam>()));
}

// The comparison requires equal lengths and that each of the receiver's outputs appears somewhere
// in the other list. So {a,a} against {a,b} matches, but {a,b} against {a,a} fails because b is
// not found.
TEST(ProgramParam, DecoderOutputsCompareAsASet) {
    DecOutput a(1920, 1080, NV12), b(640, 360, RGB4);
    struct Case {
        std::vector<DecOutput> mine, theirs;
        bool same;
    } cases[] = {
        {{a, b}, {b, a}, true},   // order free
        {{a}, {a, b}, false},     // lengths differ
        {{a, a}, {a, b}, true},   // every receiver output found in the other list
        {{a, b}, {a, a}, false},
    };
    for (const auto& tc : cases) {
        auto x = std::make_shared<DecProgramParam>(tc.mine, "u", false, true, 1);
        auto y = std::make_shared<DecProgramParam>(tc.theirs, "u", false, true, 7);  // cache not compared
        EXPECT_EQ(x->isSame(y), tc.same);
    }
    auto x = std::make_shared<DecProgramParam>(std::vector<DecOutput>{a}, "u", false, true, 1);
    auto y = std::make_shared<DecProgramParam>(std::vector<DecOutput>{a}, "u", false, true, 1);
    // The default output origin is compared, so changing it on one side alone makes them differ.
    y->setOutputOrigin(0);
    EXPECT_FALSE(x->isSame(y));
}

TEST(ProgramParam, DecoderUrlAndLowPower) {
    std::vector<DecOutput> outs{DecOutput(320, 240, NV12)};
    struct Case {
        const char* url;
        bool noDemux;
    } cases[] = {{"packet", true}, {"packets", false}, {"packet2", false}, {"", false}, {"rtsp://x/packet", false}};
    for (const auto& tc : cases) {
        PDecProgramParam p(outs, tc.url, 3);
        EXPECT_EQ(p.m_noDemux, tc.noDemux) << tc.url;
        EXPECT_TRUE(p.m_bLowPower);
        EXPECT_EQ(p.m_iOutputOrigin, -1);
        EXPECT_EQ(p.m_iColorMatrix, 0);
        EXPECT_EQ(p.m_iBufferCache, 3);
    }
    PDecProgramParam dec(outs, "a.mp4", 1);
    // setLowPower(0) clears the decoder flag. The encoder starts without low power and, once set,
    // a 0 does not clear it.
    dec.setLowPower(0);
    EXPECT_FALSE(dec.m_bLowPower);
    PEncProgramParam enc("o.mp4", "libx264");
    EXPECT_FALSE(enc.m_bLowPower);
    enc.setLowPower(1);
    enc.setLowPower(0);
    EXPECT_TRUE(enc.m_bLowPower) << "the encoder's setter never clears low power";
}

TEST(ProgramParam, EncoderComparesItsStreamSettingsOnly) {
    // Each case changes one setting on y, starting from 640x720 at 30/1 with time base 1/30.
    // Width, framerate numerator, time base denominator, gop and codec are compared. Framerate
    // denominator, muxer, rate control and reference frames are not.
    struct Case {
        const char* what;
        std::function<void(EncProgramParam&)> change;
        bool same;
    } cases[] = {
        {"framerate denominator", [](EncProgramParam& p) { p.setFramerate(30, 2); }, true},
        {"muxer", [](EncProgramParam& p) { p.setMuxer("matroska"); }, true},
        {"rate control", [](EncProgramParam& p) { p.setRcMode(2); }, true},
        {"reference frames", [](EncProgramParam& p) { p.setRefFramesNum(3); }, true},
        {"width", [](EncProgramParam& p) { p.setDimensions(1280, 720); }, false},
        {"framerate numerator", [](EncProgramParam& p) { p.setFramerate(25, 1); }, false},
        {"time base denominator", [](EncProgramParam& p) { p.setTimebase(1, 90000); }, false},
        {"gop", [](EncProgramParam& p) { p.setGopsize(12); }, false},
        {"codec", [](EncProgramParam& p) { p.m_strCodecName = "mpeg4"; }, false},
    };
    for (const auto& tc : cases) {
        // base is a factory, so every case starts from two fresh, equal objects.
        auto base = [] {
            auto p = std::make_shared<EncProgramParam>("o.mp4", "libx264");
            p->setDimensions(640, 720);
            p->setFramerate(30, 1);
            p->setTimebase(1, 30);
            return p;
        };
        auto x = base(), y = base();
        tc.change(*y);
        EXPECT_EQ(x->isSame(y), tc.same) << tc.what;
    }
}

TEST(ProgramParam, ScalerAndInferenceComparisons) {
    // Scaler outputs compare without regard to order, like the decoder's, and the color matrix is
    // compared.
    VppOutput a(0, 0, 300, 300, RGBP), b(10, 10, 64, 64, BGRP);
    auto v1 = std::make_shared<VppProgramParam>(std::vector<VppOutput>{a, b}, 4, false, true, 2);
    auto v2 = std::make_shared<VppProgramParam>(std::vector<VppOutput>{b, a}, 8, false, false, 9);
    EXPECT_TRUE(v1->isSame(v2)) << "max crop, provide-in-buffer and cache are not compared";
    v2->setColorMatrix(1);
    EXPECT_FALSE(v1->isSame(v2));

    // Plugin name counts for isSame but not isSameExcDev, perf counting counts for neither, and
    // batch size counts even for isSameExcDev.
    auto x = infer(), y = infer();
    y->m_strPluginName = "GPU";
    EXPECT_FALSE(x->isSame(y));
    EXPECT_TRUE(x->isSameExcDev(y));
    y = infer();
    y->m_bPerfCount = true;
    EXPECT_TRUE(x->isSame(y));
    EXPECT_TRUE(x->isSameExcDev(y));
    y->m_iBatchSize = 8;
    EXPECT_FALSE(x->isSameExcDev(y));

    // The Movi set is built from an inference set. Option and bypass mode are ignored, while the
    // hardware config flag is compared.
    auto m1 = std::make_shared<MoviInferProgramParam>(*infer());
    auto m2 = std::make_shared<MoviInferProgramParam>(*infer());
    m2->m_iMoviOption = 3;
    m2->m_bBypassMode = true;
    EXPECT_TRUE(m1->isSame(m2));
    m2->m_bHwConfig = true;
    EXPECT_FALSE(m1->isSame(m2));
}

TEST(DeviceTypes, NamesMasksAndParameters) {
    struct Case {
        DeviceType type;
        const char* name;
    } cases[] = {{DEVICE_INVALID, "DEVICE_INVALID"}, {DEVICE_CPU, "DEVICE_CPU"},
                 {DEVICE_GPU_GENX, "DEVICE_GPU_GENX"}, {DEVICE_VPU_MOVI, "DEVICE_VPU_MOVI"},
                 {DEVICE_GPU_ZEB, "DEVICE_GPU_ZEB"}, {DEVICE_MULTI, "DEVICE_MULTI"},
                 {static_cast<DeviceType>(3), "DEVICE_INVALID"}};
    // Each listed type maps to its own name, and the unlisted value 3 falls back to
    // "DEVICE_INVALID".
    for (const auto& tc : cases) {
        EXPECT_STREQ(deviceTypeName(tc.type), tc.name);
        EXPECT_EQ((tc.type & DEVICE_ALL) != 0, tc.type != DEVICE_INVALID);
    }

    // A default DeviceParam has no device, zero weight and no reserved entries. A copied LoadParam
    // keeps type, metric library, monitor flag, interval and config entries.
    DeviceParam dp;
    EXPECT_EQ(dp.m_pDevice, nullptr);
    EXPECT_EQ(dp.m_iWeight, 0);
    EXPECT_TRUE(dp.m_vReserved.empty());
    LoadParam lp(DEVICE_VPU_MOVI, "libsorv_dm_movi.so", "", true, 1000);
    lp.m_mConfig["CPUAffinity"] = "0011";
    LoadParam copy(lp);
    EXPECT_EQ(copy.m_eType, DEVICE_VPU_MOVI);
    EXPECT_EQ(copy.m_strMetricLib, "libsorv_dm_movi.so");
    EXPECT_TRUE(copy.m_bMonitor);
    EXPECT_EQ(copy.m_iInterval, 1000);
    EXPECT_EQ(copy.m_mConfig.at("CPUAffinity"), "0011");
}
