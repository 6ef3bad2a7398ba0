// The app's floating action button: 56 square with the theme's rounded
// corners (`Kit.fabRadius`) rather than a circle, at its parent's bottom right.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

RoundButton {
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 16
    width: 56
    height: 56
    radius: Kit.fabRadius
    font.pixelSize: 24
}
