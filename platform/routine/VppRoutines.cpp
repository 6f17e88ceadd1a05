/*
 * Scales one input picture per frame into several fixed rectangles, each in RGB4, BGR4 or RGBP,
 * for the stages behind it. loadProgram checks every output's rectangle and format and allocates
 * one zeroed surface per output; executeProgram then picks the frame's input picture, prepares
 * every output's Scaler, scales into every surface and only then publishes all surfaces under
 * their output names. A consumer reaches the pixels through retrieveSurface, which returns the
 * surface's origin and pitch, so the stage adds the rectangle's place back to find its pixels.
 * Surfaces belong to the routine and are reused for every frame until the next successful load
 * replaces them.
 */
#include "VppRoutines.h"

#include <algorithm>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/mem.h>
}

#include "BufferNames.h"
#include "DeviceSupport.h"
#include "ExecuteParam.h"
#include "Picture.h"
#include "PictureColour.h"
#include "ProgramParam.h"
#include "VppCut.h"
#include "sorv_log.h"

namespace sorv {

// The scaler is told it may write as into an FFmpeg-padded picture, so the bytes after a surface's
// last row must cover that padding plus one row alignment, or libswscale would write past the
// allocation.
static_assert(kVppTailBytes >= AV_INPUT_BUFFER_PADDING_SIZE + kVppRowAlign,
              "a surface ends with the padding FFmpeg gives the pictures libswscale writes into");

// Matches the av_mallocz in loadProgram: surface memory comes from and goes back to FFmpeg's
// allocator.
void VppSurface::Free::operator()(uint8_t* p) const { av_free(p); }

uint8_t* VppSurface::origin() const {
    // The origin lies before the memory held and is never read: only the
    // stage's rule, which adds the rectangle's place back, makes an address
    // of it. Made through an integer, as no pointer into `pixels` reaches
    // it. Heap addresses lie far above the at most 2^30 bytes of a skip.
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(pixels.get()) - static_cast<uintptr_t>(skip));
}

// The stage's retrieve hook: a null surface yields pitch 0 and a null address instead of being
// dereferenced.
void* retrieveSurface(void* surface, int& pitch) {
    auto* s = static_cast<VppSurface*>(surface);
    if (s == nullptr) {
        pitch = 0;
        return nullptr;
    }
    pitch = s->pitch;
    return s->origin();
}

// Nothing to release: each surface stays owned by m_vSurfaces and is overwritten by the next
// frame.
void releaseSurface(void*) {}

VppRoutine::VppRoutine(DeviceParam& param, DeviceType type, const char* name) : Routine(param), m_name(name) {
    m_eType = type;
}

VppRoutine::~VppRoutine() = default;

// A program equal to the loaded one returns at once; otherwise surfaces are built in a local
// vector, so a refused output leaves the previously loaded surfaces, scalers and outputs
// untouched.
bool VppRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (m_spLoaded && m_spLoaded->isSame(program)) return true;
    auto* vpp = dynamic_cast<VppProgramParam*>(program.get());
    if (vpp == nullptr) {
        SORV_LOG_ERROR("%s needs scaling program parameters\n", m_name);
        return false;
    }
    std::vector<VppSurface> surfaces;
    for (size_t i = 0; i < vpp->m_vOutput.size(); ++i) {
        const VppOutput& o = vpp->m_vOutput[i];
        // The sums are taken in long so a large x plus width cannot overflow int; for example x
        // 16000 with width 500 reaches 16500 and is refused.
        if (!isVppCutFormat(o.m_iFormat) || o.m_iCropX < 0 || o.m_iCropY < 0 || o.m_iCropW <= 0 || o.m_iCropH <= 0 ||
            o.m_iCropX + static_cast<long>(o.m_iCropW) > 16384 || o.m_iCropY + static_cast<long>(o.m_iCropH) > 16384) {
            SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d) format %d is not one it makes: rectangles of positive size "
                           "within 16384x16384, formats RGB4 0, BGR4 1 and RGBP 4\n",
                           m_name, static_cast<int>(i), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH, o.m_iFormat);
            return false;
        }
        VppSurface s;
        s.pitch = static_cast<int>(vppSurfacePitch(o));
        // Packed formats keep one plane; only RGBP, the planar one, gets three planes, whose row
        // count comes from vppPlaneRows instead of the crop height.
        s.planes = isVppPackedFormat(o.m_iFormat) ? 1 : 3;
        s.planeRows = static_cast<int>(s.planes == 3 ? vppPlaneRows(o.m_iCropH) : o.m_iCropH);
        s.skip = vppSurfaceSkip(o, s.pitch);
        s.reach = static_cast<int>(vppSurfaceReach(o, s.pitch));
        // Cleared, so that no byte of it is memory nobody wrote.
        const int64_t bytes = vppSurfaceBytes(o);
        s.pixels.reset(static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(bytes))));
        if (!s.pixels) {
            SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d) in %s: no memory for its %dx%d surface (%lld bytes)\n",
                           m_name, static_cast<int>(i), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH,
                           videoFormatName(o.m_iFormat).c_str(), o.m_iCropW, o.m_iCropH,
                           static_cast<long long>(bytes));
            return false;
        }
        surfaces.push_back(std::move(s));
    }
    // Cleared before resizing so each output starts with a fresh Scaler, none keeping settings
    // from an output of the previous program.
    m_vScalers.clear();
    m_vScalers.resize(surfaces.size());
    m_vSurfaces = std::move(surfaces);
    m_vOutputs = vpp->m_vOutput;
    m_spLoaded = program;
    return true;
}

