// The user card: e-mail and plan, the expiry badge, the used traffic against
// the allowance with its bar, and the reset day while the expiry is far.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: card
    property var controller
    property bool narrow: false
    readonly property var colors: Kit.colors
    readonly property color usageColor: controller.usageRole === "error" ? colors.error
                                        : controller.usageRole === "orange" ? "#FFFB8C00" : colors.primary
    readonly property color badgeColor: controller.expiryError ? colors.error : colors.primary
    radius: 16
    color: colors.surfaceContainer
    border.width: 1
    border.color: colors.outlineVariant
    implicitHeight: body.implicitHeight + 32

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 16
        Item {
            width: parent.width
            implicitHeight: Math.max(who.implicitHeight, expiry.implicitHeight)
            Column {
                id: who
                width: parent.width - expiry.width - 16
                spacing: 8
                Row {
                    width: parent.width
                    spacing: 8
                    Text { id: personIcon; text: "\u263A"; color: card.colors.primary; font.pixelSize: 20 }
                    Text {
                        objectName: "accountEmail"
                        width: parent.width - personIcon.width - 8
                        text: card.controller.email
                        elide: Text.ElideRight
                        color: card.colors.onSurface
                        font: Kit.textTheme.titleMedium
                    }
                }
                Row {
                    width: parent.width
                    spacing: 8
                    Text { id: planIcon; text: "\u2714"; color: card.colors.secondary; font.pixelSize: 16 }
                    Text {
                        objectName: "accountPlan"
                        width: parent.width - planIcon.width - 8
                        text: card.controller.planName
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: card.colors.onSurfaceVariant
                        font: Kit.textTheme.bodyMedium
                    }
                }
            }
            Column {
                id: expiry
                anchors.right: parent.right
                spacing: 8
                Row {
                    anchors.right: parent.right
                    spacing: 6
                    Text { text: "\u{1F4C5}"; color: card.colors.onSurfaceVariant; font.pixelSize: 14 }
                    Text {
                        text: appLocalizations.expirationTime
                        color: card.colors.onSurfaceVariant
                        font: Kit.textTheme.bodySmall
                    }
                }
                Rectangle {
                    anchors.right: parent.right
                    radius: 8
                    color: Qt.alpha(card.badgeColor, 0.12)
                    implicitWidth: badge.implicitWidth + 16
                    implicitHeight: badge.implicitHeight + 8
                    Text {
                        id: badge
                        objectName: "accountExpiry"
                        anchors.centerIn: parent
                        text: card.controller.expiryText
                        color: card.badgeColor
                        font: Kit.textTheme.labelLarge
                    }
                }
            }
        }
        Rectangle {
            width: parent.width
            radius: 12
            color: Qt.alpha(card.colors.primary, 0.06)
            implicitHeight: traffic.implicitHeight + 24
            Column {
                id: traffic
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                Item {
                    width: parent.width
                    implicitHeight: usedLabel.implicitHeight
                    Row {
                        id: usedLabel
                        spacing: 6
                        Text { text: "\u25D4"; color: card.colors.onSurfaceVariant; font.pixelSize: 16 }
                        Text {
                            text: appLocalizations.alreadyTraffic
                            color: card.colors.onSurfaceVariant
                            font: Kit.textTheme.bodyMedium
                        }
                    }
                    Text {
                        objectName: "accountTraffic"
                        anchors.right: parent.right
                        text: card.controller.usedText + " / " + card.controller.allowanceText
                        color: card.usageColor
                        font: Kit.textTheme.titleSmall
                    }
                }
                Rectangle {
                    width: parent.width
                    height: 3.5
                    radius: 1.75
                    color: Qt.alpha(card.usageColor, 0.16)
                    Rectangle {
                        width: parent.width * card.controller.usageRatio
                        height: parent.height
                        radius: parent.radius
                        color: card.usageColor
                    }
                }
            }
        }
        Row {
            visible: card.controller.showResetDay
            spacing: 6
            Text { text: "\u23F2"; color: card.colors.onSurfaceVariant; font.pixelSize: 14 }
            Text {
                objectName: "accountReset"
                text: card.controller.resetText
                color: card.colors.onSurfaceVariant
                font: Kit.textTheme.bodySmall
            }
        }
    }
}
