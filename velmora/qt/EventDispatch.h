// The event dispatch of the window layer: every handler that a control, a
// timer or a form binds runs through Dispatch().
//
// Dispatch() calls the handler and catches whatever escapes it, so that an
// exception never unwinds through Qt's own frames (which are not built to be
// unwound). What it caught is reported by TApplication::HandleException: by
// default an error box showing the exception's message, or the application's
// OnException hook when one is set. Either way Dispatch() returns normally,
// the message loop goes on, and timers keep ticking.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>

#include <velmora/platform/Object.h>

class QAbstractButton;

namespace velmora {

// A handler bound to a control or a timer. Sender is the object that raised
// the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Calls Handler(Sender) when Handler is set; reports any exception that
// escapes it and returns. Never throws.
void Dispatch(TObject* Sender, const TNotifyEvent& Handler) noexcept;

// Binds Handler to Button's click, through Dispatch(). Qt's buttons are not
// TObjects, so the binder names the Sender the handler receives (a form
// passes itself). The binding lives as long as Button.
void BindClick(QAbstractButton& Button, TObject* Sender, TNotifyEvent Handler);

}  // namespace velmora
