// The account page of the home frame: loading, the error with Retry, "No
// message", or the user, account-actions, support and sign-out cards in one
// list that reloads when pulled. `controller` holds every decision.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Widgets
import Quarn.ProfileKit

CommonScaffold {
    id: page
    objectName: "accountPage"
    property alias controller: ctl
    readonly property bool narrow: width < 520
    title: appLocalizations.my
    Material.theme: Kit.dark ? Material.Dark : Material.Light
    Material.accent: colors.primary
    Material.foreground: colors.onSurface

    AccountPageController { id: ctl }
    Component.onCompleted: ctl.start()

    actions: [
        ToolButton {
            objectName: "accountRefresh"
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.refresh
            onClicked: ctl.fetchData()
        }
    ]

    BusyIndicator {
        anchors.centerIn: parent
        visible: ctl.loading
        running: visible
    }
    Column {
        objectName: "accountError"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16
        visible: !ctl.loading && ctl.hasError
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: ctl.errorText
            color: page.colors.error
            font: Kit.textTheme.bodyLarge
        }
        FilledButton {
            objectName: "accountRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u21BB  " + appLocalizations.retry
            onClicked: ctl.fetchData()
        }
    }
    NullStatus {
        anchors.fill: parent
        visible: !ctl.loading && !ctl.hasError && !ctl.hasData
        label: appLocalizations.noMessage
    }
    Flickable {
        id: list
        objectName: "accountCards"
        anchors.fill: parent
        visible: !ctl.loading && !ctl.hasError && ctl.hasData
        contentWidth: width
        contentHeight: cards.implicitHeight + 32
        clip: true
        // Pulled down past its top and let go, the list loads again.
        onDragEnded: if (contentY < -72) ctl.fetchData()
        Column {
            id: cards
            x: 16
            y: 16
            width: list.width - 32
            spacing: 16
            UserInfoCard { width: parent.width; controller: ctl; narrow: page.narrow }
            AccountActionsCard {
                width: parent.width
                controller: ctl
                onTransfer: Popups.showCommonDialog(page, transferDialog, {})
                onWithdraw: ctl.openWithdraw()
            }
            SupportCard { width: parent.width; controller: ctl }
            LogoutCard {
                width: parent.width
                onLogout: Popups.showCommonDialog(page, logoutDialog, {})
            }
        }
    }
    Connections {
        target: ctl
        function onWithdrawReady(methods) { Popups.showCommonDialog(page, withdrawDialog, { methods: methods }) }
    }

    Component { id: transferDialog; TransferDialog { page: ctl } }
    Component { id: withdrawDialog; WithdrawDialog { page: ctl } }
    Component { id: logoutDialog; LogoutDialog { controller: ctl } }
}
