#include "VppRoutines.h"

#include <climits>

#include "DeviceSupport.h"
#include "ExecuteParam.h"
#include "Picture.h"
#include "ProgramParam.h"
#include "sorv_log.h"

namespace sorv {

void* retrieveSurface(void* surface, int& pitch) {
    auto* s = static_cast<VppSurface*>(surface);
    if (s == nullptr) {
        pitch = 0;
        return nullptr;
    }
    pitch = s->pitch;
    return s->data.data();
}

void releaseSurface(void*) {}

VppRoutine::VppRoutine(DeviceParam& param, DeviceType type, const char* name) : Routine(param), m_name(name) {
    m_eType = type;
}

VppRoutine::~VppRoutine() = default;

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
        const bool packed = o.m_iFormat == RGB4 || o.m_iFormat == BGR4;
        const bool planar = o.m_iFormat == RGBP || o.m_iFormat == BGRP;
        if ((!packed && !planar) || o.m_iCropX < 0 || o.m_iCropY < 0 || o.m_iCropW <= 0 || o.m_iCropH <= 0 ||
            o.m_iCropX + static_cast<long>(o.m_iCropW) > 16384 || o.m_iCropY + static_cast<long>(o.m_iCropH) > 16384) {
            SORV_LOG_ERROR("%s: output %d (%d,%d,%d,%d) format %d is not one it makes: rectangles of positive size "
                           "within 16384x16384, formats RGB4 0, BGR4 1, RGBP 4 and BGRP 5\n",
                           m_name, static_cast<int>(i), o.m_iCropX, o.m_iCropY, o.m_iCropW, o.m_iCropH, o.m_iFormat);
            return false;
        }
        VppSurface s;
        if (packed) {
            s.pitch = (o.m_iCropX + o.m_iCropW) * 4;
            s.planeRows = o.m_iCropY + o.m_iCropH;
            s.planes = 1;
        } else {
            s.pitch = o.m_iCropX + o.m_iCropW;
            s.planeRows = (o.m_iCropH + 15) & ~15;
            s.planes = 3;
        }
        s.data.assign(static_cast<size_t>(s.pitch) * s.planeRows * s.planes, 0);
        surfaces.push_back(std::move(s));
    }
    m_vScalers.clear();
    m_vScalers.resize(surfaces.size());
    m_vSurfaces = std::move(surfaces);
    m_vOutputs = vpp->m_vOutput;
    m_spLoaded = program;
    return true;
}

bool VppRoutine::scaleInto(size_t index, const PictureView& in) {
    const VppOutput& o = m_vOutputs[index];
    VppSurface& s = m_vSurfaces[index];
    const bool planar = s.planes == 3;
    int y = o.m_iCropY;
    if (planar && y + o.m_iCropH > s.planeRows) y = 0;
    AVPixelFormat dstFmt = planar ? AV_PIX_FMT_GBRP : pixelFormatOf(o.m_iFormat);
    Scaler& scaler = m_vScalers[index];
    if (!scaler.prepare(in.width, in.height, in.pixfmt, o.m_iCropW, o.m_iCropH, dstFmt)) {
        SORV_LOG_ERROR("%s: no conversion for output %d\n", m_name, static_cast<int>(index));
        return false;
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int pitches[4] = {s.pitch, s.pitch, s.pitch, 0};
    uint8_t* base = s.data.data();
    if (planar) {
        const size_t plane = static_cast<size_t>(s.pitch) * s.planeRows;
        const size_t origin = static_cast<size_t>(y) * s.pitch + o.m_iCropX;
        uint8_t* p[3] = {base + origin, base + plane + origin, base + 2 * plane + origin};
        // Surface planes in the output's channel order; GBRP order for swscale.
        const bool rgb = o.m_iFormat == RGBP;
        planes[0] = p[1];
        planes[1] = rgb ? p[2] : p[0];
        planes[2] = rgb ? p[0] : p[2];
    } else {
        planes[0] = base + static_cast<size_t>(y) * s.pitch + static_cast<size_t>(o.m_iCropX) * 4;
    }
    scaler.scale(in.planes, in.pitches, planes, pitches);
    return true;
}

int VppRoutine::executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param) {
    auto* ep = dynamic_cast<VppExecuteParam*>(param);
    if (ep == nullptr) {
        SORV_LOG_ERROR("%s needs a scaling execute parameter\n", m_name);
        return ROUTINE_STATUS_ERROR;
    }
    if (!m_spLoaded && !loadProgram(program)) return ROUTINE_STATUS_ERROR;
    if (!ep->m_fnRetrieve) ep->m_fnRetrieve = retrieveSurface;
    if (!ep->m_fnRelease) ep->m_fnRelease = releaseSurface;

    const int frame = ep->m_iFrame;
    std::string name = configString("INPUT_NAME", "input");
    bool eos = false;
    ExecuteBuffer::Ptr in = ep->readInputBuffer(name, eos);
    if (eos) {
        std::string key = "eos";
        ep->writeOutputBuffer(key, nullptr, 0, frame, 0);
        ep->onFinish(frame, 0);
        return ROUTINE_STATUS_EOS;
    }
    PictureView view;
    if (in && !viewPicture(*in, view)) {
        SORV_LOG_ERROR("%s: input %s of frame %d is not a picture it can read\n", m_name, name.c_str(), frame);
        in.reset();
    }
    if (in) {
        for (size_t i = 0; i < m_vOutputs.size(); ++i) {
            if (!scaleInto(i, view)) continue;
            std::string key = "output" + std::to_string(i);
            const size_t bytes = m_vSurfaces[i].data.size();
            ep->writeOutputBuffer(key, &m_vSurfaces[i], bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes), frame, 0);
        }
    }
    ep->onFinish(frame, 0);
    return ROUTINE_STATUS_OK;
}

CpuVppRoutine::CpuVppRoutine(DeviceParam& param) : VppRoutine(param, DEVICE_CPU, "CPU scaling routine") {}

GenXVppRoutine::GenXVppRoutine(DeviceParam& param) : VppRoutine(param, DEVICE_GPU_GENX, "GenX scaling routine") {}

bool GenXVppRoutine::loadProgram(std::shared_ptr<ProgramParam> program) {
    if (!acquireDevice(DEVICE_GPU_GENX, m_name)) return false;
    if (auto* vpp = dynamic_cast<VppProgramParam*>(program.get())) attachSession(vpp->m_pSession);
    return VppRoutine::loadProgram(program);
}

int GenXVppRoutine::getComponentByType(DeviceType type) { return configInt("COMPONENT", 0) == 1 ? 1 : 0; }

void* GenXVppRoutine::retrieveBuffer(void* surface, int& len) { return retrieveSurface(surface, len); }

void GenXVppRoutine::releaseBuffer(void* surface) { releaseSurface(surface); }

void GenXVppRoutine::attachSession(void* session) { m_pSession = session; }

}  // namespace sorv