// Configures output `index`'s scaler from the input's size, format and colour tags to the crop
// size, the output format and the tags that format converts to; on refusal the log carries the
// scaler's own reason.
bool VppRoutine::prepareOutput(size_t index, const PictureView& in, int frame) {
    const VppOutput& o = m_vOutputs[index];
    const AVPixelFormat dstFmt = pixelFormatOf(o.m_iFormat);
    Scaler& scaler = m_vScalers[index];
    if (scaler.prepare(in.width, in.height, in.pixfmt, in.tags, o.m_iCropW, o.m_iCropH, dstFmt,
                       convertedTags(in.tags, in.pixfmt, dstFmt)))
        return true;
    SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d) in %s cannot be made from the %dx%d picture of frame %d: %s\n",
                   m_name, static_cast<int>(index), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH,
                   videoFormatName(o.m_iFormat).c_str(), in.width, in.height, frame, scaler.refusal().c_str());
    return false;
}

// The picture is scaled to the whole crop size and written from the surface's first byte;
// retrieveSurface's origin then places it at the rectangle.
bool VppRoutine::scaleInto(size_t index, const PictureView& in) {
    const VppOutput& o = m_vOutputs[index];
    VppSurface& s = m_vSurfaces[index];
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    // The fourth entry stays null with pitch 0, as no output format has a fourth plane.
    int pitches[4] = {s.pitch, s.pitch, s.pitch, 0};
    uint8_t* base = s.pixels.get();
    if (s.planes == 3) {
        // Surface planes in RGBP order; GBRP order for swscale.
        const size_t plane = static_cast<size_t>(s.pitch) * static_cast<size_t>(s.planeRows);
        planes[0] = base + plane;
        planes[1] = base + 2 * plane;
        planes[2] = base;
    } else {
        planes[0] = base;
    }
    // The surface is laid out as FFmpeg pads the pictures libswscale writes
    // into (VppCut.h): the scaler writes the picture straight into it.
    if (m_vScalers[index].scale(in.planes, in.pitches, planes, pitches, in.padded, true)) return true;
    SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d): no memory for the %dx%d picture it makes from the %dx%d picture\n",
                   m_name, static_cast<int>(index), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH, o.m_iCropW,
                   o.m_iCropH, in.width, in.height);
    return false;
}

