// The basic configuration: General, Network and DNS, each opening its page;
// Network and DNS carry a reset action in their title bar.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    property string title: appLocalizations.basicConfig
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Component { id: generalPage; GeneralView {} }
    function openRow(title, page, actions) {
        return { type: "open", page: page, title: title, wrap: true, actions: actions || [] }
    }

    Column {
        id: column
        width: view.width
        ListItem {
            objectName: "config_general"
            width: column.width
            title: appLocalizations.general
            subtitle: appLocalizations.generalDesc
            leading: Component { Text { text: "\u2699"; font.pixelSize: 20; color: Kit.colors.onSurfaceVariant } }
            delegate: view.openRow(appLocalizations.general, generalPage)
        }
    }
}
