// The sheet of an entry whose page is not built yet.
import QtQuick
import Quarn.Kit
import Quarn.Widgets

AdaptiveSheetScaffold {
    objectName: "unavailablePage"
    NullStatus {
        width: parent.width
        height: 240
        label: appLocalizations.notAvailableYet
    }
}