// `i` lives outside the try so that, when writing output i throws, the catch knows which output
// ran out of memory.
bool VppRoutine::writeOutputs(VppExecuteParam* ep, int frame) {
    size_t i = 0;
    try {
        for (; i < m_vOutputs.size(); ++i) {
            std::string key = scalingOutputName(i);
            ep->writeOutputBuffer(key, &m_vSurfaces[i], m_vSurfaces[i].reach, frame, 0);
        }
        return true;
    } catch (const std::bad_alloc&) {
        // The stage's copy of the rectangle: the frame goes no further, and
        // the outputs written before it go with it.
        {
            // The erase runs under the buffers' mutex, which the execute parameter's other users
            // take as well.
            std::lock_guard<std::recursive_mutex> lock(ep->m_mtxBuffers);
            ep->m_mapPendingOutputs.erase(ExecuteParam::pendingKey(frame, 0));
        }
        const VppOutput& o = m_vOutputs[i];
        SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d) in %s: no memory for the %dx%d picture its stage cuts out of it "
                       "(%lld bytes) for frame %d\n",
                       m_name, static_cast<int>(i), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH,
                       videoFormatName(o.m_iFormat).c_str(), o.m_iCropW, o.m_iCropH,
                       static_cast<long long>(vppCutBytes(o)), frame);
        return false;
    }
}

namespace {

// Reads `name` from the frame; `eos` is set at the end of the stream.
ExecuteBuffer::Ptr readNamed(VppExecuteParam* ep, const std::string& name, bool& eos) {
    std::string key = name;
    return ep->readInputBuffer(key, eos);
}

// The frame's names that may hold the picture its upstream stage delivered:
// decoder pictures ("dec_output_<w>x<h>", whatever their tag prefixes)
// first, then every other name, each group in name order.
std::vector<std::string> candidateOrder(const std::vector<std::string>& names) {
    std::vector<std::string> decoded, others;
    for (const std::string& n : names) {
        (untaggedName(n).rfind("dec_output_", 0) == 0 ? decoded : others).push_back(n);
    }
    decoded.insert(decoded.end(), others.begin(), others.end());
    return decoded;
}

}  // namespace

// With INPUT_NAME set only that name is tried; otherwise the name that worked last, then "input",
// then DEFAULT_INPUT_NAME, and then every other name of the frame. `failed` tells an error apart
// from an empty result that is no error (end of stream, or no frame at all).
ExecuteBuffer::Ptr VppRoutine::pickInput(VppExecuteParam* ep, int frame, bool& eos, PictureView& view,
                                         bool& failed) {
    failed = false;
    const std::string configured = configString("INPUT_NAME", "");
    std::vector<std::string> tries;
    if (!configured.empty()) {
        tries.push_back(configured);
    } else {
        if (!m_strPicked.empty()) tries.push_back(m_strPicked);
        tries.push_back("input");
        const std::string hinted = configString("DEFAULT_INPUT_NAME", "");
        if (!hinted.empty()) tries.push_back(hinted);
    }
    // Drops any name list left in the inputs, so that the names read below are this frame's.
    ep->m_mapInputs.erase(kInputNamesKey);
    // Only the names tried by name are worth naming as unreadable.
    std::vector<std::string> unreadable;
    auto take = [&](const std::string& name, bool byName) -> ExecuteBuffer::Ptr {
        ExecuteBuffer::Ptr in = readNamed(ep, name, eos);
        if (!in || eos) return nullptr;
        if (viewPicture(*in, view)) {
            // Remembered so the next frame tries this name first and skips the search.
            if (configured.empty()) m_strPicked = name;
            return in;
        }
        if (byName) unreadable.push_back(name);
        return nullptr;
    };
    for (const std::string& name : tries) {
        if (ExecuteBuffer::Ptr in = take(name, true)) return in;
        // End of stream stops the search: the caller writes the eos marker instead of trying
        // further names.
        if (eos) return nullptr;
    }
    std::vector<std::string> names;
    if (!inputNamesLeft(*ep, names)) {
        // Every try hit a buffer that is no picture: ask for the names.
        readNamed(ep, kInputNamesKey, eos);
        // No names at all: the stage gave no frame (outside a graph).
        if (!inputNamesLeft(*ep, names)) return nullptr;
    }
    if (configured.empty()) {
        for (const std::string& name : candidateOrder(names)) {
            if (std::find(tries.begin(), tries.end(), name) != tries.end()) continue;
            if (ExecuteBuffer::Ptr in = take(name, false)) return in;
        }
    }
    failed = true;
    std::string why;
    // The first name is preceded by "; " and later ones by ", "; two unreadable names "input" and
    // "x" give "; input, x are no pictures it can read".
    for (const std::string& name : unreadable) why += (why.empty() ? "; " : ", ") + name;
    if (!why.empty()) why += unreadable.size() > 1 ? " are no pictures it can read" : " is no picture it can read";
    if (!configured.empty()) {
        SORV_LOG_ERROR("%s: frame %d has no picture under \"%s\" (config INPUT_NAME) to scale%s; the frame holds: "
                       "%s\n", m_name, frame, configured.c_str(), why.c_str(), joinNames(names).c_str());
    } else {
        SORV_LOG_ERROR("%s: frame %d holds no picture to scale%s; the frame holds: %s. A scaling stage takes the "
                       "picture of the stage before it (a decoder's \"dec_output_<w>x<h>\", an image input's "
                       "picture) or the buffer its pre-processing hook names \"input\"\n",
                       m_name, frame, why.c_str(), joinNames(names).c_str());
    }
    return nullptr;
}

