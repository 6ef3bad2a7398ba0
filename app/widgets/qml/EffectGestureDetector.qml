// A long press calls back; the content shrinks to 0.95 while held.
import QtQuick

Item {
    id: box
    default property alias content: inner.data
    signal longPressed()
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item {
        id: inner
        anchors.fill: parent
        scale: area.held ? 0.95 : 1
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
    }
    MouseArea {
        id: area
        property bool held: false
        anchors.fill: parent
        onPressAndHold: { held = true; box.longPressed() }
        onReleased: held = false
        onCanceled: held = false
    }
}
