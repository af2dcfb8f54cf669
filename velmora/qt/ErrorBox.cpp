/*
 * Turns an exception into the text an error box shows, and shows that text in a modal box over the
 * active window, printing it to standard error when the box itself fails; neither function lets an
 * exception out.
 */
#include <velmora/qt/ErrorBox.h>

#include <cstdio>
#include <stdexcept>

#include <QApplication>
#include <QMessageBox>

namespace velmora {

QString ExceptionMessage(const std::exception_ptr& E) noexcept {
    try {
        // A null E is never rethrown and so falls through to the fixed text, as a non-standard
        // exception does.
        if (E) std::rethrow_exception(E);
    } catch (const std::exception& Caught) {
        try {
            return QString::fromUtf8(Caught.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return QStringLiteral("Unknown exception.");
}

void ShowException(const QString& Message) noexcept {
    try {
        QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                              Message);
    } catch (...) {
        // The box itself failed (out of memory): the message must not be lost.
        try {
            std::fprintf(stderr, "%s\n", Message.toLocal8Bit().constData());
        } catch (...) {
        }
    }
}

}  // namespace velmora
