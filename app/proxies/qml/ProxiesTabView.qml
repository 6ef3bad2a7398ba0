// The body of the proxies sheet: the grid of the FIRST shown group (no tab
// bar), or the empty state when no group is shown. Every row is exactly the
// card type's height; 8 between rows and columns, 16 at the sides and top,
// 96 at the bottom.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Proxies.Kit

Item {
    id: view
    property ProxiesViewModel model
    property var colors: Kit.colors
    readonly property var group: model ? model.group : ({})
    readonly property int columns: model ? model.columns : 2
    readonly property real rowHeight: model ? model.itemHeight : 60

    // The storage of scroll positions by profile and group, for the whole run.
    property var positions: ({})

    NullStatus {
        objectName: "proxiesEmpty"
        anchors.centerIn: parent
        visible: !view.model || view.model.empty
        label: appLocalizations.nullTip(appLocalizations.proxies)
        colors: view.colors
    }

    GridView {
        id: grid
        objectName: "proxiesGrid"
        visible: view.model && !view.model.empty
        anchors.fill: parent
        // Each cell carries 8 of spacing at its right, so the right margin is 16 - 8.
        leftMargin: 16; rightMargin: 8; topMargin: 16; bottomMargin: 96
        clip: true
        readonly property real cellW: Math.floor((width - 24) / view.columns)
        cellWidth: cellW
        cellHeight: view.rowHeight + 8
        boundsBehavior: Flickable.StopAtBounds
        // The view model's node list, changed in place: a new snapshot moves,
        // inserts, removes or updates rows, and only the cards in view exist.
        model: view.model ? view.model.nodes : null
        ScrollBar.vertical: CommonScrollBar {}
        delegate: Item {
            id: cell
            width: grid.cellW
            height: grid.cellHeight
            required property string name
            required property string shownName
            required property string type
            required property string desc
            required property var delay
            ProxyCard {
                width: parent.width - 8
                height: view.rowHeight
                clip: true
                groupName: view.group.name || ""
                groupType: view.group.type || ""
                proxyName: cell.name
                shownName: cell.shownName
                proxyType: cell.type
                proxyDesc: cell.desc
                delay: cell.delay
                testUrl: view.group.testUrl || ""
                type: view.model ? view.model.cardType : ProxyCard.Type.Expand
                selectedName: view.group.selected || ""
                savedChoice: view.group.saved
                colors: view.colors
            }
        }
        onContentYChanged: { if (view.model && view.model.storageKey) view.positions[view.model.storageKey] = contentY }
    }

    // Jumps, without animation, so that the selected row sits 8 below the top.
    function scrollToGroupSelected() {
        if (!model || model.empty) return
        const maxOffset = Math.max(0, grid.contentHeight + grid.topMargin + grid.bottomMargin - grid.height)
        const target = model.scrollTarget(maxOffset)
        if (target >= 0) grid.contentY = target - grid.topMargin
    }
}
