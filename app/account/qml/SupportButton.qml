// One entry of the support card: a rounded, faintly outlined box with the
// icon, the label filling the row and a forward arrow; one tap target.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

ItemDelegate {
    id: entry
    property string glyph
    property string label
    readonly property var colors: Kit.colors
    readonly property color foreground: colors.onSurfaceVariant || colors.onSurface
    implicitHeight: 52
    padding: 0
    background: Rectangle {
        radius: 12
        color: entry.down || entry.hovered ? Qt.alpha(entry.foreground, 0.08) : (entry.colors.surfaceContainer || entry.colors.surface)
        border.width: 1
        border.color: Qt.alpha(entry.colors.outlineVariant, 0.6)
    }
    contentItem: Item {
        Text {
            id: icon
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            horizontalAlignment: Text.AlignHCenter
            text: entry.glyph
            color: entry.foreground
            font.pixelSize: 20
        }
        Text {
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: arrow.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: entry.label
            elide: Text.ElideRight
            color: entry.foreground
            font: Kit.textTheme.titleMedium
        }
        Text {
            id: arrow
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            text: "\u203A"
            color: entry.foreground
            font.pixelSize: 20
        }
    }
}
