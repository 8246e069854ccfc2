// The settings window's texts in its five languages: group titles, navigation labels, keyed texts
// and inline texts (looked up by their English wording). Simplified Chinese inline texts are
// derived from the Traditional ones by character conversion.
import type { AppLanguage } from "../types";
import { INLINE_ROWS } from "./inlineTexts";

export type SettingsTabId =
  | "general"
  | "language"
  | "display"
  | "sound"
  | "notifications"
  | "integrations"
  | "shortcuts"
  | "usage"
  | "labs"
  | "about";

type Table = Readonly<Record<string, string>>;

export const SETTINGS_GROUP_TITLES: Readonly<Record<AppLanguage, Table>> = {
  en: { Settings: "Settings", Advanced: "Advanced", Mewlark: "Mewlark" },
  "zh-TW": { Settings: "設定", Advanced: "進階", Mewlark: "Mewlark" },
  "zh-CN": { Settings: "设置", Advanced: "高级", Mewlark: "Mewlark" },
  ja: { Settings: "設定", Advanced: "詳細", Mewlark: "Mewlark" },
  ko: { Settings: "설정", Advanced: "고급", Mewlark: "Mewlark" },
};

export const SETTINGS_NAV_LABELS: Readonly<Record<AppLanguage, Readonly<Record<SettingsTabId, string>>>> = {
  en: {
    general: "General", display: "Display", sound: "Sound", notifications: "Notifications",
    integrations: "Integrations", language: "Language", shortcuts: "Shortcuts", usage: "Usage", labs: "Labs",
    about: "About",
  },
  "zh-TW": {
    general: "一般", display: "顯示", sound: "聲音", notifications: "通知", integrations: "整合",
    language: "語言", shortcuts: "快捷鍵", usage: "用量", labs: "實驗", about: "關於",
  },
  "zh-CN": {
    general: "通用", display: "显示", sound: "声音", notifications: "通知", integrations: "集成",
    language: "语言", shortcuts: "快捷键", usage: "用量", labs: "实验", about: "关于",
  },
  ja: {
    general: "一般", display: "表示", sound: "サウンド", notifications: "通知", integrations: "連携",
    language: "言語", shortcuts: "ショートカット", usage: "使用量", labs: "実験", about: "情報",
  },
  ko: {
    general: "일반", display: "표시", sound: "소리", notifications: "알림", integrations: "연동",
    language: "언어", shortcuts: "단축키", usage: "사용량", labs: "실험", about: "정보",
  },
};

