#pragma once
// Ctrl-C during a long call that has released the interpreter lock. The
// interpreter's own handler only notes the signal; the KeyboardInterrupt it
// stands for is raised when the call returns. So that the call does not draw
// every map first, the handler is chained while the call runs: Ctrl-C also
// asks the map jobs to stop (vorlant_products::common::request_stop), and the
// call ends at the next map with its report and manifests saying which maps
// were drawn.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "vorlant_products/common/map_jobs.hpp"

namespace vorlant_python {

// Whether Ctrl-C would raise KeyboardInterrupt now: the interpreter's
// default handler of SIGINT is the one in place (not SIG_IGN, SIG_DFL or the
// caller's own). Needs the interpreter lock; never raises.
[[nodiscard]] bool ctrl_c_raises_keyboard_interrupt() noexcept;

// While it lives, when `watch` is set: SIGINT first asks the map jobs to
// stop, then goes on to the handler that was in place. Needs no interpreter
// lock; calls that overlap share one chained handler, put back when the last
// ends (unless someone replaced it meanwhile).
class CtrlCStopsMaps {
public:
    explicit CtrlCStopsMaps(bool watch) noexcept;
    ~CtrlCStopsMaps();
    CtrlCStopsMaps(const CtrlCStopsMaps&) = delete;
    CtrlCStopsMaps& operator=(const CtrlCStopsMaps&) = delete;

    // Whether a stop has been asked while this watched.
    [[nodiscard]] bool stopped() const noexcept;

private:
    bool chained_ = false;
    std::optional<vorlant_products::common::StopWatch> watch_;
};

}  // namespace vorlant_python
