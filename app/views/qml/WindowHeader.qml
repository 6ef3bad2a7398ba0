// The window's own title strip in the narrow layout: the title centred on
// 15 % of the secondary colour; drag to move the window, double tap to
// maximise or restore it.
import QtQuick
import Quarn.Kit

Rectangle {
    id: strip
    required property QtObject header
    visible: header.shown
    height: visible ? header.height : 0
    color: Qt.alpha(Kit.colors.secondary, 0.15)
    Text {
        anchors.centerIn: parent
        text: strip.header.title
        color: Kit.colors.onSurface
        font: Kit.textTheme.labelLarge
    }
    DragHandler {
        target: null
        onActiveChanged: if (active) strip.header.startDragging(strip.Window.window)
    }
    TapHandler {
        onDoubleTapped: strip.header.toggleMaximize(strip.Window.window)
    }
}