const TEXT_EN: Table = {
  "action.close": "Close",
  "action.confirm_again": "Click again to confirm",
  "action.open_log_folder": "Open log folder",
  "action.play_test": "Play test",
  "action.reset": "Reset",
  "action.reset_grants": "Reset always-allow grants",
  "display.current_suffix": " (current)",
  "display.fallback_monitor": "Current display",
  "display.preview_clean": "3 sessions",
  "display.preview_detailed": "alex - active session",
  "hint.agent_detail": "Shows or hides the detail row in the preview below.",
  "hint.rainbow_layer": "Shows the colored glow layer behind pending prompts. Off saves GPU work.",
  "hint.content_font": "Applies immediately to the bar.",
  "hint.debug_mode": "Takes effect after restart.",
  "hint.display": "Move the bar to another monitor.",
  "hint.language": "Changes labels in this settings window.",
  "hint.claude_hook": "Shows Claude decisions and questions in Mewlark.",
  "hint.cursor_hook": "Shows Cursor Agent prompts and activity in Mewlark. Separate from terminal switching.",
  "hint.esc_close_settings": "Escape closes this settings window.",
  "hint.mode": "Clean hides text-heavy detail.",
  "hint.quick_answers": "Ctrl+1 through Ctrl+9 answers the visible question options.",
  "hint.quiet_hours": "Suppresses all Mewlark sounds during this local time range.",
  "hint.settings_search": "Ctrl+F focuses the settings search box.",
  "hint.show_usage_badges": "Shows or hides 5h and 7d usage badges in the expanded bar.",
  "hint.sound_enabled": "Master switch for Mewlark-generated sounds.",
  "hint.usage_provider": "Auto keeps your current bar selection unless only one provider has data.",
  "label.agent_detail": "Agent activity detail",
  "label.rainbow_layer": "Rainbow layer",
  "label.claude_code": "Claude Code",
  "label.collapsed_height": "Collapsed height",
  "label.collapsed_width": "Collapsed width",
  "label.completion_card_height": "Completion card height",
  "label.content_font": "Content font",
  "label.codex": "Codex",
  "label.cursor": "Cursor",
  "label.debug_mode": "Debug mode",
  "label.display": "Display",
  "label.enable_sound_effects": "Enable sound effects",
  "label.esc_close_settings": "Close settings with Escape",
  "label.language": "Language",
  "label.max_panel_height": "Max panel height",
  "label.max_panel_width": "Max panel width",
  "label.mode": "Mode",
  "label.preferred_provider": "Preferred provider",
  "label.quick_answers": "Question number shortcuts",
  "label.quiet_hours": "Quiet hours",
  "label.quiet_hours_end": "Quiet hours end",
  "label.quiet_hours_start": "Quiet hours start",
  "label.settings_search": "Settings search shortcut",
  "label.show_usage_badges": "Show usage limits",
  "note.collapsed_auto": "0 = Auto (200 x 30).",
  "note.shortcut_scope": "Panel shortcuts are active only while the Mewlark webview has focus.",
  "option.auto": "Auto",
  "option.clean": "Clean",
  "option.detailed": "Detailed",
  "option.english": "English",
  "option.traditional_chinese": "繁中",
  "option.simplified_chinese": "简中",
  "option.japanese": "日本語",
  "option.korean": "한국어",
  "search.placeholder": "Search settings",
  "section.bar": "Bar",
  "section.collapsed_bar": "Collapsed Bar",
  "section.diagnostics": "Diagnostics",
  "section.interface_language": "Interface Language",
  "section.keyboard": "Keyboard",
  "section.live_preview": "Live Preview",
  "section.maintenance": "Maintenance",
  "section.master": "Master",
  "section.panel": "Panel",
  "section.quiet_hours": "Quiet Hours",
  "section.usage_limits": "Usage Limits",
  "status.debug_off": "Debug mode OFF - restart Mewlark to apply.",
  "status.debug_on": "Debug mode ON - restart Mewlark for verbose logs.",
  "status.display_moved": "Display moved",
  "status.failed": "Failed",
  "status.hook_disabled": "Disabled",
  "status.hook_enabled": "Enabled",
  "status.inactive": "Inactive",
  "status.active": "Active",
  "status.missing": "Missing",
  "status.log_opened": "Log folder opened",
  "status.no_grants": "No grants to clear.",
  "status.saved": "Saved",
  "status.grants_cleared": "Cleared {count} grant{plural}.",
  "status.sound_tested": "Played sound test.",
  "subtitle.about": "Version, updates, diagnostics and maintenance.",
  "subtitle.display": "Bar appearance, size, typography, and display placement.",
  "subtitle.general": "Daily behavior and local maintenance actions.",
  "subtitle.integrations": "Choose which tools Mewlark works with and check their status.",
  "subtitle.labs": "Experimental diagnostics and developer toggles.",
  "subtitle.language": "Choose the language used by this settings window.",
  "subtitle.notifications": "Session filters for background and helper agents.",
  "subtitle.shortcuts": "Keyboard shortcuts used by the settings window and question panel.",
  "subtitle.sound": "Master sound switch, alert sounds, and quiet hours.",
  "subtitle.usage": "Usage badge visibility and preferred provider.",
};

