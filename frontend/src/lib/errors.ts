// Native error texts turned into sentences for the user.

interface Rule {
  markers: string[];
  en: string;
  ru: string;
  // The failure passes by itself: the same request may succeed a moment later.
  passing?: true;
}

const RULES: Rule[] = [
  // The native side refuses such an address before sending anything; first, because the refusal
  // names the host, which may contain any other rule's words.
  {
    markers: ["must use https", "unsupported url scheme"],
    en: "The server address must start with https://.",
    ru: "Адрес сервера должен начинаться с https://.",
  },
  {
    markers: ["sync_storage_limit"],
    en: "Sync storage limit reached. Delete old voice recordings or free up space.",
    ru: "Достигнут лимит хранилища синхронизации. Удалите старые голосовые записи или освободите место.",
  },
  {
    markers: ["blob_too_large"],
    en: "Audio recording exceeds the sync upload size limit.",
    ru: "Голосовая запись превышает допустимый размер для синхронизации.",
  },
  { markers: ["invalid_credentials"], en: "Incorrect email or password.", ru: "Неверная почта или пароль." },
  {
    markers: ["invalid_code", "expired_code", "invalid_ticket"],
    en: "Verification code is invalid or expired. Request a new code.",
    ru: "Код неверный или истёк. Запросите новый код.",
  },
  {
    markers: ["email_taken", "already_exists"],
    en: "An account with this email already exists. Try signing in.",
    ru: "Аккаунт с этой почтой уже существует. Попробуйте войти.",
  },
  {
    markers: ["rate_limited", "too many", "429"],
    en: "Too many attempts. Please wait a minute and try again.",
    ru: "Слишком много попыток. Подождите минуту и попробуйте снова.",
  },
  {
    markers: ["accounts_unavailable", "503"],
    en: "Server is temporarily unavailable. Please try again shortly.",
    ru: "Сервер временно недоступен. Попробуйте через минуту.",
  },
  {
    markers: ["consent"],
    en: "Enable server command processing in Settings first.",
    ru: "Включите обработку команд на сервере в Настройках.",
  },
  {
    markers: ["not_signed_in", "not signed in", "sign in to", "401"],
    en: "Sign in to your Kesa account to use this feature.",
    ru: "Войдите в аккаунт Kesa, чтобы продолжить.",
  },
  {
    markers: ["transport", "unreachable", "connect", "dns", "timeout", "timed out"],
    en: "Could not reach the Kesa server. Check your internet connection.",
    ru: "Не удалось связаться с сервером Kesa. Проверьте подключение к сети.",
  },
  // The library's own storage failures, as SQLite words them.
  {
    markers: ["database or disk is full"],
    en: "There is no space left on the disk for the library. Free up space and try again.",
    ru: "На диске не осталось места для библиотеки. Освободите место и попробуйте снова.",
  },
  {
    markers: ["database is locked", "database table is locked", "database schema is locked"],
    en: "The library is busy with another operation. Try again in a moment.",
    ru: "Библиотека занята другой операцией. Попробуйте ещё раз через несколько секунд.",
    passing: true,
  },
  {
    markers: ["readonly database"],
    en: "The library cannot be changed: its file or folder is read-only. Check the permissions of the data folder.",
    ru: "Библиотеку нельзя изменить: её файл или папка доступны только для чтения. Проверьте права доступа к папке данных.",
  },
  {
    markers: ["disk i/o error"],
    en: "Could not read or write the library on the disk. Check the disk and try again.",
    ru: "Не удалось прочитать или записать библиотеку на диске. Проверьте диск и попробуйте снова.",
    passing: true,
  },
  {
    markers: ["empty library"],
    en: "Restore requires an empty library.",
    ru: "Восстановление возможно только в пустую библиотеку.",
  },
  {
    markers: ["missing local audio"],
    en: "Some voice recordings have not downloaded yet. Sync your library before creating a backup.",
    ru: "Некоторые голосовые записи ещё не загружены. Выполните синхронизацию перед созданием копии.",
  },
  {
    markers: ["passphrase", "decrypt", "cipher"],
    en: "Wrong passphrase or damaged backup file.",
    ru: "Неверная парольная фраза или повреждённый файл копии.",
  },
  {
    markers: ["coordinated occurrence"],
    en: "This recurring event has modified dates. Edit it directly in Calendar.",
    ru: "У повторяющегося события есть изменённые даты. Измените его прямо в календаре.",
  },
  {
    markers: ["duplicate birthday"],
    en: "A birthday for this person already exists.",
    ru: "День рождения для этого человека уже есть в календаре.",
  },
  {
    markers: ["birth year change"],
    en: "Changing a birth year requires confirmation.",
    ru: "Изменение года рождения требует подтверждения.",
  },
  {
    markers: ["no speech"],
    en: "No speech recognized. Try speaking closer to the microphone.",
    ru: "Речь не распознана. Попробуйте говорить ближе к микрофону.",
  },
  {
    markers: ["audio file is no longer available"],
    en: "Original voice recording is no longer available.",
    ru: "Исходная голосовая запись больше недоступна.",
  },
  {
    // The store's own refusals, and those of applying a server's proposal.
    markers: ["note body exceeds limit", "invalid note blocks", "50000", "1000 blocks"],
    en: "Note exceeds the maximum supported size.",
    ru: "Заметка превышает максимально допустимый размер.",
  },
  {
    markers: ["invalid recurrence", "unsupported recurrence"],
    en: "Invalid repeat schedule.",
    ru: "Некорректное правило повторения.",
  },
  { markers: ["cancelled", "canceled"], en: "Command cancelled.", ru: "Команда отменена." },
  {
    markers: ["microphone", "input device", "wasapi", "exclusive", "audio"],
    en: "Could not access microphone. Check that one is connected and allowed in your system's sound settings.",
    ru: "Не удалось открыть микрофон. Проверьте, что он подключён и разрешён в настройках звука системы.",
  },
];