// A loaded program is kept: the given one is loaded only when nothing is loaded yet.
int VppRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    PlacedWork work(*this);
    auto* ep = dynamic_cast<VppExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs a scaling execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    // Default hooks are set only when the caller left them empty, so hooks the caller set are
    // kept.
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = retrieveSurface;
    if (!ep->m_fnRelease) ep->m_fnRelease = releaseSurface;

    const int frame = ep->m_iFrame;
    bool eos = false;
    bool failed = false;
    PictureView view;
    ExecuteBuffer::Ptr in = pickInput(ep, frame, eos, view, failed);
    // End of stream is passed on as an "eos" buffer with no data, and the frame is finished before
    // returning EOS.
    if (eos) {
        std::string key = "eos";
        ep->writeOutputBuffer(key, nullptr, 0, frame, 0);
        ep->onFinish(frame, 0);
        return ROUTINE_STATUS_EOS;
    }
    if (failed) return ROUTINE_STATUS_ERROR;
    // A null buffer without `failed` finishes the frame with no outputs written.
    if (in) {
        // Every output or none: an output that cannot be made fails the
        // frame (and the run) before any is written, so that no stage behind
        // takes another output in its place.
        for (size_t i = 0; i < m_vOutputs.size(); ++i) {
            if (!prepareOutput(i, view, frame)) return ROUTINE_STATUS_ERROR;
        }
        for (size_t i = 0; i < m_vOutputs.size(); ++i) {
            if (!scaleInto(i, view)) return ROUTINE_STATUS_ERROR;
        }
        if (!writeOutputs(ep, frame)) return ROUTINE_STATUS_ERROR;
    }
    ep->onFinish(frame, 0);
    return ROUTINE_STATUS_OK;
}

CpuVppRoutine::CpuVppRoutine(DeviceParam& param) : VppRoutine(param, DEVICE_CPU, "CPU scaling routine") {}

GenXVppRoutine::GenXVppRoutine(DeviceParam& param) : VppRoutine(param, DEVICE_GPU_GENX, "GenX scaling routine") {}

// The GPU device is acquired, and the program's session attached, before the common load; the
// session is attached even when that load then fails.
bool GenXVppRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (!acquireDevice(DEVICE_GPU_GENX, m_name)) return false;
    if (auto* vpp = dynamic_cast<VppProgramParam*>(program.get())) attachSession(vpp->m_pSession);
    return VppRoutine::loadProgram(program);
}

// The requested type is not looked at: the component is 1 only when config COMPONENT is exactly 1,
// otherwise 0.
int GenXVppRoutine::getComponentByType(DeviceType type) { return configInt("COMPONENT", 0) == 1 ? 1 : 0; }

// Shares the CPU routine's hook, so both device paths return the same origin and pitch.
void* GenXVppRoutine::retrieveBuffer(void* surface, int& len) { return retrieveSurface(surface, len); }

void GenXVppRoutine::releaseBuffer(void* surface) { releaseSurface(surface); }

void GenXVppRoutine::attachSession(void* session) { m_pSession = session; }

}  // namespace sorv
