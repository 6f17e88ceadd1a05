// Program parameters: what a routine loads before it can run (the stream to
// demultiplex, the decoder's outputs, the encoder's settings, the scaler's
// outputs, the network to infer with). Plain value holders, held by shared
// pointer, made by task building and read by the routine library; not
// changed while a pipeline runs. They never own m_bufProgram, m_bufParam or
// the m_pSession handles.
//
// The routine library is built against these declarations (everything is
// inline here so that both sides carry the same code): the member order and
// the order of the virtual operations are an interface with it.
//
// isSame / isSameExcDev compare program parameters of one routine kind;
// every variant is true for the receiver itself and false for an empty
// pointer or an object of another class.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "type.h"

namespace sorv {

enum InferPrecMode { F32 = 0, F16 = 1, I8 = 2 };

// The 24 orders of the axes batch, feature, y, x.
enum InferLayoutMode {
    bfyx = 0, bfxy, byfx, byxf, bxfy, bxyf,
    fbyx, fbxy, fybx, fyxb, fxby, fxyb,
    xfby, xfyb, xbfy, xbyf, xybf, xyfb,
    yfbx, yfxb, ybfx, ybxf, yxfb, yxbf,
};

class ProgramParam {
public:
    using Ptr = std::shared_ptr<ProgramParam>;

    virtual ~ProgramParam() = default;
    // Base: true only for the same object.
    virtual bool isSame(std::shared_ptr<ProgramParam> other) { return other.get() == this; }

    void* m_bufProgram = nullptr;
    int m_lenProgram = 0;
    void* m_bufParam = nullptr;
    int m_lenParam = 0;
    std::string m_nameProgram;

protected:
    // Shared head of every isSame: 1 for the receiver itself, 0 for an empty
    // pointer or an object of another class, else -1 with `out` set to the
    // other object seen as the receiver's class (compare the fields).
    template <class T>
    static int sameHead(const T* self, const std::shared_ptr<ProgramParam>& other, const T*& out) {
        if (other.get() == self) return 1;
        if (!other) return 0;
        out = dynamic_cast<const T*>(other.get());
        return out != nullptr ? -1 : 0;
    }
};

namespace detail {
// Same length, and every output of `a` has an equal output somewhere in `b`.
template <class T>
bool sameOutputs(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (const T& x : a) {
        bool found = false;
        for (const T& y : b) {
            if (x.isSame(y)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}
}  // namespace detail

class DemuxProgramParam : public ProgramParam {
public:
    explicit DemuxProgramParam(const std::string& url) : m_strUrl(url) {}
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const DemuxProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return m_strUrl == o->m_strUrl;
    }

    std::string m_strUrl;
};

class DecProgramParam : public ProgramParam {
public:
    DecProgramParam(std::vector<DecOutput> outputs, const std::string& url, bool noDemux, bool lowPower, int cache)
        : m_vOutput(std::move(outputs)), m_strUrl(url), m_noDemux(noDemux), m_bLowPower(lowPower),
          m_iBufferCache(cache) {}

    // Outputs as a set (order free), url, noDemux, low power, colour matrix
    // and output origin; the buffer cache is not compared.
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const DecProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return detail::sameOutputs(m_vOutput, o->m_vOutput) && m_strUrl == o->m_strUrl &&
               m_noDemux == o->m_noDemux && m_bLowPower == o->m_bLowPower &&
               m_iColorMatrix == o->m_iColorMatrix && m_iOutputOrigin == o->m_iOutputOrigin;
    }
    virtual void setColorMatrix(int matrix) { m_iColorMatrix = matrix; }
    // Low power on for v > 0, off otherwise.
    virtual void setLowPower(int v) { m_bLowPower = v > 0; }
    virtual void setOutputOrigin(int origin) { m_iOutputOrigin = origin; }

    std::vector<DecOutput> m_vOutput;
    std::string m_strUrl;
    bool m_noDemux;
    bool m_bLowPower;
    int m_iBufferCache;
    int m_iColorMatrix = 0;
    int m_iOutputOrigin = -1;
};

class EncProgramParam : public ProgramParam {
public:
    EncProgramParam(const std::string& url, const std::string& codecName) : m_strUrl(url), m_strCodecName(codecName) {}

    // Url, codec, bitrate, size, time base, framerate numerator, GOP size and
    // B-frames; the framerate denominator, muxer, memory type, session,
    // reference frames, low power and rate-control mode are not compared.
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const EncProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return m_strUrl == o->m_strUrl && m_strCodecName == o->m_strCodecName && m_iBitrate == o->m_iBitrate &&
               m_iWidth == o->m_iWidth && m_iHeight == o->m_iHeight && m_iTimebaseNum == o->m_iTimebaseNum &&
               m_iTimebaseDenom == o->m_iTimebaseDenom && m_iFramerateNum == o->m_iFramerateNum &&
               m_iGopSize == o->m_iGopSize && m_iMaxBFrames == o->m_iMaxBFrames;
    }
    virtual void setBitrate(int bitrate) { m_iBitrate = bitrate; }
    virtual void setMuxer(std::string muxer) { m_strMuxer = std::move(muxer); }
    virtual void setMemType(std::string memType) { m_strMemType = std::move(memType); }
    // Turns low power on for v > 0; never turns it off.
    virtual void setLowPower(int v) {
        if (v > 0) m_bLowPower = true;
    }
    virtual void setDimensions(int w, int h) {
        m_iWidth = w;
        m_iHeight = h;
    }
    virtual void setTimebase(int num, int den) {
        m_iTimebaseNum = num;
        m_iTimebaseDenom = den;
    }
    virtual void setFramerate(int num, int den) {
        m_iFramerateNum = num;
        m_iFramerateDenom = den;
    }
    virtual void setGopsize(int gop) { m_iGopSize = gop; }
    virtual void setMaxBFrames(int n) { m_iMaxBFrames = n; }
    virtual void setRefFramesNum(int n) { m_iRefFramesNum = n; }
    virtual void setRcMode(int mode) { m_iRateControlMode = mode; }

