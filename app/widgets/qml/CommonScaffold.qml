// The page frame: a 56-high app bar (back button, title or search field,
// actions), the loading bar under it on the mobile layout, the keyword chips,
// the body and an optional floating action button.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Page {
    id: scaffold
    property list<Item> actions
    property bool searchable: false
    property Item floatingActionButton: null
    property Component appBarReplacement: null
    property var colors: Kit.colors
    // The page navigator a screen is pushed on when it is not the app's own
    // (a page's screens in the home frame); its back button then asks the
    // app's back action, which lets the screen's pop scope refuse.
    property var pageNavigator: null
    property color backgroundColor: colors.surface
    // The colour the page lies on, when its host knows it: a background of
    // that same colour would add nothing but the cost of filling the page at
    // every frame, so it is left out.
    property color groundColor: "transparent"
    default property alias body: bodyArea.data
    readonly property alias scaffoldState: st
    signal search(string text)
    signal keywordsReported(var keywords)

    function addKeyword(keyword) { st.addKeyword(keyword) }

    CommonScaffoldState {
        id: st
        searchable: scaffold.searchable
        loading: Kit.loading
        mobile: Kit.mobile
        onSearch: text => scaffold.search(text)
        onKeywordsReported: keywords => scaffold.keywordsReported(keywords)
    }
    Component.onCompleted: {
        if (Kit.navigator) st.attachNavigator(Kit.navigator)
        st.reportKeywords()
    }
    // While searching the app ignores the system back action; back requests
    // through the navigator leave search mode first.
    Loader {
        active: st.searching
        sourceComponent: SystemBackBlock {}
    }

    background: Rectangle {
        color: scaffold.backgroundColor
        visible: !Qt.colorEqual(scaffold.backgroundColor, scaffold.groundColor)
    }

    header: Item {
        implicitHeight: 56
        Loader {
            anchors.fill: parent
            active: scaffold.appBarReplacement !== null
            sourceComponent: scaffold.appBarReplacement
        }
        Rectangle {
            id: appBar
            anchors.fill: parent
            visible: scaffold.appBarReplacement === null
            // Over the scaffold's own background or a ground of that colour,
            // an opaque bar of the same colour would only fill its area again.
            color: st.searching ? (Kit.dark ? "#212121" : "#FFFFFF")
                 : scaffold.backgroundColor.a < 1 ? scaffold.backgroundColor : "transparent"
            Row {
                id: leading
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                ToolButton {
                    objectName: "scaffoldBack"
                    readonly property bool pushed: scaffold.pageNavigator ? scaffold.pageNavigator.canPop
                                                   : Kit.navigator !== null && Kit.navigator.canPop
                    visible: st.searching || pushed
                    text: "\u2190"
                    font.pixelSize: 20
                    onClicked: st.searching ? st.exitSearch() : scaffold.pageNavigator ? Kit.navigator.maybePop() : Kit.navigator.pop()
                }
            }
            Item {
                anchors.left: leading.right
                anchors.leftMargin: leading.width > 8 ? 4 : 16
                anchors.right: actionRow.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                Text {
                    objectName: "scaffoldTitle"
                    visible: !st.searching
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    text: scaffold.title
                    elide: Text.ElideRight
                    color: scaffold.colors.onSurface
                    font: Kit.textTheme.titleLarge
                }
                TextField {
                    id: field
                    objectName: "searchField"
                    visible: st.searching
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    placeholderText: appLocalizations.search
                    font: Kit.textTheme.titleLarge
                    background: Item {}
                    text: st.searchText
                    onTextEdited: st.setSearchText(text)
                    onVisibleChanged: if (visible) forceActiveFocus()
                }
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                ToolButton {
                    objectName: "searchButton"
                    visible: scaffold.searchable && !st.searching
                    text: "\u{1F50D}"
                    onClicked: st.enterSearch()
                }
                // Clearing leaves the typing in the field: the button takes no focus.
                ToolButton {
                    objectName: "searchClear"
                    visible: st.searching
                    focusPolicy: Qt.NoFocus
                    text: "\u2715"
                    onClicked: {
                        st.handleClear()
                        if (st.searching) field.forceActiveFocus()
                    }
                }
                Row {
                    visible: !st.searching
                    spacing: 4
                    children: scaffold.actions
                }
            }
        }
        ProgressBar {
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            visible: st.loadingBarVisible
            indeterminate: true
        }
    }

    Column {
        anchors.fill: parent
        Flow {
            id: keywordRow
            visible: st.keywords.length > 0
            width: parent.width
            padding: 16
            spacing: 8
            Repeater {
                model: st.keywords
                CommonChip {
                    required property string modelData
                    type: CommonChip.Type.Delete
                    label: modelData
                    onActivated: st.deleteKeyword(modelData)
                }
            }
        }
        Item {
            id: bodyArea
            width: parent.width
            height: parent.height - (keywordRow.visible ? keywordRow.height : 0)
        }
    }

    Item {
        id: fabSlot
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: childrenRect.width
        height: childrenRect.height
        children: scaffold.floatingActionButton ? [scaffold.floatingActionButton] : []
    }
}