const TEXT_ZH_TW: Table = {
  "action.close": "關閉",
  "action.confirm_again": "再按一次確認",
  "action.open_log_folder": "開啟記錄資料夾",
  "action.play_test": "播放測試",
  "action.reset": "重設",
  "action.reset_grants": "重設永遠允許授權",
  "display.current_suffix": "（目前）",
  "display.fallback_monitor": "目前螢幕",
  "display.preview_clean": "3 個 session",
  "display.preview_detailed": "alex - 進行中的 session",
  "hint.agent_detail": "顯示或隱藏下方預覽中的詳細列。",
  "hint.rainbow_layer": "在待處理提示後方顯示彩色光暈。關閉可節省 GPU。",
  "hint.content_font": "立即套用到浮動列。",
  "hint.debug_mode": "重新啟動後生效。",
  "hint.display": "將浮動列移到另一個螢幕。",
  "hint.language": "變更此設定視窗的文字。",
  "hint.claude_hook": "在 Mewlark 中顯示 Claude 的決定與問題。",
  "hint.cursor_hook": "在 Mewlark 中顯示 Cursor Agent 的提示與活動。與終端切換分開。",
  "hint.esc_close_settings": "按 Escape 關閉此設定視窗。",
  "hint.mode": "簡潔模式隱藏文字較多的細節。",
  "hint.quick_answers": "Ctrl+1 到 Ctrl+9 回答可見的問題選項。",
  "hint.quiet_hours": "在此本地時間範圍內關閉所有 Mewlark 聲音。",
  "hint.settings_search": "Ctrl+F 聚焦設定搜尋框。",
  "hint.show_usage_badges": "在展開的浮動列中顯示或隱藏 5h 與 7d 用量標記。",
  "hint.sound_enabled": "Mewlark 音效的總開關。",
  "hint.usage_provider": "自動會保留目前浮動列的選擇，除非只有一個提供者有資料。",
  "label.agent_detail": "Agent 活動詳細",
  "label.rainbow_layer": "彩虹光層",
  "label.claude_code": "Claude Code",
  "label.collapsed_height": "收合高度",
  "label.collapsed_width": "收合寬度",
  "label.completion_card_height": "完成卡片高度",
  "label.content_font": "內容字體",
  "label.codex": "Codex",
  "label.cursor": "Cursor",
  "label.debug_mode": "除錯模式",
  "label.display": "螢幕",
  "label.enable_sound_effects": "啟用音效",
  "label.esc_close_settings": "按 Escape 關閉設定",
  "label.language": "語言",
  "label.max_panel_height": "面板最大高度",
  "label.max_panel_width": "面板最大寬度",
  "label.mode": "模式",
  "label.preferred_provider": "偏好提供者",
  "label.quick_answers": "問題數字快捷鍵",
  "label.quiet_hours": "安靜時段",
  "label.quiet_hours_end": "安靜時段結束",
  "label.quiet_hours_start": "安靜時段開始",
  "label.settings_search": "設定搜尋快捷鍵",
  "label.show_usage_badges": "顯示用量限制",
  "note.collapsed_auto": "0 = 自動（200 x 30）。",
  "note.shortcut_scope": "面板快捷鍵只在 Mewlark 視窗取得焦點時有效。",
  "option.auto": "自動",
  "option.clean": "簡潔",
  "option.detailed": "詳細",
  "option.english": "English",
  "option.traditional_chinese": "繁中",
  "option.simplified_chinese": "簡中",
  "option.japanese": "日文",
  "option.korean": "韓文",
  "search.placeholder": "搜尋設定",
  "section.bar": "浮動列",
  "section.collapsed_bar": "收合的浮動列",
  "section.diagnostics": "診斷",
  "section.interface_language": "介面語言",
  "section.keyboard": "鍵盤",
  "section.live_preview": "即時預覽",
  "section.maintenance": "維護",
  "section.master": "總開關",
  "section.panel": "面板",
  "section.quiet_hours": "安靜時段",
  "section.usage_limits": "用量限制",
  "status.debug_off": "除錯模式已關閉 - 重新啟動 Mewlark 後生效。",
  "status.debug_on": "除錯模式已開啟 - 重新啟動 Mewlark 以取得詳細記錄。",
  "status.display_moved": "已移動螢幕",
  "status.failed": "失敗",
  "status.hook_disabled": "已停用",
  "status.hook_enabled": "已啟用",
  "status.inactive": "未啟用",
  "status.active": "啟用中",
  "status.missing": "缺少",
  "status.log_opened": "已開啟記錄資料夾",
  "status.no_grants": "沒有可清除的授權。",
  "status.saved": "已儲存",
  "status.grants_cleared": "已清除 {count} 個授權。",
  "status.sound_tested": "已播放音效測試。",
  "subtitle.about": "版本、更新、診斷與維護。",
  "subtitle.display": "浮動列外觀、尺寸、字體與螢幕位置。",
  "subtitle.general": "日常行為與本地維護動作。",
  "subtitle.integrations": "選擇 Mewlark 要搭配的工具並檢查狀態。",
  "subtitle.labs": "實驗性診斷與開發者開關。",
  "subtitle.language": "選擇此設定視窗使用的語言。",
  "subtitle.notifications": "背景與輔助 agent 的 session 過濾。",
  "subtitle.shortcuts": "設定視窗與問題面板使用的鍵盤快捷鍵。",
  "subtitle.sound": "音效總開關、提示音與安靜時段。",
  "subtitle.usage": "用量標記的顯示與偏好提供者。",
};

