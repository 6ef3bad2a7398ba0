// Its content clipped to a rounded rectangle of `radius`.
import QtQuick

Item {
    id: rounded
    property real radius: 0
    default property alias content: inner.data
    Item {
        id: inner
        anchors.fill: parent
        layer.enabled: true
        layer.effect: ShaderEffect {
            property real radius: Math.min(rounded.radius, rounded.width / 2, rounded.height / 2)
            property real boxWidth: rounded.width
            property real boxHeight: rounded.height
            fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/rounded_clip.frag.qsb"
        }
    }
}
