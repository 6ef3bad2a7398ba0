// The container transform: `closedItem` (by default the parent) grows into
// the page of `openComponent` over its navigator area (the window's root):
// the surface follows the legacy curve, the page fades in during the second
// fifth of the 300 ms and the closed view stays opaque. The open page closes
// it through `close(value)` of its presentation; once the surface is back on
// the closed view, `closedAgain(value)` and the callback given to
// `openContainer` get that value (null when it closed without one, or by back).
import QtQuick
import Quarn.Kit

Item {
    id: container
    property Item closedItem: parent
    property Component openComponent
    property Item host: null
    property Item route: null
    // Off when what holds it opens it itself (a list row).
    property bool tappable: true
    signal opened()
    signal closedAgain(var result)

    function openContainer(callback) {
        if (route) return
        const area = host || Popups.rootOf(container)
        route = routeComponent.createObject(area, { closedItem: closedItem, openComponent: openComponent })
        const shown = route
        Popups.shown = Popups.shown.concat([shown])
        route.dismissed.connect(result => {
            Popups.shown = Popups.shown.filter(x => x !== shown)
            route = null
            container.closedAgain(result)
            if (typeof callback === "function") callback(result)
        })
        route.open()
        opened()
    }
    Component { id: routeComponent; OpenContainerRoute {} }
    MouseArea {
        anchors.fill: parent
        enabled: container.tappable
        onClicked: container.openContainer()
    }
}