const TEXT_ZH_CN: Table = {
  "action.close": "关闭",
  "action.confirm_again": "再按一次确认",
  "action.open_log_folder": "打开日志文件夹",
  "action.play_test": "播放测试",
  "action.reset": "重置",
  "action.reset_grants": "重置始终允许授权",
  "display.current_suffix": "（当前）",
  "display.fallback_monitor": "当前屏幕",
  "display.preview_clean": "3 个 session",
  "display.preview_detailed": "alex - 进行中的 session",
  "hint.agent_detail": "显示或隐藏下方预览中的详细行。",
  "hint.rainbow_layer": "在待处理提示后方显示彩色光晕。关闭可节省 GPU。",
  "hint.content_font": "立即应用到浮动栏。",
  "hint.debug_mode": "重新启动后生效。",
  "hint.display": "将浮动栏移到另一个屏幕。",
  "hint.language": "更改此设置窗口的文字。",
  "hint.claude_hook": "在 Mewlark 中显示 Claude 的决定与问题。",
  "hint.cursor_hook": "在 Mewlark 中显示 Cursor Agent 的提示与活动。与终端切换分开。",
  "hint.esc_close_settings": "按 Escape 关闭此设置窗口。",
  "hint.mode": "简洁模式隐藏文字较多的细节。",
  "hint.quick_answers": "Ctrl+1 到 Ctrl+9 回答可见的问题选项。",
  "hint.quiet_hours": "在此本地时间范围内关闭所有 Mewlark 声音。",
  "hint.settings_search": "Ctrl+F 聚焦设置搜索框。",
  "hint.show_usage_badges": "在展开的浮动栏中显示或隐藏 5h 与 7d 用量标记。",
  "hint.sound_enabled": "Mewlark 音效的总开关。",
  "hint.usage_provider": "自动会保留当前浮动栏的选择，除非只有一个提供者有数据。",
  "label.agent_detail": "Agent 活动详细",
  "label.rainbow_layer": "彩虹光层",
  "label.claude_code": "Claude Code",
  "label.collapsed_height": "收起高度",
  "label.collapsed_width": "收起宽度",
  "label.completion_card_height": "完成卡片高度",
  "label.content_font": "内容字体",
  "label.codex": "Codex",
  "label.cursor": "Cursor",
  "label.debug_mode": "调试模式",
  "label.display": "屏幕",
  "label.enable_sound_effects": "启用音效",
  "label.esc_close_settings": "按 Escape 关闭设置",
  "label.language": "语言",
  "label.max_panel_height": "面板最大高度",
  "label.max_panel_width": "面板最大宽度",
  "label.mode": "模式",
  "label.preferred_provider": "首选提供者",
  "label.quick_answers": "问题数字快捷键",
  "label.quiet_hours": "安静时段",
  "label.quiet_hours_end": "安静时段结束",
  "label.quiet_hours_start": "安静时段开始",
  "label.settings_search": "设置搜索快捷键",
  "label.show_usage_badges": "显示用量限制",
  "note.collapsed_auto": "0 = 自动（200 x 30）。",
  "note.shortcut_scope": "面板快捷键只在 Mewlark 窗口获得焦点时有效。",
  "option.auto": "自动",
  "option.clean": "简洁",
  "option.detailed": "详细",
  "option.english": "English",
  "option.traditional_chinese": "繁中",
  "option.simplified_chinese": "简中",
  "option.japanese": "日文",
  "option.korean": "韩文",
  "search.placeholder": "搜索设置",
  "section.bar": "浮动栏",
  "section.collapsed_bar": "收起的浮动栏",
  "section.diagnostics": "诊断",
  "section.interface_language": "界面语言",
  "section.keyboard": "键盘",
  "section.live_preview": "实时预览",
  "section.maintenance": "维护",
  "section.master": "总开关",
  "section.panel": "面板",
  "section.quiet_hours": "安静时段",
  "section.usage_limits": "用量限制",
  "status.debug_off": "调试模式已关闭 - 重新启动 Mewlark 后生效。",
  "status.debug_on": "调试模式已开启 - 重新启动 Mewlark 以获取详细日志。",
  "status.display_moved": "已移动屏幕",
  "status.failed": "失败",
  "status.hook_disabled": "已停用",
  "status.hook_enabled": "已启用",
  "status.inactive": "未启用",
  "status.active": "启用中",
  "status.missing": "缺少",
  "status.log_opened": "已打开日志文件夹",
  "status.no_grants": "没有可清除的授权。",
  "status.saved": "已保存",
  "status.grants_cleared": "已清除 {count} 个授权。",
  "status.sound_tested": "已播放音效测试。",
  "subtitle.about": "版本、更新、诊断与维护。",
  "subtitle.display": "浮动栏外观、尺寸、字体与屏幕位置。",
  "subtitle.general": "日常行为与本地维护操作。",
  "subtitle.integrations": "选择 Mewlark 要搭配的工具并检查状态。",
  "subtitle.labs": "实验性诊断与开发者开关。",
  "subtitle.language": "选择此设置窗口使用的语言。",
  "subtitle.notifications": "后台与辅助 agent 的 session 过滤。",
  "subtitle.shortcuts": "设置窗口与问题面板使用的键盘快捷键。",
  "subtitle.sound": "音效总开关、提示音与安静时段。",
  "subtitle.usage": "用量标记的显示与首选提供者。",
};

