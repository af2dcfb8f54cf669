// The process's reporter of an exception that escaped a handler where no
// caller can take it: a handler run from an event loop, whose exception must
// not unwind through the loop's own frames.
//
// A layer that owns the program's way of showing errors installs a reporter
// while it exists: the window layer's TApplication installs its
// HandleException (its error box, or its OnException hook) when it is
// constructed and removes it when it is destroyed. Code that caught such an
// exception (the Qt adapter, TPoolEvents) offers it here first and reports it
// its own way when no reporter takes it.
//
// Threads: a reporter belongs to the thread that installed it and is only
// ever called there: on any other thread ReportUnhandledException leaves it
// alone and returns false, so a reporter that opens a window never runs off
// its GUI thread. Any thread may install, remove or report; one lock guards
// the reporter and its thread, and it is not held while the reporter runs
// (a reporter may run an event loop, an error box's, in which another report
// comes). Install and remove a reporter on the same thread, and remove it
// before what it captures is destroyed: then it is never running when it
// goes, since that thread is busy removing it.
#pragma once

#include <exception>
#include <functional>

#include <velmora/platform/Object.h>

namespace velmora {

// Receives the object whose handler threw (null when unknown or gone) and
// the exception. Should not throw; if it does, ReportUnhandledException
// returns false and the caller reports the exception its own way.
using TUnhandledExceptionReporter = std::function<void(TObject* Sender, const std::exception_ptr& E)>;

// Installs Reporter for the calling thread, replacing the one there was
// (there is one per process); an empty Reporter removes it.
void SetUnhandledExceptionReporter(TUnhandledExceptionReporter Reporter);

// Hands E to the reporter and returns true when the calling thread installed
// one; returns false when there is none, it is another thread's, or it threw.
// Never throws.
bool ReportUnhandledException(TObject* Sender, const std::exception_ptr& E) noexcept;

}  // namespace velmora
