// Inline line icons on a 24-unit grid; they take the text colour.
import type { JSX } from "solid-js";

interface IconProps {
  size?: number;
  stroke?: number;
  filled?: boolean;
  class?: string;
}

function Icon(props: IconProps & { default: number; defaultStroke: number; children: JSX.Element }) {
  return (
    <svg
      class={props.class}
      width={props.size ?? props.default}
      height={props.size ?? props.default}
      viewBox="0 0 24 24"
      fill={props.filled ? "currentColor" : "none"}
      stroke="currentColor"
      stroke-width={props.stroke ?? props.defaultStroke}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {props.children}
    </svg>
  );
}

export const SpeakerIcon = (p: IconProps) => (
  <Icon {...p} default={14} defaultStroke={2}>
    <path d="M4 9h4l5-4v14l-5-4H4z" />
    <path d="M16.5 8.5a5 5 0 0 1 0 7" />
    <path d="M19 6a8.5 8.5 0 0 1 0 12" />
  </Icon>
);

export const SpeakerMutedIcon = (p: IconProps) => (
  <Icon {...p} default={14} defaultStroke={2}>
    <path d="M4 9h4l5-4v14l-5-4H4z" />
    <path d="M17 9l5 6M22 9l-5 6" />
  </Icon>
);

export const GearIcon = (p: IconProps) => (
  <Icon {...p} default={14} defaultStroke={2}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1" />
    <circle cx="12" cy="12" r="7" />
  </Icon>
);

export const CentreIcon = (p: IconProps) => (
  <Icon {...p} default={14} defaultStroke={2}>
    <path d="M12 2v6M12 16v6M2 12h6M16 12h6" />
    <circle cx="12" cy="12" r="2.5" />
  </Icon>
);

export const PinIcon = (p: IconProps & { pinned?: boolean }) => (
  <Icon {...p} default={14} defaultStroke={p.pinned ? 1.6 : 2} filled={p.pinned}>
    <path d="M9 3h6l-1 6 4 4H6l4-4z" />
    <path d="M12 13v8" />
  </Icon>
);

export const ArchiveIcon = (p: IconProps) => (
  <Icon {...p} default={13} defaultStroke={2}>
    <rect x="3" y="4" width="18" height="5" rx="1" />
    <path d="M5 9v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9M10 13h4" />
  </Icon>
);

export const CloseIcon = (p: IconProps) => (
  <Icon {...p} default={13} defaultStroke={2.2}>
    <path d="M6 6l12 12M18 6L6 18" />
  </Icon>
);

export const JumpIcon = (p: IconProps) => (
  <Icon {...p} default={13} defaultStroke={2.2}>
    <path d="M7 17L17 7M9 7h8v8" />
  </Icon>
);

/** Points right; the open state of an expandable group turns it down. */
export const ChevronIcon = (p: IconProps) => (
  <Icon {...p} default={14} defaultStroke={2.2}>
    <path d="M9 6l6 6-6 6" />
  </Icon>
);

/** The glyphs of the about page's rows. */
export type AboutGlyphKind = "sync" | "download" | "diagnostics" | "community" | "document" | "trash" | "quit";

const ABOUT_GLYPHS: Record<AboutGlyphKind, () => JSX.Element> = {
  sync: () => <path d="M20 11a8 8 0 0 0-14.3-4.9L4 8M4 4v4h4M4 13a8 8 0 0 0 14.3 4.9L20 16M20 20v-4h-4" />,
  download: () => (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v8M8.5 11.5L12 15l3.5-3.5" />
    </>
  ),
  diagnostics: () => (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2.5" />
      <path d="M6 13h3l2-4 2 7 2-3h3" />
    </>
  ),
  community: () => (
    <>
      <circle cx="9" cy="12" r="5" />
      <circle cx="15" cy="12" r="5" />
    </>
  ),
  document: () => <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5M9 13h6M9 17h6" />,
  trash: () => <path d="M4 7h16M9 7V4h6v3M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M10 11v6M14 11v6" />,
  quit: () => <path d="M14 4H6a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h8M11 12h10M17 8l4 4-4 4" />,
};

export const AboutGlyph = (p: IconProps & { kind: AboutGlyphKind }) => (
  <Icon {...p} default={24} defaultStroke={2}>
    {ABOUT_GLYPHS[p.kind]()}
  </Icon>
);

/** Four-point star with a small sparkle: Gemini's shape, as a provider logo and as a brand icon. */
const GEMINI_STAR = "M11 2c.6 4.6 3.4 7.4 8 8-4.6.6-7.4 3.4-8 8-.6-4.6-3.4-7.4-8-8 4.6-.6 7.4-3.4 8-8z";
const GEMINI_SPARKLE = "M19 15.5c.2 1.3.9 2 2.2 2.2-1.3.2-2 .9-2.2 2.2-.2-1.3-.9-2-2.2-2.2 1.3-.2 2-.9 2.2-2.2z";

