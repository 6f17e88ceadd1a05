// The launcher's usage text. It documents the options as users know them;
// some options the reader accepts are not shown and some value counts differ
// from what the reader takes (see CmdParser.h).
#include <cstring>
#include <iostream>
#include <string>

#include "CmdParser.h"

namespace sorv {

namespace {

struct UsageOption {
    const char* column;  // option and placeholders; nullptr marks a heading
    const char* description;
};

// Width of the option column, its four-blank indent included. A longer
// column is written whole, followed by two blanks.
constexpr size_t kColumnWidth = 30;

const UsageOption kOptions[] = {
    {"-h", "Print this help message."},
    {"-f <path>", "Read the pipeline configuration file <path>."},
    {"-m <path>", "Model description file (.xml) of an inference stage."},
    {"-w <path>", "Model weights file (.bin) of an inference stage."},
    {"-igo <path:entry>", "Python get-object hook of an inference stage."},
    {"-iprp <path:entry>", "Python pre-processing hook of an inference stage."},
    {"-ipop <path:entry>", "Python post-processing hook of an inference stage."},
    {"-t <integer>", "Repeat count of every task."},
    {"-affinity <mask>", "CPU affinity mask, as 11110000."},
    {"-density <integer>", "Number of streams the pipeline runs."},
    {"-d<device>", "Inference device: -dCPU, -dGPU, -dVPU or -dMULTI HDDL(100),GPU(1),CPU(1)."},
    {"-k<device> <interval> <scale> <weight>", "Scale score and weight of an inference stage on the device."},
    {"-kMULTI", "Default scores and weights for every model given so far."},
    {"-KMULTI <HDDL(100),GPU(1),CPU(1)>", "Default scores and weights of one multi-device stage."},
    {nullptr, "Some CPU-specific performance options"},
    {"-nthreads <integer>", "Number of CPU inference threads."},
    {"-pin <YES|NO>", "Bind the CPU inference threads to cores."},
    {"-share <CPU|GPU|VPU|MULTI>", "Share the network of inference on the device."},
    {"-pso <swarm_num> <iter_num> <scale_min> <scale_max> <velocity_min> <velocity_max> <weight> <cp> <cg>",
     "Particle swarm settings."},
    {"-l <max_freq> <min_freq> <max_usage> <min_usage>", "Frequency and usage limits of the devices."},
    {"-i <interval>", "Monitoring interval of every device in milliseconds."},
    {"-r", "Runtime PSO, valuable before -density."},
    {"-s <integer>", "Statistics ratio of the scheduler."},
    {"-thread <integer>", "Default thread count of a task."},
    {"-nreq <integer>", "Default request count of a stage."},
    {"-log <integer>", "Log level mask: 1 error, 2 warning, 4 info, 8 perf, 16 statistic."},
    {"-decode <path>", "Input of a decode stage."},
    {"-decout <integer> <integer>", "Output width and height of the last decode stage."},
    {"-dgo <path:entry>", "Python get-object hook of a decode stage."},
    {"-dpp <path:entry>", "Python post-processing hook of a decode stage."},
    {"-vpp <integer> <integer> <integer>", "Vpp input width height mode(0:SFC 1:EU 2:SFC+EU)."},
    {"-vpp-format <integer>", "Output format of the last vpp stage."},
    {"-vppout <integer> <integer> <integer> <integer> <integer>",
     "Crop x, y, width, height and format of an output of the last vpp stage."},
    {"-pgo <path:entry>", "Python get-object hook of a vpp stage."},
    {"-pprp <path:entry>", "Python pre-processing hook of a vpp stage."},
    {"-ppop <path:entry>", "Python post-processing hook of a vpp stage."},
    {"-ib <integer>", "Batch size of an inference stage."},
    {"-ig <integer>", "Group size of an inference stage."},
    {"-dc <integer>", "Cache size of a decode stage."},
    {"-vc <integer>", "Cache size of a vpp stage."},
    {"-it <integer>", "Tag of an inference stage."},
    {"-dt <integer>", "Tag of a decode stage."},
    {"-vt <integer>", "Tag of a vpp stage."},
    {"-gt <integer>", "Tag of a generic stage."},
    {"-graph <text>", "Stage graph of the pipeline."},
    {"-pipeline", "Run the stages in pipeline mode."},
    {"-unbindVPU", "Do not bind VPU inference to one device."},
    {"-bHW", "Use the VPU hardware optimisation."},
    {"-runpri", "Runtime priority of VPU inference."},
    {"-vpumode", "VPU mode: bypass or squeeze."},
    {"-bs", "Buffer-sharing mode, -1 to 2."},
    {"-outputtag <integer>", "Tag of an output stage."},
    {"-pts", "Output the presentation time stamps."},
    {"-ggo <path:entry>", "Python get-object hook of a generic stage."},
    {"-gprp <path:entry>", "Python pre-processing hook of a generic stage."},
    {"-gpop <path:entry>", "Python post-processing hook of a generic stage."},
    {"-gthreads <integer>", "Thread count of a generic stage."},
    {"-gnetwork", "Give a generic stage the description of the inference networks."},
    {"-osrc", "Output the source url."},
};

const char* const kExamples[] = {
    "    Iterator:  pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 50 -s 50 -pso 10 30 1 200 -10 10 "
    "0.8 0.5 0.5 -m ./9NN/FP%/sample.xml -w ./9NN/FP%/sample.bin -dGPU -share GPU -dVPU -share VPU -hwVPUCfg = "
    "-density 24 ",
    "    Runtime:   pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 2000 -s 50 -pso 10 30 1 200 -10 10 "
    "0.8 0.5 0.5 -m ./9NN/FP%/sample.xml -w ./9NN/FP%/sample.bin -dGPU -share GPU -dVPU -share VPU -hwVPUCfg = "
    "-density 24 -r ",
    "    Static:    pipetune -affinitiy 11000000 -i 200000 -l 1.0 1.0 0.0 0.0 -t 2000 -s 50 -m ./9NN/FP%/sample.xml "
    "-w ./9NN/FP%/sample.bin -dGPU -kGPU 20000 1 1 -share GPU -dVPU -kVPU 20000 1 1 -share VPU -hwVPUCfg = "
    "-density 24 ",
};

}  // namespace

void CmdParser::showUsage() {
    std::cout << std::endl;
    std::cout << "./pipetune [OPTION]" << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << std::endl;
    for (const UsageOption& opt : kOptions) {
        if (opt.column == nullptr) {
            std::cout << "    " << opt.description << std::endl;
            continue;
        }
        std::string column = std::string("    ") + opt.column;
        column.append(column.size() < kColumnWidth ? kColumnWidth - column.size() : 2, ' ');
        std::cout << column << opt.description << std::endl;
    }
    std::cout << "Example:" << std::endl;
    for (const char* line : kExamples) std::cout << line << std::endl;
}

}  // namespace sorv
