// Every routine class of the routine library.
#pragma once

#include "DecodeRoutines.h"
#include "DemuxRoutine.h"
#include "EncodeRoutines.h"
#include "GenericRoutine.h"
#include "InferenceRoutines.h"
#include "VppRoutines.h"
