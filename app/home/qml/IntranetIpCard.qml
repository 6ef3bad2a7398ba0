// The intranet-address card: a small spinner while the address is looked
// up, "No network" when there is none, else the address (cut, with a
// tooltip when cut); each change cross-fades.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonCard {
    id: card
    property var model: null
    property var colors: Kit.colors
    pressable: false
    info: ({ label: appLocalizations.texts.lookup("intranetIP"), icon: "\u2318" })
    readonly property int phase: model ? model.localIpState : 0
    readonly property string shownText: phase === 1 ? appLocalizations.texts.lookup("noNetwork") : (model ? model.localIp : "")

    FadeThroughBox {
        id: box
        objectName: "intranetBox"
        key: sourceComponent
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16 * Kit.apFactor
        anchors.rightMargin: 16 * Kit.apFactor
        anchors.bottomMargin: 12 * Kit.apFactor
        height: Kit.measure.bodyLargeHeight + 2
        sourceComponent: card.phase === 0 ? spinner : address
    }
    Component {
        id: spinner
        CircularProgress { objectName: "intranetSpinner"; width: 16; height: 16; stroke: 2 }
    }
    Component {
        id: address
        TooltipText {
            objectName: "intranetText"
            width: box.width
            text: card.shownText
            font.pixelSize: Kit.textTheme.bodyLarge.pixelSize + 1
            color: Qt.alpha(card.colors.onSurface, 204 / 255)
        }
    }
}
