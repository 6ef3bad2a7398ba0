// The geodata resources: one row per database file with its size and age,
// its download address, "Edit" for the address and "Sync" for a fresh copy
// from the engine. `st` (a ResourcesController) is made for this page.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "resourcesView"
    property var source: typeof appResources !== "undefined" ? appResources : null
    readonly property var st: source ? source.create(view) : null
    property var colors: Kit.colors
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: view.width
        Repeater {
            model: view.st ? view.st.rows : []
            Item {
                id: row
                required property var modelData
                required property int index
                objectName: "geo_" + modelData.label
                width: column.width
                implicitHeight: texts.implicitHeight + 24
                Column {
                    id: texts
                    x: 16
                    y: 12
                    width: row.width - 32
                    spacing: 2
                    Text {
                        text: row.modelData.label
                        color: view.colors.onSurface
                        font: Kit.textTheme.bodyLarge
                    }
                    // Blank, one line high, until the file is read or when it cannot be.
                    Text {
                        objectName: "geoInfo"
                        width: parent.width
                        height: Kit.measure.bodyMediumHeight
                        text: row.modelData.info
                        color: view.colors.onSurfaceVariant
                        font: Kit.textTheme.bodyMedium
                    }
                    Text {
                        objectName: "geoUrl"
                        width: parent.width
                        wrapMode: Text.WrapAnywhere
                        text: row.modelData.url
                        color: Qt.alpha(view.colors.onSurfaceVariant, 0.7)
                        font: Kit.textTheme.bodyMedium
                    }
                    Item { width: 1; height: 6 }
                    Flow {
                        width: parent.width
                        spacing: 8
                        CommonChip {
                            objectName: "geoEdit"
                            label: appLocalizations.edit
                            leadingIcon: "\u270E"
                            onActivated: {
                                // The rows are made again on changes: the answer goes by index.
                                const i = row.index
                                const st = view.st
                                Popups.showCommonDialog(view, urlDialog, st.editDialog(i), answer => st.submitUrl(i, answer))
                            }
                        }
                        Item {
                            width: Math.max(30, sync.implicitWidth)
                            height: Math.max(30, sync.implicitHeight)
                            BusyIndicator {
                                objectName: "geoBusy"
                                visible: row.modelData.updating
                                running: visible
                                width: 30
                                height: 30
                            }
                            CommonChip {
                                id: sync
                                objectName: "geoSync"
                                visible: !row.modelData.updating
                                label: appLocalizations.sync
                                leadingIcon: "\u21BB"
                                onActivated: view.st.sync(row.index)
                            }
                        }
                    }
                }
            }
        }
    }

    Component { id: urlDialog; UpdateGeoUrlFormDialog {} }
}
