// The invite-codes page: the referral figures and the codes, the create
// button below ten codes, and a tap on a code copies it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.ProfileKit

AdaptiveSheetScaffold {
    id: page
    objectName: "inviteCodePage"
    property alias controller: d
    title: appLocalizations.inviteCodeManagement
    InviteCodePageController { id: d }
    Component.onCompleted: d.fetchData()

    actions: [
        ToolButton {
            objectName: "inviteRefresh"
            enabled: !d.loading
            text: "\u21BB"
            font.pixelSize: 20
            onClicked: d.fetchData()
        }
    ]

    component Stat: Rectangle {
        id: tile
        property string glyph
        property string label
        property string value
        property color accent
        width: (parent.width - 12) / 2
        radius: 12
        color: Qt.alpha(accent, 0.08)
        implicitHeight: tileColumn.implicitHeight + 24
        Column {
            id: tileColumn
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8
            Row {
                width: parent.width
                spacing: 8
                Rectangle {
                    id: dot
                    width: 26; height: 26; radius: 13
                    color: Qt.alpha(tile.accent, 0.16)
                    Text { anchors.centerIn: parent; text: tile.glyph; color: tile.accent; font.pixelSize: 13 }
                }
                Text {
                    width: parent.width - dot.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: tile.label
                    elide: Text.ElideRight
                    color: page.colors.onSurfaceVariant
                    font: Kit.textTheme.bodyMedium
                }
            }
            Text { text: tile.value; color: tile.accent; font.pixelSize: 20; font.bold: true }
        }
    }

    Item {
        width: page.width
        height: page.height - 56
        BusyIndicator { anchors.centerIn: parent; visible: d.loading; running: visible }
        Column {
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            visible: !d.loading && d.hasError
            Text {
                objectName: "inviteError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: d.errorText
                color: page.colors.error
            }
            FilledButton {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "\u21BB  " + appLocalizations.retry
                onClicked: d.fetchData()
            }
        }
        NullStatus {
            anchors.fill: parent
            visible: !d.loading && !d.hasError && !d.hasData
            label: appLocalizations.noMessage
        }
        // One view for the figures and the codes: the rows are made as they
        // scroll into view, so a list of any length opens at once.
        ListView {
            id: list
            objectName: "inviteList"
            anchors.fill: parent
            visible: !d.loading && !d.hasError && d.hasData
            clip: true
            model: d.codes
            reuseItems: true
            onDragEnded: if (verticalOvershoot < -72) d.fetchData()
            header: Column {
                x: 16
                width: list.width - 32
                topPadding: 16
                spacing: 16
                Rectangle {
                    width: parent.width
                    radius: 16
                    color: page.colors.surfaceContainer
                    implicitHeight: statColumn.implicitHeight + 32
                    Column {
                        id: statColumn
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12
                        Row {
                            spacing: 8
                            Text { text: "\u{1F4C8}"; font.pixelSize: 18; color: page.colors.primary }
                            Text { text: appLocalizations.inviteStatistics; color: page.colors.onSurface; font: Kit.textTheme.titleMedium }
                        }
                        Grid {
                            id: stats
                            width: parent.width
                            columns: 2
                            spacing: 12
                            Stat { objectName: "inviteCount"; glyph: "\u{1F465}"; label: appLocalizations.inviteCount; value: d.inviteCount; accent: page.colors.primary }
                            Stat { objectName: "inviteRate"; glyph: "%"; label: appLocalizations.commissionRate; value: d.commissionRate; accent: page.colors.secondary }
                            Stat { objectName: "inviteTotal"; glyph: "\u{1F45B}"; label: appLocalizations.totalCommission; value: d.totalCommission; accent: page.colors.tertiary }
                            Stat { objectName: "invitePending"; glyph: "\u23F3"; label: appLocalizations.pendingCommission; value: d.pendingCommission; accent: page.colors.error }
                        }
                    }
                }
                // The top of the codes card: its header; the rows below carry
                // the card's colour, and the footer rounds its bottom.
                Rectangle {
                    width: parent.width
                    height: codeHead.height + 24
                    radius: 16
                    color: page.colors.surfaceContainer
                    Rectangle { width: parent.width; height: 16; anchors.bottom: parent.bottom; color: parent.color }
                    Item {
                        id: codeHead
                        x: 16
                        y: 16
                        width: parent.width - 32
                        height: Math.max(codeHeader.implicitHeight, create.implicitHeight)
                        Row {
                            id: codeHeader
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Text { text: "</>"; font.pixelSize: 14; color: page.colors.primary }
                            Text { text: appLocalizations.inviteCodeList; color: page.colors.onSurface; font: Kit.textTheme.titleMedium }
                        }
                        FilledButton {
                            id: create
                            objectName: "inviteCreate"
                            anchors.right: parent.right
                            visible: d.canCreate
                            enabled: !d.loading
                            text: "+ " + appLocalizations.createInviteCode
                            onClicked: d.createInviteCode()
                        }
                    }
                }
            }
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                x: 16
                width: list.width - 32
                height: 68
                color: page.colors.surfaceContainer
                ItemDelegate {
                    objectName: "inviteCode_" + row.modelData.code
                    x: 16
                    width: parent.width - 32
                    height: 60
                    onClicked: d.copyInviteCodeAt(row.index)
                    background: Rectangle { radius: 12; color: Qt.alpha(page.colors.primary, 0.05) }
                    contentItem: Item {
                        Rectangle {
                            id: link
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 36; height: 36; radius: 18
                            color: Qt.alpha(page.colors.primary, 0.12)
                            Text { anchors.centerIn: parent; text: "\u{1F517}"; font.pixelSize: 15; color: page.colors.primary }
                        }
                        Column {
                            anchors.left: link.right
                            anchors.leftMargin: 12
                            anchors.right: copyMark.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                objectName: "inviteCodeText"
                                width: parent.width
                                text: row.modelData.code
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.family: "monospace"
                                font.pixelSize: 16
                                color: page.colors.onSurface
                            }
                            Text { text: "\u23F1 " + row.modelData.created; font.pixelSize: 12; color: page.colors.onSurfaceVariant }
                        }
                        Rectangle {
                            id: copyMark
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 32; height: 32; radius: 16
                            color: Qt.alpha(page.colors.secondary, 0.12)
                            Text { anchors.centerIn: parent; text: "\u2750"; font.pixelSize: 15; color: page.colors.secondary }
                        }
                    }
                }
            }
            footer: Item {
                width: list.width
                height: card.height + 16
                Rectangle {
                    id: card
                    x: 16
                    width: parent.width - 32
                    height: (d.codes.length === 0 ? empty.implicitHeight : 0) + 24
                    radius: 16
                    color: page.colors.surfaceContainer
                    Rectangle { width: parent.width; height: 8; color: parent.color }
                    Column {
                        id: empty
                        width: parent.width
                        visible: d.codes.length === 0
                        spacing: 8
                        topPadding: 16
                        bottomPadding: 16
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 64; height: 64; radius: 32
                            color: Qt.alpha(page.colors.onSurfaceVariant, 0.1)
                            Text { anchors.centerIn: parent; text: "\u29B8"; font.pixelSize: 30; color: page.colors.onSurfaceVariant }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: appLocalizations.noInviteCode
                            color: page.colors.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
