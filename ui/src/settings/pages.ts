// The page of each settings tab.
import type { Component } from "solid-js";
import type { PageProps } from "./context";
import type { SettingsTabId } from "./i18n";

export const SETTINGS_PAGES: Partial<Record<SettingsTabId, Component<PageProps>>> = {};
