// Per-device resource manager: payload accounting, resource handles and
// per-handle contexts for the routines, and cached device metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceMetricsIF.h"
#include "type.h"

namespace sorv {

class Routine;
class ResourceContext;
class LoadParam;

// The record of one VPU device that the VPU manager hands to a routine when
// it applies a handle. Owned by the manager; valid while the manager lives.
struct MoviResHandle {
    explicit MoviResHandle(std::string tag) : m_strTag(std::move(tag)) {}
    std::string m_strTag;                 // the device's tag, e.g. "myriadX_0"
    unsigned char m_aReserved[40] = {};   // belongs to the routine library
};

// Prefix of the VPU device tags: "myriadX_" followed by the device index.
constexpr char DEVICETAGPREFIX[] = "myriadX_";

// One device type's manager. Always owned through Ptr. Every operation may be
// called from any thread; managers guard their own tables and the payload
// counters are atomic. A handle is a number the manager made, carried as an
// untyped pointer; null means none. Counter indexes run from 0 to 15; calls
// with another index are refused (logged, no effect, null handle).
class ResourceManagerIF : public std::enable_shared_from_this<ResourceManagerIF> {
public:
    using Ptr = std::shared_ptr<ResourceManagerIF>;

    // Attaches a routine once; false for null or an already attached routine.
    virtual bool addRoutine(std::shared_ptr<Routine> routine) = 0;
    // Detaches it; false when it was not attached.
    virtual bool removeRoutine(std::shared_ptr<Routine> routine) = 0;
    virtual void clearRoutine() = 0;
    // Appends the device's metrics objects to `out`; returns how many it holds.
    virtual int getMetrics(std::vector<std::shared_ptr<DeviceMetricsIF>>& out) = 0;
    // A cached metric of unit `index`; false for an unknown name or unit.
    virtual bool getOption(const std::string& name, int index, DeviceOption& option) = 0;
    virtual DeviceType getType() = 0;
    // Keeps `context` for `handle`, replacing an earlier one.
    virtual void storeContext(std::shared_ptr<ResourceContext> context, void* handle) = 0;
    // The context kept for `handle`, or empty.
    virtual std::shared_ptr<ResourceContext> getContext(void* handle) = 0;
    // True when the cached metrics meet every requirement it recognises.
    virtual bool supportResource(std::vector<DeviceOption>& options) = 0;
    // Places `payload` on a unit (or reuses `handle`) and charges counter
    // `index`; returns the handle, null when none could be given (then
    // nothing is charged).
    virtual void* requestResource(int payload, void* handle, int index) = 0;
    // Marks the start of work under `handle`.
    virtual void applyResource(std::shared_ptr<Routine> routine, void* handle, int index) = 0;
    // Ends work under `handle`: takes `payload` off the unit and counter `index`.
    virtual void releaseResource(void* handle, int payload, int index) = 0;
    // Bit u set: unit u may receive new requests. Returns the previous mask.
    virtual uint64_t setEnabledMask(uint64_t mask) = 0;
    // Appends a short text of the per-unit load.
    virtual void getPerfDescription(std::string& text) = 0;
    // Accumulated payload of counter `index` (lowered only by reset).
    virtual int getAccPayload(int index) = 0;
    virtual void resetAccPayload(int index) = 0;
    // Payload currently held under counter `index`.
    virtual int getCurPayload(int index) = 0;

    // As requestResource, for the work of one pipeline that gives its own
    // CPU affinity: `affinity` is a "CPUAffinity" text as a load's (a '1' at
    // position i keeps unit i out), and a new request goes only to a unit
    // that is enabled and that `affinity` leaves in, so that the setting acts
    // for that pipeline alone on a manager that several pipelines share.
    // Managers whose units are not CPUs place as requestResource does.
    virtual void* requestResourceFor(int payload, void* handle, int index, const std::string& /*affinity*/) {
        return requestResource(payload, handle, index);
    }

    virtual ~ResourceManagerIF() = default;

    // Builds the manager a request asks for: a built-in one for the CPU, GenX,
    // VPU and multi-device types, else the one the named library's
    // "LoadResourceManager" export makes. Empty on failure (logged).
    static Ptr LoadResourceManager(LoadParam* param);
};

}  // namespace sorv

// The export of a resource-manager library: a new manager for the request,
// or null. The caller owns the result.
extern "C" typedef sorv::ResourceManagerIF* (*LoadResourceManagerFn)(sorv::LoadParam* param);
