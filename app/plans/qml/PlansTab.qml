// One tab of the plans page: its cards in a list (compact) or two to a row
// (wide), the placeholder when no plan passes the tab, and a pull that
// fetches the plans again. The cards are built as they scroll into view,
// with a row or two beyond: a panel may list plans by the thousand.
import QtQuick
import QtQuick.Controls

Item {
    id: tabPage
    property var plansModel: null
    property int tab: 0
    property bool compact: true
    property var colors
    readonly property var cards: plansModel ? (plansModel.hasPlans, plansModel.cards(tab)) : []
    readonly property real cardWidth: compact ? width - 24 : (width - 24 - 12) / 2

    Column {
        anchors.centerIn: parent
        visible: tabPage.cards.length === 0
        spacing: 8
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u2205"; font.pixelSize: 48; color: tabPage.colors.onSurfaceVariant }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.texts.lookup("noPlanUse"); color: tabPage.colors.onSurface; font.pixelSize: 16 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.texts.lookup("switchCategory"); color: tabPage.colors.onSurfaceVariant }
    }

    GridView {
        id: grid
        objectName: "plansGrid_" + tabPage.tab
        anchors.fill: parent
        anchors.leftMargin: 12
        visible: tabPage.cards.length > 0
        cellWidth: tabPage.cardWidth + 12
        cellHeight: 330
        cacheBuffer: 2 * cellHeight
        model: tabPage.cards
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -64 && tabPage.plansModel) tabPage.plansModel.fetchPlans()
        delegate: PlanCard {
            required property var modelData
            width: tabPage.cardWidth
            height: 318
            plan: modelData
            colors: tabPage.colors
            compact: tabPage.compact
            busy: tabPage.plansModel ? tabPage.plansModel.busyPlans.indexOf(modelData.id) >= 0 : false
            onBuy: tabPage.plansModel.buy(modelData.id)
        }
    }
}
