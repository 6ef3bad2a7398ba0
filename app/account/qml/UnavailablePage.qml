// The sheet of an entry whose page is not built yet: its title and the
// empty state, as the frame shows a page still to come.
import QtQuick
import Quarn.Kit
import Quarn.Widgets

AdaptiveSheetScaffold {
    objectName: "unavailablePage"
    NullStatus {
        width: parent.width
        height: 240
        label: appLocalizations.noData
    }
}
