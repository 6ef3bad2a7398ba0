// While disabled, the content is drawn through the grey colour matrix:
// each channel becomes 0.2126 R + 0.7152 G + 0.0722 B + 30 (of 255), alpha kept.
import QtQuick

Item {
    id: mask
    property bool disabled: false
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height
    Item {
        id: inner
        anchors.fill: parent
        layer.enabled: mask.disabled
        layer.effect: ShaderEffect {
            fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/disabled_mask.frag.qsb"
        }
    }
}
