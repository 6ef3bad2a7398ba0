// The content centred, the floating view in the bottom-right corner.
import QtQuick

Item {
    property Item floating: null
    default property alias content: centre.data
    Item { id: centre; anchors.centerIn: parent; width: childrenRect.width; height: childrenRect.height }
    Item {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: childrenRect.width
        height: childrenRect.height
        children: parent.floating ? [parent.floating] : []
    }
}
