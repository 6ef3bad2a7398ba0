// One ticket on the list: a strip coloured by priority (high error, medium
// secondary, else primary) with the creation time, the subject with the
// status chip or the close button, and the last message on two lines.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

ItemDelegate {
    id: card
    required property var modelData
    readonly property var ticket: modelData
    property bool closing
    readonly property var colors: Kit.colors
    readonly property color family: ticket.level === 2 ? colors.error : ticket.level === 1 ? colors.secondary : colors.primary
    signal opened()
    signal closeAsked()
    objectName: "ticket_" + ticket.id
    padding: 0
    verticalPadding: 0
    horizontalPadding: 0
    topInset: 0
    bottomInset: 0
    height: column.implicitHeight
    onClicked: opened()
    background: Rectangle {
        radius: 12
        color: card.colors.surfaceContainerLow !== undefined ? card.colors.surfaceContainerLow : card.colors.surface
        border.width: 1
        border.color: card.colors.outlineVariant
    }
    contentItem: Column {
        id: column
        width: card.width
        Rectangle {
            objectName: "ticketStrip"
            width: parent.width
            height: 36
            radius: 12
            // Opaque, so that the square filler below does not darken where they overlap.
            color: Qt.tint(card.colors.surface, Qt.alpha(card.family, 0.5))
            // Square lower corners where the body meets the strip.
            Rectangle { y: parent.height - 12; width: parent.width; height: 12; color: parent.color }
            Row {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text { text: "\u2691"; color: card.colors.onSurface; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "ticketLevel"
                    // Composed here so that the label follows a change of language.
                    text: appLocalizations.priority + ":" + card.ticket.levelText
                    color: card.colors.onSurface
                    font: Kit.textTheme.labelLarge
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: card.ticket.created
                color: card.colors.onSurface
                font: Kit.textTheme.labelMedium
            }
        }
        Item {
            width: parent.width
            height: Math.max(subject.implicitHeight, trailing.height) + 24
            Text {
                id: subject
                x: 12
                width: parent.width - 24 - trailing.width - 8
                anchors.verticalCenter: parent.verticalCenter
                text: card.ticket.subject
                elide: Text.ElideRight
                font.bold: true
                font.pixelSize: 16
                color: card.colors.onSurface
            }
            Item {
                id: trailing
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: card.ticket.status !== 0 ? chip.width : card.closing ? 20 : closeButton.implicitWidth
                height: card.ticket.status !== 0 ? chip.height : card.closing ? 20 : closeButton.implicitHeight
                Rectangle {
                    id: chip
                    objectName: "ticketStatus"
                    visible: card.ticket.status !== 0
                    width: chipRow.implicitWidth + 16
                    height: 26
                    radius: 8
                    color: card.colors.surfaceContainerHigh !== undefined ? card.colors.surfaceContainerHigh : card.colors.surface
                    border.width: 1
                    border.color: card.colors.outlineVariant
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 4
                        Text { text: "\u2713"; color: card.colors.primary; font.pixelSize: 12 }
                        Text { text: card.ticket.statusText; color: card.colors.onSurfaceVariant; font: Kit.textTheme.labelMedium }
                    }
                }
                Spinner {
                    objectName: "ticketClosing"
                    visible: card.ticket.status === 0 && card.closing
                }
                Button {
                    id: closeButton
                    objectName: "ticketClose"
                    visible: card.ticket.status === 0 && !card.closing
                    flat: true
                    font.capitalization: Font.MixedCase
                    text: "\u2714 " + appLocalizations.closeTicket
                    onClicked: card.closeAsked()
                    background: Rectangle { radius: height / 2; color: "transparent"; border.width: 1; border.color: card.colors.outline }
                }
            }
        }
        Text {
            objectName: "ticketPreview"
            visible: card.ticket.hasPreview
            x: 12
            width: parent.width - 24
            bottomPadding: 12
            text: card.ticket.preview
            textFormat: Text.PlainText
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            color: card.colors.onSurfaceVariant
            font: Kit.textTheme.bodyMedium
        }
    }
}
