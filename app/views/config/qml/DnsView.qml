// The DNS page: the override row, then "Options" and "Fallback filter".
// Every row is always shown and enabled.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "dnsList"
    property var dnsc: appDnsConfig
    readonly property var d: dnsc.dns
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    component Switch: ListItem {
        property string field
        objectName: "dns_" + field
        width: column.width
        delegate: ({ type: "switch", value: view.d[field] === true, onChanged: v => view.dnsc.setSwitch(field, v) })
    }
    component Input: ListItem {
        property string field
        objectName: "dns_" + field
        width: column.width
        subtitle: view.d[field]
        delegate: ({ type: "input", title: title, value: view.d[field],
                     validator: t => view.dnsc.textError(field, t), onChanged: r => view.dnsc.setText(field, r) })
    }
    // A row opening the list editor over one list.
    component ListRow: ListItem {
        id: row
        property string field
        property int fewest: 0
        objectName: "dns_" + field
        width: column.width
        readonly property Component page: Component {
            ListInputPage {
                title: row.title
                fewest: row.fewest
                items: view.d[row.field]
                onChanged: items => view.dnsc.setList(row.field, items)
            }
        }
        delegate: ({ type: "open", page: page, title: title, wrap: true, actions: [] })
    }
    Component {
        id: policyPage
        MapInputPage {
            title: appLocalizations.nameserverPolicy
            entries: view.d.nameserverPolicy
            onChanged: entries => view.dnsc.setPolicy(entries)
        }
    }

    Column {
        id: column
        width: view.width
        ListItem {
            objectName: "dns_override"
            width: column.width
            title: appLocalizations.overrideDns
            subtitle: appLocalizations.overrideDnsDesc
            delegate: ({ type: "switch", value: view.dnsc.overrideDns, onChanged: v => view.dnsc.setOverrideDns(v) })
        }
        ListHeader { width: column.width; title: appLocalizations.options }
        Switch { field: "enable"; title: appLocalizations.status; subtitle: appLocalizations.statusDesc }
        Input { field: "listen"; title: appLocalizations.listen }
        Switch { field: "useHosts"; title: appLocalizations.useHosts }
        Switch { field: "useSystemHosts"; title: appLocalizations.useSystemHosts }
        Switch { field: "ipv6"; title: "IPv6" }
        Switch { field: "respectRules"; title: appLocalizations.respectRules; subtitle: appLocalizations.respectRulesDesc }
        Switch { field: "preferH3"; title: "PreferH3"; subtitle: appLocalizations.preferH3Desc }
        ListItem {
            objectName: "dns_mode"
            width: column.width
            title: appLocalizations.dnsMode
            subtitle: view.d.mode
            delegate: ({ type: "options", title: appLocalizations.dnsMode, options: view.dnsc.modeOptions,
                         value: view.d.mode, onChanged: o => view.dnsc.setMode(o) })
        }
        Input { field: "fakeIpRange"; title: appLocalizations.fakeipRange }
        ListRow { field: "fakeIpFilter"; title: appLocalizations.fakeipFilter }
        // The engine refuses a set-up without one: the last entry stays.
        ListRow { field: "defaultNameserver"; fewest: 1; title: appLocalizations.defaultNameserver; subtitle: appLocalizations.defaultNameserverDesc }
        ListItem {
            objectName: "dns_nameserverPolicy"
            width: column.width
            title: appLocalizations.nameserverPolicy
            subtitle: appLocalizations.nameserverPolicyDesc
            delegate: ({ type: "open", page: policyPage, title: appLocalizations.nameserverPolicy, wrap: true, actions: [] })
        }
        ListRow { field: "nameserver"; title: appLocalizations.nameserver; subtitle: appLocalizations.nameserverDesc }
        ListRow { field: "fallback"; title: appLocalizations.fallback; subtitle: appLocalizations.fallbackDesc }
        ListRow { field: "proxyServerNameserver"; title: appLocalizations.proxyNameserver; subtitle: appLocalizations.proxyNameserverDesc }
        ListHeader { width: column.width; title: appLocalizations.fallbackFilter }
        Switch { field: "geoip"; title: "Geoip" }
        Input { field: "geoipCode"; title: appLocalizations.geoipCode }
        ListRow { field: "geosite"; title: "Geosite" }
        ListRow { field: "ipcidr"; title: appLocalizations.ipcidr }
        ListRow { field: "domain"; title: appLocalizations.domain }
    }
}
