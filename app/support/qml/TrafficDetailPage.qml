// The account's traffic records: a card per day with the rate chip and the
// upload, download and total amounts; the refresh action rests 500 ms after
// its fetch.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Profile
import Quarn.SupportKit

AdaptiveSheetScaffold {
    id: page
    objectName: "trafficDetailPage"
    property alias controller: d
    title: appLocalizations.trafficDetail
    TrafficDetailPageController { id: d }
    Component.onCompleted: d.fetchTrafficLogs()

    actions: [
        ToolButton {
            objectName: "trafficRefresh"
            enabled: !d.refreshing
            text: d.refreshing ? "" : "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.refresh
            onClicked: d.refresh()
            Spinner { anchors.centerIn: parent; visible: d.refreshing }
        }
    ]

    component Amount: Column {
        property string glyph
        property string label
        property string value
        property color accent
        spacing: 4
        Row {
            spacing: 4
            Text { text: parent.parent.glyph; color: parent.parent.accent; font.pixelSize: 13 }
            Text { text: parent.parent.label; color: page.colors.onSurfaceVariant; font: Kit.textTheme.labelMedium }
        }
        Text { text: parent.value; color: parent.accent; font: Kit.textTheme.titleSmall }
    }

    Item {
        width: page.width
        height: page.height - 56
        LoadStates {
            anchors.fill: parent
            loading: d.loading
            hasError: d.hasError
            errorText: d.errorText
            empty: d.records.length === 0
            emptyText: appLocalizations.noTrafficRecord
            onRetry: d.fetchTrafficLogs()
        }
        ListView {
            id: list
            objectName: "trafficList"
            anchors.fill: parent
            visible: !d.loading && !d.hasError && d.records.length > 0
            clip: true
            topMargin: 12
            bottomMargin: 12
            spacing: 12
            model: d.records
            onDragEnded: if (contentY < -topMargin - 72) d.fetchTrafficLogs()
            delegate: Rectangle {
                required property var modelData
                x: 16
                width: list.width - 32
                height: cardColumn.implicitHeight + 32
                radius: 12
                color: page.colors.surfaceContainer
                Column {
                    id: cardColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 14
                    Item {
                        width: parent.width
                        height: rate.height
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\u{1F4C5} " + modelData.day
                            color: page.colors.onSurface
                            font: Kit.textTheme.titleMedium
                        }
                        Rectangle {
                            id: rate
                            objectName: "trafficRate"
                            anchors.right: parent.right
                            width: rateText.implicitWidth + 20
                            height: 26
                            radius: 8
                            color: page.colors.secondaryContainer
                            Text {
                                id: rateText
                                anchors.centerIn: parent
                                // Composed here so that the label follows a change of language.
                                text: appLocalizations.magnification + ":" + modelData.serverRate + "x"
                                color: page.colors.onSecondaryContainer
                                font: Kit.textTheme.labelMedium
                            }
                        }
                    }
                    Row {
                        width: parent.width
                        Amount { width: parent.width / 3; glyph: "\u2191"; label: appLocalizations.upload; value: modelData.upload; accent: page.colors.primary }
                        Amount { width: parent.width / 3; glyph: "\u2193"; label: appLocalizations.download; value: modelData.download; accent: page.colors.secondary }
                        Amount {
                            width: parent.width / 3
                            glyph: "\u21C5"
                            label: appLocalizations.total
                            value: modelData.total
                            accent: page.colors.tertiary !== undefined ? page.colors.tertiary : page.colors.secondary
                        }
                    }
                }
            }
        }
    }
}
