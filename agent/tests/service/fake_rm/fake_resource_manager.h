// A resource-manager library for tests of the agent's node readers: its
// export LoadResourceManager makes, for the requested device type, a manager
// whose getOption answers whatever the test has set. The test links the
// library and also names its path in a LoadParam (m_strResMgrLib), so the
// device manager's dlopen finds the same loaded copy and its table.
#pragma once

#include <cstddef>

extern "C" {
// Sets the bytes manager `type` answers for option `name` of unit `index`;
// a null `data` removes the option (getOption then answers false).
void fakeRmSetOption(int type, const char* name, int index, const void* data, size_t size);
}
