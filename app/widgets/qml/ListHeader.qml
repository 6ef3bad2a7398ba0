// A section's header: the title in the label-large style, on-surface variant
// at alpha 204 and weight 600, the actions at the end.
import QtQuick
import Quarn.Kit

Item {
    id: header
    property string title
    property list<Item> actions
    property var colors: Kit.colors
    implicitWidth: 16 + label.implicitWidth + 8 + actionRow.implicitWidth + 8
    implicitHeight: 24 + Math.max(label.implicitHeight, actionRow.implicitHeight) + 8
    Text {
        id: label
        x: 16
        y: 24
        width: header.width - 16 - 8 - actionRow.width
        text: header.title
        elide: Text.ElideRight
        color: Qt.alpha(header.colors.onSurfaceVariant, 204 / 255)
        font.pixelSize: Kit.textTheme.labelLarge.pixelSize
        font.weight: 600
    }
    Row {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 24
        spacing: 4
        children: header.actions
        // With no actions, the gap of 8 is the right inset.
    }
}
