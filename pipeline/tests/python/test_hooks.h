// The test hook module (sorvpy/hooks.py under SORV_PYHOOKS) as the Python
// hook kind is configured with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Callback.h"

namespace sorv {

inline std::string hookFile() {
    const char* dir = std::getenv("SORV_PYHOOKS");
    return std::string(dir != nullptr ? dir : ".") + "/sorvpy/hooks.py";
}

// Hook configuration: pre-processing `func` from the test module, with the
// get-object function unless `withObject` is false.
inline Callback::ParamMap hookParams(const std::string& func, bool withObject = true,
                                     const std::string& objParam = "") {
    Callback::ParamMap p{{"Type", "Python"}, {"PreProcFile", hookFile()}, {"PreProcFunc", func}};
    if (withObject) {
        p["GetObjectFile"] = hookFile();
        p["GetObjectFunc"] = "get_object";
    }
    if (!objParam.empty()) p["GetObjectParam"] = objParam;
    return p;
}

// The pre-processing hook `func`; a test fails when it is not made.
inline Callback::Ptr hook(const std::string& func, bool withObject = true) {
    auto params = hookParams(func, withObject);
    Callback::Ptr cb = Callback::getCallback(params);
    EXPECT_TRUE(cb && cb->enablePreProcess()) << func;
    return cb;
}

}  // namespace sorv
