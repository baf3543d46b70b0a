#pragma once
// The main menu's account and package entries that open a dialog over the
// workstation: "Delete Account" (asks, then the deletion flow) and
// "Build Info" (the platform's about box with the package's version).
#include <QCoroTask>
#include <QString>

class QWidget;

namespace tonvik {

class TonvikDAWState;

// "Delete Account": nothing is sent unless "Delete My Account" is chosen.
QCoro::Task<> showDeleteAccountConfirmation(QWidget* parent, TonvikDAWState& state);

// "Version {version} (Build {build})" from the package information (the
// build's own when the platform has none); nothing when `parent` went away.
QString buildVersionLine();
void showAboutApp(QWidget* parent);

}  // namespace tonvik
