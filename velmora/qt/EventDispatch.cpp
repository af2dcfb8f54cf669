#include <velmora/qt/EventDispatch.h>

#include <QAbstractButton>

#include <velmora/qt/Application.h>
#include <velmora/qt/ErrorBox.h>

namespace velmora {

void Dispatch(TObject* Sender, const TNotifyEvent& Handler) noexcept {
    if (!Handler) return;
    try {
        Handler(Sender);
    } catch (...) {
        if (Application != nullptr) {
            Application->HandleException(Sender, std::current_exception());
        } else {
            // Only a program that builds forms without an application gets
            // here; it still sees what went wrong.
            ShowException(ExceptionMessage(std::current_exception()));
        }
    }
}

void BindClick(QAbstractButton& Button, TObject* Sender, TNotifyEvent Handler) {
    QObject::connect(&Button, &QAbstractButton::clicked, &Button,
                     [Sender, Handler = std::move(Handler)] { Dispatch(Sender, Handler); });
}

}  // namespace velmora
