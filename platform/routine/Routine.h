// Device routines: the objects that do a stage's work. A task (libsorv_tm)
// loads a routine with its program parameters once and then executes it once
// per frame on the stage's execute parameter.
//
// Ownership: routines are always held by shared pointer (getRoutine and the
// wrappers' makers set the shared-from-this link). Threading: one task drives
// a routine at a time: loadProgram, executeProgram and onRepeat are called
// from the task's worker threads, one call at a time; the setters are called
// while the task is not running. Failures are logged and reported by result;
// nothing is thrown to the caller.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceParam.h"
#include "type.h"

namespace sorv {

class ExecuteParam;
class ProgramParam;
class ResourceManagerIF;

// Routine configuration map (decimal text values), handed to setConfig.
using RoutineConfig = std::map<std::string, std::string>;

class Routine : public std::enable_shared_from_this<Routine> {
public:
    using Ptr = std::shared_ptr<Routine>;

    // A new routine of `type` made from `param` (weight and scale score are
    // taken from it); empty (after an error log) for an unknown type.
    static Ptr getRoutine(RoutineType type, DeviceParam& param);

    explicit Routine(DeviceParam& param);
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    virtual ~Routine();

    // Fills `options` with the configuration keys the routine understands
    // and their current values (a suggestion for the caller's map).
    virtual void suggestOptions(RoutineConfig& options);
    // Fills `options` with the configuration the routine was given.
    virtual void getOptions(RoutineConfig& options);
    // Attaches a device resource manager and enters the routine in its
    // list (addRoutine); false for null, a duplicate, or a routine that no
    // shared pointer owns (it cannot be handed to the manager). The routine
    // then places its work through the first manager attached (see
    // PlacedWork). The manager and the routine hold each other until the
    // routine is detached: whoever attaches detaches (libsorv_tm's Task
    // does both).
    virtual bool addResource(std::shared_ptr<ResourceManagerIF> manager);
    // Detaches it (and takes the routine out of its list); false when it was
    // not attached.
    virtual bool removeResource(std::shared_ptr<ResourceManagerIF> manager);
    // Detaches every attached manager.
    virtual void clearResource();
    // Asks the first attached manager for a handle carrying `payload` on
    // counter `index`; null when no manager is attached or none is given.
    // With config "PlacementAffinity" (the affinity of the routine's
    // pipeline, a "CPUAffinity" text) the manager places it as that text
    // says (ResourceManagerIF::requestResourceFor).
    virtual void* requestResource(int payload, int index);
    // Marks the start of work under `handle` with the first manager.
    virtual void applyResource(void* handle, int index);
    // Gives `handle` with `payload` back to the first manager.
    virtual void releaseResource(void* handle, int payload, int index);
    // Device record handed over by a resource manager (VPU: its per-device
    // record); kept, not owned.
    virtual void setDevice(void* device);
    // Score of this routine for work on `type`: its scale score when the
    // routine matches the type, else 0.
    virtual double scoreResource(DeviceType type);
    // The routine's device type bits.
    virtual DeviceType getTypes();
    // The routine's unit for `type` (GPU scaling: 0 EU, 1 SFC); 0 here.
    virtual int getComponentByType(DeviceType type);
    // The routine's weight (share of a task's frames; see libsorv_tm).
    virtual int getWeight();
    // Loads what `program` describes (opens a stream, a codec, a network).
    // True on success; a second call with a program that isSame as the
    // loaded one is a no-op. A device that is not present fails with an
    // error log, never a crash.
    virtual bool loadProgram(std::shared_ptr<ProgramParam> program);
    // Handles one frame on `param` (the stage's execute parameter), loading
    // `program` first when it is not loaded yet. Returns a RoutineStatus:
    // ROUTINE_STATUS_OK, ROUTINE_STATUS_EOS once the stream has ended (the
    // routine has sent "eos" downstream), ROUTINE_STATUS_ERROR on failure.
    virtual int executeProgram(std::shared_ptr<ProgramParam> program, ExecuteParam* param);
    // A new run of the same task starts (the task was pushed again).
    virtual void onRepeat();
    // The routine's task was stopped: a loadProgram or executeProgram
    // waiting for an input (a network stream that does not answer) gives up
    // at once and fails, and so does every later wait of this routine. Safe
    // from any thread at any time; never undone.
    virtual void interrupt();
    virtual void setScaleScore(double score);
    virtual double getScaleScore();
    // Merges `config` into the routine's configuration (a key given again
    // takes the new value); the keys each routine kind understands are
    // listed in platform/routine/README.md.
    virtual void setConfig(RoutineConfig config);

    // Keeps the calling thread on the CPUs of config "CPUAffinity" ('1' at
    // position i: CPU i), so that the routine's work, and the threads it
    // starts from then on (codec threads), run there. The thread is pinned
    // once; later calls from the same thread cost a comparison. Without the
    // key, or with a mask naming no CPU of the host, nothing changes; a mask
    // the system refuses is logged as a warning. Called from the thread
    // that loads and executes the routine.
    void keepToConfiguredCpus();

protected:
    // Looks up an int value of the configuration; `fallback` when absent or
    // not a number.
    int configInt(const std::string& key, int fallback) const;
    // A string value of the configuration; `fallback` when absent.
    std::string configString(const std::string& key, const std::string& fallback) const;

    // One network an inference routine has loaded.
    struct LoadedNetwork {
        std::string m_strModel;
        int m_iInputCount = 1;
    };

    DeviceType m_eType = DEVICE_CPU;
    int m_iWeight = 0;
    double m_dScaleScore = 0.0;
    // Inference routines: the networks loaded so far.
    std::vector<LoadedNetwork> m_vNetworks;
    // Inference routines: the class marker; reset() of the wrappers sets -1.
    int m_iRoutineMarker = 0;
    void* m_pDevice = nullptr;
    // Set by interrupt(); the routine's waits watch it.
    std::atomic<bool> m_bInterrupted{false};
    RoutineConfig m_mapConfig;
    std::vector<std::shared_ptr<ResourceManagerIF>> m_vResources;

private:
    bool m_bPinned = false;  // keepToConfiguredCpus ran on m_pinnedThread
    pthread_t m_pinnedThread{};
};

// One piece of work of a routine (one execution), placed on its device:
// made at the start of the work, it keeps the calling thread on the
// routine's configured CPUs, asks the routine's resource manager for a
// handle carrying `payload` on counter 0 (the executor's counter) and
// applies it; at the end of the work (the object's end, also on an early
// return) it releases the handle. Without an attached manager, or when the
// manager gives no handle, the work goes ahead unplaced.
class PlacedWork {
public:
    explicit PlacedWork(Routine& routine, int payload = 1);
    ~PlacedWork();
    PlacedWork(const PlacedWork&) = delete;
    PlacedWork& operator=(const PlacedWork&) = delete;

private:
    Routine& m_routine;
    int m_iPayload;
    void* m_pHandle;
};

}  // namespace sorv