const TEXT_JA: Table = {
  "action.close": "閉じる",
  "action.confirm_again": "もう一度押して確認",
  "action.open_log_folder": "ログフォルダーを開く",
  "action.play_test": "テスト再生",
  "action.reset": "リセット",
  "action.reset_grants": "常に許可をリセット",
  "hint.rainbow_layer": "保留中のプロンプトの後ろに色付きの光を表示します。オフで GPU を節約します。",
  "hint.language": "この設定ウィンドウの表示言語を変更します。",
  "label.rainbow_layer": "レインボーレイヤー",
  "label.claude_code": "Claude Code",
  "label.codex": "Codex",
  "label.cursor": "Cursor",
  "label.debug_mode": "デバッグモード",
  "label.display": "ディスプレイ",
  "label.enable_sound_effects": "効果音を有効にする",
  "label.language": "言語",
  "label.preferred_provider": "優先プロバイダー",
  "label.show_usage_badges": "使用量の上限を表示",
  "option.auto": "自動",
  "option.clean": "シンプル",
  "option.detailed": "詳細",
  "option.english": "English",
  "option.traditional_chinese": "繁中",
  "option.simplified_chinese": "簡中",
  "option.japanese": "日本語",
  "option.korean": "韓国語",
  "search.placeholder": "設定を検索",
  "section.diagnostics": "診断",
  "section.interface_language": "表示言語",
  "section.maintenance": "メンテナンス",
  "section.master": "マスター",
  "section.quiet_hours": "おやすみ時間",
  "section.usage_limits": "使用量の上限",
  "status.failed": "失敗",
  "status.inactive": "無効",
  "status.active": "有効",
  "status.missing": "見つかりません",
  "status.log_opened": "ログフォルダーを開きました",
  "status.no_grants": "消去する許可はありません。",
  "status.saved": "保存しました",
  "status.sound_tested": "テスト音を再生しました。",
  "subtitle.about": "バージョン、更新、診断、メンテナンス。",
  "subtitle.display": "バーの外観、サイズ、文字、表示先。",
  "subtitle.general": "日常の動作とローカルのメンテナンス。",
  "subtitle.integrations": "Mewlark と連携するツールを選び、状態を確認します。",
  "subtitle.labs": "実験的な診断と開発者向けの切り替え。",
  "subtitle.language": "この設定ウィンドウの言語を選びます。",
  "subtitle.notifications": "バックグラウンドと補助エージェントのセッションフィルター。",
  "subtitle.shortcuts": "設定ウィンドウと質問パネルのキーボードショートカット。",
  "subtitle.sound": "サウンドのマスタースイッチ、通知音、おやすみ時間。",
  "subtitle.usage": "使用量バッジの表示と優先プロバイダー。",
};

