// A diagonal gradient over the whole item, from the top left to the bottom right.
import QtQuick

Item {
    id: root
    property color from
    property color to
    clip: true
    Rectangle {
        readonly property real side: Math.sqrt(root.width * root.width + root.height * root.height)
        width: side
        height: side
        anchors.centerIn: parent
        rotation: -45
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: root.from }
            GradientStop { position: 1; color: root.to }
        }
    }
}
