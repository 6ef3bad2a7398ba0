// A floating action button with a margin of 16 on every side.
import QtQuick

Item {
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width + 32
    implicitHeight: inner.childrenRect.height + 32
    Item { id: inner; x: 16; y: 16; width: childrenRect.width; height: childrenRect.height }
}
