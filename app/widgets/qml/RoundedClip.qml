// Its content clipped to a rounded rectangle of `radius`, while `clipping`
// holds (an offscreen pass whenever the content changes, and the whole area
// through the mask at every frame); drawn straight otherwise.
import QtQuick

Item {
    id: rounded
    property real radius: 0
    property bool clipping: true
    default property alias content: inner.data
    Item {
        id: inner
        anchors.fill: parent
        layer.enabled: rounded.clipping
        layer.effect: ShaderEffect {
            property real radius: Math.min(rounded.radius, rounded.width / 2, rounded.height / 2)
            property real boxWidth: rounded.width
            property real boxHeight: rounded.height
            fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/rounded_clip.frag.qsb"
        }
    }
}
