#pragma once

#include "app/shell/AppTab.h"

#include <QWidget>

#include <string>

namespace korvel {

class RootView;

// The screen of one tab, wired to the root view: its requests select tabs or retry the start-up.
QWidget* makeTabContent(AppTab tab, RootView& root);

// A plain page for a screen that is not part of this window yet: the tab's title and one line.
QWidget* placeholderPage(const std::string& identifier, const std::string& title, const std::string& body);

// The referral sheet's frame: its title, a Close button and the referral centre (or a placeholder) below.
QWidget* referralSheetContent(QWidget* referralCentre);
// An open referral sheet takes the new language on the widgets it has, keeping what was typed in it.
void referralSheetFollowsLanguage(QWidget* sheetContent);
QWidget* referralPlaceholder();

// The settings tab: the settings content filled from the stored preferences, the store and the controller.
QWidget* makeSettingsScreen(RootView& root);

} // namespace korvel
