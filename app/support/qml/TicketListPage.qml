// The ticket list in its sheet (or pushed page): a card per ticket with its
// priority strip, status chip or close button and the last message; the add
// button opens the create form. A ticket opens as a page over the list, and
// the list loads again whenever that page closes.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Profile
import Quarn.SupportKit

Item {
    id: root
    objectName: "ticketListPage"
    property int sheetType: Sheets.Page
    property alias controller: d
    readonly property var colors: Kit.colors
    // The ticket page's back arrow and its own close come here, not to the sheet.
    readonly property bool sheetPresentation: stack.depth > 1
    function close(value) { if (stack.depth > 1) stack.pop() }
    implicitWidth: 600

    TicketListPageController { id: d }
    Component.onCompleted: d.fetchTickets()
    Connections {
        target: d
        function onFormRequested() { Popups.showCommonDialog(root, formDialog, { form: d.form }) }
    }
    Component { id: formDialog; TicketFormDialog {} }

    function openTicket(id) {
        stack.push(detailPage, { ticketId: id })
    }
    Component {
        id: detailPage
        TicketDetailPage {}
    }

    StackView {
        id: stack
        anchors.fill: parent
        clip: true
        initialItem: listPage
        onDepthChanged: if (depth === 1) d.fetchTickets()
    }
    // The page sliding in takes presses at once, the one leaving none.
    StackInput { stack: stack }

    Component {
        id: listPage
        AdaptiveSheetScaffold {
            id: page
            sheetType: root.sheetType
            title: appLocalizations.myTickets
            // The sheet's own presentation: the list page is the sheet's first page.
            function close(value) {
                for (let p = root.parent; p; p = p.parent) if (p.sheetPresentation === true) return p.close(value)
            }
            actions: [
                Spinner { visible: d.creating; anchors.verticalCenter: parent ? parent.verticalCenter : undefined },
                ToolButton {
                    objectName: "ticketAdd"
                    visible: !d.creating
                    text: "+"
                    font.pixelSize: 22
                    ToolTip.visible: hovered
                    ToolTip.text: appLocalizations.createTicket
                    onClicked: d.createTicket()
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
                    empty: d.tickets.length === 0
                    emptyText: appLocalizations.noTicket
                    onRetry: d.fetchTickets()
                }
                ListView {
                    id: list
                    objectName: "ticketList"
                    anchors.fill: parent
                    visible: !d.loading && !d.hasError && d.tickets.length > 0
                    clip: true
                    topMargin: 12
                    bottomMargin: 12
                    spacing: 12
                    model: d.tickets
                    onDragEnded: if (contentY < -topMargin - 72) d.fetchTickets()
                    delegate: TicketCard {
                        x: 16
                        width: list.width - 32
                        closing: d.closing
                        onOpened: root.openTicket(ticket.id)
                        onCloseAsked: d.closeTicket(ticket.id)
                    }
                }
            }
        }
    }
}
