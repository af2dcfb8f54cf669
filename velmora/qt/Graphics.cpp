#include <velmora/qt/Graphics.h>

#include <cstdlib>

#include <QFontDatabase>

namespace velmora {

QColor ColorToQColor(TColor Color, const QPalette& Palette) {
    switch (Color) {
        case clBtnFace: return Palette.color(QPalette::Active, QPalette::Button);
        case clWindow: return Palette.color(QPalette::Active, QPalette::Base);
    }
    return Palette.color(QPalette::Active, QPalette::Window);
}

QFont MakeFont(const QString& Name, int Height) {
    // Without the check Qt would still substitute a font, but which one
    // would depend on the font configuration; the general font is the one the
    // rest of the desktop uses.
    QFont Font =
        QFontDatabase::hasFamily(Name) ? QFont(Name) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    Font.setStyleHint(QFont::SansSerif);
    if (Height != 0) Font.setPixelSize(std::abs(Height));
    return Font;
}

}  // namespace velmora
