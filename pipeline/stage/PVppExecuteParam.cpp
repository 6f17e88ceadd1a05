/*
 * Scaling and colour-conversion stage. loadCurrentFrame pops the task's frame from the connector
 * once and keeps strong references in m_mapHeldFrames, while the reads hand out weak ones.
 * writeOutputBuffer cuts each configured rectangle from the routine's mapped surface into a
 * compact image. onFinish (or failFrames) sends the frame and drops its held inputs. m_mtxFrames
 * guards the held frames between the task's thread and the routine's side.
 */
#include "PVppExecuteParam.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BufferNames.h"
#include "StageInput.h"
#include "VppCut.h"
#include "YuvPlanes.h"
#include "sorv_log.h"

namespace sorv {

namespace {

// A compact w x h picture of `out`'s format, described as such, so that the
// stages behind (an encoder, a hook) can read it as the picture it is.
ExecuteBuffer::Ptr makeImage(const VppOutput& out, int64_t size) {
    // The buffer owns a fresh array of `size` bytes, with no contents until cutRectangle copies
    // into it; the size is cast to int, so a picture must fit that range.
    ExecuteBuffer::Ptr img = makeOwnedArrayBuffer(new uint8_t[static_cast<size_t>(size)], static_cast<int>(size));
    describePicture(*img, out.m_iFormat, out.m_iCropW, out.m_iCropH);
    return img;
}

}  // namespace

PVppExecuteParam::PVppExecuteParam(bool pipeline, int tag, std::vector<VppOutput>& outputs,
                                   std::map<std::string, std::string>& config,
                                   std::vector<std::shared_ptr<Routine>>& routines)
    : VppExecuteParam(),
      Connector(tag, EP_TYPE_VPP),
      m_vRoutines(routines),
      m_bPipeline(pipeline),
      m_bPreTest(false),
      m_iCurFrame(-1),
      m_vVppOutputs(outputs),
      m_spCallback(Callback::getCallback(config)) {}

PVppExecuteParam::~PVppExecuteParam() { shutdown(); }

ExecuteParam* PVppExecuteParam::getExecuteParam() { return this; }

void PVppExecuteParam::setPreTestMode(bool flag) { m_bPreTest = flag; }

bool PVppExecuteParam::loadCurrentFrame() {
    // Repeated reads for the same frame reuse the loaded inputs, so there is only one pop per
    // frame.
    if (m_iFrame == m_iCurFrame) return true;
    // Cleared before the pop, so a frame that meets end of stream leaves no inputs from the
    // previous frame behind.
    m_mapFrameInputs.clear();
    m_readTags = PictureTags();
    BufferMap inputs;
    if (!popUnlessEnded(*this, m_bInputEnded, m_iFrame, inputs)) return false;
    m_iCurFrame = m_iFrame;
    // The hook may replace the inputs; what it returns is what the routine reads and what is held.
    inputs = Callback::preProcessOrCopy(m_spCallback, inputs, m_iFrame);
    // Only weak references are stored here; the strong ones in m_mapHeldFrames keep the inputs
    // alive until the frame is finished or failed.
    for (auto& e : inputs) m_mapFrameInputs[e.first] = e.second;
    // Locked because onFinish and failFrames take the held frames from the routine's side.
    std::lock_guard<std::mutex> lock(m_mtxFrames);
    BufferMap& held = m_mapHeldFrames[m_iFrame];
    // insert never overwrites a name already held for this frame.
    for (auto& e : inputs) held.insert(e);
    return true;
}

ExecuteBuffer::Ptr PVppExecuteParam::readInputBuffer(std::string& name, bool& eos) {
    // These cases return empty without touching `eos`.
    if (!graphMode() || m_bPreTest) return nullptr;
    if (!loadCurrentFrame()) {
        eos = true;
        return nullptr;
    }
    auto it = m_mapFrameInputs.find(name);
    if (it == m_mapFrameInputs.end()) {
        leaveFrameNames();
        return nullptr;
    }
    // The lock gives empty if the held input has already been released.
    ExecuteBuffer::Ptr input = it->second.lock();
    // The cut-outs of this frame are pictures of what the routine read.
    if (input) m_readTags = input->m_tags;
    return input;
}

void PVppExecuteParam::leaveFrameNames() {
    std::vector<std::string> names;
    for (const auto& e : m_mapFrameInputs) names.push_back(e.first);
    leaveInputNames(*this, names);
}

void* PVppExecuteParam::readInputBuffer(std::string& name, int& len, void* dst) {
    // Outside graph mode `dst` comes back as it was; pre-test mode gives null instead.
    if (!graphMode()) return dst;
    if (m_bPreTest) return nullptr;
    if (!loadCurrentFrame()) {
        len = -1;
        return nullptr;
    }
    auto it = m_mapFrameInputs.find(name);
    if (it == m_mapFrameInputs.end()) {
        leaveFrameNames();
        return nullptr;
    }
    ExecuteBuffer::Ptr input = it->second.lock();

    if (name == "input") {
        // With no surface given, the caller gets the input's device handle instead of a copy.
        if (!dst) return input ? input->m_handle : nullptr;
        int pitch = 0;
        void* p = m_fnRetrieve(dst, pitch);
        // A YUV picture whose chroma planes lie apart from its luma plane is
        // copied in its compact layout, like every other picture.
        YuvPlanes yuv;
        const bool apart = input && yuvPlanes(*input, yuv) && yuv.chromaApart;
        // Compact YUV size when the chroma planes lie apart, else the input's own length, with 0
        // when the input is gone.
        const int64_t bytes = apart ? yuv.compactBytes : (input ? input->m_len : 0);
        // The surface is released before the refusal, so a too-small request never leaves it
        // mapped.
        if (bytes > len) {
            m_fnRelease(dst);
            SORV_LOG_ERROR("VPP length error request %d but input %lld\n", len, static_cast<long long>(bytes));
            return nullptr;
        }
        // If mapping gave no address, nothing is copied and `len` stays as passed, yet `dst` is
        // still returned.
        if (apart && p) {
            copyYuvCompact(yuv, static_cast<uint8_t*>(p));
            len = static_cast<int>(bytes);
        } else if (input && input->m_len > 0 && input->m_buf && p) {
            std::memcpy(p, input->m_buf, static_cast<size_t>(input->m_len));
            len = input->m_len;
        }
        m_fnRelease(dst);
        return dst;
    }

    if (!input) return nullptr;
    // Clamped to 0 through the input's length; for example, len 100 with a 64-byte input copies
    // 64, and a negative len copies nothing.
    int n = std::max(0, std::min(len, input->m_len));
    if (dst && n > 0 && input->m_buf) std::memcpy(dst, input->m_buf, static_cast<size_t>(n));
    len = n;
    // The input's own memory is returned, not `dst`.
    return input->m_buf;
}

ExecuteBuffer::Ptr PVppExecuteParam::cutRectangle(const VppOutput& out, const char* pixels, int pitch, int length) {
    // Inside what the surface reaches when that is known (VppCut.h: the rule
    // the routines lay their surfaces out by).
    const int64_t needed = vppSurfaceReach(out, pitch);
    // A non-positive `length` means the surface size is unknown, so only the reach computed from
    // the pitch is checked.
    if (!pixels || needed < 0 || (length > 0 && needed > length)) return nullptr;
    // Widened to 64 bits so that offsets such as (y + r) * pitch cannot overflow int.
    const int64_t x = out.m_iCropX, y = out.m_iCropY, w = out.m_iCropW, h = out.m_iCropH;
    if (isVppPackedFormat(out.m_iFormat)) {
        // Four bytes per pixel: for w 100 and h 50, 20000 bytes; row r comes from offset (y + r) *
        // pitch + x * 4.
        ExecuteBuffer::Ptr img = makeImage(out, w * h * 4);
        char* dst = static_cast<char*>(img->m_buf);
        for (int64_t r = 0; r < h; ++r) {
            std::memcpy(dst + r * w * 4, pixels + (y + r) * pitch + x * 4, static_cast<size_t>(w * 4));
        }
        return img;
    }
    // The source planes lie planeRows rows apart; with h 50 that is 64 rows.
    const int64_t planeRows = vppPlaneRows(h);
    ExecuteBuffer::Ptr img = makeImage(out, 3 * w * h);
    char* dst = static_cast<char*>(img->m_buf);
    for (int64_t k = 0; k < 3; ++k) {
        for (int64_t r = 0; r < h; ++r) {
            // Destination plane k starts at k * w * h; its row r comes from source row k *
            // planeRows + y + r at column x.
            std::memcpy(dst + k * w * h + r * w, pixels + (k * planeRows + y + r) * pitch + x, static_cast<size_t>(w));
        }
    }
    return img;
}

void PVppExecuteParam::writeOutputBuffer(std::string& name, void* surface, int length) {
    if (!graphMode()) {
        int pitch = 0;
        // Outside graph mode the surface is still mapped and released, so the routine gets it
        // back.
        m_fnRetrieve(surface, pitch);
        m_fnRelease(surface);
        return;
    }
    SORV_LOG_INFO("[VPP] write output %s for frame %d\n", name.c_str(), m_iFinishFrame);
    if (isEosKey(name)) {
        // Stored as null; onFinish sees the key and sends end of stream instead of outputs.
        m_mapOutputs[name] = nullptr;
        return;
    }
    if (name.size() < 6 || m_vVppOutputs.empty()) {
        SORV_LOG_ERROR("VPP output %s names no configured output\n", name.c_str());
        return;
    }
    // The index is the digits after the sixth character, up to the first '-': "3-x" there picks
    // output 3, and non-digits give 0.
    std::string number = name.substr(6);
    number = number.substr(0, number.find('-'));
    long index = std::strtol(number.c_str(), nullptr, 10);
    // Clamped into range: index 7 with three outputs picks output 2, and a negative index picks 0.
    index = std::max(0L, std::min(index, static_cast<long>(m_vVppOutputs.size()) - 1));
    const VppOutput& out = m_vVppOutputs[static_cast<size_t>(index)];
    if (!isVppCutFormat(out.m_iFormat)) {
        int ignored = 0;
        // An unsupported format still maps and releases the surface before refusing.
        m_fnRetrieve(surface, ignored);
        m_fnRelease(surface);
        SORV_LOG_ERROR("VPP output %s: format %d is not one the stage can cut out (RGB4 0, BGR4 1, RGBP 4)\n",
                       name.c_str(), out.m_iFormat);
        return;
    }

    int pitch = 0;
    const char* pixels = static_cast<const char*>(m_fnRetrieve(surface, pitch));
    // The cut happens before release, as `pixels` stays valid only while the surface is mapped.
    ExecuteBuffer::Ptr img = cutRectangle(out, pixels, pitch, length);
    m_fnRelease(surface);
    // Cut-outs carry the tags of the picture the routine last read for this frame.
    if (img) img->m_tags = m_readTags;
    if (!img) {
        SORV_LOG_ERROR("VPP output %s: rectangle (%d, %d, %d, %d) format %d does not fit surface of pitch %d size %d\n",
                       name.c_str(), out.m_iCropX, out.m_iCropY, out.m_iCropW, out.m_iCropH, out.m_iFormat, pitch,
                       length);
        return;
    }
    m_mapOutputs[name] = std::move(img);
}

void PVppExecuteParam::writeOutputBuffer(std::string& name, ExecuteBuffer::Ptr buffer) {
    if (!graphMode()) return;
    SORV_LOG_INFO("[VPP] write output %s for frame %d\n", name.c_str(), m_iFinishFrame);
    m_mapOutputs[name] = std::move(buffer);
}

void PVppExecuteParam::onFinish() {
    if (!graphMode()) return;
    const int frame = m_iFinishFrame;
    SORV_LOG_INFO("[VPP] finish call for frame %d\n", frame);
    // End of stream wins: any other outputs of the frame are dropped unsent.
    if (m_mapOutputs.count("eos")) {
        BufferMap eos{{"eos", nullptr}};
        m_mapOutputs.clear();
        send(frame, eos);
        return;
    }
    BufferMap outputs = m_mapOutputs;
    BufferMap result = Callback::postProcessOrCopy(m_spCallback, outputs, frame);
    m_mapOutputs.clear();
    // The held inputs are moved out under the lock and released when this function returns, after
    // the send.
    BufferMap held;
    {
        std::lock_guard<std::mutex> lock(m_mtxFrames);
        auto it = m_mapHeldFrames.find(frame);
        if (it != m_mapHeldFrames.end()) {
            held.swap(it->second);
            m_mapHeldFrames.erase(it);
        }
    }
    send(frame, result);
}

void PVppExecuteParam::failFrames(int frame, const std::string& reason) {
    BufferMap held;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mtxFrames);
        auto it = m_mapHeldFrames.find(frame);
        if (it != m_mapHeldFrames.end()) {
            held.swap(it->second);
            m_mapHeldFrames.erase(it);
        }
    }
    // Outputs already written for the frame are dropped, so none of them are sent.
    m_mapOutputs.clear();
    // A frame that came in failed keeps the reason it came with.
    std::string own;
    // frameFailure looks at the held inputs; a reason found there replaces the one passed in.
    Connector::failFrames(frame, frameFailure(held, own) ? own : reason);
}

}  // namespace sorv