    std::string m_strUrl;
    std::string m_strCodecName;
    int m_iBitrate = 0;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iTimebaseNum = 0;
    int m_iTimebaseDenom = 0;
    int m_iFramerateNum = 0;
    int m_iFramerateDenom = 0;
    int m_iGopSize = 0;
    int m_iMaxBFrames = 0;
    std::string m_strMuxer;
    std::string m_strMemType;
    void* m_pSession = nullptr;  // decoder's media handle of the same stream
    int m_iRefFramesNum = 0;
    bool m_bLowPower = false;
    int m_iRateControlMode = 0;
};

class VppProgramParam : public ProgramParam {
public:
    VppProgramParam(std::vector<VppOutput> outputs, int maxCrop, bool lowPower, bool provideInBuffer, int cache)
        : m_vOutput(std::move(outputs)), m_bLowPower(lowPower), m_iMaxCrop(maxCrop),
          m_bProvideInBuffer(provideInBuffer), m_iBufferCache(cache) {}

    // Outputs as a set, low power and colour matrix.
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const VppProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return detail::sameOutputs(m_vOutput, o->m_vOutput) && m_bLowPower == o->m_bLowPower &&
               m_iColorMatrix == o->m_iColorMatrix;
    }
    virtual void setColorMatrix(int matrix) { m_iColorMatrix = matrix; }

    std::vector<VppOutput> m_vOutput;
    bool m_bLowPower;
    int m_iMaxCrop;
    bool m_bProvideInBuffer;
    int m_iBufferCache;
    void* m_pSession = nullptr;  // decoder's media handle of the same stream
    int m_iColorMatrix = 0;
};

class InferProgramParam : public ProgramParam {
public:
    InferProgramParam() = default;
    InferProgramParam(const InferProgramParam&) = default;
    InferProgramParam(const std::string& model, const std::string& weight, InferPrecMode prec,
                      InferPrecMode inputPrec, InferPrecMode outputPrec, InferLayoutMode layout, int batch,
                      int inputCount, int outputCount, bool perfCount, int bufferSharing)
        : m_strModel(model), m_strWeight(weight), m_ePrecMode(prec), m_eInputPrecMode(inputPrec),
          m_eOutputPrecMode(outputPrec), m_eLayoutMode(layout), m_iBatchSize(batch), m_iInputCount(inputCount),
          m_iOutputCount(outputCount), m_bPerfCount(perfCount), m_iBufferSharing(bufferSharing) {}

    // Everything but the perf-count flag.
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const InferProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return sameExceptDevice(*o) && m_strPluginName == o->m_strPluginName;
    }
    // As isSame, without the plug-in (device) name.
    virtual bool isSameExcDev(std::shared_ptr<ProgramParam> other) {
        const InferProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return sameExceptDevice(*o);
    }

    std::string m_strModel;   // model path
    std::string m_strWeight;  // weights path
    InferPrecMode m_ePrecMode = F32;
    InferPrecMode m_eInputPrecMode = F32;
    InferPrecMode m_eOutputPrecMode = F32;
    InferLayoutMode m_eLayoutMode = bfyx;
    int m_iBatchSize = 0;
    int m_iInputCount = 0;
    int m_iOutputCount = 0;
    bool m_bPerfCount = false;
    int m_iBufferSharing = 0;
    std::string m_strPluginName;

protected:
    bool sameExceptDevice(const InferProgramParam& o) const {
        return m_strModel == o.m_strModel && m_strWeight == o.m_strWeight && m_ePrecMode == o.m_ePrecMode &&
               m_eLayoutMode == o.m_eLayoutMode && m_eInputPrecMode == o.m_eInputPrecMode &&
               m_iInputCount == o.m_iInputCount && m_eOutputPrecMode == o.m_eOutputPrecMode &&
               m_iOutputCount == o.m_iOutputCount && m_iBatchSize == o.m_iBatchSize &&
               m_iBufferSharing == o.m_iBufferSharing;
    }
};

class MoviInferProgramParam : public InferProgramParam {
public:
    using InferProgramParam::InferProgramParam;
    MoviInferProgramParam() = default;
    // The VPU form of an inference program; the VPU members start cleared.
    explicit MoviInferProgramParam(const InferProgramParam& base) : InferProgramParam(base) {}

    // What InferProgramParam::isSame compares, and the hardware-config flag.
    bool isSame(std::shared_ptr<ProgramParam> other) override {
        const MoviInferProgramParam* o = nullptr;
        int r = sameHead(this, other, o);
        if (r >= 0) return r == 1;
        return InferProgramParam::isSame(other) && m_bHwConfig == o->m_bHwConfig;
    }

    bool m_bHwConfig = false;
    bool m_bBindDevice = false;
    bool m_bBypassMode = false;
    int m_iMoviOption = 0;
    std::string m_strHwConfig;
};

// The decoder's program parameters as task building makes them: not a
// demux-less decoder unless url is exactly "packet" (packets handed over by
// a demux stage), low power on.
class PDecProgramParam : public DecProgramParam {
public:
    PDecProgramParam(std::vector<DecOutput>& outputs, const std::string& url, int cache)
        : DecProgramParam(outputs, url, false, true, cache) {
        if (url == "packet") m_noDemux = true;
    }
};

class PEncProgramParam : public EncProgramParam {
public:
    PEncProgramParam(const std::string& url, const std::string& codecName) : EncProgramParam(url, codecName) {}
};

}  // namespace sorv
