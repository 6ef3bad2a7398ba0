// Its content ignores pointer input while not active.
import QtQuick

Item {
    property bool active: true
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item { id: inner; anchors.fill: parent; enabled: parent.active }
}
