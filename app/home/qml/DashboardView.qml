// The dashboard as a page of the home frame: its app bar ("Home"; in the
// normal view the engine-status button and the notices button, which opens
// the notices screen on the page's navigator; in the edit view the add
// button, which opens the add sheet; then the edit toggle) over the dashboard. Each showing of it runs the
// notice pop-up's check.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Proxies
import Quarn.Widgets

CommonScaffold {
    id: view
    property var frame: null
    property alias dashboard: dashboard
    property var notices: null
    signal subscriptionAlert(string text)
    signal openProxies()
    title: appLocalizations.dashboard
    readonly property string coreStatus: frame ? frame.coreStatus : "connecting"
    actions: [
        // The engine link status; a press restarts the engine after a
        // confirmation, except while connecting (the frame decides).
        AbstractButton {
            id: statusButton
            objectName: "coreStatusButton"
            visible: !dashboard.editing
            hoverEnabled: true
            width: statusBox.implicitWidth
            height: 40
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.coreStatus
            contentItem: FadeScaleBox {
                id: statusBox
                key: sourceComponent
                alignment: Qt.AlignVCenter | Qt.AlignRight
                sourceComponent: view.coreStatus === "connected" ? connectedForm
                               : view.coreStatus === "disconnected" ? disconnectedForm : connectingForm
            }
            onClicked: if (view.frame) view.frame.handleConnection()
        },
        ToolButton {
            objectName: "noticesButton"
            width: 40
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.noticeCenter
            contentItem: Item {
                NoticeBell {
                    anchors.centerIn: parent
                    width: 20; height: 20
                    color: Kit.colors.onSurfaceVariant
                }
            }
            visible: !dashboard.editing
            onClicked: {
                const nav = view.frame ? view.frame.navigatorFor("dashboard") : null
                if (nav) nav.push("qrc:/qt/qml/Quarn/Support/NoticePage.qml", { navigator: nav })
            }
        },
        // Opens the add sheet; hidden while every offered card is on the dashboard.
        ToolButton {
            objectName: "addButton"
            width: 40
            height: 40
            visible: dashboard.editing && view.frame !== null && view.frame.canAddCards
            contentItem: Item {
                Rectangle {
                    anchors.centerIn: parent
                    width: 22; height: 22; radius: 11
                    color: Kit.colors.onSurfaceVariant
                    Text { anchors.centerIn: parent; text: "+"; color: Kit.colors.surface; font.pixelSize: 18; font.bold: true }
                }
            }
            onClicked: view.showAddWidgetsModal()
        },
        // The edit toggle: a pencil, or the save mark while editing. The order
        // is stored at every change of the grid, so leaving only switches back.
        ToolButton {
            objectName: "editButton"
            width: 40
            text: dashboard.editing ? "\u2713" : "\u270E"
            font.pixelSize: 18
            onClicked: dashboard.editing = !dashboard.editing
        }
    ]
    // A back request while editing leaves edit mode and stays on the page.
    CommonPopScope {
        willPop: function() {
            if (!dashboard.editing) return true
            dashboard.editing = false
            return false
        }
    }
    Loader { active: dashboard.editing; sourceComponent: SystemBackBlock {} }
    DashboardPage {
        id: dashboard
        anchors.fill: parent
        groundColor: view.backgroundColor
    }
    Connections {
        target: dashboard
        function onOrderChanged(names) { if (view.frame) view.frame.storeDashboardCards(names) }
        function onSubscriptionAlert(text) { view.subscriptionAlert(text) }
        function onOpenProxies() { view.openProxies() }
    }
    Component.onCompleted: if (notices) notices.watch(view)

    // The forms of the engine-status button, one per status; the box switches
    // on the form itself, so each slot keeps the look it was made with.
    Component {
        id: connectedForm
        Rectangle {
            objectName: "connectedForm"
            implicitWidth: 32; implicitHeight: 32; radius: 16
            color: "#69F0AE"
            Text { anchors.centerIn: parent; text: "\u2714"; font.bold: true; font.pixelSize: 16; color: "#1B5E20" }
        }
    }
    component StatusPill: Rectangle {
        id: pill
        property bool connecting: false
        implicitWidth: pillRow.implicitWidth + 24
        implicitHeight: 32; radius: 16
        color: connecting ? Kit.colors.primary : Kit.colors.error
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 6
            // A small turning arc while connecting; it turns only while shown.
            ProgressArc {
                objectName: "connectingSpinner"
                visible: pill.connecting
                width: 14; height: 14
                stroke: Kit.colors.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: !pill.connecting
                text: "\u21BB"
                font.pixelSize: 16; font.bold: true
                color: Kit.colors.onError
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: pill.connecting ? appLocalizations.connecting : appLocalizations.disconnected
                color: pill.connecting ? Kit.colors.onPrimary : Kit.colors.onError
                font.pixelSize: 13; font.weight: Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    Component { id: connectingForm; StatusPill { objectName: "connectingForm"; connecting: true } }
    Component { id: disconnectedForm; StatusPill { objectName: "disconnectedForm" } }

    // The add sheet: the app's adaptive sheet titled "Add", with the addable
    // cards; it stays open and drops each card once it is on the grid.
    property Item addSheet: null
    function showAddWidgetsModal() {
        addSheet = Popups.showSheet(view, addSheetContent, {}, () => { view.addSheet = null })
    }
    Component {
        id: addSheetContent
        AdaptiveSheetScaffold {
            objectName: "addSheet"
            title: appLocalizations.add
            implicitHeight: (isBottom ? 16 + 4 : 0) + 56 + addGrid.implicitHeight + 32
            AddDashboardCards {
                id: addGrid
                x: 16; y: 16
                width: parent.width - 32
                names: view.frame ? view.frame.addableCards : []
                dashboard: view.dashboard
                onAdd: name => view.dashboard.addCard(name)
            }
        }
    }
}
