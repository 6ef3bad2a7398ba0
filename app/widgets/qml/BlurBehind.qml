// A Gaussian blur (sigma 5, mirrored edges) of `source`, in two passes.
import QtQuick

Item {
    id: blur
    property Item source
    ShaderEffectSource {
        id: captured
        sourceItem: blur.source
        width: blur.width
        height: blur.height
        visible: false
    }
    ShaderEffect {
        id: across
        width: blur.width
        height: blur.height
        visible: false
        layer.enabled: true
        property var source: captured
        property vector2d pixelStep: Qt.vector2d(1 / Math.max(1, blur.width), 0)
        fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/blur.frag.qsb"
    }
    ShaderEffect {
        anchors.fill: parent
        property var source: across
        property vector2d pixelStep: Qt.vector2d(0, 1 / Math.max(1, blur.height))
        fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/blur.frag.qsb"
    }
}
