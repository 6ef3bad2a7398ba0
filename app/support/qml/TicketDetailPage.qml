// One ticket: its header card, the conversation (own messages at the end in
// the primary container, the staff's at the start) and, while it is open,
// the reply bar and the close action.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Profile
import Quarn.SupportKit

AdaptiveSheetScaffold {
    id: page
    objectName: "ticketDetailPage"
    property alias ticketId: d.ticketId
    property alias controller: d
    sheetType: Sheets.Page
    title: appLocalizations.ticketDetail
    TicketDetailPageController { id: d }
    Component.onCompleted: d.fetchTicketDetail()
    Connections {
        target: d
        function onCloseRequested(result) { page.close(result) }
    }
    // A pushed page takes the taps of the page below it.
    MouseArea { parent: page; anchors.fill: parent; z: -1 }

    actions: [
        ToolButton {
            objectName: "ticketDetailClose"
            visible: d.loaded && d.open
            text: "\u2715"
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.closeTicket
            onClicked: d.closeTicket()
        },
        ToolButton {
            objectName: "ticketDetailRefresh"
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.refresh
            onClicked: d.fetchTicketDetail()
        }
    ]

    Item {
        width: page.width
        height: page.height - 56
        LoadStates {
            anchors.fill: parent
            loading: d.loading
            hasError: d.hasError
            errorText: d.errorText
            onRetry: d.fetchTicketDetail()
        }
        ListView {
            id: list
            objectName: "ticketConversation"
            width: parent.width
            height: parent.height - (replyBar.visible ? replyBar.height : 0)
            visible: !d.loading && !d.hasError
            clip: true
            spacing: 0
            model: d.messages
            onDragEnded: if (contentY < -72) d.fetchTicketDetail()
            header: Column {
                width: list.width
                Rectangle {
                    objectName: "ticketHeader"
                    x: 16
                    y: 0
                    width: parent.width - 32
                    height: headerColumn.implicitHeight + 32
                    radius: 12
                    color: page.colors.surfaceContainer
                    Column {
                        id: headerColumn
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 12
                        Item {
                            width: parent.width
                            height: Math.max(subject.implicitHeight, statusChip.height)
                            Text {
                                id: subject
                                width: parent.width - statusChip.width - 8
                                text: d.subject
                                wrapMode: Text.Wrap
                                font.pixelSize: 20
                                font.bold: true
                                color: page.colors.onSurface
                            }
                            Rectangle {
                                id: statusChip
                                objectName: "ticketDetailStatus"
                                anchors.right: parent.right
                                width: statusText.implicitWidth + 20
                                height: 28
                                radius: 8
                                color: d.status === 0 ? page.colors.primaryContainer : page.colors.surfaceContainerHighest
                                Text {
                                    id: statusText
                                    anchors.centerIn: parent
                                    text: d.statusText
                                    color: d.status === 0 ? page.colors.onPrimaryContainer : page.colors.onSurfaceVariant
                                    font: Kit.textTheme.labelLarge
                                }
                            }
                        }
                        Item {
                            width: parent.width
                            height: levelChip.height
                            Rectangle {
                                id: levelChip
                                objectName: "ticketDetailLevel"
                                width: levelText.implicitWidth + 20
                                height: 28
                                radius: 8
                                color: d.level === 2 ? page.colors.errorContainer : d.level === 1 ? page.colors.secondaryContainer : page.colors.surfaceContainerHighest
                                Text {
                                    id: levelText
                                    anchors.centerIn: parent
                                    text: appLocalizations.priority + ":" + d.levelText
                                    color: d.level === 2 ? page.colors.onErrorContainer : d.level === 1 ? page.colors.onSecondaryContainer : page.colors.onSurfaceVariant
                                    font: Kit.textTheme.labelLarge
                                }
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: d.created
                                color: page.colors.onSurfaceVariant
                                font: Kit.textTheme.labelMedium
                            }
                        }
                    }
                }
                Item { width: 1; height: 8 }
                Text {
                    objectName: "ticketNoMessages"
                    visible: d.messages.length === 0
                    width: parent.width
                    topPadding: 32
                    horizontalAlignment: Text.AlignHCenter
                    text: appLocalizations.noTicket
                    color: page.colors.onSurfaceVariant
                }
            }
            delegate: Item {
                id: row
                required property var modelData
                required property int index
                readonly property bool mine: modelData.isMe
                width: list.width
                height: bubbleColumn.implicitHeight + 17
                Rectangle {
                    visible: row.index > 0
                    x: 16
                    width: parent.width - 32
                    height: 1
                    color: Qt.alpha(page.colors.outlineVariant, 0.5)
                }
                Column {
                    id: bubbleColumn
                    y: 8
                    x: row.mine ? parent.width - 16 - width : 16
                    width: Math.min(bubble.implicitWidth, (parent.width - 32) * 0.8)
                    spacing: 4
                    Rectangle {
                        id: bubble
                        objectName: row.mine ? "ownBubble" : "staffBubble"
                        implicitWidth: Math.max(message.implicitWidth + 24, 48)
                        width: parent.width
                        height: message.height + 20
                        radius: 16
                        color: row.mine ? page.colors.primaryContainer : page.colors.surfaceContainer
                        Text {
                            id: message
                            x: 12; y: 10
                            width: parent.width - 24
                            text: row.modelData.text
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: row.mine ? page.colors.onPrimaryContainer : page.colors.onSurface
                            font: Kit.textTheme.bodyMedium
                        }
                    }
                    Text {
                        anchors.right: row.mine ? parent.right : undefined
                        text: row.modelData.time
                        color: page.colors.onSurfaceVariant
                        font: Kit.textTheme.labelSmall
                    }
                }
            }
        }
        Rectangle {
            id: replyBar
            objectName: "ticketReplyBar"
            visible: !d.loading && !d.hasError && d.open
            anchors.bottom: parent.bottom
            width: parent.width
            height: 64
            color: page.colors.surfaceContainer
            TextField {
                id: field
                objectName: "ticketReplyField"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 36 - send.width
                placeholderText: appLocalizations.inputReplyContent
                text: d.replyText
                onTextEdited: d.replyText = text
                onAccepted: d.submitReply()
                EnterKey.type: Qt.EnterKeySend
            }
            FilledButton {
                id: send
                objectName: "ticketSend"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                enabled: !d.sending
                busy: d.sending
                text: appLocalizations.send
                onClicked: d.submitReply()
            }
        }
    }
}
