// The support card: orders and traffic detail, tickets, the chat, website
// and group, invite codes, the gift-card box, the password change and the
// tools. The remote configuration decides which show (`controller`); each
// opens its page in an extended sheet. Orders always opens the orders sheet
// of the plans pages. The ticket list and the traffic records are the
// support module's pages, made when first opened.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Pages
import Quarn.Views.Tools

Rectangle {
    id: card
    objectName: "supportCard"
    property var controller
    readonly property var colors: Kit.colors
    radius: 16
    color: colors.surfaceContainer
    border.width: 1
    border.color: colors.outlineVariant
    implicitHeight: body.implicitHeight + 32

    function openSheet(component, maxWidth, props) {
        return Popups.showExtend(card, component, { maxWidth: maxWidth, blur: true })
    }
    // A page of the support module (Quarn.Support), made when it is opened.
    function openSupportPage(file) {
        return openSheet(Qt.createComponent("qrc:/qt/qml/Quarn/Support/" + file), 600)
    }
    function openTools() { openSheet(toolsView, 600) }

    Column {
        id: body
        x: 16
        y: 16
        width: card.width - 32
        spacing: 10
        Row {
            spacing: 8
            Text { text: "\u260E"; color: card.colors.primary; font.pixelSize: 18 }
            Text { text: appLocalizations.helpAndSupport; color: card.colors.onSurface; font: Kit.textTheme.titleMedium }
        }
        Row {
            width: parent.width
            spacing: card.controller.showTrafficDetail ? 10 : 0
            SupportButton {
                objectName: "supportOrders"
                width: card.controller.showTrafficDetail ? (parent.width - 10) / 2 : parent.width
                glyph: "\u{1F9FE}"
                label: appLocalizations.orders
                onClicked: card.openSheet(ordersSheet, 360)
            }
            SupportButton {
                id: traffic
                objectName: "supportTraffic"
                visible: card.controller.showTrafficDetail
                width: (parent.width - 10) / 2
                glyph: "\u25D4"
                label: appLocalizations.trafficDetail
                onClicked: card.openSupportPage("TrafficDetailPage.qml")
            }
        }
        SupportButton {
            objectName: "supportTickets"
            visible: card.controller.showTickets
            width: parent.width
            glyph: "\u2638"
            label: appLocalizations.myTickets
            onClicked: card.openSupportPage("TicketListPage.qml")
        }
        SupportButton {
            objectName: "supportChat"
            visible: card.controller.showCustomerService
            width: parent.width
            glyph: "\u260F"
            label: appLocalizations.onlineCustomerService
            onClicked: card.controller.customerServiceTap()
        }
        Row {
            width: parent.width
            visible: card.controller.showWebsite || card.controller.showGroup
            spacing: card.controller.showWebsite && card.controller.showGroup ? 10 : 0
            SupportButton {
                id: website
                objectName: "supportWebsite"
                visible: card.controller.showWebsite
                width: card.controller.showGroup ? (parent.width - 10) / 2 : parent.width
                glyph: "\u{1F310}"
                label: appLocalizations.officialWebsite
                onClicked: card.controller.openLink("website")
            }
            SupportButton {
                id: group
                objectName: "supportGroup"
                visible: card.controller.showGroup
                width: card.controller.showWebsite ? (parent.width - 10) / 2 : parent.width
                glyph: "\u2708"
                label: appLocalizations.joinGroup
                onClicked: card.controller.openLink("group")
            }
        }
        SupportButton {
            objectName: "supportInvites"
            width: parent.width
            glyph: "\u{1F465}"
            label: appLocalizations.inviteCodeManagement
            onClicked: card.openSheet(invitePage, 600)
        }
        GiftCardBox {
            objectName: "gift_card_manager"
            width: parent.width
            page: card.controller
        }
        SupportButton {
            objectName: "supportChangePassword"
            width: parent.width
            glyph: "\u{1F511}"
            label: appLocalizations.changePassword
            onClicked: card.openSheet(changePasswordPage, 450)
        }
        SupportButton {
            objectName: "supportTools"
            width: parent.width
            glyph: "\u2699"
            label: card.controller.toolsLabel
            onClicked: card.openTools()
        }
    }

    Component {
        id: toolsView
        ToolsView {}
    }
    Component {
        id: ordersSheet
        // Every builder's root takes the presentation's `sheetType`.
        Loader {
            property int sheetType
            source: "qrc:/qt/qml/Quarn/Plans/OrdersSheet.qml"
        }
    }
    Component {
        id: invitePage
        InviteCodePage {}
    }
    Component {
        id: changePasswordPage
        Item {
            id: holder
            property int sheetType
            function close() {
                for (let p = holder.parent; p; p = p.parent) {
                    if (p.sheetPresentation === true) return p.close(undefined)
                }
            }
            ChangePasswordPage { anchors.fill: parent }
            // A changed password replaces the whole stack by the sign-in page; the sheet goes with it.
            Connections {
                target: appView.navigator
                function onStackChanged() { holder.close() }
            }
            // The page's own back arrow pops the app's stack; in a sheet the arrow closes the sheet.
            ToolButton {
                objectName: "changePasswordClose"
                x: 4
                width: 48
                height: 56
                text: "\u2190"
                font.pixelSize: 22
                background: Rectangle { color: Kit.colors.surface }
                onClicked: holder.close()
            }
        }
    }
}
