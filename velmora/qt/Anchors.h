// Anchors: which edges of its parent a control keeps its distance to when the
// parent is resized. A control anchored left and right grows in width with
// its parent; one anchored to all four sides grows in both directions.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>

class QWidget;

namespace velmora {

enum TAnchorKind : std::uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = std::uint8_t;  // an or-ed set of TAnchorKind

// Anchors Control to its parent. The distances kept are those between
// Control and its parent's edges now, so call it once the form's design size
// and the control's position are set. A side that is not anchored keeps the
// control's size in that direction; with neither left nor right (or neither
// top nor bottom) the control keeps its place relative to the parent's
// centre. Calling it again replaces the earlier anchors. Control must have a
// parent.
void SetAnchors(QWidget& Control, TAnchors Anchors);

}  // namespace velmora
