// The selection badge: a check in a circle of the inverse-primary colour.
import QtQuick
import Quarn.Kit

Rectangle {
    property var colors: Kit.colors
    width: 24
    height: 24
    radius: 12
    color: colors.inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    Text {
        anchors.centerIn: parent
        text: "\u2713"
        font.pixelSize: 16
        color: parent.colors.onSurface
    }
}
