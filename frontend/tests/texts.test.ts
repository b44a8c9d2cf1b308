import { describe, expect, it } from "vitest";
import { dictionaries, pluralRu, textsFor } from "../src/i18n/texts";

describe("pluralRu", () => {
  it.each([
    [1, "1 год"],
    [2, "2 года"],
    [4, "4 года"],
    [5, "5 лет"],
    [11, "11 лет"],
    [12, "12 лет"],
    [14, "14 лет"],
    [21, "21 год"],
    [22, "22 года"],
    [25, "25 лет"],
    [111, "111 лет"],
    [112, "112 лет"],
    [121, "121 год"],
    [0, "0 лет"],
    [-1, "-1 год"],
    [-12, "-12 лет"],
    [-23, "-23 года"],
  ])("%i", (n, text) => {
    expect(pluralRu(n, "год", "года", "лет")).toBe(text);
  });
});

describe("dictionaries", () => {
  it("hold the same keys in both languages", () => {
    const ru = Object.keys(dictionaries.ru).sort();
    const en = Object.keys(dictionaries.en).sort();
    expect(en).toEqual(ru);
    expect(ru.length).toBe(199);
    for (const key of ru) {
      const a = (dictionaries.ru as Record<string, unknown>)[key];
      const b = (dictionaries.en as Record<string, unknown>)[key];
      expect(typeof b, key).toBe(typeof a);
    }
  });

  it("use the ellipsis character, never three dots", () => {
    for (const dict of [dictionaries.ru, dictionaries.en]) {
      for (const [key, value] of Object.entries(dict)) {
        if (typeof value === "string") expect(value, key).not.toContain("...");
      }
    }
  });

  it.each([
    ["en", 0, "Clear schedule today."],
    ["en", 1, "1 event today."],
    ["en", 2, "2 events today."],
    ["en", 21, "21 events today."],
    ["ru", 0, "Свободный день, ничего срочного."],
    ["ru", 1, "Сегодня 1 событие."],
    ["ru", 3, "Сегодня 3 события."],
    ["ru", 5, "Сегодня 5 событий."],
    ["ru", 11, "Сегодня 11 событий."],
  ])("todaySummary %s %i", (lang, n, text) => {
    expect(textsFor(lang).todaySummary(n)).toBe(text);
  });

  it("give the counted texts", () => {
    expect(textsFor("en").moreEvents(2)).toBe("+2 more");
    expect(textsFor("ru").moreEvents(2)).toBe("+2 ещё");
    expect(textsFor("en").daySpan(2, 3)).toBe("Day 2 of 3");
    expect(textsFor("ru").daySpan(2, 3)).toBe("День 2 из 3");
    expect(textsFor("en").selectedCount(4)).toBe("4 selected");
    expect(textsFor("ru").selectedCount(4)).toBe("Выбрано: 4");
    expect(textsFor("en").ageYears(30)).toBe("30 y.o.");
    expect(textsFor("ru").ageYears(32)).toBe("32 года");
  });

  it.each([["ru"], [""], [null], [undefined], ["EN"], ["en-US"], ["de"]])("textsFor(%j) is Russian", (code) => {
    expect(textsFor(code as string)).toBe(dictionaries.ru);
  });

  it("textsFor('en') is English", () => {
    expect(textsFor("en")).toBe(dictionaries.en);
  });
});
