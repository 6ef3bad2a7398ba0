// One key's label in a filled key cap.
import QtQuick
import Quarn.Kit
import Quarn.Widgets

CommonCard {
    id: cap
    property string label
    kind: CommonCard.Kind.Filled
    radius: 14
    pressable: false
    implicitWidth: keyText.implicitWidth + 24
    implicitHeight: keyText.implicitHeight + 24
    Text {
        id: keyText
        anchors.centerIn: parent
        text: cap.label
        font.pixelSize: 16
        color: cap.colors.onSurface
    }
}
