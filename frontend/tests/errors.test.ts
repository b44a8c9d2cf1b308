import { describe, expect, it } from "vitest";
import { containsToken, friendlyError, isPassingFailure } from "../src/lib/errors";

const MIC_EN = "Could not access microphone. Check that one is connected and allowed in your system's sound settings.";
const MIC_RU = "Не удалось открыть микрофон. Проверьте, что он подключён и разрешён в настройках звука системы.";
const REACH_EN = "Could not reach the Kesa server. Check your internet connection.";

describe("friendlyError", () => {
  // [native text, English sentence, Russian sentence]; rows follow the rule order.
  const cases: [unknown, string, string][] = [
    ["transport error: refusing plain http to example.com: the server must use https", "The server address must start with https://.", "Адрес сервера должен начинаться с https://."],
    ['transport error: unsupported URL scheme "ftp"', "The server address must start with https://.", "Адрес сервера должен начинаться с https://."],
    ["transport error: refusing plain http to audio.example: the server must use https", "The server address must start with https://.", "Адрес сервера должен начинаться с https://."],
    ["server returned 413: sync_storage_limit", "Sync storage limit reached. Delete old voice recordings or free up space.", "Достигнут лимит хранилища синхронизации. Удалите старые голосовые записи или освободите место."],
    ["server returned 413: blob_too_large", "Audio recording exceeds the sync upload size limit.", "Голосовая запись превышает допустимый размер для синхронизации."],
    ["server returned 401: invalid_credentials", "Incorrect email or password.", "Неверная почта или пароль."],
    ["server returned 400: expired_code", "Verification code is invalid or expired. Request a new code.", "Код неверный или истёк. Запросите новый код."],
    ["server returned 409: email_taken", "An account with this email already exists. Try signing in.", "Аккаунт с этой почтой уже существует. Попробуйте войти."],
    ["server returned 429: request_failed", "Too many attempts. Please wait a minute and try again.", "Слишком много попыток. Подождите минуту и попробуйте снова."],
    ["server returned 503: request_failed", "Server is temporarily unavailable. Please try again shortly.", "Сервер временно недоступен. Попробуйте через минуту."],
    ["Enable processing consent in Settings", "Enable server command processing in Settings first.", "Включите обработку команд на сервере в Настройках."],
    ["server returned 401: request_failed", "Sign in to your Kesa account to use this feature.", "Войдите в аккаунт Kesa, чтобы продолжить."],
    ["Sign in to process voice commands", "Sign in to your Kesa account to use this feature.", "Войдите в аккаунт Kesa, чтобы продолжить."],
    ["transport error: Couldn't resolve host name", "Could not reach the Kesa server. Check your internet connection.", "Не удалось связаться с сервером Kesa. Проверьте подключение к сети."],
    ["Unreachable", "Could not reach the Kesa server. Check your internet connection.", "Не удалось связаться с сервером Kesa. Проверьте подключение к сети."],
    // The library's own storage failures, as SQLite words them (a sync pass shows them bare).
    ["database or disk is full", "There is no space left on the disk for the library. Free up space and try again.", "На диске не осталось места для библиотеки. Освободите место и попробуйте снова."],
    ["database is locked", "The library is busy with another operation. Try again in a moment.", "Библиотека занята другой операцией. Попробуйте ещё раз через несколько секунд."],
    ["database table is locked", "The library is busy with another operation. Try again in a moment.", "Библиотека занята другой операцией. Попробуйте ещё раз через несколько секунд."],
    ["attempt to write a readonly database", "The library cannot be changed: its file or folder is read-only. Check the permissions of the data folder.", "Библиотеку нельзя изменить: её файл или папка доступны только для чтения. Проверьте права доступа к папке данных."],
    ["disk I/O error", "Could not read or write the library on the disk. Check the disk and try again.", "Не удалось прочитать или записать библиотеку на диске. Проверьте диск и попробуйте снова."],
    ["Restore requires an empty library", "Restore requires an empty library.", "Восстановление возможно только в пустую библиотеку."],
    ["Missing local audio for attachment a1", "Some voice recordings have not downloaded yet. Sync your library before creating a backup.", "Некоторые голосовые записи ещё не загружены. Выполните синхронизацию перед созданием копии."],
    ["backup cipher error: tag mismatch", "Wrong passphrase or damaged backup file.", "Неверная парольная фраза или повреждённый файл копии."],
    ["Series has a coordinated occurrence", "This recurring event has modified dates. Edit it directly in Calendar.", "У повторяющегося события есть изменённые даты. Измените его прямо в календаре."],
    ["Duplicate birthday", "A birthday for this person already exists.", "День рождения для этого человека уже есть в календаре."],
    ["Birth year change needs confirmation", "Changing a birth year requires confirmation.", "Изменение года рождения требует подтверждения."],
    ["No speech recognized", "No speech recognized. Try speaking closer to the microphone.", "Речь не распознана. Попробуйте говорить ближе к микрофону."],
    ["Command audio file is no longer available", "Original voice recording is no longer available.", "Исходная голосовая запись больше недоступна."],
    // The store's refusals of a save, then those of applying a proposal.
    ["Note body exceeds limit", "Note exceeds the maximum supported size.", "Заметка превышает максимально допустимый размер."],
    ["Invalid note blocks", "Note exceeds the maximum supported size.", "Заметка превышает максимально допустимый размер."],
    ["Note body exceeds 50000 characters limit", "Note exceeds the maximum supported size.", "Заметка превышает максимально допустимый размер."],
    ["Note exceeds 1000 blocks limit", "Note exceeds the maximum supported size.", "Заметка превышает максимально допустимый размер."],
    ["Invalid recurrence rule", "Invalid repeat schedule.", "Некорректное правило повторения."],
    ["Recording cancelled: audio discarded", "Command cancelled.", "Команда отменена."],
    ["No microphone input device found", MIC_EN, MIC_RU],
    ["Audio file not downloaded yet", MIC_EN, MIC_RU],
    ["Invalid folder name", "Invalid folder name", "Invalid folder name"],
    ["  Folder not found \n", "Folder not found", "Folder not found"],
    ["", "Something went wrong. Please try again.", "Произошла ошибка. Попробуйте ещё раз."],
    [null, "Something went wrong. Please try again.", "Произошла ошибка. Попробуйте ещё раз."],
    [undefined, "Something went wrong. Please try again.", "Произошла ошибка. Попробуйте ещё раз."],
  ];
  it.each(cases)("%j", (error, en, ru) => {
    expect(friendlyError(error, "en")).toBe(en);
    expect(friendlyError(error, "ru")).toBe(ru);
    expect(friendlyError(error, "de")).toBe(ru);
    expect(friendlyError(error, null)).toBe(ru);
  });

  // Status numbers count only as whole tokens, so numbers inside ids do not match; word markers
  // match anywhere in the text, whatever its case.
  it.each([
    ["Note n-4012 not found", "Note n-4012 not found"],
    ["Unknown audio attachment b401f", MIC_EN],
    ["Event e5031 not found", "Event e5031 not found"],
    ["invalid args `id` for command `get_note`: expected 14290", "invalid args `id` for command `get_note`: expected 14290"],
    ["Connection refused", REACH_EN],
    ["transport error: Failed to connect to 127.0.0.1 port 9: Connection refused", REACH_EN],
    ["DNS lookup failed", REACH_EN],
    ["Operation TIMED OUT after 2500 ms", REACH_EN],
    ["backup cipher error: decryption failed", "Wrong passphrase or damaged backup file."],
    ["Too Many Requests", "Too many attempts. Please wait a minute and try again."],
    ["AudioInputUnavailable", MIC_EN],
  ])("markers: %s", (text, en) => {
    expect(friendlyError(text, "en")).toBe(en);
  });

  it("lets the earlier rule win where several match", () => {
    expect(friendlyError("Command cancelled while audio was recording", "en")).toBe("Command cancelled.");
    expect(friendlyError("server returned 401: consent_required", "en")).toBe("Enable server command processing in Settings first.");
    expect(friendlyError("transport error: timeout while sending audio", "en")).toBe(
      "Could not reach the Kesa server. Check your internet connection.",
    );
  });

  // What sync keeps on this device: the item is named with its title as written, whatever words
  // the title holds, and why, in the interface's language. [core's status text, English, Russian]
  const REFUSED = "the server refused it (server returned 422: invalid_item: entityId)";
  const REFUSED_RU = "сервер отклонил изменение (ответ сервера 422: invalid_item: entityId)";
  it.each([
    [`Note "Audio notes" is kept on this device: ${REFUSED}`, `Note "Audio notes" is kept on this device: ${REFUSED}.`, `Заметка «Audio notes» сохранена только на этом устройстве: ${REFUSED_RU}.`],
    [`Note "Connect the printer" is kept on this device: ${REFUSED}`, `Note "Connect the printer" is kept on this device: ${REFUSED}.`, `Заметка «Connect the printer» сохранена только на этом устройстве: ${REFUSED_RU}.`],
    [`Folder "Consent form" is kept on this device: ${REFUSED}`, `Folder "Consent form" is kept on this device: ${REFUSED}.`, `Папка «Consent form» сохранена только на этом устройстве: ${REFUSED_RU}.`],
    [`Event "Cancelled: passphrase reset" is kept on this device: ${REFUSED}`, `Event "Cancelled: passphrase reset" is kept on this device: ${REFUSED}.`, `Событие «Cancelled: passphrase reset» сохранено только на этом устройстве: ${REFUSED_RU}.`],
    [`3 changes are kept on this device. Note "Timeout plan": ${REFUSED}`, `3 changes are kept on this device. Note "Timeout plan": ${REFUSED}.`, `Изменений, сохранённых только на этом устройстве: 3. Заметка «Timeout plan»: ${REFUSED_RU}.`],
    [
      'Voice memo in note "Audio notes" is kept on this device: its recording is larger than the 20 MiB that sync carries',
      'Voice memo in note "Audio notes" is kept on this device: its recording is larger than the 20 MiB that sync carries.',
      "Голосовая запись в заметке «Audio notes» сохранена только на этом устройстве: запись больше 20 МиБ, которые переносит синхронизация.",
    ],
    [
      'Voice memo in note "Microphone check" is kept on this device: the server takes no recording this large (413)',
      'Voice memo in note "Microphone check" is kept on this device: the server takes no recording this large (413).',
      "Голосовая запись в заметке «Microphone check» сохранена только на этом устройстве: сервер не принимает такие большие записи (413).",
    ],
    [
      '2 changes are kept on this device. Voice memo in note "Connect the printer": the server takes no recording this large (413)',
      '2 changes are kept on this device. Voice memo in note "Connect the printer": the server takes no recording this large (413).',
      "Изменений, сохранённых только на этом устройстве: 2. Голосовая запись в заметке «Connect the printer»: сервер не принимает такие большие записи (413).",
    ],
    // Labels of rows that could not be read: a kind and an id.
    [
      "Voice memo 0190aa00-0000-7000-8000-000000000001 is kept on this device: its recording is larger than the 20 MiB that sync carries",
      "Voice memo 0190aa00-0000-7000-8000-000000000001 is kept on this device: its recording is larger than the 20 MiB that sync carries.",
      "Голосовая запись 0190aa00-0000-7000-8000-000000000001 сохранена только на этом устройстве: запись больше 20 МиБ, которые переносит синхронизация.",
    ],
    [`Note n-401 is kept on this device: ${REFUSED}`, `Note n-401 is kept on this device: ${REFUSED}.`, `Заметка n-401 сохранена только на этом устройстве: ${REFUSED_RU}.`],
    [
      "The synced preferences is kept on this device: the server refused it (server returned 400: request_failed)",
      "The synced preferences are kept on this device: the server refused it (server returned 400: request_failed).",
      "Синхронизируемые настройки сохранены только на этом устройстве: сервер отклонил изменение (ответ сервера 400: request_failed).",
    ],
    // The server's own code stays as it came, also one that a marker rule knows.
    [
      'Note "Big" is kept on this device: the server refused it (server returned 413: sync_storage_limit)',
      'Note "Big" is kept on this device: the server refused it (server returned 413: sync_storage_limit).',
      "Заметка «Big» сохранена только на этом устройстве: сервер отклонил изменение (ответ сервера 413: sync_storage_limit).",
    ],
    // A title holding quotes and the status's own phrases, and one the core shortened.
    [
      `Note "Say "401" is kept on this device: transport" is kept on this device: ${REFUSED}`,
      `Note "Say "401" is kept on this device: transport" is kept on this device: ${REFUSED}.`,
      `Заметка «Say "401" is kept on this device: transport» сохранена только на этом устройстве: ${REFUSED_RU}.`,
    ],
    [
      `12 changes are kept on this device. Note "2 changes are kept on this device. Audio": ${REFUSED}`,
      `12 changes are kept on this device. Note "2 changes are kept on this device. Audio": ${REFUSED}.`,
      `Изменений, сохранённых только на этом устройстве: 12. Заметка «2 changes are kept on this device. Audio»: ${REFUSED_RU}.`,
    ],
    [`Note "Аудио: план…" is kept on this device: ${REFUSED}`, `Note "Аудио: план…" is kept on this device: ${REFUSED}.`, `Заметка «Аудио: план…» сохранена только на этом устройстве: ${REFUSED_RU}.`],
    // A reason this page does not know yet still follows the item's name.
    ['Note "Audio notes" is kept on this device: a newer reason', 'Note "Audio notes" is kept on this device: a newer reason.', "Заметка «Audio notes» сохранена только на этом устройстве: a newer reason."],
  ])("kept items: %s", (text, en, ru) => {
    expect(friendlyError(text, "en")).toBe(en);
    expect(friendlyError(text, "ru")).toBe(ru);
    expect(friendlyError(`  ${text}\n`, null)).toBe(ru);
  });

  it("matches tokens next to punctuation and at the edges", () => {
    expect(containsToken("401", "401")).toBe(true);
    expect(containsToken("(401)", "401")).toBe(true);
    expect(containsToken("x401", "401")).toBe(false);
    expect(containsToken("4011 and 401:", "401")).toBe(true);
    expect(containsToken("ошибкаaudio", "audio")).toBe(false);
  });
});

describe("isPassingFailure", () => {
  it.each([
    ["database is locked", true],
    ["database table is locked", true],
    ["database schema is locked", true],
    ["disk I/O error", true],
    ["database or disk is full", false],
    ["attempt to write a readonly database", false],
    ["Invalid note blocks", false],
    // The first rule that matches decides, as for the sentence shown.
    ["transport error: database is locked", false],
    // A kept-item status holds a title with any words in it.
    ['Note "database is locked" is kept on this device: the server refused it (server returned 400: bad)', false],
    [null, false],
  ])("%s: %s", (error, passing) => {
    expect(isPassingFailure(error)).toBe(passing);
  });
});
