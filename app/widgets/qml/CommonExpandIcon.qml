// The expand mark, turned half a turn while expanded, along the legacy curve
// in 200 ms; created expanded, it starts fully turned.
import QtQuick
import Quarn.Kit

Text {
    property bool expanded: false
    // The legacy curve (kLegacy of app/widgets/motion.h).
    readonly property var legacy: [0.4, 0.0, 0.2, 1.0, 1, 1]
    readonly property alias turnAnimation: turn
    text: "\u2304"
    color: Kit.colors.onSurfaceVariant
    font.pixelSize: 20
    rotation: expanded ? 180 : 0
    Behavior on rotation {
        NumberAnimation { id: turn; duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: legacy }
    }
}
