// The process-wide map of inference cores and loaded networks. Inference
// routines register every network they load here; the generic stage reads
// the descriptions (getNetworkMap) and the VPU metrics plug-in borrows the
// core (getCore). Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "InferenceEngine.h"

namespace sorv {

class ProgramParam;

class InferenceResMapIF {
public:
    // Program parameters -> description of the network loaded for them.
    using NetworkMap = std::map<std::shared_ptr<ProgramParam>, std::shared_ptr<InferenceEngine::CNNNetwork>>;
    // (program parameters, routine configuration) -> number of routines
    // loaded with that pair, as the executor records them.
    using LoadedNetworks =
        std::map<std::pair<std::shared_ptr<ProgramParam>, std::map<std::string, std::string>>, int>;

    // The process-wide map; never null, lives until the process ends.
    static InferenceResMapIF* getInferenceEngineCoreResourceMap();
    // Forgets the networks loaded for the recorded program parameters:
    // they leave the network map, and routines loading the same program
    // again read it anew. Routines that hold a network keep using it. The
    // core stays.
    static void resetIeCore(LoadedNetworks networks);

    virtual ~InferenceResMapIF() = default;
    // Makes the process's core when there is none (`count` is accepted for
    // the interface; one core serves every device).
    virtual void init(int count) = 0;
    // On: routines made outside any pipeline that load programs that are
    // the same (isSame) share one loaded network and run it one batch at a
    // time. Off (default): each such routine loads its own. The routines of
    // a pipeline go by their pipeline's own setting instead (routine config
    // "ShareNetworkGroup", see the routine README): they share only with
    // routines of the same pipeline, whatever this says.
    virtual void setShareNetwork(bool share) = 0;
    virtual bool getShareNetwork() = 0;
    // The process's core. When none was made yet it is made here if VPU
    // devices are present (see DeviceSupport.h); otherwise empty.
    virtual void getCore(std::shared_ptr<InferenceEngine::Core>& core) = 0;
    // A copy of the loaded networks' descriptions.
    virtual NetworkMap getNetworkMap() = 0;
};

}  // namespace sorv
