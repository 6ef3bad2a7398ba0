// The expand mark, turned half a turn while expanded.
import QtQuick
import Quarn.Kit

Text {
    property bool expanded: false
    text: "\u2304"
    color: Kit.colors.onSurfaceVariant
    font.pixelSize: 20
    rotation: expanded ? 180 : 0
    Behavior on rotation { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }
}
