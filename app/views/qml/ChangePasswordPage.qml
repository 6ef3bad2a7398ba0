// The page of the route "/change_password" until its screen is built.
import QtQuick

PlaceholderPage {
    route: appView.navigator.stack.length > 0 ? appView.navigator.stack[appView.navigator.stack.length - 1] : "/change_password"
    pageTitle: appLocalizations.changePassword
}
