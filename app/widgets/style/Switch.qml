// The Material switch with its handle's shadow drawn under the handle itself:
// the style draws it in a layer 200 px wider and higher than the handle, a
// texture that goes over the card at every frame. The layer stays for a
// translucent handle (its shadow must not show through it) and for any
// elevation other than the switch's own.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material as M
import QtQuick.Controls.Material.impl as MI

M.Switch {
    id: control
    readonly property Item handleItem: indicator && indicator.handle ? indicator.handle : null
    readonly property bool ownShadow: handleItem !== null && handleItem.color.a >= 1 && indicator.Material.elevation === 1

    Binding {
        when: control.handleItem !== null
        target: control.handleItem
        property: "layer.enabled"
        value: !control.ownShadow
    }

    // Elevation 1: three soft shadows, as the style's elevation effect draws them.
    Component {
        id: shadows
        Item {
            anchors.fill: parent
            z: -1
            visible: control.ownShadow
            MI.BoxShadow { offsetY: 1; blurRadius: 3; spreadRadius: 0; color: Qt.rgba(0, 0, 0, 0.2); source: control.handleItem }
            MI.BoxShadow { offsetY: 1; blurRadius: 1; spreadRadius: 0; color: Qt.rgba(0, 0, 0, 0.14); source: control.handleItem }
            MI.BoxShadow { offsetY: 2; blurRadius: 1; spreadRadius: -1; color: Qt.rgba(0, 0, 0, 0.12); source: control.handleItem }
        }
    }
    Component.onCompleted: if (handleItem) shadows.createObject(handleItem)
}
