import { describe, expect, test } from "vitest";
import {
  SETTINGS_TEXT,
  settingsInlineText,
  settingsText,
  traditionalToSimplified,
} from "../../src/settings/i18n";

describe("settings texts", () => {
  test("keyed lookup: own table, zh-TW for zh-CN, English, then the key", () => {
    expect(settingsText("ja", "status.saved")).toBe("保存しました");
    expect(settingsText("ko", "label.mode")).toBe("Mode");
    expect(settingsText("zh-CN", "status.saved")).toBe("已保存");
    expect(settingsText("en", "no.such.key")).toBe("no.such.key");
  });

  test("en, zh-TW and zh-CN carry the same keys; ja and ko carry only keys English has", () => {
    const en = Object.keys(SETTINGS_TEXT.en).sort();
    expect(Object.keys(SETTINGS_TEXT["zh-TW"]).sort()).toEqual(en);
    expect(Object.keys(SETTINGS_TEXT["zh-CN"]).sort()).toEqual(en);
    for (const lang of ["ja", "ko"] as const) {
      for (const key of Object.keys(SETTINGS_TEXT[lang])) expect(en).toContain(key);
    }
  });

  test.each([
    ["zh-CN", "Custom sound imported.", "自訂音效已汇入。"],
    ["zh-CN", "Check for Updates", "檢查更新"],
    ["ja", "Check for Updates", "Check for Updates"],
    ["ja", "Volume", "音量"],
    ["ja", "Terminal Tab switching", "Terminal switching"],
    ["en", "Terminal Tab switching", "Terminal switching"],
    ["en", "Check", "Check"],
    ["ko", "Local Cursor bridge source was not found.", "The Cursor install package was not found."],
    ["zh-CN", "Local Cursor bridge source was not found.", "找不到 Cursor 的安裝套件。"],
    ["ko", "A brand new host message.", "A brand new host message."],
  ] as const)("inline lookup in %s of %j", (lang, english, shown) => {
    expect(settingsInlineText(lang, english)).toBe(shown);
  });

  test("conversion maps only its own characters", () => {
    expect(traditionalToSimplified("顯示設定檢查")).toBe("显示设定檢查");
    expect(traditionalToSimplified("abc")).toBe("abc");
  });
});
