/*
 * Turns Ctrl-C into a stop request for map jobs while still passing the signal to a handler that
 * was there before. A CtrlCStopsMaps built with watch on installs one process-wide SIGINT handler,
 * and objects alive together share it through a counter under a mutex. The last one destroyed puts
 * the saved handler back, and stopped() tells the caller whether a stop was requested.
 */
#include "vorlant_python/ctrl_c.hpp"

#include <signal.h>

#include <mutex>

namespace vorlant_python {

namespace {

std::mutex chain_mutex;  // guards the two below
std::size_t chained_calls = 0;
struct sigaction previous {};

// Asks the map jobs to stop, then hands the signal on as it would have gone.
void stop_then_chain(int sig, siginfo_t* info, void* context) {
    vorlant_products::common::request_stop();
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
    }
}

}  // namespace

bool ctrl_c_raises_keyboard_interrupt() noexcept {
    PyObject* signal_module = PyImport_ImportModule("signal");
    if (signal_module == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* current = PyObject_CallMethod(signal_module, "getsignal", "i", SIGINT);
    PyObject* fallback = PyObject_GetAttrString(signal_module, "default_int_handler");
    // The test is object identity, so a handler set by the program gives false even if it raises
    // KeyboardInterrupt itself.
    const bool raises = current != nullptr && fallback != nullptr && current == fallback;
    Py_XDECREF(current);
    Py_XDECREF(fallback);
    Py_DECREF(signal_module);
    PyErr_Clear();
    return raises;
}

CtrlCStopsMaps::CtrlCStopsMaps(bool watch) noexcept {
    if (!watch) return;
    watch_.emplace();
    const std::lock_guard lock(chain_mutex);
    // Only the first holder installs; a second install would save stop_then_chain as its own
    // previous handler, and it would then call itself without end.
    if (chained_calls == 0) {
        struct sigaction mine {};
        mine.sa_sigaction = stop_then_chain;
        mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&mine.sa_mask);
        // On failure chained_ stays false, so the destructor leaves the counter alone.
        if (::sigaction(SIGINT, &mine, &previous) != 0) return;
    }
    ++chained_calls;
    chained_ = true;
}

CtrlCStopsMaps::~CtrlCStopsMaps() {
    if (!chained_) return;
    const std::lock_guard lock(chain_mutex);
    if (--chained_calls > 0) return;
    struct sigaction current {};
    // Put back only our own: a handler set while the call ran stays.
    if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == stop_then_chain) {
        ::sigaction(SIGINT, &previous, nullptr);
    }
}

bool CtrlCStopsMaps::stopped() const noexcept { return watch_ && vorlant_products::common::stop_requested(); }

}  // namespace vorlant_python
