// One row of an editing page: a plain card holding the entry's title (and
// subtitle) and a delete button. A press edits it; press and hold, then
// move, drags it to another place in its ReorderList.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: entry
    property string title
    property string subtitle
    // False keeps the entry: its delete button shows disabled.
    property bool removable: true
    signal edit()
    signal remove()
    readonly property var reorder: ListView.view
    readonly property bool dragged: reorder !== null && reorder.dragIndex === index
    implicitHeight: card.height + 16
    z: dragged ? 10 : 0
    transform: Translate { y: entry.dragged ? entry.reorder.dragOffset : 0 }
    scale: dragged ? entry.reorder.liftScale : 1
    Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    CommonCard {
        id: card
        x: 16
        y: 8
        width: entry.width - 32
        height: row.implicitHeight
        radius: 14
        ListItem {
            id: row
            width: parent.width
            title: entry.title
            subtitle: entry.subtitle
            interactive: false
            trailing: Component { Item { width: 40; height: 40 } }
        }
    }
    MouseArea {
        anchors.fill: card
        pressAndHoldInterval: 500
        onClicked: entry.edit()
        onPressAndHold: mouse => entry.reorder.startDrag(index, mapToItem(entry.reorder, mouse.x, mouse.y).y)
        onPositionChanged: mouse => {
            if (entry.dragged) entry.reorder.dragTo(mapToItem(entry.reorder, mouse.x, mouse.y).y)
        }
        onReleased: if (entry.dragged) entry.reorder.drop()
        onCanceled: if (entry.dragged) entry.reorder.drop()
    }
    ToolButton {
        id: bin
        objectName: "delete"
        anchors.right: card.right
        anchors.rightMargin: 16
        anchors.verticalCenter: card.verticalCenter
        enabled: entry.removable
        opacity: enabled ? 1 : 0.38
        contentItem: DeleteIcon {}
        onClicked: entry.remove()
    }
    // A press on a disabled bin does nothing (it would reach the card and edit).
    MouseArea {
        anchors.fill: bin
        visible: !entry.removable
    }
}
