// The empty-state label, centred and bold.
import QtQuick
import Quarn.Kit

Item {
    property string label
    property var colors: Kit.colors
    implicitWidth: text.implicitWidth
    implicitHeight: text.implicitHeight
    Text {
        id: text
        anchors.centerIn: parent
        text: parent.label
        color: parent.colors.onSurface
        font.pixelSize: Kit.textTheme.titleMedium.pixelSize
        font.weight: Font.Bold
    }
}
