// The Network page: "System" (system proxy, bypass list) and "Options"
// (TUN, automatic system DNS, stack mode).
import QtQuick
import Quarn.Widgets

Flickable {
    id: view
    objectName: "networkList"
    property var network: appNetworkConfig
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: view.width
        ListHeader { width: column.width; title: appLocalizations.system }
        NetworkItems { width: column.width; network: view.network; items: ["SystemProxyItem", "BypassDomainItem"] }
        ListHeader { width: column.width; title: appLocalizations.options }
        NetworkItems { width: column.width; network: view.network; items: ["TUNItem", "AutoSetSystemDnsItem", "TunStackItem"] }
    }
}