const TEXT_KO: Table = {
  "action.close": "닫기",
  "action.confirm_again": "한 번 더 눌러 확인",
  "action.open_log_folder": "로그 폴더 열기",
  "action.play_test": "테스트 재생",
  "action.reset": "재설정",
  "action.reset_grants": "항상 허용 권한 재설정",
  "hint.rainbow_layer": "대기 중인 프롬프트 뒤에 색상 글로우를 표시합니다. 끄면 GPU 작업이 줄어듭니다.",
  "hint.language": "이 설정 창의 표시 언어를 바꿉니다.",
  "label.rainbow_layer": "레인보우 레이어",
  "label.claude_code": "Claude Code",
  "label.codex": "Codex",
  "label.cursor": "Cursor",
  "label.debug_mode": "디버그 모드",
  "label.display": "디스플레이",
  "label.enable_sound_effects": "효과음 사용",
  "label.language": "언어",
  "label.preferred_provider": "선호 제공자",
  "label.show_usage_badges": "사용량 한도 표시",
  "option.auto": "자동",
  "option.clean": "간단히",
  "option.detailed": "자세히",
  "option.english": "English",
  "option.traditional_chinese": "번체 중국어",
  "option.simplified_chinese": "간체 중국어",
  "option.japanese": "일본어",
  "option.korean": "한국어",
  "search.placeholder": "설정 검색",
  "section.diagnostics": "진단",
  "section.interface_language": "인터페이스 언어",
  "section.maintenance": "유지 관리",
  "section.master": "마스터",
  "section.quiet_hours": "조용한 시간",
  "section.usage_limits": "사용량 한도",
  "status.failed": "실패",
  "status.inactive": "비활성",
  "status.active": "활성",
  "status.missing": "없음",
  "status.log_opened": "로그 폴더를 열었습니다",
  "status.no_grants": "지울 권한이 없습니다.",
  "status.saved": "저장됨",
  "status.sound_tested": "테스트 소리를 재생했습니다.",
  "subtitle.about": "버전, 업데이트, 진단 및 유지 관리.",
  "subtitle.display": "바 모양, 크기, 글꼴, 디스플레이 위치.",
  "subtitle.general": "일상 동작과 로컬 유지 관리 작업.",
  "subtitle.integrations": "Mewlark와 함께 쓸 도구를 고르고 상태를 확인합니다.",
  "subtitle.labs": "실험적 진단과 개발자 토글.",
  "subtitle.language": "이 설정 창에서 사용할 언어를 고릅니다.",
  "subtitle.notifications": "백그라운드 및 보조 에이전트의 세션 필터.",
  "subtitle.shortcuts": "설정 창과 질문 패널의 키보드 단축키.",
  "subtitle.sound": "소리 마스터 스위치, 알림음, 조용한 시간.",
  "subtitle.usage": "사용량 배지 표시와 선호 제공자.",
};

export const SETTINGS_TEXT: Readonly<Record<AppLanguage, Table>> = {
  en: TEXT_EN,
  "zh-TW": TEXT_ZH_TW,
  "zh-CN": TEXT_ZH_CN,
  ja: TEXT_JA,
  ko: TEXT_KO,
};

// English entries reword a few texts; every other English text shows as written.
const INLINE_EN: Table = {
  "Codex hook is trusted and runnable.":
    "Codex connection is ready.",
  "Cursor bridge is responding; Mewlark will use it before UIA fallback.":
    "Cursor integration is ready; Mewlark will use the more accurate switching path.",
  "Cursor combines Agent session hooks and IDE terminal switching here.":
    "Cursor Agent activity and terminal switching are managed together here.",
  "Cursor terminal switching removed. Reload or restart Cursor to fully unload it if it was already running.":
    "Cursor terminal switching removed. Reload or restart Cursor if it was already open.",
  "Install the small Cursor extension when you want precise terminal switching.":
    "Install the Cursor helper for more accurate terminal switching.",
  "Install the small VS Code extension when you want precise terminal switching.":
    "Install the VS Code helper for more accurate terminal switching.",
  "Installed files are stale or Cursor does not list the bridge. Click Repair.":
    "The Cursor integration needs an update. Click Repair.",
  "Installed files are stale or VS Code does not list the bridge. Click Repair.":
    "The VS Code integration needs an update. Click Repair.",
  "Installed, but Cursor has not loaded the bridge yet. Reload or restart Cursor.":
    "Installed. Reload or restart Cursor to activate it.",
  "Installed, but VS Code has not loaded the bridge yet. Reload or restart VS Code.":
    "Installed. Reload or restart VS Code to activate it.",
  "Installed, but Mewlark will use fallback terminal switching until this is turned on.":
    "Installed, but Mewlark will use standard switching until this is turned on.",
  "Integrations are grouped by app/source. Open a source to manage its session and terminal capabilities.":
    "Choose a tool to manage its Mewlark connection and terminal switching.",
  "Local Cursor bridge source was not found.":
    "The Cursor install package was not found.",
  "Local VS Code bridge source was not found.":
    "The VS Code install package was not found.",
  "No current sessions detected for this group.":
    "No current sessions in this group.",
  "Read-only; detected from current Mewlark sessions.":
    "Shown from current Mewlark sessions; view only.",
  "Required for precise tab jumping in terminals that expose stable tab titles.":
    "Some terminals need this setting for more accurate switching.",
  "Terminal Shells use existing focus paths; no extension install is needed.":
    "Built-in terminal apps work automatically; no extra setup needed.",
  "Terminal Tab switching":
    "Terminal switching",
  "Third-party terminal URL scheme registration.":
    "Advanced jump rule. Most users do not need this.",
  "VS Code bridge is responding; Mewlark will use it before UIA fallback.":
    "VS Code integration is ready; Mewlark will use the more accurate switching path.",
  "VS Code terminal switching removed. Reload or restart VS Code to fully unload it if it was already running.":
    "VS Code terminal switching removed. Reload or restart VS Code if it was already open.",
};