const BRAND_ICONS: Record<string, () => JSX.Element> = {
  cursor: () => <path d="M5 3l13.5 6.8-5.8 1.9-2 5.8z" />,
  gemini: () => (
    <g fill="currentColor" stroke="none">
      <path d={GEMINI_STAR} />
      <path d={GEMINI_SPARKLE} />
    </g>
  ),
  shells: () => (
    <>
      <rect x="2" y="4" width="20" height="16" rx="2.5" />
      <path d="M6 9l3 3-3 3M12 15h5" />
    </>
  ),
  vscode: () => <path d="M17 3l4 2v14l-4 2M17 3L6.5 13 3 10.5M17 21L6.5 11 3 13.5M17 3v18" />,
  wezterm: () => (
    <>
      <rect x="3" y="3" width="18" height="18" rx="4" />
      <path d="M7 9l1.7 6L12 10l3.3 5L17 9" />
    </>
  ),
  custom: () => (
    <path d="M10 13a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 11a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" />
  ),
  other: () => (
    <>
      <rect x="3" y="3" width="18" height="18" rx="4" />
      <path d="M8 17l4-10 4 10M9.6 13h4.8" />
    </>
  ),
};

/** The 22 px icon of an integration source; Claude and Codex show their provider logos. */
export function BrandIcon(p: { brand: string }) {
  if (p.brand === "claude") return <ClaudeLogo />;
  if (p.brand === "codex") return <CodexLogo />;
  return (
    <Icon default={22} defaultStroke={1.8}>
      {(BRAND_ICONS[p.brand] ?? BRAND_ICONS.other)()}
    </Icon>
  );
}

/** A provider's mark, 17 px; `gradient` is the id and stops of its one gradient, if any. */
function ProviderLogo(props: {
  provider: string;
  class?: string;
  gradient?: { id: string; x2: string; y2: string; stops: Array<[string, string]> };
  children: JSX.Element;
}) {
  return (
    <svg
      class={`tn-provider-logo tn-provider-${props.provider} ${props.class ?? ""}`}
      viewBox="0 0 24 24"
      width="17"
      height="17"
      aria-hidden="true"
    >
      {props.gradient && (
        <defs>
          <linearGradient id={props.gradient.id} x1="0" y1="0" x2={props.gradient.x2} y2={props.gradient.y2}>
            {props.gradient.stops.map(([offset, color]) => (
              <stop offset={offset} stop-color={color} />
            ))}
          </linearGradient>
        </defs>
      )}
      {props.children}
    </svg>
  );
}

/** Claude's sunburst, filled. */
export const ClaudeLogo = (p: { class?: string }) => (
  <ProviderLogo provider="claude" class={p.class}>
    <g fill="currentColor">
      {[0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330].map((a) => (
        <rect x="11" y="2" width="2" height="8" rx="1" transform={`rotate(${a} 12 12)`} />
      ))}
      <circle cx="12" cy="12" r="3" />
    </g>
  </ProviderLogo>
);

const CODEX_GRADIENT = {
  id: "tn-codex-grad",
  x2: "0",
  y2: "1",
  stops: [["0", "#B1A7FF"], [".5", "#7A9DFF"], ["1", "#3941FF"]] as Array<[string, string]>,
};

export const CodexLogo = (p: { class?: string }) => (
  <ProviderLogo provider="codex" class={p.class} gradient={CODEX_GRADIENT}>
    <rect x="1" y="1" width="22" height="22" rx="5" fill="#fff" />
    <path d="M7.5 17a3.5 3.5 0 0 1-.4-7 5 5 0 0 1 9.6 1.2A3 3 0 0 1 16.5 17z" fill="url(#tn-codex-grad)" />
    <path d="M9.5 12.5l1.5 1.2-1.5 1.2M12.5 15h2" stroke="#fff" stroke-width="1.2" fill="none" stroke-linecap="round" />
  </ProviderLogo>
);

const GEMINI_GRADIENT = {
  id: "tn-gemini-grad",
  x2: "1",
  y2: "1",
  stops: [["0", "#7c4dff"], [".55", "#4ea3ff"], ["1", "#8ff4ff"]] as Array<[string, string]>,
};

export const GeminiLogo = (p: { class?: string }) => (
  <ProviderLogo provider="gemini" class={p.class} gradient={GEMINI_GRADIENT}>
    <path d={GEMINI_STAR} fill="url(#tn-gemini-grad)" />
    <path d={GEMINI_SPARKLE} fill="#d4e6ff" />
  </ProviderLogo>
);
