// The network-detection card: the flag of the exit's country (in the colour
// emoji font) or a network mark, the title and an information button; below,
// the public address, a spinner while a look-up runs, or "timeout" in red.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonCard {
    id: card
    property var model: null
    property var colors: Kit.colors
    // A press only shows its effect; the card must stay enabled for its info button.
    pressable: true
    readonly property bool hasResult: model ? model.hasIpInfo : false
    readonly property bool loading: model ? model.detectionLoading : true
    readonly property int phase: hasResult ? 2 : loading ? 0 : 1

    Row {
        id: top
        x: 16 * Kit.apFactor
        y: 10 * Kit.apFactor
        width: parent.width - 2 * x
        spacing: 8
        Text {
            id: lead
            objectName: "detectionFlag"
            anchors.verticalCenter: parent.verticalCenter
            text: card.hasResult ? card.model.flag(card.model.countryCode) : "\u25CE"
            font.family: card.hasResult ? "Twemoji" : Qt.application.font.family
            font.pixelSize: Kit.textTheme.titleMedium.pixelSize
            color: card.colors.onSurfaceVariant
            opacity: card.hasResult ? 0.8 : 1
        }
        TooltipText {
            width: top.width - lead.width - infoButton.width - 16
            anchors.verticalCenter: parent.verticalCenter
            text: appLocalizations.texts.lookup("networkDetection")
            font: Kit.textTheme.titleSmall
            color: card.colors.onSurfaceVariant
        }
        ToolButton {
            id: infoButton
            objectName: "detectionInfo"
            anchors.verticalCenter: parent.verticalCenter
            width: 28 * Kit.textScale; height: width
            padding: 0
            text: "\u24D8"
            font.pixelSize: 16 * Kit.textScale
            onClicked: if (card.model) card.model.showDetectionTip()
        }
    }
    FadeThroughBox {
        id: box
        key: sourceComponent
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16 * Kit.apFactor
        anchors.rightMargin: 16 * Kit.apFactor
        anchors.bottomMargin: 12 * Kit.apFactor
        height: Kit.measure.bodyLargeHeight + 2
        sourceComponent: card.phase === 2 ? address : card.phase === 0 ? spinner : timeout
    }
    Component {
        id: address
        TooltipText {
            objectName: "detectionIp"
            width: box.width
            text: card.model ? card.model.ip : ""
            font.pixelSize: Kit.textTheme.bodyMedium.pixelSize + 1
            color: Qt.alpha(card.colors.onSurface, 0.8)
        }
    }
    Component {
        id: spinner
        CircularProgress { objectName: "detectionSpinner"; width: 16; height: 16; stroke: 2 }
    }
    Component {
        id: timeout
        Text {
            objectName: "detectionTimeout"
            text: "timeout"
            color: "red"
            font.pixelSize: Kit.textTheme.bodyMedium.pixelSize + 1
        }
    }
}