// Texts that arrive from the host or are shown outside the page rows.
const EXTRA_ZH_TW: Table = {
  "Session detection": "Session 偵測",
  sessions: "個 session",
  "Mewlark is up to date.": "Mewlark 已是最新版本。",
  "Update service is not available in this build.": "此版本不提供更新服務。",
};

function column(index: 1 | 2 | 3, extra: Table = {}): Table {
  const table: Record<string, string> = { ...extra };
  for (const row of INLINE_ROWS) if (row[index] !== "") table[row[0]] = row[index];
  return table;
}

export const SETTINGS_INLINE_TEXT: Readonly<Record<AppLanguage, Table>> = {
  en: INLINE_EN,
  "zh-TW": column(1, EXTRA_ZH_TW),
  "zh-CN": {},
  ja: column(2),
  ko: column(3),
};

const SIMPLIFIED_PAIRS =
  "顯显啟启動动開开關关閉闭時时間间終终頁页點点螢屏沒没與与設设選选擇择應应於于擊击轉转聲声匯汇檔档驗验證证內内過过濾滤規规則则項项" +
  "輸输預预覽览數数餘余兩两橋桥讀读偵侦測测資资圖图徑径維维護护記记憶忆體体門门檻槛認认遠远機机連连線线隱隐診诊斷断";

const SIMPLIFIED_MAP: ReadonlyMap<string, string> = (() => {
  const map = new Map<string, string>();
  const chars = [...SIMPLIFIED_PAIRS];
  for (let i = 0; i + 1 < chars.length; i += 2) map.set(chars[i], chars[i + 1]);
  return map;
})();

export function traditionalToSimplified(text: string): string {
  let out = "";
  for (const ch of text) out += SIMPLIFIED_MAP.get(ch) ?? ch;
  return out;
}

function own(table: Table | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** Keyed text: the language, then (zh-CN only) zh-TW unconverted, then English, then the key. */
export function settingsText(language: AppLanguage, key: string): string {
  return (
    own(SETTINGS_TEXT[language], key) ??
    (language === "zh-CN" ? own(SETTINGS_TEXT["zh-TW"], key) : undefined) ??
    own(SETTINGS_TEXT.en, key) ??
    key
  );
}

/** Inline text by its English wording; empty entries are skipped. */
export function settingsInlineText(language: AppLanguage, english: string): string {
  const mine = own(SETTINGS_INLINE_TEXT[language], english);
  if (mine) return mine;
  if (language === "zh-CN") {
    const traditional = own(SETTINGS_INLINE_TEXT["zh-TW"], english);
    if (traditional) return traditionalToSimplified(traditional);
  }
  return own(SETTINGS_INLINE_TEXT.en, english) || english;
}

export function settingsGroupTitle(language: AppLanguage, group: string): string {
  return own(SETTINGS_GROUP_TITLES[language], group) ?? group;
}

export function settingsNavLabel(language: AppLanguage, tab: SettingsTabId): string {
  return SETTINGS_NAV_LABELS[language][tab];
}
