// Keys typed while a new note is being made, kept for its title. Making a note takes a call or two
// (slow on a busy core); meanwhile the focus must not stay on the button that made it, or a Space
// or Enter would press it again, and what the user types is the title they mean to give it.

let typed: string | null = null;

function onKey(e: KeyboardEvent) {
  if (typed === null || e.isComposing) return;
  // No key reaches a button, a field or a shortcut while the note is being made.
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.type !== "keydown") return;
  if (e.key === "Backspace") {
    typed = Array.from(typed).slice(0, -1).join("");
  } else if (Array.from(e.key).length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
    typed += e.key;
  }
}

// A click elsewhere means the user went on to something else.
function onPointer() {
  stopTypingAhead();
}

const KEY_EVENTS = ["keydown", "keypress", "keyup"] as const;

// From now until the new note's title takes the keys (takeTypedAhead) or the making fails.
export function startTypingAhead(): void {
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  if (typed !== null) return;
  typed = "";
  for (const name of KEY_EVENTS) window.addEventListener(name, onKey, true);
  window.addEventListener("pointerdown", onPointer, true);
}

export function stopTypingAhead(): void {
  if (typed === null) return;
  typed = null;
  for (const name of KEY_EVENTS) window.removeEventListener(name, onKey, true);
  window.removeEventListener("pointerdown", onPointer, true);
}

// The keys typed since startTypingAhead, "" when none; the keys go where they go again.
export function takeTypedAhead(): string {
  const text = typed ?? "";
  stopTypingAhead();
  return text;
}
