// The page of the route "/register" until its screen is built.
import QtQuick

PlaceholderPage {
    route: appView.navigator.stack.length > 0 ? appView.navigator.stack[appView.navigator.stack.length - 1] : "/register"
    pageTitle: appLocalizations.register
}
