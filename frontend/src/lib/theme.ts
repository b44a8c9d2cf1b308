// Applying the theme setting to the document root.

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(theme: string | null | undefined, prefersDark: boolean): "light" | "dark" {
  if (theme === "dark") return "dark";
  if (theme === "light") return "light";
  return prefersDark ? "dark" : "light";
}

// Sets data-theme now; for theme "system" also follows later system changes until the
// returned function is called.
export function applyTheme(theme: string | null | undefined, root: HTMLElement = document.documentElement): () => void {
  root.setAttribute("data-theme", resolveTheme(theme, systemPrefersDark()));
  if (theme !== "system" || typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => root.setAttribute("data-theme", resolveTheme(theme, query.matches));
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
