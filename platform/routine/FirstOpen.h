// The streams of one run that read one network input take turns to open
// it until the first has: that one learns the input's picture size from
// the stream's parameters and has it judged (ErrorRecord::PictureCheck)
// while the others wait, so that a run whose pictures would pass its
// owner's limit is refused before its other streams open, probe and decode
// the input. Once the first has opened it the others go on together,
// unless the run has failed meanwhile.
//
// Thread-safe; a run is the ErrorRecord of the calling thread (streams
// outside any run never wait).
#pragma once

#include <atomic>
#include <string>

namespace sorv {

class FirstOpen {
public:
    // Waits while another stream of the calling thread's run is the first
    // to open `url`, or until `stop` is set.
    FirstOpen(const std::string& url, const std::atomic<bool>* stop);
    // The first has opened the input and its decoder, the size allowed:
    // the streams waiting go on, and later ones do not wait.
    void opened();
    // A first that has not opened lets the next stream waiting be the first.
    ~FirstOpen();
    FirstOpen(const FirstOpen&) = delete;
    FirstOpen& operator=(const FirstOpen&) = delete;

    // False when the caller is not to open the input: its run has failed,
    // or it was stopped, while it waited.
    bool mayOpen() const { return m_bMayOpen; }

private:
    const void* m_pRun = nullptr;
    std::string m_strUrl;
    bool m_bFirst = false;
    bool m_bMayOpen = true;
};

}  // namespace sorv
