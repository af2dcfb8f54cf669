// Colours and fonts as forms name them, turned into Qt's.
#pragma once

#include <cstdint>

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace velmora {

// System colours: each stands for a role of the host's palette, so the form
// follows the desktop's theme.
enum TColor : std::uint8_t {
    clBtnFace,  // the face of push buttons
    clWindow,   // the background of text boxes
};

// The colour Color stands for in Palette.
QColor ColorToQColor(TColor Color, const QPalette& Palette);

// A font named Name whose characters are Height pixels high (Height < 0,
// the usual way forms give it) or whose line is Height pixels high
// (Height > 0, taken as the character height: Qt has no cell-height setting).
// When the host has no font of that name, the host's general sans font
// stands in at the same size.
QFont MakeFont(const QString& Name, int Height);

}  // namespace velmora
