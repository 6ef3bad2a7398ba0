// The app's scrollbar: 6 wide, round, shown while scrolling, draggable.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

ScrollBar {
    id: bar
    policy: ScrollBar.AsNeeded
    interactive: true
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: Kit.colors.onSurfaceVariant
        opacity: bar.active ? 0.5 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    background: Item {}
}
