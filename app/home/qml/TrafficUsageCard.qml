// The traffic card: the engine's running totals as a two-part ring (each
// half worth its bytes + 1, so no traffic shows two equal halves), a legend
// left out when too narrow for it, and the two figure lines under them.
import QtQuick
import Quarn.Kit
import Quarn.Widgets

CommonCard {
    id: card
    property var model: null
    property var colors: Kit.colors
    pressable: false
    info: ({ label: appLocalizations.texts.lookup("trafficUsage"), icon: "\u25D4" })
    readonly property color upColor: Kit.theme.darken3PrimaryContainer
    readonly property color downColor: Kit.theme.darken2SecondaryContainer
    readonly property real upBytes: model ? model.up : 0
    readonly property real downBytes: model ? model.down : 0
    // Both totals change in one notification of the model; the ring takes them
    // as one list, read straight from the model, so that it sees one new pair
    // a tick and not a half-updated one first.
    readonly property var ringSegments: [{ value: (model ? model.up : 0) + 1, color: upColor },
                                         { value: (model ? model.down : 0) + 1, color: downColor }]
    readonly property font smallBody: Kit.textTheme.bodySmall
    readonly property string uploadText: appLocalizations.texts.lookup("upload")
    readonly property string downloadText: appLocalizations.texts.lookup("download")

    TextMetrics { id: upWidth; font: card.smallBody; text: card.uploadText }
    TextMetrics { id: downWidth; font: card.smallBody; text: card.downloadText }

    Item {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16 * Kit.apFactor
        anchors.rightMargin: 16 * Kit.apFactor
        anchors.bottomMargin: 12 * Kit.apFactor
        Column {
            id: figures
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            spacing: 6
            // The two lines are made once; only their figures follow the totals.
            Repeater {
                model: [{ arrow: "\u2191", up: true, color: card.upColor, name: "upFigure" },
                        { arrow: "\u2193", up: false, color: card.downColor, name: "downFigure" }]
                Item {
                    required property var modelData
                    readonly property real bytes: modelData.up ? card.upBytes : card.downBytes
                    readonly property var figure: card.model ? card.model.trafficFigure(bytes) : { value: "0", unit: "B" }
                    objectName: modelData.name
                    property string value: figure.value
                    property string unit: figure.unit
                    width: figures.width
                    height: number.implicitHeight
                    Text {
                        id: arrow
                        text: modelData.arrow
                        color: modelData.color
                        font.pixelSize: 14
                        font.bold: true
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        id: number
                        x: arrow.width + 8
                        width: parent.width - x - unitText.width - 4
                        text: parent.value
                        font: card.smallBody
                        color: card.colors.onSurface
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        id: unitText
                        anchors.right: parent.right
                        text: parent.unit
                        font: card.smallBody
                        color: Qt.alpha(card.colors.onSurface, 153 / 255)
                    }
                }
            }
        }
        Row {
            id: top
            anchors.top: parent.top
            anchors.bottom: figures.top
            anchors.bottomMargin: 8
            width: parent.width
            spacing: 8
            DonutChart {
                objectName: "trafficRing"
                height: Math.max(0, top.height)
                width: height
                duration: 300
                segments: card.ringSegments
            }
            Column {
                id: legend
                objectName: "trafficLegend"
                readonly property real room: top.width - top.height - 8
                visible: room >= Math.max(upWidth.advanceWidth, downWidth.advanceWidth) + 24
                width: room
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Repeater {
                    model: [{ text: card.uploadText, color: card.upColor }, { text: card.downloadText, color: card.downColor }]
                    Row {
                        required property var modelData
                        spacing: 4
                        Rectangle { width: 20; height: 8; radius: 3; color: modelData.color; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            text: modelData.text
                            font: card.smallBody
                            color: card.colors.onSurfaceVariant
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            width: Math.max(0, legend.width - 24)
                        }
                    }
                }
            }
        }
    }
}
