// What an open row shows: the delegate's page, put into a sheet scaffold with
// the delegate's title and actions when its wrap switch is on.
import QtQuick
import Quarn.Kit

Item {
    id: page
    property int sheetType: Sheets.Page
    property bool asContainer: false
    property var delegate: ({})
    Loader {
        anchors.fill: parent
        active: page.delegate.wrap !== true
        sourceComponent: page.delegate.page
    }
    AdaptiveSheetScaffold {
        id: wrapped
        anchors.fill: parent
        visible: page.delegate.wrap === true
        sheetType: page.sheetType
        title: page.delegate.title || ""
        Loader {
            anchors.fill: parent
            active: page.delegate.wrap === true
            sourceComponent: page.delegate.page
        }
        Component.onCompleted: {
            const made = []
            for (const c of (page.delegate.actions || [])) made.push(c.createObject(wrapped))
            actions = made
        }
    }
}
