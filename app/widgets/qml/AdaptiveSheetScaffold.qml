// The frame of sheet content, looking right in each presentation: on a bottom
// sheet a drag handle, a centred title and rounded top corners; on a side
// sheet or a page the common scaffold with an app bar (a close button at the
// end of a side sheet without actions, the back button otherwise).
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: scaffold
    property int sheetType: Sheets.Page
    property string title
    property list<Item> actions
    property var colors: Kit.colors
    default property alias body: bodyArea.data
    readonly property bool isBottom: sheetType === Sheets.BottomSheet
    readonly property bool isSide: sheetType === Sheets.SideSheet
    readonly property bool showLeading: !isBottom && !(isSide && actions.length === 0)
    readonly property bool showClose: isSide && actions.length === 0
    readonly property Item presentation: {
        for (let p = parent; p; p = p.parent) if (p.sheetPresentation === true) return p
        return null
    }
    function close(value) { if (presentation) presentation.close(value) }

    implicitWidth: 360
    implicitHeight: (isBottom ? 16 + 4 : 0) + 56 + bodyArea.childrenRect.height

    Rectangle {
        id: frame
        anchors.fill: parent
        color: scaffold.colors.surface
        radius: scaffold.isBottom ? 28 : 0
        // Square bottom corners on the bottom sheet.
        Rectangle {
            visible: scaffold.isBottom
            anchors.bottom: parent.bottom
            width: parent.width
            height: 28
            color: parent.color
        }
    }
    Rectangle {
        objectName: "dragHandle"
        visible: scaffold.isBottom
        y: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: 32
        height: 4
        radius: 2
        color: scaffold.colors.onSurfaceVariant
    }
    Item {
        id: appBar
        y: scaffold.isBottom ? 20 : 0
        width: parent.width
        height: 56
        ToolButton {
            id: leading
            objectName: "leading"
            visible: scaffold.showLeading
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2190"
            font.pixelSize: 20
            contentItem: Text { text: leading.text; font: leading.font; color: scaffold.colors.onSurface
                                horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            onClicked: scaffold.close(undefined)
        }
        Text {
            id: titleText
            readonly property real start: leading.visible ? leading.x + leading.width + 4 : 16
            readonly property real room: scaffold.isBottom ? parent.width - 2 * (actionRow.width + 8)
                                                           : parent.width - start - actionRow.width - 8
            width: Math.max(0, Math.min(implicitWidth, room))
            x: scaffold.isBottom ? (parent.width - width) / 2 : start
            anchors.verticalCenter: parent.verticalCenter
            text: scaffold.title
            elide: Text.ElideRight
            color: scaffold.colors.onSurface
            font: Kit.textTheme.titleLarge
        }
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Row { spacing: 4; children: scaffold.actions }
            ToolButton {
                id: closeButton
                objectName: "close"
                visible: scaffold.showClose
                text: "\u2715"
                contentItem: Text { text: closeButton.text; font: closeButton.font; color: scaffold.colors.onSurfaceVariant
                                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                onClicked: scaffold.close(undefined)
            }
        }
    }
    Item {
        id: bodyArea
        y: appBar.y + appBar.height
        width: parent.width
        height: parent.height - y
        clip: true
    }
}
