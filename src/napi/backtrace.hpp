// The crash reporters installed once per process when the module loads.
//
// On a fatal signal (abort, bus error, floating-point exception, illegal instruction,
// segmentation fault, trap) the handler writes a fixed red banner and a coloured backtrace of
// the crashing thread to standard error, puts the handlers it replaced back and lets the signal
// take its course, so the process dies as it would have without it. An uncaught C++ exception
// (std::terminate) prints its message and a backtrace before the previous terminate handler
// runs.
//
// The handler runs in signal context. Until the raw frame addresses are out it does only
// async-signal-safe work (one write for the banner, an unwinder that does not allocate, number
// formatting into a static buffer); symbols and source lines are looked up afterwards, best
// effort, under a watchdog alarm that still kills the process with the original signal if the
// lookup hangs. A second crash while one is being reported does not report again.
//
// Environment: TOLV_BACKTRACE_SHOW_HIDDEN = "1", "y" or "on" shows the frames of the crash
// machinery and of thread start-up that are otherwise summarised as "⋮ n frames hidden ⋮";
// NO_COLOR and FORCE_COLOR decide colour (the banner is always red).
#pragma once

namespace tolv::napi::backtrace {

// Installs the terminate hook and the signal handler, once per process. A failure to attach
// the handler is reported on standard error and loading goes on without it.
void install();

}  // namespace tolv::napi::backtrace
