// The page of each settings tab.
import type { Component } from "solid-js";
import type { PageProps } from "./context";
import type { SettingsTabId } from "./i18n";
import { DisplayPage, GeneralPage, LanguagePage } from "./pagesBasic";
import { AboutPage } from "./pagesAbout";
import { IntegrationsPage } from "./pagesIntegrations";
import { LabsPage, ShortcutsPage, UsagePage } from "./pagesMore";
import { NotificationsPage, SoundPage } from "./pagesSound";

export const SETTINGS_PAGES: Partial<Record<SettingsTabId, Component<PageProps>>> = {
  general: GeneralPage,
  language: LanguagePage,
  display: DisplayPage,
  sound: SoundPage,
  notifications: NotificationsPage,
  shortcuts: ShortcutsPage,
  usage: UsagePage,
  labs: LabsPage,
  integrations: IntegrationsPage,
  about: AboutPage,
};
