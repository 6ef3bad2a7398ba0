// The account card at the top of the dashboard: a spinner while the account
// loads, the error with Retry, or the e-mail (maskable), the plan, the expiry
// chip, the traffic line and bar, the reset-day line and the one action
// button (buy a plan, renew, buy a reset package). `model` (a
// SubscriptionCardController, kept by the frame across the dashboard's
// builds) holds every figure and decision; a plan detail that comes opens on
// `navigator`.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: card
    objectName: "subscriptionCard"
    property var model: null
    property var navigator: null
    property var colors: Kit.colors
    readonly property var look: model ? model.look : ({})
    readonly property bool loading: !model || model.loading
    readonly property bool failed: model !== null && !model.loading && model.hasError
    readonly property color trafficColor: look.trafficRole === "error" ? colors.error
                                        : look.trafficRole === "amber" ? "#FB8C00" : colors.primary
    implicitHeight: loading || failed ? 120 : content.implicitHeight + 32

    // Set up once per build, as soon as the controller is there.
    property var started: null
    function begin() {
        if (model && started !== model) { started = model; model.start() }
    }
    Component.onCompleted: begin()
    onModelChanged: begin()
    Component.onDestruction: if (started) started.leave()
    Connections {
        target: card.model
        function onDetailReady(plan) {
            const nav = card.navigator || Kit.navigator
            if (nav) nav.push("qrc:/qt/qml/Quarn/Plans/PlanDetailPage.qml", { plan: plan, navigator: nav })
        }
    }

    Column {
        objectName: "subscriptionLoading"
        visible: card.loading
        anchors.centerIn: parent
        spacing: 10
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; width: 36; height: 36 }
        Text { text: appLocalizations.texts.lookup("loading"); color: card.colors.onSurfaceVariant }
    }

    Column {
        objectName: "subscriptionError"
        visible: card.failed
        anchors.centerIn: parent
        spacing: 8
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 28; color: card.colors.error }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.texts.lookup("loadUserInfoFailed"); color: card.colors.onSurface }
        Button {
            objectName: "subscriptionRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: "\u21BB  " + appLocalizations.texts.lookup("retry")
            onClicked: card.model.refreshData()
        }
    }

    Column {
        id: content
        objectName: "subscriptionContent"
        visible: !card.loading && !card.failed
        x: 16
        y: 16
        width: card.width - 32
        spacing: 12

        // The account on the left, the expiry on the right.
        Item {
            width: parent.width
            height: Math.max(who.height, expiry.height)
            Column {
                id: who
                width: parent.width - expiry.width - 12
                spacing: 6
                Row {
                    width: parent.width
                    spacing: 6
                    Text { id: person; text: "\u263A"; font.pixelSize: 18; color: card.colors.primary; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "subscriptionEmail"
                        width: Math.min(implicitWidth, Math.max(0, parent.width - person.width - eye.width - 12))
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.model ? card.model.email : ""
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: Kit.textTheme.titleMedium.pixelSize
                        font.weight: Font.DemiBold
                        color: card.colors.onSurface
                    }
                    AbstractButton {
                        id: eye
                        objectName: "subscriptionEye"
                        width: 28; height: 28
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: card.model.emailShown = !card.model.emailShown
                        contentItem: Item {
                            Text {
                                anchors.centerIn: parent
                                text: "\u{1F441}"
                                font.pixelSize: 15
                                color: card.colors.onSurfaceVariant
                            }
                            // Crossed out while the address is masked.
                            Rectangle {
                                visible: card.model && !card.model.emailShown
                                anchors.centerIn: parent
                                width: 20; height: 2
                                rotation: -45
                                color: card.colors.onSurfaceVariant
                            }
                        }
                    }
                }
                Row {
                    spacing: 6
                    Rectangle {
                        width: 18; height: 18; radius: 9
                        color: card.colors.primary
                        anchors.verticalCenter: parent.verticalCenter
                        Text { anchors.centerIn: parent; text: "\u2713"; font.pixelSize: 11; font.bold: true; color: card.colors.onPrimary }
                    }
                    Text {
                        objectName: "subscriptionPlan"
                        text: card.model ? card.model.planName : ""
                        color: card.colors.onSurfaceVariant
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            Column {
                id: expiry
                anchors.right: parent.right
                spacing: 6
                Row {
                    anchors.right: parent.right
                    spacing: 4
                    Text { text: "\u{1F4C5}"; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: appLocalizations.texts.lookup("expirationTime"); font.pixelSize: 12; color: card.colors.onSurfaceVariant }
                }
                Rectangle {
                    objectName: "subscriptionChip"
                    readonly property color tone: card.look.dateError ? card.colors.error : card.colors.primary
                    property string text: card.look.dateText || ""
                    anchors.right: parent.right
                    width: chipText.implicitWidth + 20
                    height: 26
                    radius: 13
                    color: Qt.alpha(tone, 0.12)
                    border.width: 1
                    border.color: Qt.alpha(tone, 0.4)
                    Text { id: chipText; anchors.centerIn: parent; text: parent.text; color: parent.tone; font.pixelSize: 12; font.weight: Font.DemiBold }
                }
            }
        }

        // The traffic used out of the total, with its bar and the reset day.
        Rectangle {
            width: parent.width
            height: usage.height + 24
            radius: 10
            color: Qt.alpha(card.colors.surfaceContainerHighest, 0.6)
            Column {
                id: usage
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                Item {
                    width: parent.width
                    height: usageLine.height
                    Row {
                        spacing: 6
                        Text { text: "\u25D4"; font.pixelSize: 14; color: card.colors.primary }
                        Text { text: appLocalizations.texts.lookup("alreadyTraffic"); color: card.colors.onSurfaceVariant }
                    }
                    Text {
                        id: usageLine
                        objectName: "subscriptionUsage"
                        anchors.right: parent.right
                        text: card.look.usageLine || ""
                        color: card.trafficColor
                        font.weight: Font.DemiBold
                    }
                }
                Rectangle {
                    objectName: "subscriptionBar"
                    width: parent.width
                    height: 6
                    radius: 3
                    color: Qt.alpha(card.trafficColor, 0.18)
                    Rectangle {
                        width: parent.width * (card.look.usageRatio || 0)
                        height: parent.height
                        radius: 3
                        color: card.trafficColor
                    }
                }
                Row {
                    visible: card.look.showResetDay === true
                    spacing: 6
                    Text { text: "\u{1F552}"; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter }
                    Text { objectName: "subscriptionResetDay"; text: card.look.resetDayText || ""; font.pixelSize: 12; color: card.colors.onSurfaceVariant }
                }
            }
        }

        // Buy a plan, renew, or buy a reset package.
        AbstractButton {
            id: action
            objectName: "subscriptionAction"
            visible: card.look.showButton === true
            enabled: card.model && !card.model.fetchingPlan
            width: parent.width
            height: 44
            scale: pressed ? 0.95 : 1.0
            Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
            readonly property string glyph: card.look.buttonAction === "plans" ? "\u{1F6D2}"
                                         : card.look.buttonAction === "reset" ? "\u21BB" : "\u21C4"
            readonly property color fill: card.look.buttonError ? card.colors.errorContainer : card.colors.primaryContainer
            readonly property color ink: card.look.buttonError ? card.colors.onErrorContainer : card.colors.onPrimaryContainer
            onClicked: card.model.act()
            background: Rectangle { radius: 12; color: action.fill; opacity: action.enabled ? 1 : 0.6 }
            contentItem: Row {
                spacing: 8
                Item { width: Math.max(0, (action.width - label.implicitWidth - glyphText.implicitWidth - 8) / 2); height: 1 }
                Text { id: glyphText; text: action.glyph; font.pixelSize: 15; color: action.ink; anchors.verticalCenter: parent.verticalCenter }
                Text { id: label; text: card.look.buttonText || ""; color: action.ink; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }

    // While the plan detail is fetched: a spinner over "Getting plan info...",
    // not closed by a tap beside it.
    Popup {
        objectName: "subscriptionFetching"
        parent: Overlay.overlay
        visible: card.model !== null && card.model.fetchingPlan && card.visible
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        padding: 24
        background: Rectangle { radius: 16; color: card.colors.surfaceContainerHigh }
        contentItem: Column {
            spacing: 12
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: true }
            Text { text: appLocalizations.texts.lookup("gettingPlanInfo"); color: card.colors.onSurface }
        }
    }
}
