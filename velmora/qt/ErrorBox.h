// The error box: how the window layer shows an exception to the user.
//
// Threads: the GUI thread only.
#pragma once

#include <exception>

#include <QString>

namespace velmora {

// The text an error box shows for an exception: what() of a standard
// exception, a fixed text for anything else. Never throws.
QString ExceptionMessage(const std::exception_ptr& E) noexcept;

// Shows Message in a modal error box over the active window and returns when
// the user has closed it. The message loop runs meanwhile, so timers keep
// ticking. Never throws.
void ShowException(const QString& Message) noexcept;

}  // namespace velmora
