// The kivsip Python module: CKivSIPUserAgentLib as kivsip.UserAgent. Every
// method is bound with its own name and arguments (texts as str, buffers as
// bytes) and runs without the GIL; On... methods of a Python subclass are
// called from process_events() on the thread that created the object, never
// from an engine thread. An exception raised in one is reported through
// sys.unraisablehook and the pump goes on.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "kivsip/KivSIPUserAgentLib.h"

namespace py = pybind11;

namespace {
// Peers send any bytes: what is not UTF-8 becomes U+FFFD rather than an error.
py::str Text(const char* text) {
    if (!text) return py::str("");
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::bytes Bytes(const void* data, int size) {
    if (!data || size <= 0) return py::bytes("", 0);
    return py::bytes(static_cast<const char*>(data), static_cast<size_t>(size));
}
}  // namespace

class PyUserAgent : public CKivSIPUserAgentLib {
public:
    using CKivSIPUserAgentLib::CKivSIPUserAgentLib;

    // Waits up to timeoutMs (negative: until an event) in slices, so Ctrl-C
    // (a pending Python signal) ends the wait; returns the events delivered.
    int Pump(int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            int slice = 100;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                slice = static_cast<int>(std::max<long long>(0, std::min<long long>(slice, left.count())));
            }
            int delivered;
            {
                py::gil_scoped_release unlocked;
                delivered = ProcessEvents(slice);
            }
            if (delivered < 0)
                throw std::runtime_error("process_events runs only on the thread that created this UserAgent");
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (delivered > 0 || (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end)) return delivered;
        }
    }

    int callbackErrors = 0;

#include "KivBindingTrampolines.inc"

private:
    template <typename MakeArgs>
    void Dispatch(const char* name, MakeArgs makeArgs) {
        try {
            py::function override = py::get_override(static_cast<const CKivSIPUserAgentLib*>(this), name);
            if (!override) return;
            override(*makeArgs());
        } catch (py::error_already_set& error) {
            ++callbackErrors;
            error.discard_as_unraisable(name);
        }
    }
};

#include "KivBindingMethods.inc"

PYBIND11_MODULE(kivsip, m) {
    m.doc() = "The kivsip SIP user-agent engine. Subclass kivsip.UserAgent, define the On... methods you "
              "need (call super().__init__()), call its methods and pump events with process_events() "
              "or from an event loop watching fileno().";
    py::class_<CKivSIPUserAgentLib, PyUserAgent> ua(m, "UserAgent");
    ua.def(py::init_alias<>(), "Starts the engine thread; events are delivered to the creating thread.");
    ua.def(
        "process_events",
        [](CKivSIPUserAgentLib& self, std::optional<double> timeout) {
            int ms = -1;
            if (timeout) {
                if (!(*timeout >= 0) || *timeout > 86400)
                    throw py::value_error("timeout must be 0..86400 seconds, or None to wait for an event");
                ms = static_cast<int>(*timeout * 1000);
            }
            return static_cast<PyUserAgent&>(self).Pump(ms);
        },
        "Waits up to timeout seconds (0: not at all, None: until an event comes) and calls the On... "
        "methods of every pending event, in order. Returns how many were delivered. Only on the thread "
        "that created the object; Ctrl-C interrupts the wait.",
        py::arg("timeout") = 0.0);
    ua.def(
        "ProcessEvents", [](CKivSIPUserAgentLib& self, int timeoutMs) { return static_cast<PyUserAgent&>(self).Pump(timeoutMs); },
        "process_events with the timeout in milliseconds (-1: until an event).", py::arg("timeoutMs"));
    ua.def("fileno", &CKivSIPUserAgentLib::GetEventFd,
           "A descriptor readable while events wait (for select, selectors or asyncio's add_reader).");
    ua.def("GetEventFd", &CKivSIPUserAgentLib::GetEventFd, "The same as fileno().");
    ua.def_property_readonly(
        "callback_errors", [](CKivSIPUserAgentLib& self) { return static_cast<PyUserAgent&>(self).callbackErrors; },
        "Exceptions raised by On... methods so far (each was reported through sys.unraisablehook).");
    BindMethods(ua);
    py::list names;
    for (const char* name : kCallbackNames) names.append(name);
    m.attr("CALLBACKS") = py::tuple(names);
}