const WORD_CHAR = /[\p{L}\p{N}]/u;

// True when `marker` occurs in `text` as a whole token: the characters on both sides (if any)
// are neither letters nor digits. So "401" in "server returned 401: ..." counts, but not the
// "401" inside an id such as "e-44012" or "b401f".
export function containsToken(text: string, marker: string): boolean {
  let from = 0;
  for (;;) {
    const i = text.indexOf(marker, from);
    if (i < 0) return false;
    const before = i > 0 ? text[i - 1] : "";
    const after = text[i + marker.length] ?? "";
    if (!WORD_CHAR.test(before) && !WORD_CHAR.test(after)) return true;
    from = i + 1;
  }
}

// Status numbers ("401", "503") count only as whole tokens, so a number inside an id is not a
// status; word markers ("connect", "decrypt") match anywhere, as in "Connection refused" or
// "decryption failed".
function matchesMarker(lower: string, marker: string): boolean {
  return /^\d+$/.test(marker) ? containsToken(lower, marker) : lower.includes(marker);
}

// What sync keeps on this device. The core's status names the first kept item and why in fixed
// phrases around the item's label, and a label holds a title as the user wrote it, with any
// words in it: so these texts are read before the marker rules, and the sentence is built again
// around the label in the interface's language.
const KEPT_REASONS = String.raw`its recording is larger than the 20 MiB that sync carries|the server takes no recording this large \(413\)|the server refused it \([\s\S]*\)`;

// [count (empty for one item), label, reason]. A title may hold anything, even these phrases,
// so the label reaches as far as a known reason still ends the text; a reason this page does
// not know yet ends the label at the first phrase.
const KEPT_PATTERNS = (
  [
    [String.raw`[\s\S]+`, KEPT_REASONS],
    [String.raw`[\s\S]+?`, String.raw`[\s\S]*`],
  ] as const
).flatMap(([label, reason]) => [
  new RegExp(String.raw`^(\d+) changes are kept on this device\. (${label}): (${reason})$`),
  new RegExp(String.raw`^()(${label}) is kept on this device: (${reason})$`),
]);

