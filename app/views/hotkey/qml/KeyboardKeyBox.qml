// One key's label in a key cap: a filled rounded card (radius 14) that
// takes no press, the label at size 16 with 12 around it.
import QtQuick
import Quarn.Kit

Rectangle {
    id: cap
    property string label
    radius: 14
    color: Kit.colors.secondaryContainer
    implicitWidth: keyText.implicitWidth + 24
    implicitHeight: keyText.implicitHeight + 24
    width: implicitWidth
    height: implicitHeight
    Text {
        id: keyText
        anchors.centerIn: parent
        text: cap.label
        font.pixelSize: 16
        color: Kit.colors.onSecondaryContainer
    }
}