// The kinds of label, a longer kind before its own beginning; the Russian participle agrees
// with the kind's noun.
const KEPT_KINDS = [
  { en: "Voice memo in note", ru: "Голосовая запись в заметке", ruKept: "сохранена" },
  { en: "Voice memo", ru: "Голосовая запись", ruKept: "сохранена" },
  { en: "Note", ru: "Заметка", ruKept: "сохранена" },
  { en: "Folder", ru: "Папка", ruKept: "сохранена" },
  { en: "Event", ru: "Событие", ruKept: "сохранено" },
];

// The core's label: `Note "Title"`, `Voice memo in note "Title"`, `Folder "Name"`,
// `Event "Title"`, "The synced preferences", or a kind and an id when the row could not be read.
function keptLabel(label: string): { ru: string; enKept: string; ruKept: string } {
  if (label === "The synced preferences") return { ru: "Синхронизируемые настройки", enKept: "are kept", ruKept: "сохранены" };
  for (const kind of KEPT_KINDS) {
    if (!label.startsWith(kind.en + " ")) continue;
    const rest = label.slice(kind.en.length + 1);
    const name = rest.length >= 2 && rest.startsWith('"') && rest.endsWith('"') ? `«${rest.slice(1, -1)}»` : rest;
    return { ru: `${kind.ru} ${name}`, enKept: "is kept", ruKept: kind.ruKept };
  }
  return { ru: label, enKept: "is kept", ruKept: "сохранено" };
}

function keptReasonRu(reason: string): string {
  if (reason === "its recording is larger than the 20 MiB that sync carries") return "запись больше 20 МиБ, которые переносит синхронизация";
  if (reason === "the server takes no recording this large (413)") return "сервер не принимает такие большие записи (413)";
  const refused = /^the server refused it \(([\s\S]*)\)$/.exec(reason);
  if (refused) return `сервер отклонил изменение (${refused[1].replace(/^server returned (\d+): /, "ответ сервера $1: ")})`;
  return reason;
}

// The sentence for a kept-item status, or null for any other text.
function keptItemsSentence(text: string, en: boolean): string | null {
  const match = KEPT_PATTERNS.map((p) => p.exec(text)).find((m) => m !== null);
  if (!match) return null;
  const [, count, rawLabel, reason] = match;
  const label = keptLabel(rawLabel);
  const end = /[.!?…]$/.test(reason) ? "" : ".";
  if (!count)
    return en
      ? `${rawLabel} ${label.enKept} on this device: ${reason}${end}`
      : `${label.ru} ${label.ruKept} только на этом устройстве: ${keptReasonRu(reason)}${end}`;
  return en
    ? `${count} changes are kept on this device. ${rawLabel}: ${reason}${end}`
    : `Изменений, сохранённых только на этом устройстве: ${count}. ${label.ru}: ${keptReasonRu(reason)}${end}`;
}

function errorText(error: unknown): string {
  return (error === null || error === undefined ? "" : String(error)).trim();
}

function ruleFor(text: string): Rule | undefined {
  const lower = text.toLowerCase();
  return RULES.find((rule) => rule.markers.some((m) => matchesMarker(lower, m)));
}

// Whether the library refused for a passing reason (another connection holds it, the disk
// stumbled), so that the same change may be stored a moment later without the user's help.
export function isPassingFailure(error: unknown): boolean {
  const text = errorText(error);
  if (KEPT_PATTERNS.some((p) => p.test(text))) return false;
  return ruleFor(text)?.passing === true;
}

export function friendlyError(error: unknown, language: string | null | undefined): string {
  const en = language === "en";
  const text = errorText(error);
  const kept = keptItemsSentence(text, en);
  if (kept !== null) return kept;
  const rule = ruleFor(text);
  if (rule) return en ? rule.en : rule.ru;
  if (text) return text;
  return en ? "Something went wrong. Please try again." : "Произошла ошибка. Попробуйте ещё раз.";
}
